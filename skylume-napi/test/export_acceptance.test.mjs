// exportMulti seen from outside, as a user checks a finished file: what ffprobe reads, the colours
// of a decoded frame, and what ffmpeg's astats measures of the mixed sound (length, peak, music
// ducked under speech). Inputs are generated with ffmpeg lavfi at 320 x 180.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skylume } from './load.mjs';

const W = 320;
const H = 180;
let dir;

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 24 });
  assert.equal(r.status, 0, r.stderr);
  return r;
}
const ffmpeg = (...args) => run('ffmpeg', ['-nostdin', '-y', '-loglevel', 'error', ...args]);
const file = (name) => path.join(dir, name);

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skylume-export-acceptance-'));
  // Two flat recordings (red, then blue with a tone), a speech-like 300 Hz recording of 2 s and a
  // silent 2 s one, and a 3 kHz music bed.
  // The flat recordings are converted and tagged BT.709 limited range, so their colours are exact.
  const bt709 = ['-vf', 'scale=out_color_matrix=bt709:out_range=tv,format=yuv420p', '-colorspace', 'bt709',
    '-color_primaries', 'bt709', '-color_trc', 'bt709', '-color_range', 'tv'];
  ffmpeg('-f', 'lavfi', '-i', `color=c=red:s=${W}x${H}:r=30:d=1`, ...bt709, '-c:v', 'libx264', file('red.mp4'));
  ffmpeg('-f', 'lavfi', '-i', `color=c=blue:s=${W}x${H}:r=30:d=1`, '-f', 'lavfi', '-i', 'sine=f=440:d=1',
    ...bt709, '-c:v', 'libx264', '-c:a', 'aac', '-shortest', file('blue.mp4'));
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=30:d=2`, '-f', 'lavfi', '-i', 'sine=f=300:d=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file('speech.mp4'));
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=30:d=2`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', file('quiet.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=f=3000:d=4', '-ar', '48000', file('music.wav'));
});
after(() => { if (dir) fs.rmSync(dir, { recursive: true, force: true }); });

const clip = (name, end, hasAudio) => ({
  screenPath: file(name), webcamPath: '', sourceStartSec: 0, sourceEndSec: end, webcamOffsetSec: 0, hasAudio,
});

function scene(clips, extra = {}) {
  return JSON.stringify({
    clips,
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0.1, blur: 0, shadow: 0, roundnessFrac: 0, motionBlur: 0, depthOfField: false },
    background: { kind: 'color', color: '#00ff00' },
    zoomRegions: [],
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
    output: { width: W, height: H },
    ...extra,
  });
}

// Frame n of a file as RGB24 bytes, read with the BT.709 limited-range matrix the export tags.
function decodedFrame(out, n) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', out,
    '-vf', `select=eq(n\\,${n}),scale=in_color_matrix=bt709:in_range=tv:out_range=pc`,
    '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
  assert.equal(r.status, 0, String(r.stderr));
  assert.equal(r.stdout.length, W * H * 3);
  return r.stdout;
}
const pixel = (rgb, x, y) => Array.from(rgb.subarray((y * W + x) * 3, (y * W + x) * 3 + 3));

// astats of the first audio stream, after an optional filter and within [from, to) seconds.
function astats(out, filter = '', from = 0, to = 1e9) {
  const chain = `atrim=start=${from}:end=${to},${filter ? `${filter},` : ''}astats=measure_overall=Peak_level+RMS_level+Number_of_samples:measure_perchannel=none`;
  const r = run('ffmpeg', ['-nostdin', '-hide_banner', '-i', out, '-map', '0:a:0', '-af', chain, '-f', 'null', '-']);
  const value = (label) => {
    const m = r.stderr.match(new RegExp(`Overall[\\s\\S]*?${label}: (-?[\\d.]+|-inf)`));
    assert.ok(m, `no ${label} in ${r.stderr}`);
    return m[1] === '-inf' ? -Infinity : Number(m[1]);
  };
  return { peakDb: value('Peak level dB'), rmsDb: value('RMS level dB'), samples: value('Number of samples') };
}

