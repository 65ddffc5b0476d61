// The code of docs/api.md and README.md runs as written:
// - each ```js block marked `<!-- include examples/<file> -->` is that file, byte for byte, and the
//   file runs on a generated recording (README's first edit on one with a cursor file, its frames
//   those of its speed region) (the sound-level example also keeps the recording's loudness,
//   where the plain export raises it by the clip's loudness gain), its output a pipe: its progress
//   is printed a line at a time, never redrawn with a carriage return (so is export_edit.mjs's);
// - README's first edit (its ```sh blocks marked `<!-- test: first edit on ... -->`) runs as written on
//   the demo's recording and on the one README makes, printing what README says, with no warning;
//   every example program without its arguments prints the usage line README lists and exits 2;
//   README's count of the C++ tests is the one ctest gives;
// - every other ```js block runs as a program inside the checkout (.cjs when it uses require);
// - every ```json block parses, and the caption example marked `<!-- test: text-annotation -->` is
//   drawn with the font size the page states (ink about one em high, inside its box), in "frame"
//   space and, without it, on a padded screen, its background behind the words only;
// - what the page says is drawn: pointrel's output through examples/pointrel_to_cursor.mjs gives a
//   cursor file whose cursor is the built-in ring and dot at the pointer's place; a zoomed screen
//   covers the padding; cursor.theme is required; examples/live_preview.mjs waits for its frames;
//   an x11grab capture's `start:` is its first frame's wall-clock time; progress bars on one
//   terminal each keep their line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skylume, projectRoot, modulePath } from './load.mjs';
import { runProgram } from './programs.mjs';
import { waitFrame } from './view_frames.mjs';
import { pointrelToCursor } from '../../examples/pointrel_to_cursor.mjs';

const docs = readFileSync(path.join(projectRoot, 'docs', 'api.md'), 'utf8');
const readme = readFileSync(path.join(projectRoot, 'README.md'), 'utf8');

// The fenced blocks with the HTML comment (if any) on the line just before the fence.
function blocks(text) {
  const out = [];
  const re = /(?:<!--\s*(.*?)\s*-->\n)?```(\w*)\n([\s\S]*?)```/g;
  for (let m; (m = re.exec(text));) out.push({ marker: m[1] ?? '', lang: m[2], body: m[3] });
  return out;
}
const all = [...blocks(docs), ...blocks(readme)];
const included = all.filter((b) => b.lang === 'js' && b.marker.startsWith('include '));
const snippets = all.filter((b) => b.lang === 'js' && !b.marker.startsWith('include '));

const run = (cmd, args) => runProgram(cmd, args, { cwd: projectRoot, env: { SKYLUME_NODE_MODULE: modulePath } });

// Integrated loudness in LUFS, measured by ffmpeg's EBU R128 filter.
async function lufs(file) {
  const r = await run('ffmpeg', ['-nostdin', '-i', file, '-af', 'ebur128', '-f', 'null', '-']);
  assert.equal(r.status, 0, r.stderr);
  const all = [...r.stderr.matchAll(/^\s+I:\s+(-?[\d.]+) LUFS/gm)];
  assert.ok(all.length > 0, r.stderr);
  return Number(all.at(-1)[1]);
}

let dir;
let recording;
let takeWithCursor;  // 5 s with sound, its cursor file beside it
let paused;  // the inputs of examples/paused_recording.mjs
before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-docs-'));
  recording = path.join(dir, 'take.mp4');
  // 2 s of a blue 320 x 180 screen with a quiet tone (about -34 LUFS: the export raises it 12 dB).
  const r = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=blue:s=320x180:r=30:d=2', '-f', 'lavfi', '-i', 'sine=f=440:d=2,volume=0.25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', recording]);
  assert.equal(r.status, 0, r.stderr);
  takeWithCursor = path.join(dir, 'take-5s.mp4');
  const six = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=30:d=5', '-f', 'lavfi', '-i', 'sine=f=440:d=5',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', takeWithCursor]);
  assert.equal(six.status, 0, six.stderr);
  writeFileSync(`${takeWithCursor}.cursor.json`, JSON.stringify({ samples: [
    { timeMs: 0, cx: 0.5, cy: 0.5, visible: true, interactionType: 'move', cursorType: 'arrow' },
    { timeMs: 1500, cx: 0.25, cy: 0.25, visible: true, interactionType: 'click', cursorType: 'arrow' },
    { timeMs: 5000, cx: 0.7, cy: 0.6, visible: true, interactionType: 'move', cursorType: 'arrow' },
  ] }));

  // A recording paused 10 s after its first 1.5 s, 3 s recorded in all (blue, with sound); a webcam
  // started 0.8 s before it, red for its first 1.5 s and green after; pointrel's lines of the run.
  paused = { screen: path.join(dir, 'paused-screen.mp4'), webcam: path.join(dir, 'paused-webcam.mp4'),
    pointrel: path.join(dir, 'paused-pointrel.jsonl'), times: path.join(dir, 'paused-times.json') };
  const screenMade = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=blue:s=320x180:r=30:d=3', '-f', 'lavfi', '-i', 'sine=f=440:d=3',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', paused.screen]);
  assert.equal(screenMade.status, 0, screenMade.stderr);
  const webcamMade = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=red:s=160x120:r=30:d=1.5', '-f', 'lavfi', '-i', 'color=c=lime:s=160x120:r=30:d=2.5',
    '-filter_complex', '[0][1]concat=n=2:v=1', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    paused.webcam]);
  assert.equal(webcamMade.status, 0, webcamMade.stderr);
  const startMs = 1765782000000;
  writeFileSync(paused.times, JSON.stringify({ screenStartMs: startMs, webcamStartMs: startMs - 800,
    stopMs: startMs + 13000, pauses: [{ startMs: startMs + 1500, endMs: startMs + 11500 }], width: 320, height: 180 }));
  writeFileSync(paused.pointrel, [[0, 0], [1000, 160], [1499, 100], [5000, 10], [11500, 200], [12000, 320]]
    .map(([ms, x]) => JSON.stringify({ type: 'sample', timestampMs: startMs + ms, x, y: 90, visible: true,
      handle: '0x1', cursorType: 'arrow', leftButtonDown: false, leftButtonPressed: false, leftButtonReleased: false,
      bounds: null, asset: null }))
    .join('\n') + '\n');
});
after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

// How each included program is run, and what is checked after it.
const programs = {
  'examples/export_progress.mjs': { args: () => [recording, path.join(dir, 'progress.mp4'), '1'] },
  // A limit the 2 s export never reaches, however busy the machine: its progress lines are checked.
  'examples/export_gif_cancel.mjs': { args: () => [recording, path.join(dir, 'cancel.gif'), '600'] },
  'examples/export_as_recorded.mjs': { args: () => [recording, path.join(dir, 'as-recorded.mp4'), '2'] },
  'examples/first_edit.mjs': { args: () => [takeWithCursor, path.join(dir, 'first-edit.mp4')] },
  'examples/paused_recording.mjs': {
    args: () => [paused.screen, paused.webcam, paused.pointrel, paused.times, path.join(dir, 'paused.mp4')],
  },
};

