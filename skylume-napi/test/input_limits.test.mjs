// What a careless or hostile caller can hand the module: FIFOs in place of files, and numbers that
// would make an export run for ever or outgrow the memory. Each call settles, and a refused export
// leaves its destination as it was. (Without the refusals these calls never settle: the timeouts
// below end the test instead of the process hanging.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skylume, modulePath } from './load.mjs';
import { H, W, makeClipDir, removeClipDir } from './clip_fixtures.mjs';

let dir;
let fifo;

before(() => {
  dir = makeClipDir('skylume-limits-');
  fifo = path.join(dir, 'fifo.mp4');
  const r = spawnSync('mkfifo', [fifo], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});
after(() => removeClipDir(dir));

const clip = (screenPath, extra = {}) => ({
  screenPath, webcamPath: '', sourceStartSec: 0, sourceEndSec: 1, webcamOffsetSec: 0, hasAudio: false, ...extra,
});

function scene(speedRegions = []) {
  return JSON.stringify({
    clips: [],
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0, blur: 0, shadow: 0, roundnessFrac: 0, motionBlur: 0, depthOfField: false },
    background: { kind: 'color', color: '#000' },
    zoomRegions: [],
    speedRegions,
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
    output: { width: W, height: H },
  });
}

// The rejection of a recording that is not a regular file names the clip, which recording and its path.
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const notRegular = (which) => new RegExp(`^clip #0, ${which} "${escaped(fifo)}": open_input: -\\d+ \\(not a regular file\\)$`);

test('a FIFO as recording, webcam, remux input or loudness file settles at once', { timeout: 60000 }, async () => {
  const out = path.join(dir, 'kept.mp4');
  fs.writeFileSync(out, 'previous');
  const a = path.join(dir, 'a.mp4');
  const rejected = [
    ['exportMulti screen', () => skylume.exportMulti([clip(fifo)], out, scene()), notRegular('screen')],
    ['exportMulti webcam', () => skylume.exportMulti([clip(a, { webcamPath: fifo })], out, scene()), notRegular('webcam')],
    ['exportGif screen', () => skylume.exportGif([clip(fifo)], path.join(dir, 'kept.gif'), scene(), { width: W, height: H }),
      notRegular('screen')],
    ['remuxSeekable', () => skylume.remuxSeekable(fifo, path.join(dir, 'fifo.mkv')),
      /^remux : impossible d'ouvrir .*fifo.* : ce n'est pas un fichier ordinaire — avformat_open_input a échoué \(ret=-\d+\)$/],
  ];
  for (const [name, call, message] of rejected) {
    await assert.rejects(call(), (e) => {
      assert.equal(e.code, 'GenericFailure', name);
      assert.match(e.message, message, name);
      return true;
    });
  }
  assert.equal(fs.readFileSync(out, 'utf8'), 'previous');
  assert.equal(fs.existsSync(path.join(dir, 'kept.gif')), false);
  assert.equal(await skylume.loudnessGainDb(fifo), 0);
});

test('a FIFO as the cursor file beside a recording leaves the export without a cursor', { timeout: 60000 }, async () => {
  const recording = path.join(dir, 'with_cursor.mp4');
  fs.copyFileSync(path.join(dir, 'a.mp4'), recording);
  assert.equal(spawnSync('mkfifo', [`${recording}.cursor.json`]).status, 0);
  const result = await skylume.exportGif([clip(recording)], path.join(dir, 'cursor.gif'), scene(),
    { width: W, height: H, fps: 10 });
  assert.equal(result.frames, 10);
});

