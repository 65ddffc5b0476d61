// Turns what pointrel printed during a recording into the recording's cursor file.
//
//   node examples/pointrel_to_cursor.mjs <pointrel output> <recording start, ms since 1970> <width>x<height> [output]
//        [--pause <paused at, ms since 1970>:<resumed at> ...]
//
// pointrel writes one JSON object a line: screen pixels, wall-clock times in milliseconds since
// 1970, a left-button press edge. The cursor file wants fractions of the recorded screen,
// milliseconds from the recording's first frame and "click" samples. Without an output path the
// cursor file goes to standard output; beside the recording it is named <recording>.cursor.json.
//
// Mapping of each "sample" line (the "ready" and "error" lines carry no position and are left out):
//   timeMs          = timestampMs - the recording's start; samples from before the start are left out
//   cx, cy          = x / width, y / height of the recorded screen in pixels (outside 0-1 off it)
//   visible         = visible
//   interactionType = "click" when leftButtonPressed (a press since the sample before), else "move"
//   cursorType      = cursorType, or "arrow" when pointrel knew no name for the shape (null)
// pointrel's clock runs on while a recording is paused: given the pauses (pointrel's clock), the
// samples taken during a pause are left out and each later one is moved earlier by the pauses
// before it, so that it lands on the recording's own time.
//
// Programs import it as `skylume/pointrel-to-cursor` (declarations: pointrel-to-cursor.d.mts).
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/**
 * @typedef {{ timeMs: number, cx: number, cy: number, visible: boolean,
 *             interactionType: 'click' | 'move', cursorType: string }} CursorSample
 */

/** @typedef {{ startMs: number, endMs: number }} RecordingPause */

/**
 * The cursor file's document for pointrel's output.
 * @param {string} text pointrel's standard output: JSON lines (a line that does not parse, such as
 *   one cut short when pointrel was stopped, is left out)
 * @param {{ startMs: number, width: number, height: number, pauses?: readonly RecordingPause[] }} recording the
 *   recording's first frame in milliseconds since 1970 (the clock pointrel reads), the recorded
 *   screen's size in pixels, and the times the recording was paused and resumed (same clock, in
 *   order, after the start)
 * @returns {{ samples: CursorSample[] }}
 */
export function pointrelToCursor(text, { startMs, width, height, pauses = [] }) {
  if (!Number.isFinite(startMs)) throw new RangeError(`recording start ${startMs}: not a number of milliseconds`);
  if (!(width > 0 && height > 0 && Number.isFinite(width) && Number.isFinite(height))) {
    throw new RangeError(`screen size ${width}x${height}: width and height must be positive`);
  }
  let previousEnd = startMs;
  for (const pause of pauses) {
    if (!(Number.isFinite(pause?.startMs) && Number.isFinite(pause?.endMs) &&
          previousEnd <= pause.startMs && pause.startMs <= pause.endMs)) {
      throw new RangeError(`pause ${JSON.stringify(pause)}: pauses are { startMs, endMs } in order, ` +
        'after the recording\'s start, each ending after it starts');
    }
    previousEnd = pause.endMs;
  }
  /** @type {CursorSample[]} */
  const samples = [];
  for (const line of text.split('\n')) {
    /** @type {any} */
    let record;
    try {
      record = JSON.parse(line);
    } catch {
      continue;
    }
    if (record?.type !== 'sample' || typeof record.timestampMs !== 'number') continue;
    if (record.timestampMs < startMs) continue;
    let pausedMs = 0;
    let inPause = false;
    for (const pause of pauses) {
      if (record.timestampMs < pause.startMs) break;
      if (record.timestampMs < pause.endMs) inPause = true;
      else pausedMs += pause.endMs - pause.startMs;
    }
    if (inPause) continue;
    const timeMs = record.timestampMs - startMs - pausedMs;
    samples.push({
      timeMs,
      cx: record.x / width,
      cy: record.y / height,
      visible: record.visible === true,
      interactionType: record.leftButtonPressed === true ? 'click' : 'move',
      cursorType: typeof record.cursorType === 'string' && record.cursorType !== '' ? record.cursorType : 'arrow',
    });
  }
  return { samples };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  /** @type {string[]} */
  const positional = [];
  /** @type {RecordingPause[]} */
  const pauses = [];
  /** @type {string | undefined} */
  let badPause;
  for (let args = process.argv.slice(2), i = 0; i < args.length; i++) {
    if (args[i] !== '--pause') {
      positional.push(args[i]);
      continue;
    }
    const span = /^(\d+):(\d+)$/.exec(args[++i] ?? '');
    if (span) pauses.push({ startMs: Number(span[1]), endMs: Number(span[2]) });
    else badPause = args[i] ?? '';
  }
  const [input, startText, sizeText, output] = positional;
  const size = /^(\d+)x(\d+)$/.exec(sizeText ?? '');
  if (!input || !startText || !size || positional.length > 4 || badPause !== undefined) {
    console.error('usage: node examples/pointrel_to_cursor.mjs <pointrel output> <recording start, ms since 1970> ' +
      '<width>x<height> [output] [--pause <paused at, ms since 1970>:<resumed at> ...]');
    process.exit(2);
  }
  try {
    /** @type {{ samples: CursorSample[] }} */
    const document = pointrelToCursor(readFileSync(input, 'utf8'),
      { startMs: Number(startText), width: Number(size[1]), height: Number(size[2]), pauses });
    const json = JSON.stringify(document) + '\n';
    if (output) {
      writeFileSync(output, json);
      console.log(`${output}: ${document.samples.length} samples`);
    } else {
      process.stdout.write(json);
    }
  } catch (error) {
    // A file that cannot be read or written (its system code), or pointrel lines that do not convert.
    const { code, message } = /** @type {Error & {code?: string}} */ (error);
    console.error(`cursor conversion failed${code ? ` (${code})` : ''}: ${message}`);
    process.exitCode = 1;
  }
}