// The frame of `file` at `seconds`, scaled to 160 x 90 RGB.
async function frameAt(file, seconds) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-ss', String(seconds), '-i', file, '-frames:v', '1',
    '-vf', 'scale=160:90', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 20 });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}
// How many pixels of an RGB frame are mostly red, and mostly green.
function redAndGreen(rgb) {
  let red = 0;
  let green = 0;
  for (let i = 0; i < rgb.length; i += 3) {
    if (rgb[i] > 150 && rgb[i + 1] < 80 && rgb[i + 2] < 80) red++;
    if (rgb[i + 1] > 150 && rgb[i] < 80 && rgb[i + 2] < 80) green++;
  }
  return { red, green };
}

test('each included example is its file and runs', async () => {
  assert.ok(included.length >= 5, 'docs/api.md and README.md include their example programs');
  const runs = included.map((block) => {
    const file = block.marker.slice('include '.length);
    assert.equal(block.body, readFileSync(path.join(projectRoot, file), 'utf8'), `${file}: the page's copy differs`);
    const program = programs[file];
    assert.ok(program, `${file}: the test does not know how to run it`);
    return run(process.execPath, [file, ...program.args()]).then((r) => ({ file, ...r }));
  });
  // Side by side: each export is short, the examples are independent.
  const results = await Promise.all(runs);
  for (const r of results) assert.equal(r.status, 0, `${r.file}:\n${r.stdout}\n${r.stderr}`);
  // Their output is a pipe here: each step of the progress is a line of its own.
  const byFile = Object.fromEntries(results.map((r) => [r.file, r.stdout]));
  for (const [file, stdout] of Object.entries(byFile)) assert.ok(!stdout.includes('\r'), `${file}: ${JSON.stringify(stdout)}`);
  expectProgressLines(byFile['examples/export_progress.mjs'], /^(\d+) frames \((\d+) %\)$/, { lastFrames: 30 });
  // The paused recording: the samples of its pause left out, the later ones 10 s earlier; the
  // webcam 0.8 s ahead, red until the screen's 0.7 s and green after, never the reverse.
  assert.match(byFile['examples/paused_recording.mjs'], /^paused\.mp4: 90 frames; 5 cursor samples, 10 s of pauses/);
  const cursor = JSON.parse(readFileSync(`${paused.screen}.cursor.json`, 'utf8'));
  assert.deepEqual(cursor.samples.map((s) => [s.timeMs, s.cx]), [[0, 0], [1000, 0.5], [1499, 0.3125], [1500, 0.625], [2000, 1]]);
  const early = redAndGreen(await frameAt(path.join(dir, 'paused.mp4'), 0.3));
  const later = redAndGreen(await frameAt(path.join(dir, 'paused.mp4'), 1.2));
  assert.ok(early.red > 100 && early.green === 0, `webcam at 0.3 s: ${JSON.stringify(early)}`);
  assert.ok(later.green > 100 && later.red === 0, `webcam at 1.2 s: ${JSON.stringify(later)}`);
  // 3 s at 1x and 2 s at 2x, at 30 fps (less the clip's last millisecond: 119.985 frames).
  assert.match(byFile['examples/first_edit.mjs'], /first-edit\.mp4: 120 frames, 4\.0 s\n$/);
  expectProgressLines(byFile['examples/export_gif_cancel.mjs'], /^gif: (\d+) frames \((\d+) %\)$/, { lastFrames: 24 });
  // The documented levels: the plain export raises the quiet recording by its loudness gain (12 dB,
  // the cap), the one that takes the gain back keeps it as recorded.
  const source = await lufs(recording);
  const gain = await skylume.loudnessGainDb(recording);
  assert.equal(gain, 12);
  assert.ok(Math.abs(await lufs(path.join(dir, 'progress.mp4')) - (source + gain)) < 1);
  assert.ok(Math.abs(await lufs(path.join(dir, 'as-recorded.mp4')) - source) < 1);
});

// The progress lines of an example's output written to a pipe: at least one, shares rising and
// counts never falling (the line that ends the bar at the total may repeat the last count reported),
// at most one a tenth; the last at `lastFrames` frames and 100 % when given (an example that ends
// its bar on the export's total).
function expectProgressLines(stdout, pattern, { lastFrames } = {}) {
  const lines = stdout.split('\n').map((line) => line.match(pattern)).filter(Boolean);
  assert.ok(lines.length >= 1, stdout);
  for (let i = 1; i < lines.length; i++) {
    assert.ok(Number(lines[i][1]) >= Number(lines[i - 1][1]) && Number(lines[i][2]) > Number(lines[i - 1][2]), stdout);
  }
  assert.ok(lines.length <= 11, `at most one line a tenth: ${stdout}`);
  if (lastFrames !== undefined) assert.deepEqual([Number(lines.at(-1)[1]), Number(lines.at(-1)[2])], [lastFrames, 100], stdout);
}

// What a terminal shows after `text`: its lines, and the cursor's row and column, for the moves the
// bars make (carriage return, line feed, cursor up and down, erase to the end of the line).
function terminalScreen(text) {
  const rows = [''];
  let row = 0;
  let col = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\r') {
      col = 0;
    } else if (c === '\n') {
      row++;
      col = 0;
    } else if (c === '\x1b') {
      const move = /^\x1b\[(\d*)([ABK])/.exec(text.slice(i, i + 12));
      assert.ok(move, `a sequence the bars do not use: ${JSON.stringify(text.slice(i, i + 12))}`);
      const n = Number(move[1] || 1);
      if (move[2] === 'A') row = Math.max(0, row - n);
      else if (move[2] === 'B') row += n;
      else rows[row] = (rows[row] ?? '').slice(0, col);
      i += move[0].length - 1;
    } else {
      while (rows.length <= row) rows.push('');
      const line = rows[row].padEnd(col);
      rows[row] = line.slice(0, col) + c + line.slice(col + 1);
      col++;
    }
  }
  while (rows.length > 0 && rows.at(-1) === '') rows.pop();
  return { lines: rows, row, col };
}

