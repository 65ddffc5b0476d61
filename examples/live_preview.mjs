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
import { setSceneWithLook } from './scene_look.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
/** @type {typeof import('../index.js')} */
const skylume = createRequire(import.meta.url)(process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node'));

const [recording, outDir = 'preview-frames', countText = '5'] = process.argv.slice(2);
if (!recording) {
  console.error('usage: node examples/live_preview.mjs <recording.mp4> [output directory] [frame count]');
  process.exit(2);
}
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

let seen = 0;
let saved = 0;
const deadline = Date.now() + 30000;
try {
  while (saved < count) {
    if (Date.now() > deadline) throw new Error(`only ${saved} frames within 30 s`);
    const frame = skylume.readFrame(view, seen);
    if (frame) {
      seen = frame.gen;
      const file = path.join(outDir, `preview-${saved}.png`);
      writeFileSync(file, encodePng(frame.width, frame.height, frame.data));
      console.log(`${file}: ${frame.width} x ${frame.height}, generation ${frame.gen}`);
      saved++;
      await new Promise((resolve) => setTimeout(resolve, 200));  // spread the frames over the playback
    } else {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
} finally {
  skylume.destroyView(view);
}
