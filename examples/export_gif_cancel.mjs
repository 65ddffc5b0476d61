// Exports a recording as an animated GIF, cancelled when it takes longer than a time limit.
//
//   node examples/export_gif_cancel.mjs <recording.mp4> <output.gif> [limit in seconds, default 5]
import path from 'node:path';
import skylume from 'skylume';

const [recording, output, limit = '5'] = process.argv.slice(2);
if (!recording || !output) {
  console.error('usage: node examples/export_gif_cancel.mjs <recording.mp4> <output.gif> [limit]');
  process.exit(2);
}

/** @type {import('skylume').ClipInput[]} */
const clips = [{ screenPath: path.resolve(recording), webcamPath: '', sourceStartSec: 0, sourceEndSec: 6,
                 webcamOffsetSec: 0, hasAudio: false }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.1, blur: false, shadow: 1, roundnessFrac: 0.02, motionBlur: 0 },
  background: { kind: 'color', color: '#1d2433' },
  zoomRegions: [],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 640, height: 360 },
};

// On a terminal the frame count is redrawn in place; written to a file or a pipe, a line is
// printed each time another tenth of the expected frames (6 s at 12 fps) is done instead.
const terminal = Boolean(process.stdout.isTTY);
let expected = 6 * 12;
let shownTenth = -1;
/** @param {number} done */
const progress = (done) => {
  const share = Math.min(done / expected, 1);
  if (terminal) {
    process.stdout.write(`\rgif: ${done} frames (${Math.round(share * 100)} %)`);
  } else if (Math.floor(share * 10) > shownTenth) {
    shownTenth = Math.floor(share * 10);
    console.log(`gif: ${done} frames (${Math.round(share * 100)} %)`);
  }
};
const endOfLine = terminal ? '\n' : '';

const control = skylume.createGifExportControl();
const timer = setTimeout(() => skylume.cancelGifExport(control), Number(limit) * 1000);

try {
  const gif = await skylume.exportGif(clips, path.resolve(output), JSON.stringify(scene),
    { width: 640, height: 360, fps: 12, loopCount: 0, dither: true },
    progress, control);
  expected = gif.frames;  // the total: the bar ends at 100 %
  progress(gif.frames);
  console.log(`${endOfLine}${gif.frames} frames, ${gif.fileBytes} bytes`);
} catch (error) {
  if (/** @type {Error} */ (error).message === 'GIF_EXPORT_CANCELLED') {
    console.log(`${endOfLine}cancelled after ${limit} s; ${output} is untouched`);
  } else {
    const { code, message } = /** @type {Error & {code?: string}} */ (error);
    console.error(`${endOfLine}export failed (${code}): ${message}`);
    process.exitCode = 1;
  }
} finally {
  clearTimeout(timer);
}
