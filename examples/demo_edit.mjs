// The demo edit: one scene document drives a live preview and both exports of a recording.
//
//   node examples/demo_edit.mjs <recording.mp4> [output directory]
//
// The recording should have sound and last 5 s or more. Beside it the demo writes its cursor track
// (<recording>.cursor.json: a move onto a button, a click, a move away); into the output directory
// the cursor picture, the scene (scene.json), preview frames taken while playing (preview-<n>.png),
// the preview frame at the comparison time (preview-at.png), the exports (edit.mp4 with sound,
// edit.gif), the exported frame at that time (export-at.png) and a contact sheet of edit.mp4
// (edit-sheet.png). It then prints the luma PSNR between the preview frame and the exported one
// (the preview's RGBA against the luma plane of the MP4 as encoded).
// Needs ffmpeg on the PATH. Uses build/skylume.node (SKYLUME_NODE_MODULE overrides).
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';
import { frameProgress } from 'skylume/progress';
import { setSceneWithLook } from 'skylume/scene-look';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const [recordingArg, outDirArg = 'demo'] = process.argv.slice(2);
if (!recordingArg) {
  console.error('usage: node examples/demo_edit.mjs <recording.mp4> [output directory]');
  process.exit(2);
}
// Loaded after the usage check, which then works before the module is built too.
const skylume = createRequire(import.meta.url)(process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node'));
const recording = path.resolve(recordingArg);
const outDir = path.resolve(outDirArg);
const out = (/** @type {string} */ name) => path.join(outDir, name);
const shown = (/** @type {string} */ file) => path.relative(process.cwd(), file);
mkdirSync(outDir, { recursive: true });

const W = 1280;
const H = 720;
const FPS = 30;
const DURATION = 5;
const CLICK_SEC = 2.3;
// The compared time: inside the zoom, while the click's ripple spreads.
const COMPARE_SEC = 2.5;

// ---- Cursor track: samples at 60 Hz, positions as fractions of the recorded screen. ----

/** @param {number} a @param {number} b @param {number} f */
const mix = (a, b, f) => a + (b - a) * f;
/** @param {number} f */
const ease = (f) => f * f * (3 - 2 * f);
const keys = [  // [time s, x, y]: rest, onto the button, click, away towards the video
  [0.0, 0.22, 0.30], [0.6, 0.22, 0.30], [2.0, 0.594, 0.674], [2.9, 0.594, 0.674], [3.8, 0.74, 0.42], [DURATION, 0.74, 0.42],
];
/** @param {number} t */
function cursorAt(t) {
  for (let k = 1; k < keys.length; k++) {
    const [t0, x0, y0] = keys[k - 1];
    const [t1, x1, y1] = keys[k];
    if (t <= t1) {
      const f = ease(Math.min(Math.max((t - t0) / (t1 - t0), 0), 1));
      return [mix(x0, x1, f), mix(y0, y1, f)];
    }
  }
  return [keys[keys.length - 1][1], keys[keys.length - 1][2]];
}
const samples = [];
for (let ms = 0; ms <= DURATION * 1000; ms += 1000 / 60) {
  const timeMs = Math.round(ms * 10) / 10;
  const [cx, cy] = cursorAt(timeMs / 1000);
  const click = Math.abs(timeMs - CLICK_SEC * 1000) < 1000 / 120;
  samples.push({ timeMs, visible: true, cx, cy, interactionType: click ? 'click' : 'move', cursorType: 'arrow' });
}
const cursorFile = `${recording}.cursor.json`;  // where the exports look for it
writeFileSync(cursorFile, JSON.stringify({ samples }));

// ---- Cursor picture: an arrow, black with a white outline, tip at (4, 4) of 64 x 64. ----

function arrowPicture(size = 64) {
  const u = size / 24;
  const shape = [[0, 0], [0, 17], [4, 13.2], [7, 19.6], [9.6, 18.5], [6.8, 12.3], [12, 12.3]].map(([x, y]) => [4 + x * u, 4 + y * u]);
  const rgba = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const px = x + 0.5, py = y + 0.5;
      let inside = false;
      let dist = Infinity;
      for (let i = 0, j = shape.length - 1; i < shape.length; j = i++) {
        const [ax, ay] = shape[j];
        const [bx, by] = shape[i];
        if ((ay > py) !== (by > py) && px < ((bx - ax) * (py - ay)) / (by - ay) + ax) inside = !inside;
        const l = (bx - ax) ** 2 + (by - ay) ** 2;
        const f = Math.min(Math.max(((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / l, 0), 1);
        dist = Math.min(dist, Math.hypot(px - (ax + f * (bx - ax)), py - (ay + f * (by - ay))));
      }
      const d = inside ? -dist : dist;  // signed distance to the outline, in pixels
      const outline = 2.2;
      const alpha = Math.min(Math.max(outline + 0.5 - d, 0), 1);
      const ink = Math.min(Math.max(d + outline + 0.5, 0), 1);  // 0 deep inside, 1 on the outline
      const v = Math.round(255 * ink);
      rgba.set([v, v, v, Math.round(255 * alpha)], (y * size + x) * 4);
    }
  }
  return { png: encodePng(size, size, rgba), hotspot: 4 / size };
}
const arrow = arrowPicture();
const cursorPicture = out('cursor.png');
writeFileSync(cursorPicture, arrow.png);

// ---- The edit. ----

const clips = [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: DURATION, webcamOffsetSec: 0, hasAudio: true }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.7, blur: 0, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop', frameTheme: 'dark' },
  background: { kind: 'gradient', angleDeg: 135, stops: ['#1d2433', '#4a3a78'] },
  zoomRegions: [{ startSec: 1.8, endSec: 3.4, scale: 1.6, focusX: 0.594, focusY: 0.674, focusMode: 'auto' }],
  cursor: {
    show: true, size: 2, smoothing: 0.3, motionBlur: 0.3, clickBounce: 1, model3d: true, clipToBounds: false, theme: 'default',
    cursorSprites: { arrow: { path: cursorPicture, hotspotX: arrow.hotspot, hotspotY: arrow.hotspot } },
  },
  output: { width: W, height: H, fps: FPS },
};
writeFileSync(out('scene.json'), `${JSON.stringify(scene, null, 2)}\n`);

