// remuxSeekable end to end: a small recording copied into Matroska, and the rejections.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skylume } from './load.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skylume-remux-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-y', '-loglevel', 'error', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Asserts that `file`'s video holds `count` pictures 1/30 s apart, whatever order they are stored in.
function assertPicturesEvery30th(file, count) {
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time',
    '-of', 'csv=p=0', file], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const times = probe.stdout.trim().split('\n').map(Number).sort((a, b) => a - b);
  assert.equal(times.length, count);
  for (let i = 1; i < times.length; i++) assert.ok(Math.abs(times[i] - times[i - 1] - 1 / 30) < 0.0015, `${i}: ${times}`);
}

test('remuxSeekable resolves with the packets and streams it wrote', async () => {
  const input = path.join(dir, 'rec.mp4');
  const output = path.join(dir, 'rec.mkv');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=10:d=1', '-f', 'lavfi', '-i', 'sine=d=1',
    '-c:v', 'mpeg4', '-c:a', 'aac', input);
  const result = await skylume.remuxSeekable(input, output);
  assert.deepEqual(Object.keys(result), ['packets', 'streams', 'wallS', 'warnings']);
  assert.deepEqual(result.warnings, []);
  assert.equal(result.streams, 2);
  assert.equal(typeof result.packets, 'number');
  assert.ok(result.packets >= 10, `packets: ${result.packets}`);
  assert.ok(result.wallS >= 0 && Number.isFinite(result.wallS));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name', '-of', 'csv=p=0', output],
    { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  assert.match(probe.stdout, /matroska/);
});

test('remuxSeekable rejects with GenericFailure, the input, the cause in words and the failing step', async () => {
  const missing = path.join(dir, 'missing.mp4');
  await assert.rejects(skylume.remuxSeekable(missing, path.join(dir, 'missing.mkv')), (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message,
      `remux : impossible d'ouvrir ${missing} : le fichier n'existe pas — avformat_open_input a échoué (ret=-2)`);
    return true;
  });
  assert.equal(fs.existsSync(path.join(dir, 'missing.mkv')), false);
  await assert.rejects(skylume.remuxSeekable(missing, missing), {
    code: 'GenericFailure',
    message: `remux : entrée et sortie identiques (${missing}) — le caller doit passer un chemin temporaire`,
  });
});

test('remuxSeekable refuses an output that is a FIFO at once, and leaves nothing beside it', async () => {
  const folder = fs.mkdtempSync(path.join(dir, 'fifo-'));
  const input = path.join(folder, 'rec.mp4');
  const fifo = path.join(folder, 'out.mkv');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=10:d=1', '-c:v', 'mpeg4', input);
  const made = spawnSync('mkfifo', [fifo]);
  assert.equal(made.status, 0);
  // No reader ever opens the FIFO: a remux that wrote to it would never settle.
  await assert.rejects(skylume.remuxSeekable(input, fifo), {
    code: 'GenericFailure',
    message: `remux : la sortie ${fifo} n'est pas un fichier ordinaire (tube nommé) — choisir un autre fichier`,
  });
  assert.ok(fs.statSync(fifo).isFIFO());
  assert.deepEqual(fs.readdirSync(folder).sort(), ['out.mkv', 'rec.mp4']);
});

test('remuxSeekable copies two MPEG-TS captures joined with cat as one recording', async () => {
  const capture = path.join(dir, 'capture.ts');
  const joined = path.join(dir, 'joined.ts');
  const output = path.join(dir, 'joined.mkv');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=30:d=1', '-f', 'lavfi', '-i', 'sine=d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'mpegts', capture);
  const bytes = fs.readFileSync(capture);
  fs.writeFileSync(joined, Buffer.concat([bytes, bytes]));
  const result = await skylume.remuxSeekable(joined, output);
  assert.equal(result.streams, 2);
  // The copy's pictures run on across the join: 60 frames, 1/30 s apart, over 2 s.
  assertPicturesEvery30th(output, 60);
});

test('remuxSeekable names the streams of a capture joined on other stream ids, which the copy leaves out', async () => {
  // The first capture is long enough that the second's streams appear only as the file is read.
  const first = path.join(dir, 'first.ts');
  const second = path.join(dir, 'second.ts');
  const joined = path.join(dir, 'other_ids.ts');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=64x36:r=30:d=6', '-f', 'lavfi', '-i', 'sine=d=6',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'mpegts', first);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=64x36:r=30:d=1', '-f', 'lavfi', '-i', 'sine=d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-mpegts_start_pid', '0x200',
    '-mpegts_pmt_start_pid', '0x1100', '-mpegts_service_id', '2', '-f', 'mpegts', second);
  fs.writeFileSync(joined, Buffer.concat([fs.readFileSync(first), fs.readFileSync(second)]));
  const result = await skylume.remuxSeekable(joined, path.join(dir, 'other_ids.mkv'));
  assert.equal(result.streams, 2);
  assert.equal(result.warnings.length, 1);
  assert.match(result.warnings[0], /^remux : 2 piste\(s\) de .*other_ids\.ts apparue\(s\) en cours de fichier laissée\(s\) hors de la copie : piste 2 \(vidéo h264, id 0x200, 30 paquet\(s\)\), piste 3 \(son aac, id 0x201, \d+ paquet\(s\)\)$/);
});

test('remuxSeekable copies three MPEG-PS captures joined with cat, every picture dated, and a capture cut short', async () => {
  // Most pictures of an MPEG-PS video come without a presentation stamp, which Matroska needs
  // (the copy used to be refused with ret=-22).
  const capture = path.join(dir, 'capture.mpg');
  const joined = path.join(dir, 'joined.mpg');
  const output = path.join(dir, 'joined_mpg.mkv');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=64x36:r=30:d=1', '-f', 'lavfi', '-i', 'sine=d=1',
    '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'mpeg', capture);
  const bytes = fs.readFileSync(capture);
  fs.writeFileSync(joined, Buffer.concat([bytes, bytes, bytes]));
  const result = await skylume.remuxSeekable(joined, output);
  assert.equal(result.streams, 2);
  assertPicturesEvery30th(output, 90);

  // Cut in its first fraction of a second: what it describes is copied (a stream it stops before
  // describing is left out).
  const whole = path.join(dir, 'long.ts');
  const cut = path.join(dir, 'cut.ts');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=64x36:r=30:d=30', '-f', 'lavfi', '-i', 'sine=d=30',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'mpegts', whole);
  const long = fs.readFileSync(whole);
  fs.writeFileSync(cut, long.subarray(0, Math.floor(long.length / 100)));
  const copied = await skylume.remuxSeekable(cut, path.join(dir, 'cut.mkv'));
  assert.ok(copied.streams >= 1);
  const pictures = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-count_packets', '-show_entries',
    'stream=nb_read_packets', '-of', 'csv=p=0', path.join(dir, 'cut.mkv')], { encoding: 'utf8' });
  assert.equal(pictures.status, 0, pictures.stderr);
  assert.ok(Number(pictures.stdout.trim()) > 0, pictures.stdout);
});

test('remuxSeekable reads both paths before it queues anything', () => {
  assert.throws(() => skylume.remuxSeekable('in.mp4', 42), { code: 'StringExpected' });
});
