// Export speed of exportMulti against the ffmpeg filter graph a user would run instead, side by
// side in one run: a 1080p30 recording (with a sine tone) exported as a flat screen on a colour
// background with padding and shadow, libx264 veryfast at 8 Mb/s with AAC 128 kb/s, then the same
// composition done by ffmpeg's overlay graph on the same file with the same encoder settings.
// Prints both speeds in frames per second and their ratio (ours / ffmpeg's).
//
//   node bench/export_fps.mjs [seconds, default 10] [--check]
//
// --check exits 1 when the ratio is under 1.0. Never part of scripts/test: timings on a shared
// machine vary.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modulePath = process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node');
const skylume = createRequire(import.meta.url)(modulePath);

const args = process.argv.slice(2);
const check = args.includes('--check');
const seconds = Number.parseInt(args.find((a) => !a.startsWith('--')) ?? '10', 10) || 10;
const frames = seconds * 30;

const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-export-fps-'));
const recording = path.join(dir, 'screen.mp4');
function ffmpeg(...a) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...a], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0) throw new Error(`ffmpeg ${a.join(' ')} failed`);
}

// The composition: the screen scaled to 80 % (padding 0.1 each side), centred on #4c566a, over a
// soft 55 % black shadow offset a little down.
const graph = [
  `color=c=0x4c566a:s=1920x1080:r=30:d=${seconds}[bg]`,
  `color=c=black@0.55:s=1536x864:r=30:d=${seconds},format=yuva420p,pad=1664:992:64:64:color=black@0,` +
    'boxblur=luma_radius=0:chroma_radius=0:alpha_radius=24:alpha_power=2[sh]',
  '[0:v]scale=1536:864[scr]',
  '[bg][sh]overlay=x=144:y=88[c1]',
  '[c1][scr]overlay=x=192:y=108,format=yuv420p[v]',
].join('; ');
const encoder = ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '8M', '-c:a', 'aac', '-b:a', '128k'];

const scene = (clips) => JSON.stringify({
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.1, blur: 0, shadow: 1, roundnessFrac: 0, motionBlur: 0 },
  background: { kind: 'color', color: '#4c566a' },
  zoomRegions: [],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 'default' },
  output: { width: 1920, height: 1080 },
});

async function ours() {
  const clips = [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: seconds, webcamOffsetSec: 0, hasAudio: true }];
  const out = path.join(dir, 'ours.mp4');
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  const r = await skylume.exportMulti(clips, out, scene(clips), { width: 1920, height: 1080, fps: 30, codec: 'h264', bitrate: 8_000_000 });
  const wall = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  return { frames: r.frames, wall, fps: r.frames / wall, inner: r.fps, cpuMs: (cpu.user + cpu.system) / 1000 / r.frames };
}

// The child's CPU time comes from `time -f`, which prints it on the last line of standard error.
function theirs() {
  const out = path.join(dir, 'ffmpeg.mp4');
  const t0 = performance.now();
  const r = spawnSync('/usr/bin/time', ['-f', '%U %S', 'ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-i', recording,
    '-filter_complex', graph, '-map', '[v]', '-map', '0:a', ...encoder, out], { encoding: 'utf8' });
  const wall = (performance.now() - t0) / 1000;
  if (r.status !== 0) throw new Error(`ffmpeg filter graph failed: ${r.stderr}`);
  const [user, sys] = r.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  return { frames, wall, fps: frames / wall, cpuMs: ((user + sys) * 1000) / frames };
}

try {
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=1920x1080:r=30:d=${seconds}`, '-f', 'lavfi', '-i', `sine=f=440:d=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', recording);
  console.log(`export of a ${seconds} s 1080p30 recording, libx264 veryfast 8 Mb/s + AAC 128 kb/s ` +
    `(backend: ${skylume.probeBackend()}, ${os.cpus().length} cores)`);
  const a = await ours();
  const b = theirs();
  const ratio = a.fps / b.fps;
  console.log(`skylume exportMulti  ${a.fps.toFixed(1).padStart(6)} fps  (${a.frames} frames in ${a.wall.toFixed(2)} s; ` +
    `walk to trailer ${a.inner.toFixed(1)} fps; ${a.cpuMs.toFixed(0)} CPU ms per frame)`);
  console.log(`ffmpeg filter graph  ${b.fps.toFixed(1).padStart(6)} fps  (${b.frames} frames in ${b.wall.toFixed(2)} s; ${b.cpuMs.toFixed(0)} CPU ms per frame)`);
  console.log(`ratio skylume / ffmpeg: ${ratio.toFixed(2)} (target >= 1.00: ${ratio >= 1 ? 'met' : 'missed'})`);
  if (check && ratio < 1) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