test('examples redraw their progress on a terminal and print a line a tenth into a pipe', { timeout: 120000 }, async () => {
  const { frameProgress } = await import('skylume/progress');
  const terminal = () => {
    const out = { isTTY: true, text: '', write(t) { out.text += t; } };
    return out;
  };
  const written = (isTTY, calls, total, expected = 100) => {
    const out = { isTTY, text: '', write(t) { out.text += t; } };
    const progress = frameProgress('export', expected, out);
    for (const frames of calls) progress.update(frames);
    progress.end(total);
    return out.text;
  };
  const calls = [1, 4, 9, 10, 35, 36, 99, 100];
  // On a terminal the bar's one line shows its latest count and share; ended on the export's total,
  // it shows that at 100 %, and the cursor waits at the start of the line under it.
  assert.deepEqual(terminalScreen(written(true, calls)), { lines: ['export: 100 frames (100 %)'], row: 1, col: 0 });
  assert.deepEqual(terminalScreen(written(true, [1, 36])).lines, ['export: 36 frames (36 %)']);
  assert.deepEqual(terminalScreen(written(true, [1, 93], 95)), { lines: ['export: 95 frames (100 %)'], row: 1, col: 0 });
  // Without a total the count alone.
  assert.deepEqual(terminalScreen(written(true, [3, 7], undefined, 0)).lines, ['export: 7 frames']);
  assert.equal(written(false, calls),
    'export: 1 frames (1 %)\nexport: 10 frames (10 %)\nexport: 35 frames (35 %)\nexport: 99 frames (99 %)\nexport: 100 frames (100 %)\n');
  // Ended on the export's total: the last reports throttled away, or fewer frames than expected (a
  // clip shortened to its recordings), the bar still ends at 100 %; nothing more when it is there.
  assert.equal(written(false, [1, 47, 93], 100), 'export: 1 frames (1 %)\nexport: 47 frames (47 %)\n' +
    'export: 93 frames (93 %)\nexport: 100 frames (100 %)\n');
  assert.equal(written(false, [1, 47, 93], 95).split('\n').at(-2), 'export: 95 frames (100 %)');
  assert.equal(written(false, calls, 100), written(false, calls));

  // Exports running at once in one process: each bar keeps its own line of the terminal, whatever
  // the order of their reports and ends; once all have ended, what comes next goes under them.
  const out = terminal();
  const videoBar = frameProgress('export', 100, out);
  const gifBar = frameProgress('gif', 50, out);
  videoBar.update(10);
  gifBar.update(5);
  videoBar.update(50);
  assert.deepEqual(terminalScreen(out.text).lines, ['export: 50 frames (50 %)', 'gif: 5 frames (10 %)']);
  gifBar.update(40);
  videoBar.end(100);
  const third = frameProgress('export', 20, out);  // started while the GIF's bar still runs
  third.update(2);
  assert.deepEqual(terminalScreen(out.text).lines,
    ['export: 100 frames (100 %)', 'gif: 40 frames (80 %)', 'export: 2 frames (10 %)']);
  gifBar.end(50);
  third.end(20);
  assert.deepEqual(terminalScreen(out.text),
    { lines: ['export: 100 frames (100 %)', 'gif: 50 frames (100 %)', 'export: 20 frames (100 %)'], row: 3, col: 0 });
  out.write('done\n');
  const later = frameProgress('gif', 10, out);
  later.update(5);
  assert.deepEqual(terminalScreen(out.text).lines.slice(3), ['done', 'gif: 5 frames (50 %)']);

  // The edit example with its output piped: the video export's lines, then the GIF's.
  const r = await run(process.execPath, ['examples/export_edit.mjs', path.join(dir, 'edit.mp4'), recording]);
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  assert.ok(!r.stdout.includes('\r'), JSON.stringify(r.stdout));
  const video = r.stdout.split('\n').filter((line) => line.startsWith('export: '));
  const gif = r.stdout.split('\n').filter((line) => line.startsWith('gif: '));
  assert.ok(video.length >= 1 && gif.length >= 1, r.stdout);
  assert.ok(r.stdout.indexOf(video.at(-1)) < r.stdout.indexOf(gif[0]), r.stdout);
  for (const line of [...video, ...gif]) assert.match(line, /^(export|gif): \d+ frames \(\d+ %\)$/);
  assert.match(video.at(-1), /^export: \d+ frames \(100 %\)$/);
  assert.match(gif.at(-1), /^gif: \d+ frames \(100 %\)$/);
});

// The total the page says a host can work out ahead: two clips, the first shortened to its webcam
// (a 1.5 s recording starting 0.25 s after the screen's: the clip ends at 1.75 s, not 2) with a
// speed region, the second with a region of its own index; counted as the export counts them.
test('expectedFrames counts the frames the export makes', { timeout: 120000 }, async () => {
  const { expectedFrames } = await import('../../examples/progress.mjs');
  const webcam = path.join(dir, 'webcam-short.mp4');
  const made = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', 'color=c=red:s=160x120:r=30:d=1.5', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', webcam]);
  assert.equal(made.status, 0, made.stderr);
  const durationSec = (file) => {
    const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=duration',
      '-of', 'default=nw=1:nk=1', file], { encoding: 'utf8' });
    return Number(probe.stdout.trim());
  };
  const clips = [
    { screenPath: recording, webcamPath: webcam, sourceStartSec: 0, sourceEndSec: 2, webcamOffsetSec: 0.25, hasAudio: false },
    { screenPath: recording, webcamPath: '', sourceStartSec: 0.5, sourceEndSec: 9, webcamOffsetSec: 0, hasAudio: false },
  ];
  const scene = sceneOf(recording, 2, {
    clips,
    speedRegions: [{ startSec: 0.5, endSec: 1.2, speed: 2 }, { startSec: 1, endSec: 1.5, speed: 0.5, clipIndex: 1 }],
    output: { width: 160, height: 90 },
  });
  const fps = 10;
  const expected = expectedFrames(clips, fps, scene, durationSec);
  // Clip 0: 0-0.5 at 1x, 0.5-1.2 at 2x, 1.2-1.75 at 1x: 1.399 s less its last millisecond, 14
  // frames. Clip 1: the 2x region names no clip and overlaps it (0.5-1.2 at 2x), its own region goes
  // on where that one ends (1.2-1.5 at 0.5x), then 1.5-2 at 1x (its recording ends at 2 s): 1.449 s,
  // 15 frames.
  assert.equal(expected, 14 + 15);
  const gif = await skylume.exportGif(clips, path.join(dir, 'counted.gif'), JSON.stringify(scene),
    { width: 160, height: 90, fps, loopCount: 0, dither: false });
  assert.equal(gif.frames, expected);
});

test('every other js block runs as a program inside the checkout', async () => {
  assert.ok(snippets.length >= 2);
  const where = path.join(projectRoot, 'build', 'docs-snippets');
  mkdirSync(where, { recursive: true });
  for (const [i, block] of snippets.entries()) {
    const file = path.join(where, `snippet-${i}.${/\brequire\(/.test(block.body) ? 'cjs' : 'mjs'}`);
    writeFileSync(file, block.body);
    const r = await run(process.execPath, [file]);
    assert.equal(r.status, 0, `${block.body}\n${r.stderr}`);
  }
  rmSync(where, { recursive: true, force: true });
});

