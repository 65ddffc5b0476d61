// What the effects users turn on cost in a 1080p30 export, beside the encoder alone: a generated
// 10 s recording with sound (and its cursor file), a 640 x 480 webcam recording and an image
// background; libx264 veryfast 8 Mb/s + AAC 128 kb/s everywhere, each job a whole process under
// /usr/bin/time. The edit (export_support.mjs, effectsSceneJson): image background, padding 0.06,
// shadow, corners 0.05, a circular webcam picture-in-picture, the drawn cursor with clicks, two
// zooms (1.8x and 2.2x), a caption with a fade and an arrow; exported four ways: no motion blur,
// the cursor's motion blur 1, the screen's motion blur 0.5, both. The encoder alone decodes and
// encodes the same recording.
// The jobs run in interleaved rounds (each round runs every job once, in that order). Printed:
// each job's wall and CPU seconds (user + system) per round and as min / median / max, and each
// edit's CPU seconds over the encoder alone's of the same round (targets: 2.0 without the blurs,
// 2.5 with both). The load average before each job is printed beside it: on a shared machine
// quote it with the figures.
//
//   node bench/effects_cost.mjs [seconds, default 10] [--rounds N, default 3]
//   node bench/effects_cost.mjs --quick          (4 s, one round)
//   node bench/effects_cost.mjs --device [laptop|phone|monitor] [dark|light]
//                                                (the edit inside that device frame, default the dark
//                                                 laptop, with depth of field and padding 0.3: zooms
//                                                 straight without motion blur (target 2.0), and the
//                                                 screen's blur 0.5 with the first zoom tilted left
//                                                 (target 5.0))
//   node bench/effects_cost.mjs --device none    (the same two edits without a frame)
//   node bench/effects_cost.mjs --inputs DIR     (writes the inputs into DIR and prints the command
//                                                 of each export, to run one alone under a profiler)
//
// Never part of scripts/test: timings on a shared machine vary.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  effectsSceneJson, encoderArgs, makeRecording, makeWallpaper, makeWebcamRecording, median, modulePath,
  timedProcess, writeCursorFile,
} from './export_support.mjs';

const self = fileURLToPath(import.meta.url);
const width = 1920;
const height = 1080;
const blurs = {
  none: { screenBlur: 0, cursorBlur: 0 },
  cursor: { screenBlur: 0, cursorBlur: 1 },
  screen: { screenBlur: 0.5, cursorBlur: 0 },
  both: { screenBlur: 0.5, cursorBlur: 1 },
};
// The same edit inside a device frame with depth of field and padding 0.3 (--device [frame] [theme]):
// zooms straight without motion blur, and the screen's blur 0.5 with the first zoom tilted left.
const deviceKinds = (frame, theme) => ({
  [`${frame}-${theme}`]: { screenBlur: 0, cursorBlur: 0, device: { frame, theme, tilt: false } },
  [`${frame}-${theme}-tilt`]: { screenBlur: 0.5, cursorBlur: 0, device: { frame, theme, tilt: true } },
});
const kindOf = (name) => {
  if (blurs[name]) return blurs[name];
  const [frame, theme, tilt] = name.split('-');
  return deviceKinds(frame, theme)[tilt ? `${frame}-${theme}-tilt` : `${frame}-${theme}`];
};

function clipsOf(recording, webcam, seconds) {
  return [{ screenPath: recording, webcamPath: webcam, sourceStartSec: 0, sourceEndSec: seconds, webcamOffsetSec: 0, hasAudio: true }];
}

// The child that runs one export: `--ours none|cursor|screen|both <dir> <output> <seconds>`.
async function runOurs([kind, dir, out, secondsText]) {
  const skylume = createRequire(import.meta.url)(modulePath);
  const seconds = Number(secondsText);
  const clips = clipsOf(path.join(dir, 'screen.mp4'), path.join(dir, 'webcam.mp4'), seconds);
  const scene = effectsSceneJson(clips, { width, height, seconds, image: path.join(dir, 'wallpaper.png'), ...kindOf(kind) });
  const r = await skylume.exportMulti(clips, out, scene, { width, height, fps: 30, codec: 'h264', bitrate: 8_000_000 });
  process.stdout.write(`${r.frames}\n`);
}

function makeInputs(dir, seconds) {
  const recording = path.join(dir, 'screen.mp4');
  makeRecording(recording, seconds);
  writeCursorFile(recording, seconds);
  makeWebcamRecording(path.join(dir, 'webcam.mp4'), seconds);
  makeWallpaper(path.join(dir, 'wallpaper.png'));
}

