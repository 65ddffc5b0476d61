// Opens a live preview view on a recording, plays it with a scene and saves a few preview frames
// as PNG files.
//
//   node examples/live_preview.mjs <recording.mp4> [output directory] [frame count]
//
// Uses build/skylume.node (SKYLUME_NODE_MODULE overrides). The scene shows the whole recording in
// a 1280 x 720 output; the frames are saved as preview-<n>.png (premultiplied RGBA as read back,
// opaque here).
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';
import { setSceneWithLook } from 'skylume/scene-look';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const [recording, outDir = 'preview-frames', countText = '5'] = process.argv.slice(2);
if (!recording) {
  console.error('usage: node examples/live_preview.mjs <recording.mp4> [output directory] [frame count]');
  process.exit(2);
}
// Loaded after the usage check, which then works before the module is built too.
/** @type {typeof import('../index.js')} */
const skylume = createRequire(import.meta.url)(process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node'));
const count = Math.max(1, Number.parseInt(countText, 10) || 5);

/** @type {import('../index.js').SceneDocument} */
const scene = {
  clips: [{ screenPath: path.resolve(recording), webcamPath: '', sourceStartSec: 0, sourceEndSec: 1e9, webcamOffsetSec: 0, hasAudio: false }],
  layout: { preset: 'default', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.7, blur: 0, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop' },
  background: { kind: 'color', color: '#1d2433' },
  zoomRegions: [],
  cursor: { show: true, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720 },
};

mkdirSync(outDir, { recursive: true });
const view = skylume.createView({ x: 0, y: 0, width: 1280, height: 720 }, path.resolve(recording));
// The view's look settings come from the scene, as the exports' do.
setSceneWithLook(skylume, view, scene);
skylume.setPlaying(view, true);

// Frames come once the view's render thread has its GPU device, shaders and first decoded frame:
// the first takes 1-2 s on a quiet machine and 7-9 s or more on a busy one. Poll for each frame, with a
// generous limit for the first, rather than waiting a fixed time.
const sleep = (/** @type {number} */ ms) => new Promise((resolve) => setTimeout(resolve, ms));
/** @param {number} seen @param {number} limitMs */
async function nextFrame(seen, limitMs) {
  for (const deadline = Date.now() + limitMs; Date.now() < deadline; await sleep(5)) {
    const frame = skylume.readFrame(view, seen);
    if (frame) return frame;
  }
  return null;
}

let seen = 0;
try {
  for (let saved = 0; saved < count; saved++) {
    const limitMs = saved === 0 ? 60000 : 10000;
    const frame = await nextFrame(seen, limitMs);
    if (!frame) throw new Error(`no preview frame within ${limitMs / 1000} s (${saved} saved)`);
    seen = frame.gen;
    const file = path.join(outDir, `preview-${saved}.png`);
    writeFileSync(file, encodePng(frame.width, frame.height, frame.data));
    console.log(`${file}: ${frame.width} x ${frame.height}, generation ${frame.gen}`);
    await sleep(200);  // spread the frames over the playback
  }
} catch (error) {
  // readFrame throws the view's error once its render thread has ended (a recording that cannot
  // be opened, a GPU failure).
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`preview failed${code ? ` (${code})` : ''}: ${message}`);
  process.exitCode = 1;
} finally {
  skylume.destroyView(view);
}
