// A first edit: the first 5 s of a screen recording and its cursor file (<recording>.cursor.json,
// read by the export) to an MP4, zoomed in on the top left from 1 s to 3 s and played twice as fast
// from 3 s to 5 s. A recording shorter than 5 s makes a shorter video, with a warning line.
//   node examples/first_edit.mjs <recording.mp4> <output.mp4>
import path from 'node:path';
import { exportMulti } from 'skylume';

const [recording, output] = process.argv.slice(2);
if (!recording || !output) {
  console.error('usage: node examples/first_edit.mjs <recording.mp4> <output.mp4>');
  process.exit(2);
}
const clips = [{ screenPath: path.resolve(recording), webcamPath: '', sourceStartSec: 0, sourceEndSec: 5,
                 webcamOffsetSec: 0, hasAudio: true }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.08, blur: false, shadow: 1, roundnessFrac: 0.02, motionBlur: 0 },
  background: { kind: 'gradient', angleDeg: 135, stops: ['#1d2433', '#3b4a6b'] },
  zoomRegions: [{ startSec: 1, endSec: 3, scale: 2, focusX: 0.25, focusY: 0.25, rotation: null }],
  speedRegions: [{ startSec: 3, endSec: 5, speed: 2 }],
  cursor: { show: true, size: 1, smoothing: 0.5, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720 },
};
try {
  const result = await exportMulti(clips, path.resolve(output), JSON.stringify(scene), { fps: 30 });
  console.log(`${output}: ${result.frames} frames, ${result.videoDurationS.toFixed(1)} s`);
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`export failed (${code}): ${message}`);
  process.exitCode = 1;
}
