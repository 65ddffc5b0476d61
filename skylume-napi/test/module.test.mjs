import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { skylume, modulePath } from './load.mjs';

// Test helpers built beside the module (tests/napi).
const helpers = path.join(path.dirname(modulePath), 'tests', 'napi');
const foreign = createRequire(import.meta.url)(path.join(helpers, 'foreign_external.node'));
const loader = path.join(helpers, 'load_outside_node');

const NAMES = [
  'setRect', 'setParam', 'readFrame', 'setScene', 'createView', 'exportGif', 'setPlaying',
  'destroyView', 'exportMulti', 'presentTime', 'probeBackend', 'segmentFrame', 'remuxSeekable',
  'setActiveClip', 'loudnessGainDb', 'cancelGifExport', 'createGifExportControl',
  'segmentationRuntimeAvailable',
];

const rect = { x: 0, y: 0, width: 64, height: 36 };
const clip = { screenPath: 'a.mp4', webcamPath: '', sourceStartSec: 0, sourceEndSec: 1, webcamOffsetSec: 0, hasAudio: false };

test('exports the 18 functions in registration order', () => {
  assert.deepEqual(Object.keys(skylume), NAMES);
  for (const name of NAMES) assert.equal(typeof skylume[name], 'function');
});

test('argument conversion errors carry the status name and the exact text', () => {
  const control = skylume.createGifExportControl();
  const cases = [
    ['rect without height', () => skylume.createView({ x: 0, y: 0, width: 1 }, 'a'), 'InvalidArg', 'Missing field `height`'],
    ['rect with null height', () => skylume.createView({ x: 0, y: 0, width: 1, height: null }, 'a'), 'NumberExpected', / on SkylumeRect\.height$/],
    ['rect with text width', () => skylume.createView({ x: 0, y: 0, width: 'wide', height: 1 }, 'a'), 'NumberExpected', / on SkylumeRect\.width$/],
    ['number in place of a rect', () => skylume.setRect(1, 5), 'InvalidArg', 'Missing field `x`'],
    ['readFrame without generation', () => skylume.readFrame(1), 'NumberExpected', /number/],
    ['presentTime without time', () => skylume.presentTime(1), 'NumberExpected', /number/],
    ['setPlaying with a number', () => skylume.setPlaying(1, 1), 'BooleanExpected', /boolean/],
    ['setParam with null value', () => skylume.setParam(999, 'shadow', null), 'InvalidArg', 'Value is non of these types `bool`, `f64`, `String`, '],
    ['setParam with an object value', () => skylume.setParam(999, 'shadow', {}), 'InvalidArg', 'Value is non of these types `bool`, `f64`, `String`, '],
    ['setScene with a number', () => skylume.setScene(1, 5), 'StringExpected', /string/],
    ['createView without screen', () => skylume.createView(rect), 'GenericFailure', 'create_view: screen_path is required'],
    ['clips not an array', () => skylume.exportMulti('clips', 'out.mp4'), 'InvalidArg', 'Given napi value is not an array'],
    ['clip missing screenPath', () => skylume.exportMulti([{}], 'out.mp4'), 'InvalidArg', 'Missing field `screenPath`'],
    ['clip with text end', () => skylume.exportMulti([{ ...clip, sourceEndSec: 'x' }], 'o.mp4'), 'NumberExpected', / on ClipInput\.sourceEndSec$/],
    ['clip missing hasAudio', () => skylume.exportGif([{ ...clip, hasAudio: undefined }], 'o.gif'), 'InvalidArg', 'Missing field `hasAudio`'],
    ['export bitrate text', () => skylume.exportMulti([clip], 'o.mp4', null, { bitrate: 'x' }), 'NumberExpected', / on ExportParamsInput\.bitrate$/],
    ['gif loopCount above u16', () => skylume.exportGif([clip], 'o.gif', null, { loopCount: 70000 }), 'GenericFailure', 'Failed to convert u32 to u16 on GifParamsInput.loopCount'],
    ['gif dither number', () => skylume.exportGif([clip], 'o.gif', null, { dither: 1 }), 'BooleanExpected', / on GifParamsInput\.dither$/],
    ['control not an external', () => skylume.cancelGifExport({}), 'InvalidArg', 'Failed to get external value'],
    ['gif control not an external', () => skylume.exportGif([clip], 'o.gif', null, null, null, 7), 'InvalidArg', 'Failed to get external value'],
    ['setActiveClip index text', () => skylume.setActiveClip(1, 'a', 'b', 0, 'one', 0), 'NumberExpected', /number/],
    ['segmentFrame with an object', () => skylume.segmentFrame('m.onnx', {}), 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['segmentFrame with a text', () => skylume.segmentFrame('m.onnx', 'pixels'), 'InvalidArg', 'Failed to create reference from Buffer'],
    ['control of another kind', () => skylume.cancelGifExport(foreign.makeOtherKind()), 'InvalidArg', 'T on `get_value_external` is not the type of wrapped object'],
    ['external made elsewhere', () => skylume.cancelGifExport(foreign.makeRaw()), 'InvalidArg', 'T on `get_value_external` is not the type of wrapped object'],
    ['gif control of another kind', () => skylume.exportGif([clip], 'o.gif', null, null, null, foreign.makeOtherKind()), 'InvalidArg', 'T on `get_value_external` is not the type of wrapped object'],
  ];
  for (const [name, call, code, message] of cases) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof Error, name);
      assert.equal(e.code, code, name);
      if (typeof message === 'string') assert.equal(e.message, message, name);
      else assert.match(e.message, message, name);
      return true;
    }, name);
  }
  assert.equal(skylume.cancelGifExport(control), true);
});