test('every json block parses', () => {
  const json = all.filter((b) => b.lang === 'json');
  assert.ok(json.length >= 2);
  for (const block of json) assert.doesNotThrow(() => JSON.parse(block.body), block.body);
});

// The rows holding the text's white ink (the recording is blue, the backdrop black): [top, bottom].
function inkRows(frame) {
  let top = -1;
  let bottom = -1;
  for (let y = 0; y < frame.height; y++) {
    for (let x = 0; x < frame.width; x++) {
      const i = (y * frame.width + x) * 4;
      if (frame.data[i] > 180 && frame.data[i + 1] > 180 && frame.data[i + 2] > 180) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  return [top, bottom];
}

test('the caption example is drawn at the documented font size', async () => {
  const block = all.find((b) => b.marker.startsWith('test: text-annotation'));
  assert.ok(block, 'docs/api.md marks its caption example');
  const caption = JSON.parse(block.body);
  const scene = (annotation) => JSON.stringify({
    clips: [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: 2, webcamOffsetSec: 0 }],
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'rectangle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0, blur: false, shadow: 0, roundnessFrac: 0, motionBlur: 0 },
    background: { kind: 'color', color: '#000000' },
    zoomRegions: [],
    annotations: [annotation],
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 't' },
    output: { width: 1280, height: 720 },
  });

  const view = skylume.createView({ x: 0, y: 0, width: 1280, height: 720 }, recording);
  try {
    skylume.setPlaying(view, false);
    // The first frame drawn with these settings: its screen lies where `padding` puts it and its
    // ink lies in the box, as fractions of `reference(footage)` (top, height in pixels).
    const draw = async (annotation, padding, reference) => {
      skylume.setParam(view, 'padding', padding);
      skylume.setScene(view, scene(annotation));
      skylume.presentTime(view, 1);
      const screenTop = (0.4 * padding / 2) * 720;  // the screen is scaled by 1 - 0.4 × padding
      let gen = 0;
      let last = 'no frame';
      const end = Date.now() + 20000;
      while (Date.now() < end) {
        const frame = skylume.readFrame(view, gen);
        if (!frame) {
          await new Promise((resolve) => setTimeout(resolve, 5));
          continue;
        }
        gen = frame.gen;
        assert.equal(frame.width, 1280);
        const [top, bottom] = inkRows(frame);
        const footageTop = (frame.footage?.[1] ?? -1) * 720;
        const ref = reference(frame.footage ?? []);
        const boxTop = ref.top + annotation.y * ref.height;
        const boxBottom = boxTop + annotation.h * ref.height;
        last = `ink rows ${top}..${bottom}, box ${boxTop}..${boxBottom}, screen top ${footageTop}`;
        if (Math.abs(footageTop - screenTop) < 1 && top >= boxTop && bottom < boxBottom) {
          return { height: bottom - top + 1, reference: ref.height, frame, top, bottom };
        }
      }
      assert.fail(`no frame with the caption in its box: ${last}`);
    };

    // "frame" space: a 36-pixel font (0.05 x 720) in the box 576..648.
    const inFrame = await draw(caption, 0, () => ({ top: 0, height: 720 }));
    const em = caption.text.fontSizeRel * 720;
    assert.equal(em, 36);
    assert.ok(inFrame.height > 0.8 * em && inFrame.height < 1.15 * em,
      `ink ${inFrame.height} px high for a ${em}-pixel font`);

    // The background colour (black at 60 %) fills behind the words, not the box: the box's left end
    // shows the blue recording, the column just left of the ink is darkened.
    const row = Math.round((inFrame.top + inFrame.bottom) / 2);
    const blueAt = (/** @type {number} */ x) => inFrame.frame.data[(row * 1280 + x) * 4 + 2];
    let inkLeft = 0;
    for (let x = 0; x < 1280 && !inkLeft; x++) {
      for (let y = inFrame.top; y <= inFrame.bottom; y++) {
        const i = (y * 1280 + x) * 4;
        if (inFrame.frame.data[i] > 180 && inFrame.frame.data[i + 1] > 180) { inkLeft = x; break; }
      }
    }
    const boxLeft = caption.x * 1280;
    assert.ok(inkLeft > boxLeft + 60, `a short caption: ink from ${inkLeft}, box from ${boxLeft}`);
    assert.ok(blueAt(boxLeft + 4) > 200, `the box's left end is the recording: blue ${blueAt(boxLeft + 4)}`);
    assert.ok(blueAt(inkLeft - 3) < 150, `behind the words the background: blue ${blueAt(inkLeft - 3)}`);

    // The screen's place with padding 0.5 (576 pixels high): a 28.8-pixel font, the box on the screen.
    const { space, ...onScreen } = caption;
    assert.equal(space, 'frame');
    const screen = (f) => ({ top: f[1] * 720, height: (f[5] - f[1]) * 720 });
    const onPadded = await draw(onScreen, 0.5, screen);
    assert.ok(Math.abs(onPadded.reference - 576) < 1, `screen ${onPadded.reference} px high`);
    const ratio = onPadded.height / inFrame.height;
    assert.ok(Math.abs(ratio - 0.8) < 0.08, `screen-space ink is ${ratio.toFixed(2)} of the frame-space ink`);
  } finally {
    skylume.destroyView(view);
  }
});

// A scene on one recording for the drawing checks below: a 1280 x 720 output, the blue recording
// full frame on a black backdrop.
function sceneOf(screenPath, seconds, extra = {}) {
  return {
    clips: [{ screenPath, webcamPath: '', sourceStartSec: 0, sourceEndSec: seconds, webcamOffsetSec: 0 }],
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'rectangle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0, blur: false, shadow: 1, roundnessFrac: 0.02, motionBlur: 0 },
    background: { kind: 'color', color: '#000000' },
    zoomRegions: [],
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 'default' },
    output: { width: 1280, height: 720 },
    ...extra,
  };
}

// The first frame of `view` that `want` accepts, polled; fails with `last(frame)` of the last one
// seen when none comes within a minute (the first frame alone may take seconds on a busy machine).
const frameWhere = (view, want, last = () => '') =>
  waitFrame(skylume, view, want, { ms: 60000, what: 'frame as expected', describe: last });

const rgbAt = (frame, x, y) => [...frame.data.subarray((y * frame.width + x) * 4, (y * frame.width + x) * 4 + 3)];

const onPath = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;

