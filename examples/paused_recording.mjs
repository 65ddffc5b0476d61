// Exports a recording that was paused and resumed, with its webcam and its cursor. While it
// recorded, the host noted on pointrel's clock (milliseconds since 1970, as Date.now() gives them)
// when the screen and the webcam recorders started and stopped, and when both were paused and
// resumed, in a file of times:
//   {"screenStartMs": 1765782000000, "webcamStartMs": 1765781999200, "stopMs": 1765782013000,
//    "pauses": [{"startMs": 1765782001500, "endMs": 1765782011500}], "width": 1920, "height": 1080}
//
//   node examples/paused_recording.mjs <screen.mp4> <webcam.mp4> <pointrel output> <times.json> <output.mp4>
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { exportMulti } from 'skylume';
import { pointrelToCursor } from 'skylume/pointrel-to-cursor';

const [screenPath, webcamPath, pointrelOutput, timesFile, output] = process.argv.slice(2).map((f) => path.resolve(f));
if (!output) {
  console.error('usage: node examples/paused_recording.mjs <screen.mp4> <webcam.mp4> <pointrel output> <times.json> ' +
    '<output.mp4>');
  process.exit(2);
}
/** @type {{ screenStartMs: number, webcamStartMs: number, stopMs: number, width: number, height: number,
 *           pauses: Array<{ startMs: number, endMs: number }> }} */
let times;
/** @type {ReturnType<typeof pointrelToCursor>} */
let cursor;
try {
  times = JSON.parse(readFileSync(timesFile, 'utf8'));
  // pointrel's clock ran on through each pause, the recording's stood still: converted from the
  // start alone, every later sample would come late by the pauses before it. The pauses take the
  // samples taken during them out and move the later ones back onto the recording's time.
  cursor = pointrelToCursor(readFileSync(pointrelOutput, 'utf8'),
    { startMs: times.screenStartMs, width: times.width, height: times.height, pauses: times.pauses });
  writeFileSync(`${screenPath}.cursor.json`, JSON.stringify(cursor));
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`reading the times and pointrel's output failed${code ? ` (${code})` : ''}: ${message}`);
  process.exit(1);
}

// The webcam's place on the screen recording's time: it started this many seconds after the
// screen, negative when it started first (its first seconds are then left out). Both recorders
// paused together, so the pauses do not move it.
const webcamOffsetSec = (times.webcamStartMs - times.screenStartMs) / 1000;
// The recording's own length: the time it ran, less the pauses.
const pausedMs = times.pauses.reduce((sum, pause) => sum + pause.endMs - pause.startMs, 0);
const recordedSec = (times.stopMs - times.screenStartMs - pausedMs) / 1000;

/** @type {import('skylume').ClipInput[]} */
const clips = [{ screenPath, webcamPath, sourceStartSec: 0, sourceEndSec: recordedSec, webcamOffsetSec,
                 hasAudio: true }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'default', webcamSize: 1.5, webcamShape: 'rectangle', webcamMirror: false,
            webcamReactiveZoom: false },
  effects: { padding: 0.05, blur: false, shadow: 1, roundnessFrac: 0.02, motionBlur: 0 },
  background: { kind: 'color', color: '#1d2433' },
  zoomRegions: [],
  cursor: { show: true, size: 1, smoothing: 0.5, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720 },
};
try {
  const result = await exportMulti(clips, output, JSON.stringify(scene));
  console.log(`${path.basename(output)}: ${result.frames} frames; ${cursor.samples.length} cursor samples, ` +
    `${pausedMs / 1000} s of pauses taken out; webcam offset ${webcamOffsetSec} s`);
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`export failed (${code}): ${message}`);
  process.exitCode = 1;
}
