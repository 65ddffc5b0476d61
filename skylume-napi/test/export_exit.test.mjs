// An export whose process ends under it: a child process starts a long export and, once the first
// frame is reported, either quits (process.exit) or is killed (SIGKILL). Quitting stops the export
// at once: the destination keeps its bytes and no temporary file stays. A killed export's temporary
// file stays behind, and the next export into that folder removes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { modulePath, skylume } from './load.mjs';
import { H, W, ffmpeg, makeClipDir, removeClipDir } from './clip_fixtures.mjs';
import { runProgram } from './programs.mjs';

let dir;

before(() => {
  dir = makeClipDir('skylume-exit-');
  // Long enough that no export of it can end before its process does.
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${W}x${H}:r=10:d=30`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    path.join(dir, 'long.mp4'));
});
after(() => removeClipDir(dir));

const clip = (name, end) => ({
  screenPath: path.join(dir, name), webcamPath: '', sourceStartSec: 0, sourceEndSec: end, webcamOffsetSec: 0, hasAudio: false,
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

// The export calls, as the child makes them (`onFrame` is the progress function).
const calls = {
  video: (out, onFrame) =>
    `skylume.exportMulti([${JSON.stringify(clip('long.mp4', 30))}], ${JSON.stringify(out)}, ${JSON.stringify(scene)}, { fps: 30 }, ${onFrame})`,
  gif: (out, onFrame) =>
    `skylume.exportGif([${JSON.stringify(clip('long.mp4', 30))}], ${JSON.stringify(out)}, ${JSON.stringify(scene)}, { width: ${W}, height: ${H}, fps: 10 }, ${onFrame})`,
};

// Runs a child that starts `kind`'s export to `out` and, at its first progress report, runs `end`.
// Resolves with the child's pid, exit code and signal once it has ended.
function runChild(kind, out, end) {
  const load = pathToFileURL(path.join(path.dirname(new URL(import.meta.url).pathname), 'load.mjs')).href;
  const source = `
    import { skylume } from ${JSON.stringify(load)};
    let ended = false;
    ${calls[kind](out, `() => { if (!ended) { ended = true; ${end}; } }`)}
      .then(() => { console.error('the export finished before its process ended'); process.exit(3); },
            (e) => { console.error('the export failed: ' + e.message); process.exit(4); });
  `;
  const child = spawn(process.execPath, ['--input-type=module', '-e', source], {
    env: { ...process.env, SKYLUME_NODE_MODULE: modulePath },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ pid: child.pid, code, signal, stderr }));
  });
}

const hidden = (d) => fs.readdirSync(d).filter((n) => n.startsWith('.trevalo-'));

for (const kind of ['video', 'gif']) {
  test(`process.exit() during a ${kind} export stops it and leaves the destination as it was`, async () => {
    const folder = fs.mkdtempSync(path.join(dir, `exit-${kind}-`));
    const out = path.join(folder, kind === 'video' ? 'kept.mp4' : 'kept.gif');
    fs.writeFileSync(out, 'an earlier export that must survive');
    const child = await runChild(kind, out, 'process.exit(0)');
    assert.deepEqual([child.code, child.signal], [0, null], child.stderr);
    assert.equal(fs.readFileSync(out, 'utf8'), 'an earlier export that must survive');
    assert.deepEqual(fs.readdirSync(folder), [path.basename(out)]);
  });

  test(`the temporary file of a killed ${kind} export is removed by the next export into its folder`, async () => {
    const folder = fs.mkdtempSync(path.join(dir, `kill-${kind}-`));
    const out = path.join(folder, kind === 'video' ? 'out.mp4' : 'out.gif');
    const child = await runChild(kind, out, "process.kill(process.pid, 'SIGKILL')");
    assert.equal(child.signal, 'SIGKILL', child.stderr);
    const left = hidden(folder);
    const expected = kind === 'video' ? `.trevalo-video-${child.pid}-0.mp4.partial` : `.trevalo-gif-${child.pid}-0.partial`;
    assert.deepEqual(left, [expected]);
    // A file of that shape whose process lives (this one) is not touched.
    const mine = path.join(folder, `.trevalo-gif-${process.pid}-999999.partial`);
    fs.writeFileSync(mine, 'a live export');

    const short = clip('a.mp4', 0.5);
    if (kind === 'video') await skylume.exportMulti([short], out, scene, null, null);
    else await skylume.exportGif([short], out, scene, { width: W, height: H, fps: 10 }, null, null);
    assert.deepEqual(hidden(folder), [path.basename(mine)]);
    assert.ok(fs.statSync(out).size > 0);
  });
}

// Runs a child whose main thread starts `kind`'s export to `out` in a Worker and, at the worker's
// first progress report, runs `end` (where `worker` is the Worker and `report()` prints the
// destination folder as the child sees it).
function runWorkerChild(kind, out, end) {
  const source = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    const worker = new Worker(${JSON.stringify(`
      const { parentPort } = require('node:worker_threads');
      const skylume = require(process.env.SKYLUME_NODE_MODULE);
      let sent = false;
      ${calls[kind](out, "() => { if (!sent) { sent = true; parentPort.postMessage('frame'); } }")}
        .then(() => parentPort.postMessage('finished'), (e) => parentPort.postMessage('failed: ' + e.message));
    `)}, { eval: true });
    const report = () => console.log(JSON.stringify(fs.readdirSync(${JSON.stringify(path.dirname(out))})));
    worker.on('message', async (m) => {
      if (m !== 'frame') { console.error('the export ended before its worker: ' + m); process.exit(3); }
      ${end};
    });
  `;
  return runProgram(process.execPath, ['-e', source], { env: { SKYLUME_NODE_MODULE: modulePath } });
}

for (const kind of ['video', 'gif']) {
  for (const [how, end] of [
    // terminate() resolves once the worker's environment is gone: the export must be gone with it.
    ['worker.terminate()', 'await worker.terminate(); report(); process.exit(0)'],
    ['process.exit() in the main thread', 'process.exit(0)'],
  ]) {
    test(`${how} during a ${kind} export in a Worker leaves the destination as it was`, async () => {
      const folder = fs.mkdtempSync(path.join(dir, `worker-${kind}-`));
      const out = path.join(folder, kind === 'video' ? 'kept.mp4' : 'kept.gif');
      fs.writeFileSync(out, 'an earlier export that must survive');
      const child = await runWorkerChild(kind, out, end);
      assert.equal(child.status, 0, child.stderr);  // null when killed by a signal
      if (child.stdout) assert.deepEqual(JSON.parse(child.stdout), [path.basename(out)]);
      assert.equal(fs.readFileSync(out, 'utf8'), 'an earlier export that must survive');
      assert.deepEqual(fs.readdirSync(folder), [path.basename(out)]);
    });
  }
}

// The processors this process may run on (Cpus_allowed_list, e.g. "0-3,6").
function allowedCpus() {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  return line.split(':')[1].trim().split(',').flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

// One run on processor `cpu`: a child at a low priority starts `kind`'s export to `out` and,
// `delay` ms after the export's temporary file appears, calls process.exit(kExitCode). From the
// moment the file appears until the exit's wait for the export has ended, busy processes share the
// child's processor, so that the export often has not stopped when that wait ends. Resolves with the
// child's exit code, signal and stderr, and whether the temporary file appeared.
const kExitCode = 5;  // neither 0 nor a failure code of the child
function runExitUnderContention(kind, out, delay, cpu) {
  const source = `
    const fs = require('node:fs');
    const skylume = require(process.env.SKYLUME_NODE_MODULE);
    // After the module's own listener, which stops the export and waits for it.
    process.on('exit', () => process.stdout.write('stopped\\n'));
    const watcher = fs.watch(${JSON.stringify(path.dirname(out))}, (event, name) => {
      if (!String(name).startsWith('.trevalo-')) return;
      watcher.close();
      process.stdout.write('temporary\\n');
      setTimeout(() => process.exit(${kExitCode}), ${delay});
    });
    ${calls[kind](out, 'null')}
      .then(() => { console.error('the export finished before its process ended'); process.exit(3); },
            (e) => { console.error('the export failed: ' + e.message); process.exit(4); });
  `;
  const pinned = (...command) => spawn('taskset', ['-c', String(cpu), ...command], { stdio: ['ignore', 'pipe', 'pipe'] });
  const child = pinned('nice', '-n', '10', process.execPath, '-e', source);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const busy = [];
  let sawTemporary = false;
  const release = () => { for (const b of busy.splice(0)) b.kill('SIGKILL'); };
  let stdout = '';
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
    if (!sawTemporary && stdout.includes('temporary\n')) {
      sawTemporary = true;
      for (let i = 0; i < 4; ++i) busy.push(pinned('sh', '-c', 'while :; do :; done'));
    }
    if (stdout.includes('stopped\n')) release();
  });
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      release();
      resolve({ code, signal, stderr, sawTemporary });
    });
  });
}

