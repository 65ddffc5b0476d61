// Exports an edit of recordings as one video file with exportMulti, then as an animated GIF beside
// it with exportGif (same name, .gif), and prints each result record, with the progress while it
// runs (one line redrawn on a terminal, a line every tenth of the frames otherwise).
//
//   node examples/export_edit.mjs <output.mp4> <recording.mp4> [recording-with-sound.mp4 ...]
//
// Uses build/skylume.node (SKYLUME_NODE_MODULE overrides). The scene is the preview example's look
// (1280 x 720, padding, shadow, a laptop frame); recordings after the first carry their sound.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { frameProgress } from 'skylume/progress';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const [output, ...recordings] = process.argv.slice(2);
if (!output || recordings.length === 0) {
  console.error('usage: node examples/export_edit.mjs <output.mp4> <recording.mp4> [recording-with-sound.mp4 ...]');
  process.exit(2);
}
// Loaded after the usage check, which then works before the module is built too.
/** @type {typeof import('../index.js')} */
const skylume = createRequire(import.meta.url)(process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node'));

const clips = recordings.map((file, i) => ({
  screenPath: path.resolve(file), webcamPath: '', sourceStartSec: 0, sourceEndSec: 3, webcamOffsetSec: 0, hasAudio: i > 0,
}));
/** @type {import('../index.js').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'default', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.7, blur: 0, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop' },
  background: { kind: 'color', color: '#1d2433' },
  zoomRegions: [{ startSec: 1, endSec: 2, scale: 1.6, focusX: 0.3, focusY: 0.4 }],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720 },
};

// The frames to expect: each clip's part (a clip longer than its recording is shortened, so the
// count may stop short of it) at the output's rate, the recording's (30 fps here) by default.
const seconds = clips.reduce((sum, c) => sum + c.sourceEndSec - c.sourceStartSec, 0);
try {
  const exporting = frameProgress('export', Math.ceil(seconds * 30));
  const result = await skylume.exportMulti(clips, path.resolve(output), JSON.stringify(scene), undefined,
    exporting.update);
  exporting.end(result.frames);
  console.log(`${output}: ${JSON.stringify(result)}`);

  const gifOutput = path.resolve(output).replace(/\.[^./]+$/, '') + '.gif';
  const gifProgress = frameProgress('gif', Math.ceil(seconds * 12));
  const gif = await skylume.exportGif(clips, gifOutput, JSON.stringify(scene), { width: 640, height: 360, fps: 12 },
    gifProgress.update);
  gifProgress.end(gif.frames);
  console.log(`${path.relative(process.cwd(), gifOutput)}: ${JSON.stringify(gif)}`);
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`export failed (${code}): ${message}`);
  process.exitCode = 1;
}
