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

const control = skylume.createGifExportControl();
const timer = setTimeout(() => skylume.cancelGifExport(control), Number(limit) * 1000);

try {
  const gif = await skylume.exportGif(clips, path.resolve(output), JSON.stringify(scene),
    { width: 640, height: 360, fps: 12, loopCount: 0, dither: true },
    (done) => process.stdout.write(`\rgif: ${done} frames`), control);
  console.log(`\n${gif.frames} frames, ${gif.fileBytes} bytes`);
} catch (error) {
  if (/** @type {Error} */ (error).message === 'GIF_EXPORT_CANCELLED') {
    console.log(`\ncancelled after ${limit} s; ${output} is untouched`);
  } else {
    console.error(`\nexport failed: ${/** @type {Error} */ (error).message}`);
    process.exitCode = 1;
  }
} finally {
  clearTimeout(timer);
}
