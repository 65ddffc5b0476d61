// What a 1080p30 export costs, side by side with what ffmpeg does for the same picture: a generated
// recording with a 440 Hz tone (and its cursor file), libx264 veryfast 8 Mb/s + AAC 128 kb/s
// everywhere, each job a whole process under /usr/bin/time. The jobs:
//   - ours, flat: the screen on a colour background with padding 0.1 and a shadow;
//   - ffmpeg's tuned graph: the same picture, its backdrop drawn once to a PNG (not timed), the
//     scaled screen overlaid on it;
//   - the encoder alone: ffmpeg decoding and encoding, no composition;
//   - ours, the typical edit: padding 0.08, a shadow, rounded corners 0.03, the drawn cursor with
//     its clicks, a caption, one zoom of 1.8x for 3 s;
//   - ours, zoomed across the clip: the camera gliding from focus to focus the whole clip;
//   - ffmpeg's moving crop + scale: a window whose size and place follow the zoom across the clip
//     (ffmpeg's zoompan), scaled to the screen's place and overlaid on the same PNG.
// They run in interleaved rounds (each round runs every job once, in that order). Printed: each
// job's wall and CPU seconds (user + system) per round and as min / median / max; the ratios the
// export targets name, per round and as min / median / max (flat against the tuned graph and
// against the encoder alone, wall, peer / ours; the typical edit's CPU seconds over the encoder
// alone's; the zoom across the clip against the moving crop + scale, wall, peer / ours); then the
// maximum RSS of the typical edit and of the tuned graph over the clip and over a LONG clip. The
// load average before each job is printed beside it: on a shared machine quote it with the figures.
//
//   node bench/export_cost.mjs [seconds, default 10] [--rounds N, default 3] [--long S, default 120; 0 skips]
//   node bench/export_cost.mjs --quick      (4 s, one round, 10 s for the long clip)
//
// Never part of scripts/test: timings on a shared machine vary.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  encoderArgs, flatSceneJson, makeBackdrop, makeRecording, median, modulePath, movingZoomFilter,
  overlayOnBackdropArgs, recordingClips, timedProcess, typicalSceneJson, writeCursorFile, zoomAcrossRegions,
} from './export_support.mjs';

const self = fileURLToPath(import.meta.url);
const width = 1920;
const height = 1080;

function sceneJson(kind, clips, seconds) {
  if (kind === 'typical') return typicalSceneJson(clips, { width, height, seconds });
  return flatSceneJson(clips, { width, height, zoomRegions: kind === 'zoom' ? zoomAcrossRegions(seconds) : [] });
}

// The child that runs one of our exports: `--ours flat|typical|zoom <recording> <output> <seconds>`.
async function runOurs([kind, recording, out, secondsText]) {
  const skylume = createRequire(import.meta.url)(modulePath);
  const seconds = Number(secondsText);
  const clips = recordingClips(recording, seconds);
  const r = await skylume.exportMulti(clips, out, sceneJson(kind, clips, seconds),
    { width, height, fps: 30, codec: 'h264', bitrate: 8_000_000 });
  process.stdout.write(`${r.frames}\n`);
}

function options(args) {
  const quick = args.includes('--quick');
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    if (at < 0) return fallback;
    const n = Number.parseInt(args[at + 1], 10);
    return Number.isFinite(n) && n >= 0 ? n : fallback;
  };
  const bare = args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.match(/^--(rounds|long)$/));
  return {
    seconds: Number.parseInt(bare ?? '', 10) || (quick ? 4 : 10),
    rounds: Math.max(1, option('--rounds', quick ? 1 : 3)),
    long: option('--long', quick ? 10 : 120),
  };
}

const spread = (values, digits) => {
  const s = [...values].sort((a, b) => a - b);
  return `${s[0].toFixed(digits)} / ${median(s).toFixed(digits)} / ${s.at(-1).toFixed(digits)}`;
};
const mib = (kib) => kib / 1024;