// A cursor file the view cannot use, for its kind, its shape or its text: the view draws its frames
// without a cursor and names the file in one line.
const refusedCursorFiles = [
  { name: 'a FIFO', make: (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0), reason: 'not a regular file' },
  {
    name: 'JSON without a samples array',
    make: (file) => fs.writeFileSync(file, '[{"timeMs": 0, "cx": 0.5, "cy": 0.5}]'),
    reason: 'samples[]: expected an object {"samples": [...]}',
  },
  {
    name: 'cut short while it was written',
    make: (file) => fs.writeFileSync(file, '{"samples": [{"timeMs": 0,'),
    reason: 'EOF while parsing a value at line 1 column 26',
  },
];
for (const [i, refused] of refusedCursorFiles.entries()) {
  test(`a preview whose cursor file is ${refused.name} shows its frames and says so in one line`, { timeout: 60000 }, () => {
    const cursor = path.join(dir, `view-${i}.cursor.json`);
    refused.make(cursor);
    const script = `
      const skylume = require(${JSON.stringify(modulePath)});
      const id = skylume.createView({ x: 0, y: 0, width: ${W}, height: ${H} }, ${JSON.stringify(path.join(dir, 'a.mp4'))},
        undefined, ${JSON.stringify(cursor)});
      skylume.setPlaying(id, false);
      skylume.setScene(id, ${JSON.stringify(scene())});
      skylume.presentTime(id, 0.5);
      const end = Date.now() + 30000;
      const poll = () => {
        if (skylume.readFrame(id, 0)) { skylume.destroyView(id); console.log('frame'); return; }
        if (Date.now() > end) { console.log('no frame'); process.exit(1); }
        setTimeout(poll, 5);
      };
      poll();`;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 50000 });
    assert.equal(r.stdout.trim(), 'frame', r.stderr);
    const lines = r.stderr.split('\n').filter((l) => l.includes('curseur ignoré'));
    assert.deepEqual(lines, [`[live] cursor: curseur ignoré — lecture ${cursor}: ${refused.reason}`]);
  });
}

test('absurd frame rates, bit rates, sizes and lengths are refused before anything is written', { timeout: 60000 }, async () => {
  const a = path.join(dir, 'a.mp4');
  const out = path.join(dir, 'never.mp4');
  const gifOut = path.join(dir, 'never.gif');
  const slow = scene([{ startSec: 0, endSec: 0.5, speed: 1e-9 }]);
  const cases = [
    ['fps -5 (no wrap to 4294967291)', () => skylume.exportMulti([clip(a)], out, scene(), { fps: -5 }),
      'fps must be between 1 and 240 (got -5)'],
    ['fps 0', () => skylume.exportMulti([clip(a)], out, scene(), { fps: 0 }), 'fps must be between 1 and 240 (got 0)'],
    ['fps NaN', () => skylume.exportMulti([clip(a)], out, scene(), { fps: NaN }), 'fps must be between 1 and 240 (got nan)'],
    ['fps 1e9', () => skylume.exportMulti([clip(a)], out, scene(), { fps: 1e9 }),
      'fps must be between 1 and 240 (got 1000000000)'],
    ['bitrate -1 (no wrap to 4294967295)', () => skylume.exportMulti([clip(a)], out, scene(), { bitrate: -1 }),
      'bitrate must be between 0 (chosen from the size) and 500000000 (got -1)'],
    ['16384x9216', () => skylume.exportMulti([clip(a)], out, scene(), { width: 16384, height: 9216 }),
      'export size 16384x9216 exceeds 8192 pixels a side'],
    ['speed 1e-9', () => skylume.exportMulti([clip(a)], out, slow), 'export too long: its clips last '],
    ['a day and a second', () => skylume.exportMulti([clip(a, { sourceEndSec: 86401 })], out, scene()),
      'export too long: its clips last 86401 s at their speeds, more than 86400 s (24 h)'],
    ['gif fps 1e9', () => skylume.exportGif([clip(a)], gifOut, scene(), { width: W, height: H, fps: 1e9 }),
      'gif: fps must be between 1 and 240, or 0 for 1 (got 1000000000)'],
    ['gif speed 1e-9', () => skylume.exportGif([clip(a)], gifOut, slow, { width: W, height: H }),
      'export too long: its clips last '],
  ];
  for (const [name, call, message] of cases) {
    await assert.rejects(call(), (e) => {
      assert.equal(e.code, 'GenericFailure', name);
      assert.ok(e.message.startsWith(message), `${name}: ${e.message}`);
      return true;
    });
  }
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('never') || f.includes('partial')), []);
});

