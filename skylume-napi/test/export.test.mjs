// exportMulti end to end: an edit of two generated clips exported through the module, and the
// exported frames compared with what a paused preview view shows at the same times.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skylume } from './load.mjs';
import { H, W, ffmpeg, makeClipDir, removeClipDir } from './clip_fixtures.mjs';

let dir;

before(() => {
  dir = makeClipDir('skylume-export-');
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=30:d=1`, '-f', 'lavfi', '-i', 'sine=f=440:d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path.join(dir, 'b.mp4'));
});
after(() => removeClipDir(dir));

const clip = (name, hasAudio) => ({
  screenPath: path.join(dir, `${name}.mp4`), webcamPath: '', sourceStartSec: 0, sourceEndSec: 1, webcamOffsetSec: 0, hasAudio,
});

function scene(clips, zoomRegions = []) {
  return JSON.stringify({
    clips,
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0.1, blur: 0, shadow: 1, roundnessFrac: 0, motionBlur: 0, depthOfField: false },
    background: { kind: 'color', color: '#000' },
    zoomRegions,
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
    output: { width: W, height: H },
  });
}

// Frame n of a file as RGB24 bytes.
function decodedFrame(file, n) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', file, '-vf', `select=eq(n\\,${n})`,
    '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}

// Mean absolute difference per channel between an RGB24 picture and an RGBA one.
function meanDiff(rgb, rgba) {
  let sum = 0;
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    for (let c = 0; c < 3; c += 1) sum += Math.abs(rgb[i + c] - rgba[j + c]);
  }
  return sum / (rgb.length);
}

test('exportMulti writes the composed clips with their sound and reports progress', async () => {
  const out = path.join(dir, 'edit.mp4');
  const clips = [clip('a', false), clip('b', true)];
  const seen = [];
  const result = await skylume.exportMulti(clips, out, scene(clips), { width: W, height: H }, (n) => seen.push(n));
  assert.deepEqual(Object.keys(result), ['frames', 'wallS', 'fps', 'videoDurationS']);
  assert.equal(result.frames, 60);
  assert.equal(result.videoDurationS, 2);
  assert.ok(Math.abs(result.fps - result.frames / result.wallS) < 1e-9);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(seen[0], 1);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_type,codec_name,width,height,nb_read_frames', '-of', 'csv=p=0', out], { encoding: 'utf8' });
  const lines = probe.stdout.trim().split('\n');
  assert.equal(lines[0], `h264,video,${W},${H},60`);
  assert.match(lines[1], /^aac,audio,/);
});

test('exportMulti rejects bad input with GenericFailure and keeps the destination', async () => {
  const out = path.join(dir, 'kept.mp4');
  fs.writeFileSync(out, 'previous');
  const cases = [
    [[], undefined, 'aucun clip à exporter'],
    [[clip('a', false)], { codec: 'vp9' }, 'codec d\'export "vp9" non supporté par le pipeline natif'],
    [[clip('a', false)], { fps: 0 }, 'fps must be between 1 and 240 (got 0)'],
    // A recording that does not exist: the clip, which of its recordings and the path, then FFmpeg's step.
    [[clip('gone', false)], undefined,
      `clip #0, screen "${path.join(dir, 'gone.mp4')}": open_input: -2 (No such file or directory)`],
    [[clip('a', false), { ...clip('b', true), webcamPath: path.join(dir, 'no-cam.mp4') }], undefined,
      `clip #1, webcam "${path.join(dir, 'no-cam.mp4')}": open_input: -2 (No such file or directory)`],
  ];
  for (const [clips, options, message] of cases) {
    await assert.rejects(skylume.exportMulti(clips, out, undefined, options), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.ok(e.message.startsWith(message), e.message);
      return true;
    });
    assert.equal(fs.readFileSync(out, 'utf8'), 'previous');
  }
  assert.throws(() => skylume.exportMulti('clips', out), { message: 'Given napi value is not an array' });
});

