// Published frames per second of a live preview view, measured as a host would see them:
// createView on a 1080p30 recording, setScene, setPlaying(true), then readFrame polled for a
// while. Three scenes (flat screen on a colour with padding and shadow; image background with
// shadow; tilted laptop with depth of field and a still camera) at 1920 x 1080 and 1280 x 720, and
// at 1920 x 1080 the effects edit of bench/effects_cost.mjs (image background, webcam, cursor, two
// zooms, caption, arrow) with both motion blurs (the screen's 0.5, the cursor's 1), and that edit
// inside the dark laptop frame with depth of field and padding 0.3: zooms straight without motion
// blur (`device`), and the screen's blur 0.5 with the first zoom tilted left (`device-tilt`).
// Also prints the CPU cores the process used per published frame.
//
//   node bench/preview_fps.mjs [seconds per run, default 10] [--check] [--effects: that scene alone]
//                              [--device: the two device-frame scenes alone]
//                              [--tilt: the tilted edit without a frame alone, no target]
//
// --check compares with the targets (1080p: flat and image >= 30, laptop >= 15, effects >= 29.4,
// device >= 29.4, device-tilt >= 25;
// 720p: all >= 30)
// and exits 1 when one is missed. The recording has 30 frames a second, so 30 published frames a
// second is every frame: a run counts as meeting a target within 2 % of it (the window's edges cut
// a frame either way). Never part of scripts/test: timings on a shared machine vary.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { effectsSceneJson, makeWebcamRecording, writeCursorFile } from './export_support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modulePath = process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node');
const skylume = createRequire(import.meta.url)(modulePath);

const args = process.argv.slice(2);
const check = args.includes('--check');
const seconds = Number.parseFloat(args.find((a) => !a.startsWith('--')) ?? '10') || 10;

