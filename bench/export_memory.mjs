// Memory of exportMulti against the length of the output: a generated 1080p30 recording with a
// sine tone, exported at 1080p (H.264 8 Mb/s + AAC) over its first SHORT seconds and over its
// first LONG seconds, each export in a child process of its own under `/usr/bin/time -f %M`.
// Prints both maximum resident sizes and the growth from the short to the long export.
//
//   node bench/export_memory.mjs [long seconds, default 600] [short seconds, default 10] [--check]
//
// The recording (LONG seconds, libx264 ultrafast from a 2 fps test pattern re-timed to 30 fps) is
// made once and kept in the system's temporary folder (skylume-bench-export-memory/), so later runs
// start at once. --check exits 1 when the growth is above 50 MiB. Never part of scripts/test: a
// ten-minute export takes several minutes on a shared machine.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ffmpeg, flatSceneJson, modulePath, recordingClips } from './export_support.mjs';

const args = process.argv.slice(2);
const check = args.includes('--check');
const numbers = args.filter((a) => !a.startsWith('--')).map((a) => Number.parseInt(a, 10));
const long = numbers[0] || 600;
const short = numbers[1] || 10;
const limitMiB = 50;

const cache = path.join(os.tmpdir(), 'skylume-bench-export-memory');
const recording = path.join(cache, `screen-${long}s.mp4`);

function makeRecording() {
  if (existsSync(recording)) return;
  mkdirSync(cache, { recursive: true });
  const partial = `${recording}.part.mp4`;
  console.log(`making a ${long} s 1080p30 recording with sound in ${cache} (once)...`);
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=1920x1080:r=2:d=${long}`, '-f', 'lavfi', '-i', `sine=f=440:d=${long}`,
    '-vf', 'fps=30', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', partial);
  renameSync(partial, recording);
}

// The child: one export of the scene's clips, its result on standard output.
const child = `
const skylume = require(process.argv[1]);
const [out, scene] = [process.argv[2], process.argv[3]];
skylume.exportMulti(JSON.parse(scene).clips, out, scene, { width: 1920, height: 1080, fps: 30, codec: 'h264', bitrate: 8000000 })
  .then((r) => console.log(JSON.stringify(r)), (e) => { console.error(String(e)); process.exitCode = 1; });
`;

// Maximum RSS in KiB (the last line `time -f %M` writes on standard error) and the export's result.
function exportOnce(seconds, dir) {
  const out = path.join(dir, `out-${seconds}s.mp4`);
  const scene = flatSceneJson(recordingClips(recording, seconds), { width: 1920, height: 1080 });
  const r = spawnSync('/usr/bin/time', ['-f', '%M', process.execPath, '-e', child, modulePath, out, scene],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`export of ${seconds} s failed: ${r.stderr}`);
  const kib = Number(r.stderr.trim().split('\n').at(-1));
  const result = JSON.parse(r.stdout.trim().split('\n').at(-1));
  rmSync(out, { force: true });
  return { kib, result };
}

const mib = (kib) => kib / 1024;

makeRecording();
const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-export-memory-'));
try {
  console.log(`maximum RSS of a 1080p30 export (H.264 8 Mb/s + AAC), ${os.cpus().length} cores`);
  const rows = [];
  for (const seconds of [short, long]) {
    const { kib, result } = exportOnce(seconds, dir);
    rows.push(kib);
    console.log(`${String(seconds).padStart(5)} s of output: ${mib(kib).toFixed(0).padStart(6)} MiB ` +
      `(${result.frames} frames at ${result.fps.toFixed(1)} fps)`);
  }
  const growth = mib(rows[1] - rows[0]);
  const met = growth <= limitMiB;
  console.log(`growth from ${short} s to ${long} s: ${growth.toFixed(1)} MiB (target <= ${limitMiB} MiB: ${met ? 'met' : 'missed'})`);
  if (check && !met) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