// A scene with a typo rejects both exports with the reader's positioned message before anything
// is written; no scene text at all, or a blank one, exports the default look.
test('a malformed scene rejects both exports; a blank one means no scene', async () => {
  const clips = [clip('b', false)];
  const typo = scene(clips).replace(',"background"', ' "background"');
  const gifDir = path.join(dir, 'gif-never');
  for (const exporting of [
    () => skylume.exportMulti(clips, path.join(dir, 'never.mp4'), typo, { width: W, height: H }),
    () => skylume.exportGif(clips, path.join(gifDir, 'never.gif'), typo, { width: W, height: H }),
  ]) {
    await assert.rejects(exporting(), (e) => {
      assert.equal(e.code, 'GenericFailure');
      assert.match(e.message, /^scène illisible : expected `,` or `}` at line 1 column \d+$/);
      return true;
    });
  }
  assert.equal(fs.existsSync(path.join(dir, 'never.mp4')), false);
  assert.equal(fs.existsSync(gifDir), false);
  const out = path.join(dir, 'blank.mp4');
  const result = await skylume.exportMulti([{ ...clips[0], sourceEndSec: 0.2 }], out, ' \n', { width: W, height: H });
  assert.equal(result.frames, 6);
});

// What users of such editors report most: an export whose frames drift from the preview. With a
// zoom region, the exported frames match what a paused view presents at the same times.
test('exported frames match the paused preview at a zoom region', async () => {
  const clips = [clip('a', false)];
  const edit = scene(clips, [{ startSec: 0.2, endSec: 0.9, scale: 2, focusX: 0.3, focusY: 0.4 }]);
  const out = path.join(dir, 'zoom.mp4');
  await skylume.exportMulti(clips, out, edit, { width: W, height: H });

  const id = skylume.createView({ x: 0, y: 0, width: W, height: H }, clips[0].screenPath);
  try {
    skylume.setPlaying(id, false);
    skylume.setParam(id, 'padding', 0.1);
    skylume.setScene(id, edit);
    let gen = 0;
    let lastPresent = 0;
    const tick = () => new Promise((resolve) => setTimeout(resolve, 5));
    // A paused view re-renders its current frame for half a second after a present (and after its
    // scene): wait until that burst is over (at least 600 ms after the last present, and no frame
    // for 200 ms or three times the longest gap between two frames of the burst, whichever is
    // longer: a loaded machine draws slower), so the next frame published is the one the next
    // present asks for.
    let slowest = 0;
    const quiet = async () => {
      let lastFrame = Date.now();
      let seen = false;
      const end = Date.now() + 20000;
      while (Date.now() - lastFrame < Math.max(200, 3 * slowest) || Date.now() - lastPresent < 600) {
        const f = skylume.readFrame(id, gen);
        if (f) {
          const now = Date.now();
          if (seen) slowest = Math.max(slowest, now - lastFrame);
          gen = f.gen;
          lastFrame = now;
          seen = true;
        }
        assert.ok(Date.now() < end, 'the view never settled');
        await tick();
      }
    };
    const frameAt = async (t) => {
      await quiet();
      skylume.presentTime(id, t);
      lastPresent = Date.now();
      const end = Date.now() + 20000;
      for (;;) {
        const f = skylume.readFrame(id, gen);
        if (f) { gen = f.gen; return f; }
        assert.ok(Date.now() < end, `no preview frame at ${t}`);
        await tick();
      }
    };
    // The view's first frame with the scene: opening the recording and the first draw may take
    // longer than the quiet gap below, and that frame must not pass for the first present's.
    for (const end = Date.now() + 20000; ;) {
      const f = skylume.readFrame(id, gen);
      if (f) { gen = f.gen; lastPresent = Date.now(); break; }
      assert.ok(Date.now() < end, 'no first frame');
      await tick();
    }
    const diffs = [];
    for (const n of [3, 15, 20]) {
      // Once the view is quiet, the frame drawn after a present request shows that time.
      const preview = await frameAt(n / 30);
      assert.equal(preview.width, W);
      diffs.push([n, meanDiff(decodedFrame(out, n), preview.data)]);
    }
    // Chroma subsampling and the encoder leave a few levels on this detailed pattern; a frame of
    // drift (or another zoom) costs more than 15.
    for (const [n, d] of diffs) assert.ok(d < 10, `frame ${n}: mean difference ${d.toFixed(2)}`);
    // The comparison sees the zoom: an unzoomed preview differs from a zoomed export frame.
    await frameAt(15 / 30);
    skylume.setScene(id, scene(clips));
    await frameAt(15 / 30 + 2e-4);
    const unzoomed = await frameAt(15 / 30 + 3e-4);
    const apart = meanDiff(decodedFrame(out, 15), unzoomed.data);
    assert.ok(apart > 15, `zoomed export against unzoomed preview: ${apart.toFixed(2)}`);
  } finally {
    skylume.destroyView(id);
  }
});