test('GIF control: cancel requested stays requested', () => {
  const control = skylume.createGifExportControl();
  assert.equal(skylume.cancelGifExport(control), true);
  assert.equal(skylume.cancelGifExport(control), true);
});

test('probeBackend probes once and answers the same every time', () => {
  const first = skylume.probeBackend();
  assert.ok(['hardware', 'cpu', 'none'].includes(first));
  assert.equal(skylume.probeBackend(), first);
  // Mesa's software rasteriser is always there, so this machine has at least a CPU backend.
  assert.notEqual(first, 'none');
});

test('segmentationRuntimeAvailable follows ORT_DYLIB_PATH', () => {
  const run = (env) => spawnSync(process.execPath, ['-e',
    `console.log(require(${JSON.stringify(modulePath)}).segmentationRuntimeAvailable())`],
    { env: { PATH: process.env.PATH, ...env }, encoding: 'utf8' }).stdout.trim();
  assert.equal(run({}), 'false');
  assert.equal(run({ ORT_DYLIB_PATH: '/' }), 'false');
  assert.equal(run({ ORT_DYLIB_PATH: '/nonexistent/libonnxruntime.so' }), 'false');
  assert.equal(run({ ORT_DYLIB_PATH: modulePath }), 'true');
});

test('views: ids count from 1, unknown ids do nothing', () => {
  const a = skylume.createView(rect, 'screen.mp4');
  const b = skylume.createView(rect, 'screen.mp4', null, undefined);
  assert.equal(b, a + 1);
  skylume.destroyView(a);
  const c = skylume.createView({ x: 0, y: 0, width: 0, height: -5 }, '');
  assert.equal(c, b + 1);
  for (const id of [-1, 0, 123456]) {
    assert.equal(skylume.readFrame(id, 0), null);
    assert.equal(skylume.setRect(id, rect), undefined);
    assert.equal(skylume.setParam(id, 'shadow', 2), undefined);
    assert.equal(skylume.setScene(id, 'not json'), undefined);
    assert.equal(skylume.presentTime(id, 1), undefined);
    assert.equal(skylume.setPlaying(id, false), undefined);
    assert.equal(skylume.setActiveClip(id, 'a', 'b', 0, 0, 0), undefined);
    assert.equal(skylume.destroyView(id), undefined);
  }
  skylume.destroyView(b);
  skylume.destroyView(b);  // a second destroy finds nothing
  skylume.destroyView(c);
});

test('a process that leaves views running exits cleanly', () => {
  const script = `const m = require(${JSON.stringify(modulePath)});
    for (let i = 0; i < 3; i++) m.createView({x:0,y:0,width:32,height:32}, 'screen.mp4');`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
});

test('task functions return Promises that settle', async () => {
  const promises = [
    skylume.remuxSeekable('in.mkv', 'out.mkv'),
    skylume.loudnessGainDb('/nonexistent.wav'),
    skylume.segmentFrame('/nonexistent.onnx', Buffer.alloc(256 * 144 * 4)),
    skylume.exportMulti([], 'out.mp4'),
    skylume.exportGif([], 'out.gif', null, null, null, skylume.createGifExportControl()),
  ];
  for (const p of promises) assert.ok(p instanceof Promise);
  const settled = await Promise.allSettled(promises);
  for (const s of settled) {
    if (s.status === 'rejected') {
      assert.ok(s.reason instanceof Error);
      assert.equal(s.reason.code, 'GenericFailure');
    }
  }
});

test('outside Node, the first Node-API call ends the process with the substitute message', () => {
  const result = spawnSync(loader, [modulePath], { encoding: 'utf8', timeout: 30000 });
  assert.match(result.stderr, /Node-API symbol has not been loaded/);
  assert.notEqual(result.status, 0);
});
