// What the export benches share: the module they load, ffmpeg run quietly, and the job they export
// (one recording from its start, flat on a colour background with padding and a shadow, no webcam
// and no cursor).
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const modulePath = process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node');

export function ffmpeg(...a) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...a], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0) throw new Error(`ffmpeg ${a.join(' ')} failed`);
}

// The first `seconds` of `recording`, with its sound, as the one clip of an export.
export function recordingClips(recording, seconds) {
  return [{ screenPath: recording, webcamPath: '', sourceStartSec: 0, sourceEndSec: seconds, webcamOffsetSec: 0, hasAudio: true }];
}

// The scene of `clips` on a width × height output.
export function flatSceneJson(clips, { width, height, zoomRegions = [] }) {
  return JSON.stringify({
    clips,
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0.1, blur: 0, shadow: 1, roundnessFrac: 0, motionBlur: 0 },
    background: { kind: 'color', color: '#4c566a' },
    zoomRegions,
    cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 0, clipToBounds: false, theme: 'default' },
    output: { width, height },
  });
}
