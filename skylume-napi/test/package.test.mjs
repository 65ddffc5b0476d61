// The package around the module: index.js and index.mjs load build/skylume.node, and the module's
// exports are exactly the functions index.d.ts declares.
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