async function main(args) {
  const { seconds, rounds, long } = options(args);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-export-cost-'));
  try {
    const recording = path.join(dir, 'screen.mp4');
    const backdrop = path.join(dir, 'backdrop.png');
    makeRecording(recording, seconds);
    writeCursorFile(recording, seconds);
    makeBackdrop(backdrop);

    const ours = (kind, file = recording, length = seconds) =>
      timedProcess(process.execPath, [self, '--ours', kind, file, path.join(dir, `ours-${kind}.mp4`), String(length)]);
    const ffmpeg = (...a) => timedProcess('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...a]);
    const jobs = [
      ['ours flat', () => ours('flat')],
      ['tuned graph', () => ffmpeg(...overlayOnBackdropArgs(recording, backdrop), path.join(dir, 'tuned.mp4'))],
      ['encoder alone', () => ffmpeg('-i', recording, ...encoderArgs, path.join(dir, 'alone.mp4'))],
      ['ours typical edit', () => ours('typical')],
      ['ours zoom across', () => ours('zoom')],
      ['crop + scale graph', () => ffmpeg(...overlayOnBackdropArgs(recording, backdrop, movingZoomFilter(seconds)), path.join(dir, 'crop.mp4'))],
    ];
    const ratios = [
      ['flat vs tuned graph, wall', (g) => g['tuned graph'].wall / g['ours flat'].wall, '>= 0.8', (x) => x >= 0.8],
      ['flat vs encoder alone, wall', (g) => g['encoder alone'].wall / g['ours flat'].wall, '>= 0.6', (x) => x >= 0.6],
      ['typical CPU / encoder alone CPU', (g) => g['ours typical edit'].cpu / g['encoder alone'].cpu, '<= 2.5', (x) => x <= 2.5],
      ['zoom vs crop + scale, wall', (g) => g['crop + scale graph'].wall / g['ours zoom across'].wall, '>= 1.2', (x) => x >= 1.2],
    ];

    console.log(`export cost of a ${seconds} s 1080p30 recording with sound, libx264 veryfast 8 Mb/s + AAC 128 kb/s, ` +
      `${rounds} interleaved round(s), ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    const got = Object.fromEntries(jobs.map(([name]) => [name, []]));
    const ratioValues = ratios.map(() => []);
    for (let round = 1; round <= rounds; ++round) {
      const g = {};
      for (const [name, job] of jobs) {
        const r = (g[name] = job());
        got[name].push(r);
        console.log(`  round ${round} ${name.padEnd(20)} ${r.wall.toFixed(2).padStart(6)} s wall ` +
          `${r.cpu.toFixed(2).padStart(6)} CPU s  ${mib(r.rssKiB).toFixed(0).padStart(5)} MiB  (load ${r.load.toFixed(1)})`);
      }
      ratios.forEach(([, f], k) => ratioValues[k].push(f(g)));
      console.log(`  round ${round}: ${ratios.map(([name], k) => `${name} ${ratioValues[k].at(-1).toFixed(2)}`).join('; ')}`);
    }
    console.log('min / median / max:');
    for (const [name] of jobs) {
      console.log(`  ${name.padEnd(20)} wall ${spread(got[name].map((r) => r.wall), 2)} s   ` +
        `CPU ${spread(got[name].map((r) => r.cpu), 2)} s`);
    }
    ratios.forEach(([name, , target, met], k) => {
      const m = median(ratioValues[k]);
      console.log(`  ${name.padEnd(32)} ${spread(ratioValues[k], 2)}  (target ${target}: ${met(m) ? 'met' : 'missed'})`);
    });

    // Memory: the typical edit and the tuned graph over the clip and over the long clip.
    const lengths = long > 0 && long !== seconds ? [seconds, long] : [seconds];
    const longRecording = path.join(dir, 'long.mp4');
    if (lengths.length > 1) {
      makeRecording(longRecording, long, { patternFps: 2 });
      writeCursorFile(longRecording, long);
    }
    const rss = {};
    for (const length of lengths) {
      const file = length === seconds ? recording : longRecording;
      const o = ours('typical', file, length);
      const f = ffmpeg(...overlayOnBackdropArgs(file, backdrop), path.join(dir, 'tuned-rss.mp4'));
      rss[length] = { ours: o.rssKiB, graph: f.rssKiB };
      console.log(`  max RSS over ${String(length).padStart(4)} s: ours (typical edit) ${mib(o.rssKiB).toFixed(0)} MiB, ` +
        `tuned graph ${mib(f.rssKiB).toFixed(0)} MiB, ours - graph ${mib(o.rssKiB - f.rssKiB).toFixed(0)} MiB ` +
        `(load ${o.load.toFixed(1)})`);
    }
    if (lengths.length > 1) {
      console.log(`  growth of ours from ${seconds} s to ${long} s: ${mib(rss[long].ours - rss[seconds].ours).toFixed(1)} MiB`);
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
