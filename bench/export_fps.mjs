// Export speed of exportMulti against the ffmpeg commands a user would run instead, each a whole
// process, run back to back and repeated: a 1080p30 recording (with a sine tone) exported as a flat
// screen on a colour background with padding and shadow, and as the same screen zoomed twice with
// the zoom moving across the picture, libx264 veryfast at 8 Mb/s with AAC 128 kb/s. The peers,
// with the same encoder settings on the same file:
//   - tuned graph: the shadow and background drawn once to a PNG (not timed), the scaled screen
//     overlaid on it;
//   - encoder alone: decoding and encoding, no composition;
//   - crop + scale graph: a window whose size and place follow the zoom across the clip (ffmpeg's
//     zoompan), scaled and overlaid on the same PNG.
// Prints, per repetition and as medians: the four figures the speed targets name (flat against the
// tuned graph and against the encoder alone, zoom against the crop + scale graph, as peer time /
// our time; and the CPU milliseconds per frame the moving zoom costs over the same zoom held still,
// with, for reference, its cost over the flat screen, whose picture covers fewer pixels), each
// process's wall time and CPU milliseconds per frame (user + system over the frames), and the load
// average before each run. CPU time per frame is steadier than wall time on a shared machine.
//
//   node bench/export_fps.mjs [seconds, default 10] [--runs N, default 3] [--check]
//
// --check exits 1 when a median misses its target (flat >= 1.0x the tuned graph and >= 0.6x the
// encoder alone at <= 50 CPU ms per frame; zoom >= 1.2x the crop + scale graph; moving - still
// <= 10 CPU ms per frame). Never part of scripts/test: timings on a shared machine vary.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  encoderArgs, flatSceneJson, makeBackdrop, makeRecording, median, modulePath, movingZoomFilter,
  overlayOnBackdropArgs, recordingClips, zoomAcrossRegions,
} from './export_support.mjs';

const self = fileURLToPath(import.meta.url);

// The still zoom: one region of scale 2 over the whole clip.
function stillZoom(seconds) {
  return [{ id: 'still', startSec: 0, endSec: seconds + 1, scale: 2, focusX: 0.4, focusY: 0.45 }];
}

function sceneJson(clips, zoom, seconds) {
  const regions = zoom === 'zoom' ? zoomAcrossRegions(seconds) : zoom === 'still-zoom' ? stillZoom(seconds) : [];
  return flatSceneJson(clips, { width: 1920, height: 1080, zoomRegions: regions });
}

// The child that runs our export alone: `--ours flat|zoom|still-zoom <recording> <output> <seconds>`.
async function runOurs([kind, recording, out, secondsText]) {
  const skylume = createRequire(import.meta.url)(modulePath);
  const seconds = Number(secondsText);
  const clips = recordingClips(recording, seconds);
  const r = await skylume.exportMulti(clips, out, sceneJson(clips, kind, seconds),
    { width: 1920, height: 1080, fps: 30, codec: 'h264', bitrate: 8_000_000 });
  process.stdout.write(`${r.frames}\n`);
}

const args = process.argv.slice(2);