// A private Xvfb display of `width` x `height` for test `t` ({ display, stop }), or none when Xvfb is
// missing (the test is then skipped). Xvfb writes its display number on descriptor 3 once it
// accepts connections.
async function startXvfb(t, width, height) {
  if (!onPath('Xvfb')) {
    t.skip('Xvfb is needed');
    return null;
  }
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`, '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  try {
    const display = await new Promise((resolve, reject) => {
      let text = '';
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
      xvfb.on('error', reject);
      xvfb.on('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
    });
    return { display, stop: () => xvfb.kill() };
  } catch (error) {
    xvfb.kill();
    throw error;
  }
}

// pointrel's JSON lines while xdotool moves and clicks on a private Xvfb display: the cursor file
// the example makes from them is read by the engine, which draws the built-in cursor (no sprites)
// where the pointer rested.
test('pointrel output becomes a cursor file the engine draws', { timeout: 120000 }, async (t) => {
  if (!onPath('xdotool')) return t.skip('Xvfb and xdotool are needed');
  const pointrel = path.join(path.dirname(modulePath), 'pointrel', 'pointrel');
  assert.ok(existsSync(pointrel), `${pointrel}: build pointrel first`);
  const [W, H] = [640, 360];

  const xvfb = await startXvfb(t, W, H);
  if (!xvfb) return;
  let lines = '';
  let pointer;
  try {
    const { display } = xvfb;
    const env = { ...process.env, DISPLAY: display };
    const xdotool = async (...args) => assert.equal((await runProgram('xdotool', args, { env })).status, 0, args.join(' '));

    // pointrel every 5 ms. lineWhere gives the first line, after the one it gave last, that meets
    // its condition: lines that came before it was asked (a click's) are looked at too.
    pointer = spawn(pointrel, ['5'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const records = [];
    let next = 0;
    let waiting = null;
    let partial = '';
    const serve = () => {
      if (!waiting) return;
      for (; next < records.length; next++) {
        if (waiting.want(records[next])) {
          const { resolve } = waiting;
          waiting = null;
          resolve(records[next++]);
          return;
        }
      }
    };
    pointer.stdout.on('data', (d) => {
      lines += d;
      const whole = (partial + d).split('\n');
      partial = whole.pop();
      records.push(...whole.map((line) => JSON.parse(line)));
      serve();
    });
    pointer.once('exit', (code) => waiting?.reject(new Error(`pointrel exited (${code})`)));
    const lineWhere = (want) => new Promise((resolve, reject) => {
      waiting = { want, resolve, reject };
      serve();
    });
    const sampleAt = (x, y) => lineWhere((r) => r.type === 'sample' && r.x === x && r.y === y);

    const ready = await lineWhere((r) => r.type === 'ready');
    const startMs = ready.timestampMs;  // the recording starts as pointrel does
    await xdotool('mousemove', '160', '90');
    await sampleAt(160, 90);
    await xdotool('click', '1');
    const clicked = await lineWhere((r) => r.type === 'sample' && r.leftButtonPressed);
    await xdotool('mousemove', '480', '270');
    const moved = await sampleAt(480, 270);
    // Resting well after the click, when its bounce and ripple are over.
    const rest = await lineWhere((r) => r.type === 'sample' && r.timestampMs >= moved.timestampMs + 700);
    const stopped = new Promise((resolve) => pointer.once('exit', resolve));
    pointer.stdout.destroy();  // pointrel ends when its reader goes
    assert.equal(await stopped, 0);

    const { samples } = pointrelToCursor(lines, { startMs, width: W, height: H });
    const raw = lines.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.type === 'sample');
    assert.equal(samples.length, raw.filter((r) => r.timestampMs >= startMs).length);
    const kept = raw.slice(raw.length - samples.length);
    assert.deepEqual(samples.map((s) => [s.timeMs, s.cursorType]),
      kept.map((r) => [r.timestampMs - startMs, r.cursorType ?? 'arrow']));
    const clicks = samples.filter((s) => s.interactionType === 'click');
    assert.deepEqual(clicks.map(({ timeMs, cx, cy }) => ({ timeMs, cx, cy })),
      [{ timeMs: clicked.timestampMs - startMs, cx: 0.25, cy: 0.25 }], 'one click where it happened');
    const last = samples.find((s) => s.timeMs === rest.timestampMs - startMs);
    assert.deepEqual([last.cx, last.cy, last.visible], [0.75, 0.75, true]);

    // The engine draws it: a recording as long as the run, its cursor file beside it.
    const restSec = last.timeMs / 1000;
    const take = path.join(dir, 'pointer.mp4');
    const made = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi',
      '-i', `color=c=blue:s=320x180:r=30:d=${Math.ceil(restSec) + 1}`, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', take]);
    assert.equal(made.status, 0, made.stderr);
    // The program writes what the function returns.
    const output = path.join(dir, 'pointrel.jsonl');
    writeFileSync(output, lines);
    const converted = await run(process.execPath,
      ['examples/pointrel_to_cursor.mjs', output, String(startMs), `${W}x${H}`, `${take}.cursor.json`]);
    assert.equal(converted.status, 0, converted.stderr);
    assert.deepEqual(JSON.parse(readFileSync(`${take}.cursor.json`, 'utf8')), { samples });

    const view = skylume.createView({ x: 0, y: 0, width: 640, height: 360 }, take, undefined, `${take}.cursor.json`);
    try {
      skylume.setPlaying(view, false);
      skylume.setParam(view, 'cursorSize', 4);  // a 45-pixel cursor on this 640 x 360 frame
      skylume.presentTime(view, restSec);
      skylume.setScene(view, JSON.stringify(sceneOf(take, 1e9,
        { cursor: { show: true, size: 4, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 'any text' } })));
      // The pointer's place on this frame and the cursor's side (45.3 pixels): the dot reaches
      // 0.17 side (7.7 pixels), the halo 3 pixels past it, the ring spans 0.315-0.405 side.
      const [cx, cy] = [0.75 * 640, 0.75 * 360];
      const side = 4 * 34 / 1080 * 360;
      const white = ([r, g, b]) => r > 200 && g > 200 && b > 200;
      const frame = await frameWhere(view, (f) => white(rgbAt(f, cx, cy)), (f) => `centre ${rgbAt(f, cx, cy)}`);
      // Pixel centres at distance d + 0.5 from the point, to its right (left for negative d).
      const at = (d) => rgbAt(frame, cx + d, cy);
      const outside = at(Math.ceil(0.6 * side));
      assert.ok(outside[2] > 200 && outside[0] < 60, `the recording around it ${outside}`);
      assert.ok(white(at(2)) && white(at(-3)), `dot ${at(2)} ${at(-3)}`);
      const halo = at(Math.floor(0.17 * side + 1.5));
      assert.ok(halo[2] < 0.8 * outside[2] && !white(halo), `dark halo ${halo}`);
      const ring = Math.round(0.36 * side);
      assert.ok(white(at(ring)) && white(at(-ring - 1)), `ring ${at(ring)} ${at(-ring - 1)}`);
    } finally {
      skylume.destroyView(view);
    }
  } finally {
    pointer?.kill();
    xvfb.stop();
  }
});

// With padding the screen's place is 80 % of the frame; zoomed 2 times about its centre, the
// picture is 1.6 frames wide: it covers the padding and runs past every edge of the frame, its
// corners and shadow with it. Zoomed 1.5 times about (0.2, 0.2), it keeps its top-left corner.
test('a zoomed screen grows over the padding', { timeout: 120000 }, async () => {
  const view = skylume.createView({ x: 0, y: 0, width: 640, height: 360 }, recording);
  try {
    skylume.setPlaying(view, false);
    skylume.setParam(view, 'padding', 0.5);
    skylume.presentTime(view, 0.5);
    const zoom = { startSec: 0.8, endSec: 1.2, scale: 2, focusX: 0.5, focusY: 0.5, rotation: null, underTrim: true };
    const aside = { ...zoom, startSec: 1.5, endSec: 2, scale: 1.5, focusX: 0.2, focusY: 0.2 };
    skylume.setScene(view, JSON.stringify(sceneOf(recording, 2, { zoomRegions: [zoom, aside] })));
    const corners = (f) => [rgbAt(f, 1, 1), rgbAt(f, 638, 1), rgbAt(f, 638, 358), rgbAt(f, 1, 358)];
    const footage = (f) => `footage ${f.footage?.map((v) => v.toFixed(2))}, corners ${JSON.stringify(corners(f))}`;

    const plain = await frameWhere(view, (f) => f.footage && Math.abs(f.footage[0] - 0.1) < 0.005, footage);
    for (const [r, g, b] of corners(plain)) assert.ok(r + g + b < 40, `the backdrop in the padding: ${footage(plain)}`);

    const blue = ([r, g, b]) => b > 200 && r < 60 && g < 60;
    skylume.presentTime(view, 1);
    const zoomed = await frameWhere(view, (f) => f.footage && f.footage[0] < 0, footage);
    const [x0, y0, , , x2, y2] = zoomed.footage;
    assert.ok([x0 + 0.3, y0 + 0.3, x2 - 1.3, y2 - 1.3].every((v) => Math.abs(v) < 0.01), footage(zoomed));
    assert.ok(corners(zoomed).every(blue), `the recording in every corner: ${footage(zoomed)}`);

    skylume.presentTime(view, 1.7);
    // A frame of the zoom at 1 s may still come after the call (the view was drawing it): the one
    // asked for has its left edge inside the canvas, the other's is out of it.
    const near = await frameWhere(view, (f) => f.footage && f.footage[0] > 0 && f.footage[4] > 1.2, footage);
    const [n0, m0, , , n2, m2] = near.footage;
    assert.ok([n0 - 0.1, m0 - 0.1, n2 - 1.3, m2 - 1.3].every((v) => Math.abs(v) < 0.01), footage(near));
    const [topLeft, , bottomRight] = corners(near);
    assert.ok(!blue(topLeft) && blue(bottomRight), `padding left of the focus only: ${footage(near)}`);
  } finally {
    skylume.destroyView(view);
  }
});

test('cursor.theme is required, whatever its text', { timeout: 60000 }, async () => {
  const { theme, ...cursor } = sceneOf(recording, 1).cursor;
  assert.equal(theme, 'default');
  const clips = [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: 1, webcamOffsetSec: 0, hasAudio: false }];
  const params = { width: 320, height: 180, fps: 5, loopCount: 0, dither: false };
  await assert.rejects(skylume.exportGif(clips, path.join(dir, 'no-theme.gif'), JSON.stringify(sceneOf(recording, 1, { cursor })), params),
    /missing field `theme`/);
  const gif = await skylume.exportGif(clips, path.join(dir, 'theme.gif'),
    JSON.stringify(sceneOf(recording, 1, { cursor: { ...cursor, theme: 'no such theme' } })), params);
  assert.equal(gif.frames, 5);
});

test('examples/live_preview.mjs waits for its first frame, then saves frames', { timeout: 120000 }, async () => {
  const out = path.join(dir, 'preview');
  const r = await run(process.execPath, ['examples/live_preview.mjs', recording, out, '2']);
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  assert.deepEqual(readdirSync(out).sort(), ['preview-0.png', 'preview-1.png']);
});

// The library modules of examples/, imported by the programs and the package; every other file is
// a program.
const exampleModules = ['png.mjs', 'progress.mjs'];

test('every example program prints its usage line and exits 2 without its arguments', async () => {
  const files = readdirSync(path.join(projectRoot, 'examples')).filter((f) => f.endsWith('.mjs') && !exampleModules.includes(f));
  assert.ok(files.length >= 9, files.join(' '));
  const listed = readme.replace(/\s+/g, ' ');
  await Promise.all(files.map(async (file) => {
    const r = await run(process.execPath, [`examples/${file}`]);
    assert.equal(r.status, 2, `${file}: ${r.stderr}`);
    assert.equal(r.stdout, '', file);
    const usage = r.stderr.match(/^usage: node (examples\/(\S+).*)\n$/);
    assert.ok(usage && usage[2] === file, `${file}: one usage line, no stack trace: ${r.stderr}`);
    // README's list of the examples gives the same arguments.
    assert.ok(listed.includes(`\`${usage[1]}\``), `README lists \`${usage[1]}\``);
  }));
});