test('a two-clip edit exports a file ffprobe reads with its streams, frames, size and colours', async () => {
  const out = file('edit.mp4');
  const clips = [clip('red.mp4', 1, false), clip('blue.mp4', 1, true)];
  const result = await skylume.exportMulti(clips, out, scene(clips), { width: W, height: H, fps: 30 });
  assert.equal(result.frames, 60);

  const probe = run('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate', '-of', 'json', out]);
  const streams = JSON.parse(probe.stdout).streams;
  assert.equal(streams.length, 2);
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  assert.deepEqual([video.codec_name, video.width, video.height, Number(video.nb_read_frames)], ['h264', W, H, 60]);
  assert.equal(audio.codec_name, 'aac');

  // Frame 15 (middle of the red clip) and 45 (middle of the blue one): the screen in the middle of
  // the canvas and the green background in the padding. Tolerance: BT.709 limited-range round trip
  // and the encoder.
  const cases = [
    { n: 15, screen: [255, 0, 0] },
    { n: 45, screen: [0, 0, 255] },
  ];
  for (const { n, screen } of cases) {
    const rgb = decodedFrame(out, n);
    const near = (got, want, what) => {
      for (let c = 0; c < 3; c += 1) assert.ok(Math.abs(got[c] - want[c]) <= 16, `${what} of frame ${n}: ${got} vs ${want}`);
    };
    near(pixel(rgb, W / 2, H / 2), screen, 'centre');
    near(pixel(rgb, 1, 1), [0, 255, 0], 'top-left corner');
    near(pixel(rgb, W - 2, H - 2), [0, 255, 0], 'bottom-right corner');
  }
});

test('the mix of a sped-up clip, a silent clip and music lasts the video, peaks under the ceiling and ducks', async () => {
  const out = file('mix.mp4');
  // Output: 0-1 s the speech clip at speed 2 (2 s of source), 1-3 s the silent clip; music all along.
  const clips = [clip('speech.mp4', 2, true), clip('quiet.mp4', 2, false)];
  const extra = {
    speedRegions: [{ clipIndex: 0, startSec: 0, endSec: 2, speed: 2 }],
    audioTracks: [{ path: file('music.wav'), startSec: 0, trimEndSec: 4, gainDb: 0, kind: 'music' }],
  };
  const result = await skylume.exportMulti(clips, out, scene(clips, extra), { width: W, height: H, fps: 30 });
  assert.equal(result.frames, 90);
  assert.equal(result.videoDurationS, 3);

  const all = astats(out);
  const aacFrame = 1024 / 48000;
  assert.ok(Math.abs(all.samples / 48000 - 3) <= aacFrame, `audio lasts ${all.samples / 48000} s`);
  assert.ok(all.peakDb < -1.4, `peak ${all.peakDb} dBFS`);

  // The music alone (everything under 1.5 kHz removed): ducked while the speech plays, back to its
  // level once the hold and the release are over (0.5 s + 0.6 s after the speech ends).
  const music = (from, to) => astats(out, 'highpass=f=1500,highpass=f=1500,highpass=f=1500', from, to).rmsDb;
  const underSpeech = music(0.25, 0.9);
  const alone = music(2.3, 2.95);
  assert.ok(Number.isFinite(alone) && alone > -40, `music alone at ${alone} dB`);
  assert.ok(alone - underSpeech >= 6, `music under speech ${underSpeech} dB, alone ${alone} dB`);
  // And the speech is there in the first second, not in the last.
  const speech = (from, to) => astats(out, 'lowpass=f=600,lowpass=f=600,lowpass=f=600', from, to).rmsDb;
  assert.ok(speech(0.25, 0.9) - speech(2.3, 2.95) >= 20);
});
