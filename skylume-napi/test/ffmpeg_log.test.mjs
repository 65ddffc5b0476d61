// What a host's standard error gets from the module: its own lines, not FFmpeg's. A child process
// runs two video exports, a GIF export, a remux and a loudness measurement of a recording with
// sound:
// - by default no FFmpeg line reaches standard error (no libx264 statistics, none of the encoder
//   candidates' failures such as h264_qsv's), and the CPU fallback line is printed at most once
//   (once on a machine without a hardware device);
// - TREVALO_FFMPEG_LOG=info raises FFmpeg's log: libx264's lines come back, and the failures of
//   the encoders passed over;
// - a value that names no level keeps the default and says so in one line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { modulePath, skylume } from './load.mjs';
import { H, W, ffmpeg, makeClipDir, removeClipDir } from './clip_fixtures.mjs';
import { runProgram } from './programs.mjs';

let dir;

before(() => {
  dir = makeClipDir('skylume-ffmpeg-log-');
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=30:d=1`, '-f', 'lavfi', '-i', 'sine=f=440:d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path.join(dir, 'sound.mp4'));
});
after(() => removeClipDir(dir));

// A line FFmpeg prints carries its "[<component> @ 0x<address>]" prefix.
const ffmpegLine = /^\[[^\]\n]* @ 0x[0-9a-f]+\]/m;
const fallbackLine = '[d3d] backend matériel indisponible';

// Runs the module's work in a child whose environment holds TREVALO_FFMPEG_LOG=`level` (absent
// when undefined): everything, or one video export when `all` is false. Resolves with its standard
// error and exit status.
function runChild(level, outName, all = true) {
  const clip = {
    screenPath: path.join(dir, 'sound.mp4'), webcamPath: '', sourceStartSec: 0, sourceEndSec: 1,
    webcamOffsetSec: 0, hasAudio: true,
  };
  const out = (name) => path.join(dir, `${outName}-${name}`);
  const source = `
    const skylume = require(${JSON.stringify(modulePath)});
    (async () => {
      await skylume.exportMulti([${JSON.stringify(clip)}], ${JSON.stringify(out('1.mp4'))}, null, { fps: 30 });
      if (!${all}) return;
      await skylume.exportMulti([${JSON.stringify(clip)}], ${JSON.stringify(out('2.mp4'))}, null, { fps: 30 });
      await skylume.exportGif([${JSON.stringify(clip)}], ${JSON.stringify(out('3.gif'))}, null,
        { width: ${W}, height: ${H}, fps: 10 });
      await skylume.remuxSeekable(${JSON.stringify(clip.screenPath)}, ${JSON.stringify(out('4.mkv'))});
      await skylume.loudnessGainDb(${JSON.stringify(clip.screenPath)});
    })().catch((e) => { console.error('failed: ' + e.message); process.exit(4); });
  `;
  return runProgram(process.execPath, ['-e', source], { env: { TREVALO_FFMPEG_LOG: level } });
}

const count = (text, needle) => text.split(needle).length - 1;

test('by default no FFmpeg line reaches standard error and the fallback line comes once', async () => {
  const child = await runChild(undefined, 'default');
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, ffmpegLine);
  assert.doesNotMatch(child.stderr, /MFX|frame I:|kb\/s:/);
  // The engine's own line for each video export is still there.
  assert.equal(count(child.stderr, '[pipeline] encodeur vidéo : libx264 (frames système) — écartés : '), 2,
    child.stderr);
  const fallbacks = count(child.stderr, fallbackLine);
  assert.ok(fallbacks <= 1, child.stderr);
  if (skylume.probeBackend() === 'cpu') assert.equal(fallbacks, 1, child.stderr);
});

test('TREVALO_FFMPEG_LOG raises FFmpeg\'s log; a value that names no level keeps the default', async () => {
  const raised = await runChild('info', 'info', false);
  assert.equal(raised.status, 0, raised.stderr);
  assert.match(raised.stderr, /^\[libx264 @ 0x[0-9a-f]+\] frame I:/m);
  // Above warning, the encoders passed over speak too (h264_qsv where this FFmpeg has it).
  if (raised.stderr.includes('h264_qsv: avcodec_open2(enc)')) assert.match(raised.stderr, /^\[h264_qsv @ 0x/m);
  assert.ok(count(raised.stderr, fallbackLine) <= 1, raised.stderr);

  const unknown = await runChild('loud', 'unknown', false);
  assert.equal(unknown.status, 0, unknown.stderr);
  assert.equal(count(unknown.stderr,
    '[ffmpeg] TREVALO_FFMPEG_LOG=loud ne nomme aucun niveau (quiet, panic, fatal, error, warning, info, verbose, '
    + 'debug, trace) — niveau warning gardé\n'), 1, unknown.stderr);
  assert.doesNotMatch(unknown.stderr, ffmpegLine);
});
