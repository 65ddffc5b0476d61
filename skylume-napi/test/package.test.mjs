// The package around the module: index.js and index.mjs load build/skylume.node, and the module's
// exports are exactly the functions index.d.ts declares; skylume/scene-look, skylume/pointrel-to-cursor
// and skylume/progress beside them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { modulePath, projectRoot, skylume } from './load.mjs';

const require = createRequire(import.meta.url);

function declaredFunctions() {
  const text = fs.readFileSync(path.join(projectRoot, 'index.d.ts'), 'utf8');
  return [...text.matchAll(/^export function (\w+)/gm)].map((m) => m[1]).sort();
}

test('the module exports exactly the functions index.d.ts declares', () => {
  const declared = declaredFunctions();
  assert.equal(declared.length, 18);
  assert.deepEqual(Object.keys(skylume).sort(), declared);
  for (const name of declared) assert.equal(typeof skylume[name], 'function', name);
});

test('require of the checkout and import of the package give the built module', async () => {
  const required = require(projectRoot);
  assert.deepEqual(Object.keys(required).sort(), declaredFunctions());
  if (path.resolve(modulePath) === path.join(projectRoot, 'build', 'skylume.node')) assert.equal(required, skylume);

  // The package imports itself by name through its "exports" map: index.mjs.
  const imported = await import('skylume');
  assert.equal(imported.default, required);
  assert.deepEqual(Object.keys(imported).filter((k) => k !== 'default').sort(), declaredFunctions());
  for (const name of declaredFunctions()) assert.equal(imported[name], required[name], name);
});

// The preview's look from a scene: a plain-JavaScript part of the package that loads no module.
test('skylume/scene-look gives the functions scene-look.d.ts declares, by require and by import', async () => {
  const text = fs.readFileSync(path.join(projectRoot, 'scene-look.d.ts'), 'utf8');
  const declared = [...text.matchAll(/^export function (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, ['sceneLook', 'setSceneWithLook']);
  const required = require('skylume/scene-look');
  assert.deepEqual(Object.keys(required).sort(), declared);
  const imported = await import('skylume/scene-look');
  assert.deepEqual(Object.keys(imported).sort(), declared);
  for (const name of declared) assert.equal(imported[name], required[name], name);

  const scene = {
    effects: { padding: 0.1, blur: true, shadow: 0.5 },
    layout: { webcamSize: 1.5, webcamShape: 'circle', webcamMirror: true },
    cursor: { size: 2, clickBounce: 0.5, smoothing: 0.3, motionBlur: 0.2 },
  };
  const calls = [];
  required.setSceneWithLook({
    setParam: (...args) => calls.push(['setParam', ...args]),
    setScene: (...args) => calls.push(['setScene', ...args]),
  }, 7, scene);
  assert.deepEqual(calls, [
    ['setParam', 7, 'padding', 0.1], ['setParam', 7, 'shadow', 0.5], ['setParam', 7, 'backgroundBlur', 0.5],
    ['setParam', 7, 'roundness', 1], ['setParam', 7, 'motionBlur', 0], ['setParam', 7, 'webcamSize', 1.5],
    ['setParam', 7, 'webcamShape', 'circle'], ['setParam', 7, 'webcamMirror', true], ['setParam', 7, 'cursorSize', 2],
    ['setParam', 7, 'cursorClickBounce', 0.5], ['setParam', 7, 'cursorSmoothing', 0.3],
    ['setParam', 7, 'cursorMotionBlur', 0.2], ['setParam', 7, 'cursorModel3d', false],
    ['setScene', 7, JSON.stringify(scene)],
  ]);
  // Every key it sets is one setParam takes (declared in index.d.ts's ViewParams).
  const params = fs.readFileSync(path.join(projectRoot, 'index.d.ts'), 'utf8').match(/interface ViewParams \{([\s\S]*?)\n\}/)[1];
  for (const [key] of required.sceneLook({ ...scene, effects: { ...scene.effects, blur: 0.25 } })) {
    assert.match(params, new RegExp(`^  ${key}: `, 'm'), key);
  }
  assert.equal(new Map(required.sceneLook({ ...scene, effects: { ...scene.effects, blur: 0.25 } })).get('backgroundBlur'), 0.25);
});

// The cursor-file converter: an ES module of the package under its own name and under its file's
// path, declared in pointrel-to-cursor.d.mts; `require` is refused with the package's own error.
test('skylume/pointrel-to-cursor imports the converter pointrel-to-cursor.d.mts declares', async () => {
  const text = fs.readFileSync(path.join(projectRoot, 'pointrel-to-cursor.d.mts'), 'utf8');
  const declared = [...text.matchAll(/^export function (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, ['pointrelToCursor']);
  const byName = await import('skylume/pointrel-to-cursor');
  assert.deepEqual(Object.keys(byName).sort(), declared);
  const byFile = await import('skylume/examples/pointrel_to_cursor.mjs');
  assert.equal(byFile.pointrelToCursor, byName.pointrelToCursor);
  const line = JSON.stringify({ type: 'sample', timestampMs: 1500, x: 960, y: 270, visible: true, cursorType: null,
    leftButtonPressed: true });
  assert.deepEqual(byName.pointrelToCursor(line, { startMs: 1000, width: 1920, height: 1080 }), {
    samples: [{ timeMs: 500, cx: 0.5, cy: 0.25, visible: true, interactionType: 'click', cursorType: 'arrow' }],
  });
  assert.throws(() => require('skylume/pointrel-to-cursor'), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' });
});

// The progress helpers: an ES module of the package under its own name and under its file's path,
// declared in progress.d.mts.
test('skylume/progress imports the helpers progress.d.mts declares', async () => {
  const text = fs.readFileSync(path.join(projectRoot, 'progress.d.mts'), 'utf8');
  const declared = [...text.matchAll(/^export function (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, ['expectedFrames', 'frameProgress']);
  const byName = await import('skylume/progress');
  assert.deepEqual(Object.keys(byName).sort(), declared);
  const byFile = await import('skylume/examples/progress.mjs');
  for (const name of declared) assert.equal(byFile[name], byName[name], name);
  const clip = { screenPath: '/r/a.mp4', webcamPath: '', sourceStartSec: 0, sourceEndSec: 9, webcamOffsetSec: 0, hasAudio: false };
  assert.equal(byName.expectedFrames([clip], 30, null, () => 2), 60);
  assert.throws(() => require('skylume/progress'), { code: 'ERR_PACKAGE_PATH_NOT_EXPORTED' });
});

test('without build/skylume.node, index.js says to run scripts/build', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skylume-package-'));
  try {
    fs.copyFileSync(path.join(projectRoot, 'index.js'), path.join(dir, 'index.js'));
    const escaped = dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.throws(() => require(dir), (error) => {
      assert.ok(error instanceof Error);
      assert.match(error.message, new RegExp(`^skylume: ${escaped}/build/skylume\\.node does not exist; run scripts/build`));
      return true;
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