// The exit waits a moment for an export to stop; an export still busy past that (here: starved of
// processor time between its temporary file and its first frame) must neither leave its temporary
// file behind nor replace the destination, and the process still ends with the code it asked for
// (not a signal from the libraries' teardown running under that export).
test('process.exit() while a busy processor holds the export leaves no temporary file and ends with its code', async () => {
  const cpus = allowedCpus();
  const delays = [0, 100, 200, 400];
  // The two kinds side by side, each on a processor of its own when there are two.
  const outcomes = await Promise.all(['video', 'gif'].map(async (kind, k) => {
    const cpu = cpus[Math.max(0, cpus.length - 1 - k)];
    const runs = [];
    for (const delay of delays) {
      const folder = fs.mkdtempSync(path.join(dir, `busy-${kind}-`));
      const out = path.join(folder, kind === 'video' ? 'kept.mp4' : 'kept.gif');
      fs.writeFileSync(out, 'an earlier export that must survive');
      const child = await runExitUnderContention(kind, out, delay, cpu);
      runs.push({ kind, delay, child, folder: fs.readdirSync(folder), kept: fs.readFileSync(out, 'utf8') });
    }
    return runs;
  }));
  for (const { kind, delay, child, folder, kept } of outcomes.flat()) {
    const context = `${kind} export, exit ${delay} ms after its temporary file: ${child.stderr}`;
    assert.ok(child.sawTemporary, context);
    assert.deepEqual([child.code, child.signal], [kExitCode, null], context);
    assert.deepEqual(folder, [kind === 'video' ? 'kept.mp4' : 'kept.gif'], context);
    assert.equal(kept, 'an earlier export that must survive', context);
  }
});
