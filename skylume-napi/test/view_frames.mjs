// Waiting for a preview view's frames in the tests that drive views.
import assert from 'node:assert/strict';

const tick = () => new Promise((resolve) => setTimeout(resolve, 5));

// Polls `skylume.readFrame(id)` for new frames until `accept(frame)` holds and returns that frame;
// fails after `ms` with `what` and, when given, `describe` of the last frame seen.
export async function waitFrame(skylume, id, accept = () => true, { ms = 15000, what = 'a frame', describe } = {}) {
  const end = Date.now() + ms;
  let gen = 0;
  let last = null;
  while (Date.now() < end) {
    const frame = skylume.readFrame(id, gen);
    if (frame) {
      gen = frame.gen;
      if (accept(frame)) return frame;
      last = frame;
    }
    await tick();
  }
  const seen = describe ? `; last seen: ${last ? describe(last) : 'no frame'}` : '';
  return assert.fail(`no ${what} within ${ms} ms${seen}`);
}