function options(args) {
  const quick = args.includes('--quick');
  const at = args.indexOf('--rounds');
  const rounds = at >= 0 ? Number.parseInt(args[at + 1], 10) : NaN;
  const bare = args.find((a, i) => /^\d/.test(a) && !args[i - 1]?.match(/^--(rounds|inputs)$/));
  const deviceAt = args.indexOf('--device');
  const word = (i) => (i < args.length && /^[a-z]/.test(args[i]) ? args[i] : undefined);
  return {
    seconds: Number.parseInt(bare ?? '', 10) || (quick ? 4 : 10),
    rounds: Number.isFinite(rounds) && rounds >= 1 ? rounds : quick ? 1 : 3,
    kinds: deviceAt >= 0 ? Object.keys(deviceKinds(word(deviceAt + 1) ?? 'laptop', word(deviceAt + 2) ?? 'dark'))
      : Object.keys(blurs),
  };
}

const spread = (values, digits) => {
  const s = [...values].sort((a, b) => a - b);
  return `${s[0].toFixed(digits)} / ${median(s).toFixed(digits)} / ${s.at(-1).toFixed(digits)}`;
};

async function main(args) {
  const { seconds, rounds, kinds } = options(args);
  const inputsAt = args.indexOf('--inputs');
  if (inputsAt >= 0) {
    const dir = path.resolve(args[inputsAt + 1]);
    mkdirSync(dir, { recursive: true });
    makeInputs(dir, seconds);
    for (const kind of kinds) {
      console.log(`${process.execPath} ${self} --ours ${kind} ${dir} ${path.join(dir, `ours-${kind}.mp4`)} ${seconds}`);
    }
    return;
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-effects-cost-'));
  try {
    makeInputs(dir, seconds);
    const recording = path.join(dir, 'screen.mp4');
    const ours = (kind) => timedProcess(process.execPath, [self, '--ours', kind, dir, path.join(dir, `ours-${kind}.mp4`), String(seconds)]);
    const jobs = [
      ['encoder alone', () => timedProcess('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', recording, ...encoderArgs, path.join(dir, 'alone.mp4')])],
      ...kinds.map((kind) => [blurs[kind] ? `ours, blur ${kind}` : `ours, ${kind}`, () => ours(kind)]),
    ];
    const targets = { 'ours, blur none': 2.0, 'ours, blur both': 2.5 };
    const frameless = kinds[0].startsWith('none');
    if (!blurs[kinds[0]] && !frameless) Object.assign(targets, { [`ours, ${kinds[0]}`]: 2.0, [`ours, ${kinds[1]}`]: 5.0 });
    const framing = frameless ? ' without a frame' : ` inside the ${kinds[0]} frame`;

    console.log(`effects edit${blurs[kinds[0]] ? '' : `${framing}, depth of field, padding 0.3`} of a ${seconds} s 1080p30 recording with sound and a 640x480 webcam, libx264 veryfast ` +
      `8 Mb/s + AAC 128 kb/s, ${rounds} interleaved round(s), ${os.cpus().length} cores, ` +
      `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    const got = Object.fromEntries(jobs.map(([name]) => [name, []]));
    const ratios = Object.fromEntries(jobs.slice(1).map(([name]) => [name, []]));
    for (let round = 1; round <= rounds; ++round) {
      for (const [name, job] of jobs) {
        const r = job();
        got[name].push(r);
        console.log(`  round ${round} ${name.padEnd(24)} ${r.wall.toFixed(2).padStart(6)} s wall ` +
          `${r.cpu.toFixed(2).padStart(6)} CPU s  (load ${r.load.toFixed(1)})`);
      }
      const alone = got['encoder alone'].at(-1).cpu;
      for (const name of Object.keys(ratios)) ratios[name].push(got[name].at(-1).cpu / alone);
      console.log(`  round ${round}: CPU / encoder alone's: ` +
        Object.entries(ratios).map(([name, v]) => `${name.slice(6)} ${v.at(-1).toFixed(2)}`).join('; '));
    }
    console.log('min / median / max:');
    for (const [name] of jobs) {
      console.log(`  ${name.padEnd(24)} wall ${spread(got[name].map((r) => r.wall), 2)} s   ` +
        `CPU ${spread(got[name].map((r) => r.cpu), 2)} s   load ${spread(got[name].map((r) => r.load), 1)}`);
    }
    for (const [name, values] of Object.entries(ratios)) {
      const target = targets[name];
      const verdict = target ? `  (target <= ${target}: ${median(values) <= target ? 'met' : 'missed'})` : '';
      console.log(`  ${name.padEnd(24)} CPU / encoder alone's ${spread(values, 2)}${verdict}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const args = process.argv.slice(2);
if (args[0] === '--ours') {
  await runOurs(args.slice(1));
} else {
  await main(args);
}
