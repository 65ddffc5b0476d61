// Live preview views end to end: small colour clips made by ffmpeg, views that play, pause,
// present, switch clips and publish RGBA frames through readFrame.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';
import { skylume, modulePath } from './load.mjs';
import { runProgram } from './programs.mjs';
import { waitFrame as waitFramesOf } from './view_frames.mjs';

const COLOURS = { red: [255, 0, 0], green: [0, 128, 0], blue: [0, 0, 255], yellow: [255, 255, 0] };
let dir;
const clip = (name) => path.join(dir, `${name}.mp4`);

const run = (cmd, args, env) => runProgram(cmd, args, { env });

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-live-'));
  // One second of 320 x 180 at 30 frames per second in each colour.
  await Promise.all(Object.keys(COLOURS).map(async (name) => {
    const r = await run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=${name}:s=320x180:r=30:d=1`,
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', clip(name)]);
    assert.equal(r.status, 0, r.stderr);
  }));
});

after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

function sceneJson(clips, width = 1920, height = 1080) {
  return JSON.stringify({
    clips: clips.map(([name, start = 0, end = 1, webcam = '']) => ({
      screenPath: clip(name), webcamPath: webcam, sourceStartSec: start, sourceEndSec: end, webcamOffsetSec: 0, hasAudio: false,
    })),
    layout: { preset: 'p', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0, blur: 0, shadow: 0, roundnessFrac: 0, motionBlur: 0 },
    background: { kind: 'color', color: '#000' },
    zoomRegions: [],
    cursor: { show: true, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
    output: { width, height },
  });
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 5));

// Polls readFrame until `accept(frame)` holds; fails after the deadline.
const waitFrame = (id, accept = () => true, ms = 15000, what = 'a frame') =>
  waitFramesOf(skylume, id, accept, { ms, what });

// The pixel at the centre of the screen footage.
function footageCentre(frame) {
  const c = frame.footage ?? [0, 0, 1, 0, 1, 1, 0, 1];
  const fx = (c[0] + c[2] + c[4] + c[6]) / 4;
  const fy = (c[1] + c[3] + c[5] + c[7]) / 4;
  const x = Math.min(frame.width - 1, Math.floor(fx * frame.width));
  const y = Math.min(frame.height - 1, Math.floor(fy * frame.height));
  const i = (y * frame.width + x) * 4;
  return [frame.data[i], frame.data[i + 1], frame.data[i + 2]];
}

// The colour name nearest to an RGB triple, when it is near enough.
function colourOf(rgb) {
  let best = null;
  let bestDistance = Infinity;
  for (const [name, ref] of Object.entries(COLOURS)) {
    const d = Math.max(...ref.map((v, k) => Math.abs(v - rgb[k])));
    if (d < bestDistance) { best = name; bestDistance = d; }
  }
  return bestDistance <= 60 ? best : null;
}

const showing = (name) => (frame) => colourOf(footageCentre(frame)) === name;

// `seconds` of 320 x 180 pictures at 30 fps where frame n shows n in its luma, three bands from the
// top: n / 64, n / 8 % 8, n % 8, each k as 16 + 25 k.
const numberedPictures = (seconds) =>
  `color=c=black:s=320x180:r=30:d=${seconds},format=yuv420p,geq=lum='if(lt(Y,H/3),16+25*floor(N/64),`
  + 'if(lt(Y,2*H/3),16+25*mod(floor(N/8),8),16+25*mod(N,8)))\':cb=128:cr=128';

// The number a frame of numberedPictures shows; -1 when its levels are not a code.
function numberOf(frame) {
  let n = 0;
  for (const row of [30, 90, 150]) {
    const i = (row * frame.width + frame.width / 2) * 4;
    const code = (frame.data[i] * 219) / 255 / 25;
    const k = Math.round(code);
    if (Math.abs(code - k) > 0.3 || k < 0 || k > 7) return -1;
    n = n * 8 + k;
  }
  return n;
}

// A scene of one clip, [0, end) of `file`, filling a 320 x 180 output.
const wholeRecordingScene = (file, end) => JSON.stringify({
  clips: [{ screenPath: file, webcamPath: '', sourceStartSec: 0, sourceEndSec: end, webcamOffsetSec: 0, hasAudio: true }],
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0, blur: 0, shadow: 0, roundnessFrac: 0, motionBlur: 0 },
  background: { kind: 'color', color: '#000' },
  zoomRegions: [],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
  output: { width: 320, height: 180 },
});

// Presents `t` on a paused view and waits for the frame showing number n.
const presentNumbered = async (id, t, n) => {
  skylume.presentTime(id, t);
  await waitFramesOf(skylume, id, (frame) => numberOf(frame) === n,
    { ms: 15000, what: `frame ${n} at ${t.toFixed(3)} s`, describe: (frame) => `frame ${numberOf(frame)}` });
};

describe('live views', { concurrency: true }, () => {
  test('no frame before setScene; presentTime shows the clip at the size rule', async () => {
    const waiting = skylume.createView({ x: 0, y: 0, width: 320, height: 1000 }, clip('red'));
    const shown = skylume.createView({ x: 0, y: 0, width: 320, height: 1000 }, clip('red'));
    try {
      skylume.setPlaying(shown, false);
      skylume.setScene(shown, sceneJson([['red']]));
      skylume.presentTime(shown, 0.5);
      const frame = await waitFrame(shown, showing('red'), 15000, 'red frame');
      // A 1920 x 1080 output in a 320 x 1000 view.
      assert.equal(frame.width, 320);
      assert.equal(frame.height, 180);
      assert.equal(frame.data.length, 320 * 180 * 4);
      assert.equal(frame.footage.length, 8);
      assert.equal(frame.footageProjective, false);
      // The view started beside it has had time to start too, and still shows nothing.
      for (const end = Date.now() + 200; Date.now() < end; await tick()) assert.equal(skylume.readFrame(waiting, 0), null);
      // An odd view: its frames are no larger than the view, the size an export of it would have.
      skylume.setRect(shown, { x: 0, y: 0, width: 853, height: 479 });
      const odd = await waitFrame(shown, (f) => f.width !== 320, 15000, 'frame after setRect');
      assert.deepEqual([odd.width, odd.height], [852, 478]);
    } finally {
      skylume.destroyView(waiting);
      skylume.destroyView(shown);
    }
  });

  test('a paused view publishes a short settle burst, then nothing', async () => {
    const id = skylume.createView({ x: 0, y: 0, width: 160, height: 90 }, clip('green'));
    try {
      skylume.setPlaying(id, false);
      skylume.setScene(id, sceneJson([['green']]));
      skylume.presentTime(id, 0.3);
      const first = await waitFrame(id, showing('green'), 15000, 'green frame');
      let frames = 1;
      let gen = first.gen;
      // Collect until no frame came for 700 ms, or until more frames came than a burst has: a burst
      // that does not end is caught by its count, whatever the speed of this reader or the view.
      for (let last = Date.now(); Date.now() - last < 700 && frames <= 25; await tick()) {
        const frame = skylume.readFrame(id, gen);
        if (frame) { gen = frame.gen; frames += 1; last = Date.now(); }
      }
      // Only the newest frame is kept, so a slow reader may see fewer; the burst's exact rhythm and
      // length are checked on a scripted clock in tests/live.
      assert.ok(frames <= 25, `${frames} frames in the burst: it does not end`);
      // A setting change starts a new burst.
      skylume.setParam(id, 'shadow', 2);
      await waitFrame(id, () => true, 15000, 'frame after a change');
    } finally {
      skylume.destroyView(id);
    }
  });

  // Only the newest frame is kept, so a reader that falls behind (a loaded machine) misses frames,
  // and may miss a whole clip: a change of clip across frames read one after another (consecutive
  // generations) must be to the next clip; across missed frames, only a change to the next clip
  // counts (the clips in between may have been missed whole).
  test('three clips play red, green, blue in turn; destroyView while playing', async () => {
    const id = skylume.createView({ x: 0, y: 0, width: 320, height: 180 }, clip('red'));
    let destroyed = false;
    try {
      skylume.setScene(id, sceneJson([['red', 0, 1], ['green', 0, 1], ['blue', 0, 1]]));
      const next = { red: 'green', green: 'blue', blue: 'red' };
      const changes = new Set();
      let gen = 0;
      let reads = 0;
      let gaps = 0;
      let previous = null;  // the last coloured frame: its colour and whether none was missed since
      await waitFramesOf(skylume, id, (frame) => {
        const unbroken = frame.gen === gen + 1;
        gen = frame.gen;
        reads += 1;
        if (!unbroken) gaps += 1;
        const name = colourOf(footageCentre(frame));
        if (!name) {
          if (previous && !unbroken) previous.unbroken = false;
          return false;
        }
        if (frame.gen === 1) assert.equal(name, 'red', 'the first frame shows the first clip');
        if (previous && previous.name !== name) {
          if (previous.unbroken && unbroken) assert.equal(name, next[previous.name], `${previous.name} followed by ${name}`);
          if (name === next[previous.name]) changes.add(`${previous.name}>${name}`);
        }
        previous = { name, unbroken: true };
        return changes.has('red>green') && changes.has('green>blue');
      }, {
        ms: 20000,
        what: 'red, green, blue in turn',
        describe: () => `changes ${[...changes].join(' ') || 'none'}, ${reads} frames read, ${gaps} after missed ones`,
      });
      // Destroyed while playing, with the next clip possibly being opened ahead: a render thread
      // waiting for that opening would keep destroyView waiting with it (tests/live checks the
      // loop never waits for it).
      skylume.destroyView(id);
      destroyed = true;
      assert.equal(skylume.readFrame(id, 0), null);
    } finally {
      if (!destroyed) skylume.destroyView(id);
    }
  });

  // Frame memory comes back to the view once its Buffer is collected and is filled again by later
  // frames: a Buffer still held never is. Collections are forced between reads so that buffers do
  // come back while the held ones stay.
  test('a Buffer held by the reader keeps its pixels while later frames reuse collected ones', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const id = skylume.createView({ x: 0, y: 0, width: 320, height: 180 }, clip('red'));
    try {
      skylume.setScene(id, sceneJson([['red', 0, 1], ['green', 0, 1], ['blue', 0, 1]], 320, 180));
      const held = [];
      let frames = 0;
      await waitFrame(id, (frame) => {
        frames += 1;
        const name = colourOf(footageCentre(frame));
        if (name && !held.some((h) => h.name === name)) held.push({ name, frame, copy: Buffer.from(frame.data) });
        if (frames % 3 === 0) gc();
        return held.length >= 3 && frames >= 60;
      }, 20000, 'three clips');
      // The collections slow this reader down enough to miss a clip now and then: the order of the
      // clips is the test above's, this one only needs a frame of each held.
      assert.deepEqual(held.map((h) => h.name).sort(), ['blue', 'green', 'red']);
      for (const { name, frame, copy } of held) {
        assert.equal(colourOf(footageCentre(frame)), name);
        assert.ok(frame.data.equals(copy), `the held ${name} frame changed`);
      }
    } finally {
      skylume.destroyView(id);
    }
  });

  test('a missing screen file makes readFrame throw the opening error, naming the file', async () => {
    const missing = path.join(os.tmpdir(), 'no-such-recording.mp4');
    const id = skylume.createView({ x: 0, y: 0, width: 64, height: 36 }, missing);
    try {
      const end = Date.now() + 15000;
      let error = null;
      while (!error && Date.now() < end) {
        try { skylume.readFrame(id, 0); } catch (e) { error = e; }
        await tick();
      }
      assert.ok(error, 'readFrame never threw');
      assert.equal(error.code, 'GenericFailure');
      assert.equal(error.message, `screen "${missing}": open_input: -2 (No such file or directory)`);
      assert.throws(() => skylume.readFrame(id, 0), { message: error.message });
    } finally {
      skylume.destroyView(id);
    }
  });

  test('a scene whose output no export accepts is refused and the view lives on', async () => {
    // A view wider than the output draws at the output's size: 16386 pixels would exceed the
    // device's textures at every turn.
    const id = skylume.createView({ x: 0, y: 0, width: 20000, height: 1000 }, clip('red'));
    try {
      skylume.setPlaying(id, false);
      skylume.setScene(id, sceneJson([['red']], 320, 180));
      skylume.presentTime(id, 0.5);
      const first = await waitFrame(id, (f) => f.width === 320 && showing('red')(f), 15000, '320 x 180 frame');
      skylume.setScene(id, sceneJson([['red']], 16386, 2));
      skylume.presentTime(id, 0.25);
      // Taken in the same turn as the scene: the view still draws the previous scene.
      const kept = await waitFrame(id, (f) => f.gen > first.gen, 15000, 'frame after the refused scene');
      assert.deepEqual([kept.width, kept.height], [320, 180]);
      skylume.setScene(id, sceneJson([['red']], 640, 360));
      skylume.presentTime(id, 0.5);
      const frame = await waitFrame(id, (f) => f.width === 640, 15000, '640 x 360 frame');
      assert.equal(frame.height, 360);
    } finally {
      skylume.destroyView(id);
    }
  });

  test('clip switching: fresh open, pool hit on return, unreadable webcam warning', async () => {
    // A child process, so that its standard error can be read.
    const missingCam = path.join(dir, 'missing-cam.mp4');
    const script = `
      const m = require(${JSON.stringify(modulePath)});
      const ids = [];
      const tick = () => new Promise((r) => setTimeout(r, 5));
      async function wait(id, want, ms = 15000) {
        const end = Date.now() + ms; let gen = 0;
        while (Date.now() < end) {
          const f = m.readFrame(id, gen);
          if (f) { gen = f.gen; const c = f.footage; const x = Math.floor((c[0] + c[4]) / 2 * f.width), y = Math.floor((c[1] + c[5]) / 2 * f.height);
            const i = (y * f.width + x) * 4; if (want(f.data[i], f.data[i + 1], f.data[i + 2])) return; }
          await tick();
        }
        throw new Error('timed out');
      }
      (async () => {
        const red = ${JSON.stringify(clip('red'))}, green = ${JSON.stringify(clip('green'))}, cam = ${JSON.stringify(missingCam)};
        const id = m.createView({ x: 0, y: 0, width: 320, height: 180 }, red, cam);
        m.setPlaying(id, false);
        m.setScene(id, ${JSON.stringify(sceneJson([['red', 0, 1, missingCam], ['green']]))});
        m.presentTime(id, 0.2);  // paused views draw nothing until positioned
        await wait(id, (r, g, b) => r > 200 && g < 80);
        m.setActiveClip(id, green, '', 0, 1, 0.2);
        await wait(id, (r, g, b) => g > 90 && r < 80);
        m.setActiveClip(id, red, cam, 0, 0, 0.2);
        await wait(id, (r, g, b) => r > 200 && g < 80);
        m.destroyView(id);
      })().catch((e) => { console.error(e); process.exit(1); });`;
    const r = await run(process.execPath, ['-e', script], { TREVALO_CLIPSWITCH_TIMING: '1' });
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stderr.split('\n');
    const switches = lines.filter((l) => l.startsWith('[clipswitch] '));
    assert.equal(switches.length, 2, r.stderr);
    assert.match(switches[0], /^\[clipswitch\] OPEN {5}fresh  \d+\.\dms \(t_src=0\.20s, pool=1\)$/);
    assert.match(switches[1], /^\[clipswitch\] POOL_HIT reseek \d+\.\dms \(t_src=0\.20s, pool=1\)$/);
    const warnings = lines.filter((l) => l.startsWith('WARNING: '));
    assert.equal(warnings.length, 1, r.stderr);
    assert.ok(warnings[0].startsWith(`WARNING: caméra déclarée mais illisible (${missingCam}) : open_input: `), warnings[0]);
    assert.ok(warnings[0].endsWith('. La vignette caméra ne sera pas dessinée ; le média est à relier.'), warnings[0]);
  });

  // A recording whose stamps start 1.4 s in (an MPEG-TS copy, as a capture cut from a stream):
  // presentTime counts from its first picture, so time n / 30 shows frame n.
  test('presentTime counts a late-starting recording from its first picture', async () => {
    const numbered = path.join(dir, 'numbered.mp4');
    const late = path.join(dir, 'numbered.ts');
    // Frame n shows n in its luma, three bands from the top: n / 64, n / 8 % 8, n % 8, each k as 16 + 25 k.
    let r = await run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', numberedPictures(6),
      '-f', 'lavfi', '-i', 'sine=f=3000:d=6', '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', numbered]);
    assert.equal(r.status, 0, r.stderr);
    r = await run('ffmpeg', ['-y', '-loglevel', 'error', '-i', numbered, '-map', '0', '-c', 'copy', '-f', 'mpegts', late]);
    assert.equal(r.status, 0, r.stderr);
    const id = skylume.createView({ x: 0, y: 0, width: 320, height: 180 }, late);
    try {
      skylume.setPlaying(id, false);
      skylume.setScene(id, wholeRecordingScene(late, 6));
      for (const n of [0, 1, 44, 150, 179]) await presentNumbered(id, n / 30, n);
    } finally {
      skylume.destroyView(id);
    }
  });

  // A cut made with `-ss 1.01 -c copy` at a frame that is not a key frame: its edit list shows
  // frame 31 first and ends its video track at 2.99 s, after the last frame's period (2.933 s +
  // 1/30). The export's last output frame, at 89 / 30 s, shows frame 119; so does the paused view
  // after a seek elsewhere (it used to keep the frame it showed before).
  test('the paused view shows the last frame up to its stream\'s end after any seek', async () => {
    const recording = path.join(dir, 'one_key.mp4');
    const cut = path.join(dir, 'one_key_cut.mp4');
    let r = await run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', numberedPictures(4),
      '-f', 'lavfi', '-i', 'sine=f=440:d=4.5', '-c:v', 'libx264', '-qp', '0', '-sc_threshold', '0', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', recording]);
    assert.equal(r.status, 0, r.stderr);
    r = await run('ffmpeg', ['-y', '-loglevel', 'error', '-ss', '1.01', '-i', recording, '-c', 'copy', cut]);
    assert.equal(r.status, 0, r.stderr);
    const id = skylume.createView({ x: 0, y: 0, width: 320, height: 180 }, cut);
    try {
      skylume.setPlaying(id, false);
      skylume.setScene(id, wholeRecordingScene(cut, 10));
      for (const [t, n] of [[1, 61], [89 / 30, 119], [0, 31], [88 / 30, 119], [2, 91], [89 / 30, 119]]) {
        await presentNumbered(id, t, n);
      }
    } finally {
      skylume.destroyView(id);
    }
  });
});
