import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { skylume, projectRoot } from './load.mjs';

// segmentFrame against a tiny generated model (tests/segmentation/make_models.py): "bias" passes the
// red channel through and adds fixed values to its first pixels (-0.2, 0, 0.5, 0.999, 1, 3, NaN).
const runtime = path.join(projectRoot, '.deps', 'onnxruntime', 'libonnxruntime.so.1');
const python = '/usr/bin/python3';

function makeModels() {
  if (!existsSync(runtime)) return { skip: `no ONNX Runtime at ${runtime} (scripts/setup)` };
  const dir = mkdtempSync(path.join(tmpdir(), 'skylume-seg-'));
  const made = spawnSync(python, [path.join(projectRoot, 'tests', 'segmentation', 'make_models.py'), dir],
    { encoding: 'utf8' });
  if (made.status !== 0) {
    rmSync(dir, { recursive: true, force: true });
    return { skip: `${python} cannot make the test models (python3-onnx): ${made.stderr ?? made.error}` };
  }
  return { dir };
}

const models = makeModels();
const skip = models.skip ?? false;
if (!skip) process.env.ORT_DYLIB_PATH = runtime;
process.on('exit', () => { if (models.dir) rmSync(models.dir, { recursive: true, force: true }); });

const W = 256, H = 144;
const px = (x, y) => y * W + x;

// Opaque black RGBA with full red at the given pixels.
function frame(redPixels, extra = 0) {
  const bytes = Buffer.alloc(W * H * 4 + extra, 0);
  for (let i = 0; i < W * H; i++) bytes[i * 4 + 3] = 255;
  for (const p of redPixels) bytes[p * 4] = 255;
  return bytes;
}

test('segmentFrame resolves the 256x144 mask of an RGBA frame', { skip }, async () => {
  const model = path.join(models.dir, 'bias.onnx');
  const input = frame([px(10, 3), px(255, 143)]);
  const pending = skylume.segmentFrame(model, input);
  input.fill(0);  // the frame was copied: reusing the Buffer at once changes nothing
  const withExtra = skylume.segmentFrame(model, frame([px(10, 3), px(255, 143)], 3));
  for (const mask of [await pending, await withExtra]) {
    assert.ok(Buffer.isBuffer(mask));
    assert.equal(mask.length, W * H);
    assert.deepEqual([...mask.subarray(0, 8)], [0, 0, 127, 254, 255, 255, 0, 0]);
    assert.equal(mask[px(10, 3)], 255);
    assert.equal(mask[px(255, 143)], 255);
    assert.equal(mask[px(11, 3)], 0);  // alpha is dropped, not read as the next pixel's red
  }
});

test('segmentFrame rejects a frame of the wrong size and a missing or irregular model file', { skip }, async () => {
  const model = path.join(models.dir, 'bias.onnx');
  const fifo = path.join(models.dir, 'fifo.onnx');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const cases = [
    [model, Buffer.alloc(1000), 'frame de 750 octets, 110592 attendus'],
    [model, Buffer.alloc(0), 'frame de 0 octets, 110592 attendus'],
    [model, Buffer.alloc(W * H * 4 - 1), `frame de ${(W * H - 1) * 3} octets, 110592 attendus`],
    ['/nonexistent/model.onnx', frame([]), 'modèle de segmentation absent : /nonexistent/model.onnx'],
    [path.join(models.dir, 'double.onnx'), frame([]), 'masque de 73728 valeurs, 36864 attendues'],
    // Not regular files: refused before the runtime opens them (a FIFO would block the task).
    [fifo, frame([]), `modèle de segmentation absent : ${fifo}`],
    [models.dir, frame([]), `modèle de segmentation absent : ${models.dir}`],
  ];
  for (const [modelPath, bytes, message] of cases) {
    await assert.rejects(skylume.segmentFrame(modelPath, bytes), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.message, message);
      return true;
    }, message);
  }
});