const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-preview-fps-'));
const recording = path.join(dir, 'screen.mp4');
const wallpaper = path.join(dir, 'wallpaper.png');
function ffmpeg(...a) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...a], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0) throw new Error(`ffmpeg ${a.join(' ')} failed`);
}
ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=1920x1080:r=30:d=${Math.ceil(seconds) + 5}`, '-c:v', 'libx264',
  '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', recording);
ffmpeg('-f', 'lavfi', '-i', 'gradients=s=1920x1080:c0=0x3b4252:c1=0x88c0d0:x0=0:y0=0:x1=1920:y1=1080,format=rgb24',
  '-frames:v', '1', wallpaper);
const webcam = path.join(dir, 'webcam.mp4');
makeWebcamRecording(webcam, Math.ceil(seconds) + 5);
writeCursorFile(recording, Math.ceil(seconds) + 5);

const edits = {
  effects: { screenBlur: 0.5, cursorBlur: 1, padding: 0.06 },
  device: { screenBlur: 0, cursorBlur: 0, padding: 0.3, device: { frame: 'laptop', theme: 'dark', tilt: false } },
  'device-tilt': { screenBlur: 0.5, cursorBlur: 0, padding: 0.3, device: { frame: 'laptop', theme: 'dark', tilt: true } },
  tilt: { screenBlur: 0.5, cursorBlur: 0, padding: 0.3, device: { frame: 'none', theme: 'dark', tilt: true } },
};

function sceneJson(kind) {
  if (edits[kind]) {
    const clips = [{ screenPath: recording, webcamPath: webcam, sourceStartSec: 0, sourceEndSec: 1e9, webcamOffsetSec: 0, hasAudio: false }];
    return effectsSceneJson(clips, { width: 1920, height: 1080, seconds: 10, image: wallpaper, ...edits[kind] });
  }
  const scene = {
    clips: [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: 1e9, webcamOffsetSec: 0, hasAudio: false }],
    layout: { preset: 'default', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0.1, blur: 0, shadow: 1, roundnessFrac: 0.02, motionBlur: 0 },
    background: { kind: 'color', color: '#4c566a' },
    zoomRegions: [],
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 'default' },
    output: { width: 1920, height: 1080 },
  };
  if (kind === 'image') scene.background = { kind: 'image', path: wallpaper };
  if (kind === 'laptop') {
    scene.effects.frame = 'laptop';
    scene.effects.depthOfField = true;
    scene.zoomRegions = [{ startSec: 0, endSec: 1e9, scale: 1, focusX: 0.5, focusY: 0.5, rotation: 'left' }];
  }
  return JSON.stringify(scene);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measure(kind, width, height) {
  // The effects edit's view is opened as a host opens it for that clip: with its webcam recording
  // and cursor file, without which the view draws neither.
  const edit = edits[kind];
  const view = edit
    ? skylume.createView({ x: 0, y: 0, width, height }, recording, webcam, `${recording}.cursor.json`)
    : skylume.createView({ x: 0, y: 0, width, height }, recording);
  try {
    skylume.setScene(view, sceneJson(kind));
    skylume.setParam(view, 'padding', edit ? edit.padding : 0.1);
    skylume.setParam(view, 'shadow', 1);
    if (edit) {
      skylume.setParam(view, 'motionBlur', edit.screenBlur);
      skylume.setParam(view, 'cursorMotionBlur', edit.cursorBlur);
    }
    skylume.setPlaying(view, true);
    // Warm up: the first frames compile shaders and open the decoders; then one more second.
    let gen = 0;
    const warm = Date.now() + 20000;
    let settled = 0;
    while (Date.now() < warm && (settled === 0 || Date.now() < settled)) {
      const f = skylume.readFrame(view, gen);
      if (f) { gen = f.gen; if (gen >= 3 && settled === 0) settled = Date.now() + 1000; }
      await sleep(2);
    }
    let frames = 0;
    const cpu0 = process.cpuUsage();
    const t0 = performance.now();
    const end = t0 + seconds * 1000;
    while (performance.now() < end) {
      const f = skylume.readFrame(view, gen);
      if (f) { gen = f.gen; frames += 1; }
      await sleep(1);
    }
    const wall = (performance.now() - t0) / 1000;
    const cpu = process.cpuUsage(cpu0);
    const cpuSeconds = (cpu.user + cpu.system) / 1e6;
    return { fps: frames / wall, cores: cpuSeconds / wall, coreMsPerFrame: frames ? (cpuSeconds * 1000) / frames : NaN };
  } finally {
    skylume.destroyView(view);
  }
}

const targets = {
  '1920x1080': { flat: 30, image: 30, laptop: 15, effects: 29.4, device: 29.4, 'device-tilt': 25 },
  '1280x720': { flat: 30, image: 30, laptop: 30 },
};
const only = args.includes('--effects') ? ['effects'] : args.includes('--device') ? ['device', 'device-tilt']
  : args.includes('--tilt') ? ['tilt'] : null;
if (only?.includes('tilt')) targets['1920x1080'].tilt = undefined;
let missed = 0;
try {
  console.log(`published fps over ${seconds} s per run (backend: ${skylume.probeBackend()})`);
  for (const [w, h] of [[1920, 1080], [1280, 720]]) {
    for (const kind of Object.keys(targets[`${w}x${h}`])) {
      if (only && !only.includes(kind)) continue;
      const r = await measure(kind, w, h);
      const target = targets[`${w}x${h}`][kind];
      const ok = target === undefined || (edits[kind] ? r.fps >= target : r.fps >= 0.98 * target);
      if (!ok) missed += 1;
      const verdict = target === undefined ? 'no target' : `target ${target}: ${ok ? 'met' : 'missed'}`;
      console.log(`${w}x${h} ${kind.padEnd(11)} ${r.fps.toFixed(2).padStart(6)} fps (${verdict}), ` +
        `${r.cores.toFixed(2)} cores busy, ${r.coreMsPerFrame.toFixed(1)} CPU ms per published frame`);
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
if (check && missed) process.exit(1);
