// exportGif end to end: a generated clip exported through the module, the result record, progress,
// the file as ffprobe reads it, and cancellation through the control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skylume } from './load.mjs';
import { H, W, makeClipDir, removeClipDir } from './clip_fixtures.mjs';

let dir;

before(() => {
  dir = makeClipDir('skylume-gif-');
});
after(() => removeClipDir(dir));

const clip = (end = 1) => ({
  screenPath: path.join(dir, 'a.mp4'), webcamPath: '', sourceStartSec: 0, sourceEndSec: end, webcamOffsetSec: 0, hasAudio: false,
});

const scene = JSON.stringify({
  clips: [],
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.1, blur: 0, shadow: 0, roundnessFrac: 0, motionBlur: 0, depthOfField: false },
  background: { kind: 'color', color: '#204060' },
  zoomRegions: [],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
  output: { width: W, height: H },
});

function leftovers(d) {
  return fs.readdirSync(d).filter((n) => n.endsWith('.partial'));
}

test('exportGif writes a GIF that ffprobe reads, reports progress, and its control is then spent', async () => {
  const out = path.join(dir, 'made', 'later', 'clip.gif');
  const control = skylume.createGifExportControl();
  const seen = [];
  const result = await skylume.exportGif([clip()], out, scene, { fps: 10, loopCount: 2, dither: false },
    (n) => seen.push(n), control);
  assert.deepEqual(Object.keys(result), ['frames', 'wallS', 'fps', 'videoDurationS', 'fileBytes']);
  assert.equal(result.frames, 10);
  assert.equal(result.videoDurationS, 1);
  assert.equal(result.fileBytes, fs.statSync(out).size);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(seen[0], 1);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_name,width,height,nb_read_frames', '-of', 'csv=p=0', out], { encoding: 'utf8' });
  assert.equal(probe.stdout.trim(), `gif,${W},${H},10`);
  // Loop extension: NETSCAPE2.0, sub-block 1, count 2.
  const bytes = fs.readFileSync(out);
  assert.equal(bytes.subarray(0, 6).toString(), 'GIF89a');
  assert.deepEqual([...bytes.subarray(13 + 16, 13 + 19)], [2, 0, 0]);
  assert.deepEqual(leftovers(path.dirname(out)), []);
  // Published: a cancellation now is refused, and the same control makes a later export fail at
  // publishing without touching what it would have replaced.
  assert.equal(skylume.cancelGifExport(control), false);
  await assert.rejects(skylume.exportGif([clip()], out, scene, { fps: 5 }, null, control), (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'GIF export control has already been used');
    return true;
  });
  assert.deepEqual(fs.readFileSync(out), bytes);
  assert.deepEqual(leftovers(path.dirname(out)), []);
});

test('cancelGifExport during the export rejects with GIF_EXPORT_CANCELLED and keeps the destination', async () => {
  const out = path.join(dir, 'kept.gif');
  fs.writeFileSync(out, 'previous');
  const control = skylume.createGifExportControl();
  // Cancelled from the first progress call, while the job is still composing frames.
  const exporting = skylume.exportGif([clip(), clip(), clip()], out, scene, { fps: 30 },
    () => skylume.cancelGifExport(control), control);
  await assert.rejects(exporting, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'GIF_EXPORT_CANCELLED');
    return true;
  });
  assert.equal(fs.readFileSync(out, 'utf8'), 'previous');
  assert.deepEqual(leftovers(dir), []);

  // A control cancelled before the call: the export never starts.
  const early = skylume.createGifExportControl();
  assert.equal(skylume.cancelGifExport(early), true);
  await assert.rejects(skylume.exportGif([clip()], path.join(dir, 'never', 'x.gif'), scene, {}, null, early),
    { message: 'GIF_EXPORT_CANCELLED' });
  assert.equal(fs.existsSync(path.join(dir, 'never')), false);
});

test('exportGif rejects a destination that is its own recording', async () => {
  const link = path.join(dir, 'alias.mp4');
  fs.linkSync(path.join(dir, 'a.mp4'), link);
  const before = fs.readFileSync(link);
  await assert.rejects(skylume.exportGif([clip()], link, scene), (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.match(e.message, /^GIF destination .* is one of the export's inputs/);
    return true;
  });
  assert.deepEqual(fs.readFileSync(link), before);
});
