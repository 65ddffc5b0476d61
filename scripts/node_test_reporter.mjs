// The terminal's report of the JavaScript suites (scripts/test): node's own reporter, spec on a
// terminal and TAP otherwise, without what the test files write on standard error (the module's
// `[d3d]`, `[pipeline]`, `[live]` ... lines of the views and exports the tests run in their own
// process, and FFmpeg's warnings). Those lines go to a log instead, each after the test file that
// wrote it (build/test-logs/node-stderr.log, or SKYLUME_TEST_STDERR_LOG), named on the last lines
// with the end of the standard error of each file that had a failure; a TAP reporter given its own
// destination keeps them all in place as comments.
//
//   node --test --test-reporter=./scripts/node_test_reporter.mjs --test-reporter-destination=stdout skylume-napi/test/
import { createWriteStream, mkdirSync } from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { spec, tap } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const logPath = process.env.SKYLUME_TEST_STDERR_LOG || path.join(root, 'build', 'test-logs', 'node-stderr.log');
const shownOnFailure = 20;  // the last lines of a failed file's standard error shown on the terminal

/** @param {string} file */
const shortName = (file) => (file.startsWith(root + path.sep) ? path.relative(root, file) : file);

/** @param {AsyncIterable<{ type: string, data: any }>} source the test runner's events */
export default async function* quietReporter(source) {
  mkdirSync(path.dirname(logPath), { recursive: true });
  const log = createWriteStream(logPath);
  let lines = 0;
  /** @type {Map<string, string[]>} each file's last lines */
  const tails = new Map();
  /** @type {Set<string>} */
  const failed = new Set();
  async function* withoutStandardError() {
    for await (const event of source) {
      if (event.type === 'test:fail' && event.data.file) failed.add(event.data.file);
      if (event.type !== 'test:stderr') {
        yield event;
        continue;
      }
      const file = String(event.data.file ?? '-');
      const message = String(event.data.message).replace(/\n$/, '');
      log.write(`${shortName(file)}: ${message}\n`);
      lines++;
      const tail = tails.get(file) ?? [];
      tail.push(message);
      if (tail.length > shownOnFailure) tail.shift();
      tails.set(file, tail);
    }
  }
  const terminal = Boolean(process.stdout.isTTY);
  if (terminal) yield* Readable.from(withoutStandardError()).pipe(new spec());
  else yield* tap(withoutStandardError());
  await new Promise((resolve) => log.end(resolve));
  const mark = terminal ? 'ℹ' : '#';
  for (const file of failed) {
    const tail = tails.get(file);
    if (!tail) continue;
    yield `${mark} ${shortName(file)} failed; the end of its standard error:\n`;
    for (const line of tail) yield `${mark}   ${line}\n`;
  }
  const where = path.relative(process.cwd(), logPath) || logPath;
  yield `${mark} standard error of the test files: ${lines} line${lines === 1 ? '' : 's'}, in ${where}\n`;
}
