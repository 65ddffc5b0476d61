// Exports the first seconds of a recording as an MP4 with a progress bar.
//
//   node examples/export_progress.mjs <recording.mp4> <output.mp4> [seconds, default 12]
import path from 'node:path';
import skylume from 'skylume';

const [recording, output, seconds = '12'] = process.argv.slice(2);
if (!recording || !output) {
  console.error('usage: node examples/export_progress.mjs <recording.mp4> <output.mp4> [seconds]');
  process.exit(2);
}

/** @type {import('skylume').ClipInput[]} */
const clips = [{ screenPath: path.resolve(recording), webcamPath: '', sourceStartSec: 0,
                 sourceEndSec: Number(seconds), webcamOffsetSec: 0, hasAudio: true }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.08, blur: false, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop' },
  background: { kind: 'gradient', angleDeg: 135, stops: ['#1d2433', '#3b4a6b'] },
  zoomRegions: [{ startSec: 4, endSec: 7, scale: 1.8, focusX: 0.3, focusY: 0.4, rotation: null }],
  cursor: { show: true, size: 1, smoothing: 0.5, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720, fps: 30 },
};

// The export reports frames done, not the total: estimate it from the clips and the frame rate
// (a clip longer than its recording is shortened; expectedFrames of skylume/progress counts
// exactly from the recordings' lengths). The result's `frames` is the total: the bar ends on it.
const fps = 30;
let expected = clips.reduce((n, c) => n + Math.ceil((c.sourceEndSec - c.sourceStartSec) * fps), 0);
// On a terminal the bar is redrawn in place; written to a file or a pipe, a line is printed each
// time another tenth of the frames is done instead.
const terminal = Boolean(process.stdout.isTTY);
let shownTenth = -1;
/** @param {number} done */
const bar = (done) => {
  const share = Math.min(done / expected, 1);
  if (terminal) {
    process.stdout.write(`\r[${'#'.repeat(Math.round(share * 40)).padEnd(40)}] ${done} frames (${Math.round(share * 100)} %)`);
  } else if (Math.floor(share * 10) > shownTenth) {
    shownTenth = Math.floor(share * 10);
    console.log(`${done} frames (${Math.round(share * 100)} %)`);
  }
};
const endOfBar = terminal ? '\n' : '';

try {
  const result = await skylume.exportMulti(clips, path.resolve(output), JSON.stringify(scene),
    { fps, codec: 'h264', bitrate: 4_000_000 }, bar);
  expected = result.frames;
  bar(result.frames);
  console.log(`${endOfBar}${result.frames} frames, ${result.videoDurationS.toFixed(1)} s of video in ${result.wallS.toFixed(1)} s`);
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`${endOfBar}export failed (${code}): ${message}`);
  process.exitCode = 1;
}
