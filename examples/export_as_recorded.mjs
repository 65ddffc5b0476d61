// Exports a recording with its sound at the level it was recorded. The export brings each clip's
// sound to -16 LUFS (its loudness gain, at most +12 dB); the scene's master gain takes it back.
//
//   node examples/export_as_recorded.mjs <recording.mp4> <output.mp4> [seconds, default 60]
import path from 'node:path';
import skylume from 'skylume';

const [recording, output, seconds = '60'] = process.argv.slice(2);
if (!recording || !output) {
  console.error('usage: node examples/export_as_recorded.mjs <recording.mp4> <output.mp4> [seconds]');
  process.exit(2);
}

const screenPath = path.resolve(recording);
// The same measurement the export applies (cached per file): +12 for a quiet -30 LUFS recording.
const gain = await skylume.loudnessGainDb(screenPath);

/** @type {import('skylume').ClipInput[]} */
const clips = [{ screenPath, webcamPath: '', sourceStartSec: 0, sourceEndSec: Number(seconds),
                 webcamOffsetSec: 0, hasAudio: true }];
/** @type {import('skylume').SceneDocument} */
const scene = {
  clips,
  layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0, blur: false, shadow: 0, roundnessFrac: 0, motionBlur: 0 },
  background: { kind: 'color', color: '#000000' },
  zoomRegions: [],
  cursor: { show: false, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  audio: { gainDb: -gain },  // the master gain, applied to the whole mix (held to ±12 dB)
  output: { width: 640, height: 360 },
};

try {
  const result = await skylume.exportMulti(clips, path.resolve(output), JSON.stringify(scene));
  console.log(`${output}: ${result.frames} frames; loudness gain ${gain.toFixed(1)} dB taken back by audio.gainDb`);
} catch (error) {
  const { code, message } = /** @type {Error & {code?: string}} */ (error);
  console.error(`export failed (${code}): ${message}`);
  process.exitCode = 1;
}
