// How much the dithered GIF export slows down on a busy machine, next to the MP4 export of the same
// job: a generated 1280x720 30 fps recording with a sine tone, exported at 854x480 30 fps with the
// same scene (flat screen on a colour background, padding and shadow) by exportGif (Floyd–Steinberg)
// and by exportMulti (H.264 4 Mb/s + AAC), and, for reference, by ffmpeg's own GIF route
// (palettegen + paletteuse, Floyd–Steinberg), each a whole process under /usr/bin/time. Each run
// takes them quiet, then again beside BUSY processes that do nothing but spin (default 2 × the
// cores), then stops the busy ones. Prints each process's wall, user and system seconds and its
// voluntary and involuntary context switches (a waiter that polls shows as system time; one that
// sleeps, as voluntary switches), each export's slowdown (busy wall / quiet wall) and the GIF
// slowdown over the MP4 slowdown, per run and as medians.
//
//   node bench/export_under_load.mjs [seconds, default 4] [--runs N, default 3] [--busy N]
//
// Never part of scripts/test: on a shared machine the figures move with everything else running;
// repeat the runs and quote the medians.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ffmpeg, flatSceneJson, modulePath, recordingClips } from './export_support.mjs';

const self = fileURLToPath(import.meta.url);

const width = 854;
const height = 480;
const fps = 30;

// The child that runs one of our exports: `--ours gif|mp4 <recording> <output> <seconds>`.
async function runOurs([kind, recording, out, secondsText]) {
  const skylume = createRequire(import.meta.url)(modulePath);
  const seconds = Number(secondsText);
  const clips = recordingClips(recording, seconds);
  const scene = flatSceneJson(clips, { width, height });
  const r = kind === 'gif'
    ? await skylume.exportGif(clips, out, scene, { width, height, fps, dither: true })
    : await skylume.exportMulti(clips, out, scene, { width, height, fps, codec: 'h264', bitrate: 4_000_000 });
  process.stdout.write(`${r.frames}\n`);
}

// A whole process under time(1): wall, user and system seconds, voluntary and involuntary switches.
function timed(command, commandArgs) {
  const r = spawnSync('/usr/bin/time', ['-f', '%e %U %S %w %c', command, ...commandArgs], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr}`);
  const [wall, user, sys, voluntary, involuntary] = r.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  return { wall, user, sys, voluntary, involuntary };
}

// Processes that only spin, each in a shell of its own; stop() ends exactly these.
function startBusy(count) {
  const children = [];
  for (let k = 0; k < count; ++k) {
    children.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
  return {
    stop() {
      for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    },
  };
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main(args) {
  const optionAt = (name) => args.indexOf(name);
  const option = (name, fallback) => {
    const at = optionAt(name);
    return at >= 0 ? Math.max(0, Number.parseInt(args[at + 1], 10) || 0) : fallback;
  };
  const runs = Math.max(1, option('--runs', 3));
  const busyCount = option('--busy', 2 * os.cpus().length);
  const seconds = Number.parseInt(args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--')) ?? '4', 10) || 4;

  const dir = mkdtempSync(path.join(os.tmpdir(), 'skylume-export-under-load-'));
  const recording = path.join(dir, 'screen.mp4');
  let busy = null;
  const stopBusy = () => busy?.stop();
  process.on('exit', stopBusy);
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
  try {
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=1280x720:r=30:d=${seconds}`, '-f', 'lavfi', '-i', `sine=f=440:d=${seconds}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', recording);

    const ours = (kind) => timed(process.execPath, [self, '--ours', kind, recording, path.join(dir, `ours.${kind}`), String(seconds)]);
    const exports = [
      ['gif (ours, dithered)', () => ours('gif')],
      ['mp4 (ours)', () => ours('mp4')],
      ['gif (ffmpeg, dithered)', () => timed('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', recording, '-lavfi',
        `fps=${fps},scale=${width}:${height},split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=floyd_steinberg`,
        path.join(dir, 'ffmpeg.gif')])],
    ];
    console.log(`${seconds} s 1280x720 recording exported at ${width}x${height} ${fps} fps, quiet and beside ` +
      `${busyCount} busy processes (${os.cpus().length} cores), ${runs} runs`);
    const slowdowns = Object.fromEntries(exports.map(([name]) => [name, []]));
    const ratios = [];
    const show = (run, state, name, r) => console.log(`  run ${run} ${state} ${name.padEnd(22)} ${r.wall.toFixed(2).padStart(6)} s wall ` +
      `${r.user.toFixed(2).padStart(6)} user ${r.sys.toFixed(2).padStart(6)} sys  ` +
      `${String(r.voluntary).padStart(7)} vol ${String(r.involuntary).padStart(7)} invol switches`);
    for (let run = 1; run <= runs; ++run) {
      const quiet = {};
      for (const [name, step] of exports) show(run, 'quiet', name, (quiet[name] = step()));
      busy = startBusy(busyCount);
      const loaded = {};
      try {
        for (const [name, step] of exports) show(run, 'busy ', name, (loaded[name] = step()));
      } finally {
        busy.stop();
        busy = null;
      }
      for (const [name] of exports) slowdowns[name].push(loaded[name].wall / quiet[name].wall);
      ratios.push(slowdowns['gif (ours, dithered)'].at(-1) / slowdowns['mp4 (ours)'].at(-1));
      console.log(`  run ${run} slowdowns: ${exports.map(([name]) => `${name} ${slowdowns[name].at(-1).toFixed(2)}x`).join(', ')}; ` +
        `gif / mp4 ${ratios.at(-1).toFixed(2)}`);
    }
    const list = (v) => v.map((x) => x.toFixed(2)).join(', ');
    console.log('medians (busy wall / quiet wall):');
    for (const [name] of exports) {
      console.log(`  ${name.padEnd(22)} ${median(slowdowns[name]).toFixed(2)}x  (runs ${list(slowdowns[name])})`);
    }
    console.log(`  gif slowdown / mp4 slowdown ${median(ratios).toFixed(2)}  (runs ${list(ratios)})`);
  } finally {
    stopBusy();
    rmSync(dir, { recursive: true, force: true });
  }
}

const args = process.argv.slice(2);
if (args[0] === '--ours') {
  await runOurs(args.slice(1));
} else {
  await main(args);
}