const sleep = (/** @type {number} */ ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Live preview: the frame at the compared time, then frames while playing from the start. ----

/** @param {any} frame @param {string} file */
function saveFrame(frame, file) {
  writeFileSync(file, encodePng(frame.width, frame.height, frame.data));
}

/**
 * Runs the preview: saves its frame at the compared time, then frames while playing from the
 * start; returns the frame at the compared time.
 * @returns {Promise<{ width: number, height: number, data: Buffer }>}
 */
async function runPreview() {
  const view = skylume.createView({ x: 0, y: 0, width: W, height: H }, recording, null, cursorFile);
  try {
    let seen = 0;
    // The next frame newer than `seen`, or null once `ms` pass without one.
    const nextFrame = async (/** @type {number} */ ms) => {
      for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(5)) {
        const frame = skylume.readFrame(view, seen);
        if (frame) {
          seen = frame.gen;
          return frame;
        }
      }
      return null;
    };

    // A view draws nothing before its scene: paused, with the time asked before the scene is set,
    // its first frame is the one at that time (the first frame of the recording at or after it).
    skylume.setPlaying(view, false);
    skylume.presentTime(view, COMPARE_SEC);
    setSceneWithLook(skylume, view, scene);
    // The first frame waits for the view's device and shaders: allow for a slow machine.
    const frameAt = await nextFrame(60000);
    if (!frameAt) throw new Error('the preview published no frame within 60 s');
    saveFrame(frameAt, out('preview-at.png'));

    skylume.presentTime(view, 0);
    skylume.setPlaying(view, true);
    const saved = [];
    for (const started = Date.now(); saved.length < 4;) {
      const frame = await nextFrame(60000);
      if (!frame) throw new Error('the preview stopped publishing frames');
      if (Date.now() - started < saved.length * 700) continue;  // about one frame every 0.7 s of playing
      const file = out(`preview-${saved.length}.png`);
      saveFrame(frame, file);
      saved.push(file);
    }
    console.log(`preview: ${saved.map(shown).join(', ')} (${W} x ${H}, while playing)`);
    return frameAt;
  } finally {
    skylume.destroyView(view);
  }
}
try {
  const previewAt = await runPreview();

  // ---- Exports of the same scene. ----

  const sceneJson = JSON.stringify(scene);
  const exporting = frameProgress('export', DURATION * FPS);
  const video = await skylume.exportMulti(clips, out('edit.mp4'), sceneJson, undefined, exporting.update);
  exporting.end(video.frames);
  console.log(`${shown(out('edit.mp4'))}: ${JSON.stringify(video)}`);
  const gifProgress = frameProgress('gif', DURATION * 10);
  const gif = await skylume.exportGif(clips, out('edit.gif'), sceneJson, { width: W / 2, height: H / 2, fps: 10 },
    gifProgress.update);
  gifProgress.end(gif.frames);
  console.log(`${shown(out('edit.gif'))}: ${JSON.stringify(gif)}`);

  /** @param {string[]} args */
  function ffmpeg(args) {
    const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args], { maxBuffer: 1 << 26 });
    if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  }

  // A contact sheet of the export: 15 frames, one every third of a second, 5 by 3.
  ffmpeg(['-i', out('edit.mp4'), '-vf', `fps=3,scale=${W / 5}:${H / 5},tile=5x3`, '-frames:v', '1', out('edit-sheet.png')]);
  console.log(`${shown(out('edit-sheet.png'))}: contact sheet of edit.mp4, frames at 0, 1/3, 2/3 ... 14/3 s`);

  // ---- Preview against export at the same time: luma PSNR. ----

  // The exported frame of that time, its luma plane as encoded (BT.709, limited range).
  const index = Math.round(COMPARE_SEC * FPS);
  const select = `select=eq(n\\,${index})`;
  const yuv = ffmpeg(['-i', out('edit.mp4'), '-vf', select, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-']);
  ffmpeg(['-i', out('edit.mp4'), '-vf', select, '-frames:v', '1', out('export-at.png')]);
  if (previewAt.width !== W || previewAt.height !== H || yuv.length !== (W * H * 3) / 2) {
    throw new Error(`sizes differ: preview ${previewAt.width} x ${previewAt.height}, export frame of ${yuv.length} bytes`);
  }
  // Both as full-range luma: the preview's RGBA is premultiplied and opaque here (alpha 255), so its
  // colour channels are the colours; the export's limited-range luma is expanded.
  let squared = 0;
  for (let i = 0; i < W * H; i++) {
    const p = previewAt.data;
    const a = p[i * 4 + 3] / 255;
    const yPreview = a > 0 ? (0.2126 * p[i * 4] + 0.7152 * p[i * 4 + 1] + 0.0722 * p[i * 4 + 2]) / a : 0;
    const yExport = ((yuv[i] - 16) * 255) / 219;
    squared += (yPreview - yExport) ** 2;
  }
  const mse = squared / (W * H);
  const psnr = mse > 0 ? 10 * Math.log10((255 * 255) / mse) : Infinity;
  console.log(`compare: ${shown(out('preview-at.png'))} and frame ${index} of edit.mp4 (${shown(out('export-at.png'))}) at ` +
    `${COMPARE_SEC.toFixed(3)} s: luma PSNR ${psnr.toFixed(2)} dB (${W} x ${H}; the preview's RGBA against the ` +
    `MP4's own luma plane, not the two PNGs: export-at.png is that frame converted to RGB)`);
} catch (error) {
  // A call of the module that failed (readFrame throws a view's error, an export rejects), or ffmpeg.
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`demo failed${code ? ` (${code})` : ''}: ${message}`);
  process.exitCode = 1;
}
