// Generated inputs shared by the export tests: a temporary directory holding a.mp4, one second of a
// 30 fps W x H test picture in H.264 without sound, and ffmpeg to make more.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const W = 320;
export const H = 180;

export function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-y', '-loglevel', 'error', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A fresh directory under the system's temporary one, named from `prefix`, holding a.mp4.
export function makeClipDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=30:d=1`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(dir, 'a.mp4'));
  return dir;
}

// Removes what makeClipDir made; nothing without a directory.
export function removeClipDir(dir) {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}
