import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skylume } from './load.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skylume-loudness-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-y', '-loglevel', 'error', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return args.at(-1);
}

// The integrated loudness ffmpeg's ebur128 filter reports.
function ebur128(file) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-nostats', '-i', file, '-af', 'ebur128', '-f', 'null', '-'],
    { encoding: 'utf8' });
  const found = [...r.stderr.matchAll(/I:\s+(-?[0-9.]+) LUFS/g)];
  assert.ok(found.length > 0, r.stderr);
  return Number(found.at(-1)[1]);
}

test('loudnessGainDb resolves 0 for files it cannot measure', async () => {
  const junk = path.join(dir, 'junk.wav');
  fs.writeFileSync(junk, 'not a media file');
  assert.equal(await skylume.loudnessGainDb(path.join(dir, 'missing.wav')), 0);
  assert.equal(await skylume.loudnessGainDb(junk), 0);
  assert.equal(await skylume.loudnessGainDb(''), 0);
});

test('loudnessGainDb resolves the gain towards -16 LUFS of a sine', async () => {
  const sine = ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=1000:sample_rate=48000:duration=2',
    '-af', 'pan=stereo|c0=c0|c1=c0,volume=-7dB', path.join(dir, 'sine.wav'));
  const expected = -16 - ebur128(sine);
  const gains = await Promise.all([1, 2, 3].map(() => skylume.loudnessGainDb(sine)));
  assert.equal(typeof gains[0], 'number');
  // The measurement pads the end with silence (windows straddling it count a little): about 0.3 dB for 2 s.
  assert.ok(Math.abs(gains[0] - expected) < 0.5, `gain ${gains[0]} dB, expected about ${expected}`);
  assert.deepEqual(gains, [gains[0], gains[0], gains[0]]);
});

test('loudnessGainDb throws for a path that is not a string', () => {
  assert.throws(() => skylume.loudnessGainDb(42), { code: 'StringExpected' });
});
