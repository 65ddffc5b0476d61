// The code of docs/api.md runs as written:
// - each ```js block marked `<!-- include examples/<file> -->` is that file, byte for byte, and the
//   file runs on a generated recording (the sound-level example also keeps the recording's loudness,
//   where the plain export raises it by the clip's loudness gain);
// - every other ```js block runs as a program inside the checkout (.cjs when it uses require);
// - every ```json block parses, and the caption example marked `<!-- test: text-annotation -->` is
//   drawn with the font size the page states (ink about one em high, inside its box), in "frame"
//   space and, without it, on a padded screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { skylume, projectRoot, modulePath } from './load.mjs';
import { runProgram } from './programs.mjs';

const docs = readFileSync(path.join(projectRoot, 'docs', 'api.md'), 'utf8');

// The fenced blocks with the HTML comment (if any) on the line just before the fence.
function blocks(text) {
  const out = [];
  const re = /(?:<!--\s*(.*?)\s*-->\n)?```(\w*)\n([\s\S]*?)```/g;
  for (let m; (m = re.exec(text));) out.push({ marker: m[1] ?? '', lang: m[2], body: m[3] });
  return out;
}
const all = blocks(docs);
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
before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-docs-'));
  recording = path.join(dir, 'take.mp4');
  // 2 s of a blue 320 x 180 screen with a quiet tone (about -34 LUFS: the export raises it 12 dB).
  const r = await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=blue:s=320x180:r=30:d=2', '-f', 'lavfi', '-i', 'sine=f=440:d=2,volume=0.25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', recording]);
  assert.equal(r.status, 0, r.stderr);
});
after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

// How each included program is run, and what is checked after it.
const programs = {
  'examples/export_progress.mjs': { args: () => [recording, path.join(dir, 'progress.mp4'), '1'] },
  'examples/export_gif_cancel.mjs': { args: () => [recording, path.join(dir, 'cancel.gif')] },
  'examples/export_as_recorded.mjs': { args: () => [recording, path.join(dir, 'as-recorded.mp4'), '2'] },
};

test('each included example is its file and runs', async () => {
  assert.ok(included.length >= 3, 'docs/api.md includes its example programs');
  const runs = included.map((block) => {
    const file = block.marker.slice('include '.length);
    assert.equal(block.body, readFileSync(path.join(projectRoot, file), 'utf8'), `${file}: the page's copy differs`);
    const program = programs[file];
    assert.ok(program, `${file}: the test does not know how to run it`);
    return run(process.execPath, [file, ...program.args()]).then((r) => ({ file, ...r }));
  });
  // Side by side: each export is short, the examples are independent.
  for (const r of await Promise.all(runs)) assert.equal(r.status, 0, `${r.file}:\n${r.stdout}\n${r.stderr}`);
  // The documented levels: the plain export raises the quiet recording by its loudness gain (12 dB,
  // the cap), the one that takes the gain back keeps it as recorded.
  const source = await lufs(recording);
  const gain = await skylume.loudnessGainDb(recording);
  assert.equal(gain, 12);
  assert.ok(Math.abs(await lufs(path.join(dir, 'progress.mp4')) - (source + gain)) < 1);
  assert.ok(Math.abs(await lufs(path.join(dir, 'as-recorded.mp4')) - source) < 1);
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
          return { height: bottom - top + 1, reference: ref.height };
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
