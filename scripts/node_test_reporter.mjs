// The terminal's report of the JavaScript suites (scripts/test): node's own reporter, spec on a
// terminal and TAP otherwise, without what the test files write on standard error (the module's
// `[d3d]`, `[pipeline]`, `[live]` ... lines of the views and exports the tests run in their own
// process, and FFmpeg's warnings). Those lines go to a log instead, each after the test file that
// wrote it (build/test-logs/node-stderr.log, or SKYLUME_TEST_STDERR_LOG), named on the last line;
// a TAP reporter given its own destination keeps them in place as comments.
//
//   node --test --test-reporter=./scripts/node_test_reporter.mjs --test-reporter-destination=stdout skylume-napi/test/
import { createWriteStream, mkdirSync } from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { spec, tap } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const logPath = process.env.SKYLUME_TEST_STDERR_LOG || path.join(root, 'build', 'test-logs', 'node-stderr.log');

/** @param {AsyncIterable<{ type: string, data: any }>} source the test runner's events */
export default async function* quietReporter(source) {
  mkdirSync(path.dirname(logPath), { recursive: true });
  const log = createWriteStream(logPath);
  let lines = 0;
  async function* withoutStandardError() {
    for await (const event of source) {
      if (event.type !== 'test:stderr') {
        yield event;
        continue;
      }
      const message = String(event.data.message);
      const file = String(event.data.file ?? '-');
      log.write(`${file.startsWith(root + path.sep) ? path.relative(root, file) : file}: ${message}${message.endsWith('\n') ? '' : '\n'}`);
      lines++;
    }
  }
  const terminal = Boolean(process.stdout.isTTY);
  if (terminal) yield* Readable.from(withoutStandardError()).pipe(new spec());
  else yield* tap(withoutStandardError());
  await new Promise((resolve) => log.end(resolve));
  const where = path.relative(process.cwd(), logPath) || logPath;
  yield `${terminal ? 'ℹ' : '#'} standard error of the test files: ${lines} line${lines === 1 ? '' : 's'}, in ${where}\n`;
}