test('a negative start is the recording\'s start: no frozen first frame in front', { timeout: 60000 }, async () => {
  const result = await skylume.exportGif([clip(path.join(dir, 'a.mp4'), { sourceStartSec: -3 })],
    path.join(dir, 'start.gif'), scene(), { width: W, height: H, fps: 10 });
  assert.equal(result.frames, 10);
});

test('paths holding a NUL character are refused before anything is opened or written', { timeout: 60000 }, async () => {
  // The C side stops at the NUL: "keep.png\0.mp4" would write keep.png.
  const folder = fs.mkdtempSync(path.join(dir, 'nul-'));
  const a = path.join(dir, 'a.mp4');
  fs.writeFileSync(path.join(folder, 'keep.png'), 'a picture');
  fs.mkdirSync(path.join(folder, 'existing'));
  const at = (name) => path.join(folder, name);
  const rect = { x: 0, y: 0, width: W, height: H };
  const thrown = [
    ['exportMulti over another file', () => skylume.exportMulti([clip(a)], at('keep.png\u0000.mp4'), scene()), ''],
    ['exportMulti to a fresh name', () => skylume.exportMulti([clip(a)], at('fresh.txt\u0000.mp4'), scene()), ''],
    ['exportGif into a directory', () => skylume.exportGif([clip(a)], at('existing\u0000/x.gif'), scene()), ''],
    ['export recording', () => skylume.exportMulti([clip(`${a}\u0000.mkv`)], at('o.mp4'), scene()), ' on ClipInput.screenPath'],
    ['GIF webcam', () => skylume.exportGif([clip(a, { webcamPath: `${a}\u0000` })], at('o.gif'), scene()), ' on ClipInput.webcamPath'],
    ['loudnessGainDb', () => skylume.loudnessGainDb(`${a}\u0000x`), ''],
    ['createView screen', () => skylume.createView(rect, `${a}\u0000x`), ''],
    ['createView cursor', () => skylume.createView(rect, a, undefined, `${a}\u0000.cursor.json`), ''],
    ['setActiveClip webcam', () => skylume.setActiveClip(1, a, `\u0000${a}`, 0, 0, 0), ''],
    ['segmentFrame model', () => skylume.segmentFrame(`${a}\u0000.onnx`, Buffer.alloc(4)), ''],
  ];
  for (const [name, call, suffix] of thrown) {
    assert.throws(call, (e) => {
      assert.equal(e.code, 'InvalidArg', name);
      assert.equal(e.message, `Path holds a NUL character${suffix}`, name);
      return true;
    }, name);
  }
  const withTrack = JSON.stringify({ ...JSON.parse(scene()), audioTracks: [{ path: `${a}\u0000.wav` }] });
  const rejected = [
    ['scene audio track', () => skylume.exportMulti([clip(a)], at('track.mp4'), withTrack),
      'path holds a NUL character: audioTracks[0].path'],
    ['remuxSeekable (its own text)', () => skylume.remuxSeekable(`${a}\u0000x`, at('r.mkv')),
      'chemin d\'entrée non convertible en CString: nul byte found in provided data at position: '],
  ];
  for (const [name, call, message] of rejected) {
    await assert.rejects(call(), (e) => {
      assert.ok(e.message.includes(message), `${name}: ${e.message}`);
      return true;
    });
  }
  assert.deepEqual(fs.readdirSync(folder).sort(), ['existing', 'keep.png']);
  assert.deepEqual(fs.readdirSync(at('existing')), []);
  assert.equal(fs.readFileSync(at('keep.png'), 'utf8'), 'a picture');
});