// Every example program whose call fails (here a recording or file that is not there) ends as a
// command-line program does: one line on standard error saying what failed, the error's code and
// its message, which names the file, and exit status 1; no stack trace. The module's own lines
// ("[live] ...", "[pipeline] ...") may come before it.
test('every example program prints one line and exits 1 when a call fails', { timeout: 120000 }, async () => {
  const missing = path.join(dir, 'no-such-take.mp4');
  const failing = {
    'demo_edit.mjs': { args: [missing, path.join(dir, 'failed-demo')], line: /^demo failed \(GenericFailure\): screen "(.+)": open_input: -2 \(No such file or directory\)$/ },
    'export_as_recorded.mjs': { args: [missing, path.join(dir, 'failed.mp4')], line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 / },
    'export_edit.mjs': { args: [path.join(dir, 'failed.mp4'), missing], line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 / },
    'export_gif_cancel.mjs': { args: [missing, path.join(dir, 'failed.gif')], line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 / },
    'export_progress.mjs': { args: [missing, path.join(dir, 'failed.mp4')], line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 / },
    'first_edit.mjs': { args: [missing, path.join(dir, 'failed.mp4')], line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 / },
    'live_preview.mjs': { args: [missing, path.join(dir, 'failed-preview'), '1'], line: /^preview failed \(GenericFailure\): screen "(.+)": open_input: -2 / },
    'paused_recording.mjs': {
      args: () => [missing, paused.webcam, paused.pointrel, paused.times, path.join(dir, 'failed.mp4')],
      line: /^export failed \(GenericFailure\): clip #0, screen "(.+)": open_input: -2 /,
    },
    'pointrel_to_cursor.mjs': { args: [missing, '1000', '10x10'], line: /^cursor conversion failed \(ENOENT\): ENOENT: no such file or directory, open '(.+)'$/ },
  };
  const programs = readdirSync(path.join(projectRoot, 'examples')).filter((f) => f.endsWith('.mjs') && !exampleModules.includes(f));
  assert.deepEqual(Object.keys(failing).sort(), programs.sort(), 'every example program is tried');
  await Promise.all(Object.entries(failing).map(async ([file, { args, line }]) => {
    const r = await run(process.execPath, [`examples/${file}`, ...(typeof args === 'function' ? args() : args)]);
    assert.equal(r.status, 1, `${file}: ${r.stderr}`);
    const own = r.stderr.split('\n').filter((l) => l && !/^\[\w+\] /.test(l));
    assert.equal(own.length, 1, `${file}: one line, no stack trace:\n${r.stderr}`);
    const named = own[0].match(line);
    assert.ok(named, `${file}: ${own[0]}`);
    assert.equal(named[1], missing, file);
  }));
});