// Runs a whole process under time(1); its wall and CPU seconds come from the last line of standard
// error.
function timed(command, commandArgs) {
  const load = os.loadavg()[0];
  const r = spawnSync('/usr/bin/time', ['-f', '%e %U %S', command, ...commandArgs], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr}`);
  const [wall, user, sys] = r.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  return { wall, cpu: user + sys, load, stdout: r.stdout };
}

async function main() {
  const check = args.includes('--check');
  const runsAt = args.indexOf('--runs');
  const runs = runsAt >= 0 ? Math.max(1, Number.parseInt(args[runsAt + 1], 10) || 3) : 3;
  const seconds = Number.parseInt(args.find((a, i) => !a.startsWith('--') && args[i - 1] !== '--runs') ?? '10', 10) || 10;
  const frames = seconds * 30;

  const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-export-fps-'));
  const recording = path.join(dir, 'screen.mp4');
  const backdrop = path.join(dir, 'backdrop.png');
  try {
    makeRecording(recording, seconds);
    makeBackdrop(backdrop);

    const ours = (kind) => {
      const r = timed(process.execPath, [self, '--ours', kind, recording, path.join(dir, `${kind}.mp4`), String(seconds)]);
      return { ...r, frames: Number.parseInt(r.stdout.trim(), 10) || frames };
    };
    const peer = (...a) => ({ ...timed('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...a]), frames });
    const steps = [
      ['ours flat', () => ours('flat')],
      ['tuned graph', () => peer(...overlayOnBackdropArgs(recording, backdrop), path.join(dir, 'tuned.mp4'))],
      ['encoder alone', () => peer('-i', recording, ...encoderArgs, path.join(dir, 'alone.mp4'))],
      ['ours still zoom', () => ours('still-zoom')],
      ['ours zoom', () => ours('zoom')],
      ['crop + scale graph', () => peer(...overlayOnBackdropArgs(recording, backdrop, movingZoomFilter(seconds)), path.join(dir, 'crop.mp4'))],
    ];
    console.log(`export of a ${seconds} s 1080p30 recording, libx264 veryfast 8 Mb/s + AAC 128 kb/s, ` +
      `${runs} runs back to back (${os.cpus().length} cores)`);
    const figures = { flatTuned: [], flatAlone: [], zoomCrop: [], movingCpu: [], flatCpu: [], overFlatCpu: [] };
    for (let run = 1; run <= runs; ++run) {
      const got = {};
      for (const [name, step] of steps) {
        const r = step();
        got[name] = r;
        console.log(`  run ${run} ${name.padEnd(18)} ${r.wall.toFixed(2).padStart(6)} s  ` +
          `${((r.cpu * 1000) / r.frames).toFixed(0).padStart(4)} CPU ms/frame  (${r.frames} frames, load ${r.load.toFixed(1)})`);
      }
      const cpuMs = (name) => (got[name].cpu * 1000) / got[name].frames;
      figures.flatTuned.push(got['tuned graph'].wall / got['ours flat'].wall);
      figures.flatAlone.push(got['encoder alone'].wall / got['ours flat'].wall);
      figures.zoomCrop.push(got['crop + scale graph'].wall / got['ours zoom'].wall);
      figures.movingCpu.push(cpuMs('ours zoom') - cpuMs('ours still zoom'));
      figures.overFlatCpu.push(cpuMs('ours zoom') - cpuMs('ours flat'));
      figures.flatCpu.push(cpuMs('ours flat'));
      console.log(`  run ${run}: flat/tuned ${figures.flatTuned.at(-1).toFixed(2)}, flat/alone ${figures.flatAlone.at(-1).toFixed(2)}, ` +
        `zoom/crop+scale ${figures.zoomCrop.at(-1).toFixed(2)}, moving - still ${figures.movingCpu.at(-1).toFixed(1)} CPU ms/frame ` +
        `(moving zoom - flat screen ${figures.overFlatCpu.at(-1).toFixed(1)})`);
    }
    const verdict = (ok) => (ok ? 'met' : 'missed');
    const m = Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, median(v)]));
    const list = (v, digits) => v.map((x) => x.toFixed(digits)).join(', ');
    console.log('medians (peer time / ours):');
    console.log(`  flat vs tuned graph      ${m.flatTuned.toFixed(2)}  (target >= 1.0: ${verdict(m.flatTuned >= 1)}; runs ${list(figures.flatTuned, 2)})`);
    console.log(`  flat vs encoder alone    ${m.flatAlone.toFixed(2)}  (target >= 0.6: ${verdict(m.flatAlone >= 0.6)}; runs ${list(figures.flatAlone, 2)})`);
    console.log(`  flat CPU ms per frame    ${m.flatCpu.toFixed(1)}  (target <= 50: ${verdict(m.flatCpu <= 50)}; runs ${list(figures.flatCpu, 1)})`);
    console.log(`  zoom vs crop + scale     ${m.zoomCrop.toFixed(2)}  (target >= 1.2: ${verdict(m.zoomCrop >= 1.2)}; runs ${list(figures.zoomCrop, 2)})`);
    console.log(`  moving - still CPU ms    ${m.movingCpu.toFixed(1)}  (target <= 10: ${verdict(m.movingCpu <= 10)}; runs ${list(figures.movingCpu, 1)})`);
    console.log(`  (moving zoom - flat screen: ${m.overFlatCpu.toFixed(1)} CPU ms per frame; runs ${list(figures.overFlatCpu, 1)})`);
    const met = m.flatTuned >= 1 && m.flatAlone >= 0.6 && m.flatCpu <= 50 && m.zoomCrop >= 1.2 && m.movingCpu <= 10;
    if (check && !met) process.exitCode = 1;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

if (args[0] === '--ours') {
  await runOurs(args.slice(1));
} else {
  await main();
}