// README's first edit, run as written in a folder of its own (examples/ linked to the checkout's):
// on the demo's recording, made as scripts/demo makes it, and on the one README makes with ffmpeg.
// Each prints what README says it prints, and the module's lines say nothing of a clip shortened to
// its recording.
test("README's first edit runs as written on the demo's recording and on one made with ffmpeg", { timeout: 240000 }, async () => {
  const stated = readme.match(/It prints `(first-edit\.mp4: [^`]+)`/);
  assert.ok(stated, 'README says what the first edit prints');
  const demoRecording = readFileSync(path.join(projectRoot, 'scripts', 'demo'), 'utf8')
    .match(/^if \[ ! -f "\$demo\/recording\.mp4" \]; then\n[\s\S]*?^fi$/m);
  assert.ok(demoRecording, 'scripts/demo makes build/demo/recording.mp4');
  const commands = all.filter((b) => b.marker.startsWith('test: first edit on '));
  assert.equal(commands.length, 2);
  await Promise.all(commands.map(async (block) => {
    assert.equal(block.lang, 'sh', block.marker);
    const where = mkdtempSync(path.join(dir, 'first-edit-'));
    symlinkSync(path.join(projectRoot, 'examples'), path.join(where, 'examples'));
    if (block.body.includes('build/demo/recording.mp4')) {
      const demo = path.join(where, 'build', 'demo');
      mkdirSync(demo, { recursive: true });
      const made = await runProgram('sh', ['-e', '-c', demoRecording[0]], { cwd: where, env: { demo } });
      assert.equal(made.status, 0, made.stderr);
    }
    const r = await runProgram('sh', ['-e', '-c', block.body], { cwd: where, env: { SKYLUME_NODE_MODULE: modulePath } });
    assert.equal(r.status, 0, `${block.body}\n${r.stderr}`);
    assert.equal(r.stdout, `${stated[1]}\n`, block.marker);
    for (const line of r.stderr.split('\n').filter(Boolean)) {
      assert.match(line, /^\[(pipeline|d3d)\] (?!warning)/, `${block.marker}: ${line}`);
    }
  }));
});

// The count of C++ tests README states is the count ctest gives for the build tree the tests run
// against.
test("README's count of the C++ tests is ctest's", (t) => {
  const buildDir = path.dirname(modulePath);
  if (!existsSync(path.join(buildDir, 'CTestTestfile.cmake')) || !onPath('ctest')) return t.skip('no ctest build tree');
  const listed = spawnSync('ctest', ['--test-dir', buildDir, '-N'], { encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  const total = listed.stdout.match(/^Total Tests: (\d+)$/m);
  assert.ok(total, listed.stdout);
  const stated = readme.match(/The C\+\+ suites hold (\d+) tests: [\s\S]*?`Total Tests: (\d+)`/);
  assert.ok(stated, 'README states the count');
  assert.deepEqual([stated[1], stated[2]], [total[1], total[1]]);
});

// The other figures README keeps are the module's and the setup's: its count of functions, the
// export limits it lists (as the module's own refusals state them, made before anything is opened
// or written) and the pinned registry packages scripts/setup fetches.
test("README's figures are the module's and the setup's", { timeout: 60000 }, async () => {
  const flat = readme.replace(/\s+/g, ' ');
  const functions = flat.match(/declares the (\d+) functions/);
  assert.ok(functions, 'README counts the functions');
  assert.equal(Object.values(skylume).filter((f) => typeof f === 'function').length, Number(functions[1]));

  const fps = flat.match(/a frame rate of (\d+) to (\d+) frames per second/);
  const bitrate = flat.match(/a bit rate of at most ([\d ]+) b\/s/);
  const side = flat.match(/at most (\d+) pixels a side/);
  const hours = flat.match(/at most (\d+) hours of output/);
  assert.ok(fps && bitrate && side && hours, 'README lists the export limits');
  const [minFps, maxFps] = [Number(fps[1]), Number(fps[2])];
  const maxBitrate = Number(bitrate[1].replace(/ /g, ''));
  const maxSide = Number(side[1]);
  const maxSec = Number(hours[1]) * 3600;
  const clip = (end = 1) => ({ screenPath: recording, webcamPath: '', sourceStartSec: 0,
    sourceEndSec: end, webcamOffsetSec: 0, hasAudio: false });
  const out = path.join(dir, 'never.mp4');
  const refusals = [
    [() => skylume.exportMulti([clip()], out, null, { fps: maxFps + 1 }),
      `fps must be between ${minFps} and ${maxFps} (got ${maxFps + 1})`],
    [() => skylume.exportMulti([clip()], out, null, { fps: minFps - 1 }),
      `fps must be between ${minFps} and ${maxFps} (got ${minFps - 1})`],
    [() => skylume.exportMulti([clip()], out, null, { bitrate: maxBitrate + 1 }),
      `bitrate must be between 0 (chosen from the size) and ${maxBitrate} (got ${maxBitrate + 1})`],
    [() => skylume.exportMulti([clip()], out, null, { width: maxSide + 2, height: 2 }),
      `export size ${maxSide + 2}x2 exceeds ${maxSide} pixels a side`],
    [() => skylume.exportMulti([clip(maxSec + 1)], out, null),
      `export too long: its clips last ${maxSec + 1} s at their speeds, more than ${maxSec} s (${hours[1]} h)`],
  ];
  for (const [call, message] of refusals) await assert.rejects(call(), { code: 'GenericFailure', message });
  assert.equal(existsSync(out), false);

  const setup = readFileSync(path.join(projectRoot, 'scripts', 'setup'), 'utf8');
  const pinned = [...flat.matchAll(/`((?:nodejs-whisper|onnxruntime-node)@[\d.]+)`/g)].map((m) => m[1]);
  assert.equal(pinned.length, 2, 'README names the two pinned packages');
  for (const name of pinned) assert.ok(setup.includes(name), `scripts/setup fetches ${name}`);
});

// How the docs find a recording's start for an x11grab capture: the `start:` ffmpeg prints as it
// begins is its first frame's time on the wall clock, the clock pointrel reads.
test("an x11grab capture's start: line is the wall-clock time of its first frame", { timeout: 60000 }, async (t) => {
  const devices = spawnSync('ffmpeg', ['-hide_banner', '-devices'], { encoding: 'utf8' });
  if (!/\bx11grab\b/.test(devices.stdout ?? '')) return t.skip('ffmpeg without x11grab');
  const xvfb = await startXvfb(t, 64, 64);
  if (!xvfb) return;
  try {
    const before = Date.now();
    const r = await runProgram('ffmpeg', ['-nostdin', '-f', 'x11grab', '-framerate', '10', '-video_size', '64x64',
      '-i', xvfb.display, '-frames:v', '3', '-f', 'null', '-'], { env: { DISPLAY: xvfb.display } });
    const after = Date.now();
    assert.equal(r.status, 0, r.stderr);
    const start = r.stderr.match(/^Input #0, x11grab.*\n\s+Duration: N\/A, start: (\d+\.\d+)/m);
    assert.ok(start, r.stderr);
    const startMs = Math.round(Number(start[1]) * 1000);
    assert.ok(before <= startMs && startMs <= after, `${before} <= ${startMs} <= ${after}`);
  } finally {
    xvfb.stop();
  }
});

// The converter's rules on pointrel lines made for the case: what is left out, what defaults.
test('the pointrel converter maps each sample line as the page says', () => {
  const line = (fields) => JSON.stringify({
    type: 'sample', timestampMs: 0, x: 0, y: 0, visible: true, handle: '0x1', cursorType: 'arrow',
    leftButtonDown: false, leftButtonPressed: false, leftButtonReleased: false, bounds: null, asset: null, ...fields,
  });
  const text = [
    JSON.stringify({ type: 'ready', timestampMs: 9990 }),
    line({ timestampMs: 9999, x: 5, y: 5, leftButtonPressed: true }),  // before the start: left out
    line({ timestampMs: 10000, x: 960, y: 540 }),
    line({ timestampMs: 10016, x: 1920, y: 0, cursorType: null, leftButtonPressed: true, leftButtonDown: true }),
    line({ timestampMs: 10032, x: 1920, y: 0, cursorType: 'text', leftButtonDown: true }),  // held: no click
    JSON.stringify({ type: 'error', timestampMs: 10040, message: 'GetCursorInfo failed' }),
    line({ timestampMs: 10048, x: -192, y: 1080, visible: false, handle: null, cursorType: null, leftButtonReleased: true }),
    '{"type":"sample","timestampMs":10064,"x":1',  // cut short when pointrel was stopped
  ].join('\n');
  assert.deepEqual(pointrelToCursor(text, { startMs: 10000, width: 1920, height: 1080 }), { samples: [
    { timeMs: 0, cx: 0.5, cy: 0.5, visible: true, interactionType: 'move', cursorType: 'arrow' },
    { timeMs: 16, cx: 1, cy: 0, visible: true, interactionType: 'click', cursorType: 'arrow' },
    { timeMs: 32, cx: 1, cy: 0, visible: true, interactionType: 'move', cursorType: 'text' },
    { timeMs: 48, cx: -0.1, cy: 1, visible: false, interactionType: 'move', cursorType: 'arrow' },
  ] });
  for (const [startMs, width, height] of [[Number.NaN, 1920, 1080], [0, 0, 1080], [0, 1920, Number.NaN]]) {
    assert.throws(() => pointrelToCursor(text, { startMs, width, height }), RangeError);
  }
});

// A recording paused twice: pointrel's clock runs on through each pause, the recording's does not.
test('the pointrel converter takes the pauses out of the samples\' times, as a function and as a program', async () => {
  const at = (timestampMs, x) => JSON.stringify({ type: 'sample', timestampMs, x, y: 0, visible: true, cursorType: 'arrow',
    leftButtonPressed: false });
  const text = [at(1000, 0), at(1400, 1), at(1500, 2), at(2999, 3), at(3000, 4), at(3200, 5), at(3300, 6), at(4100, 7)]
    .join('\n');
  const pauses = [{ startMs: 1500, endMs: 3000 }, { startMs: 3300, endMs: 4000 }];
  const converted = pointrelToCursor(text, { startMs: 1000, width: 10, height: 10, pauses });
  // The samples taken while paused (1500, 2999, 3300) are left out; 3000 and 3200 come 1500 ms
  // earlier, 4100 2200 ms earlier: 3000 lands where the recording resumed, at 500.
  assert.deepEqual(converted.samples.map((s) => [s.timeMs, s.cx * 10]), [[0, 0], [400, 1], [500, 4], [700, 5], [900, 7]]);
  // Pauses in order, after the start, each ending after it starts; an empty pause changes nothing.
  assert.deepEqual(pointrelToCursor(text, { startMs: 1000, width: 10, height: 10, pauses: [{ startMs: 2000, endMs: 2000 }] }),
    pointrelToCursor(text, { startMs: 1000, width: 10, height: 10 }));
  for (const bad of [[{ startMs: 500, endMs: 1500 }], [{ startMs: 2000, endMs: 1900 }], [pauses[1], pauses[0]],
    [{ startMs: 1500 }], [null]]) {
    assert.throws(() => pointrelToCursor(text, { startMs: 1000, width: 10, height: 10, pauses: bad }), RangeError,
      JSON.stringify(bad));
  }
  const input = path.join(dir, 'paused.jsonl');
  writeFileSync(input, text);
  const program = await run(process.execPath, ['examples/pointrel_to_cursor.mjs', input, '1000', '10x10',
    '--pause', '1500:3000', '--pause', '3300:4000']);
  assert.equal(program.status, 0, program.stderr);
  assert.deepEqual(JSON.parse(program.stdout), converted);
  const refused = await run(process.execPath, ['examples/pointrel_to_cursor.mjs', input, '1000', '10x10', '--pause', '1500']);
  assert.equal(refused.status, 2, refused.stderr);
});
