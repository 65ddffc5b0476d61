// What the export benches share: the module they load, ffmpeg run quietly, the recordings they
// make, the scenes they export (one recording from its start: flat on a colour background with
// padding and a shadow; zoomed across the clip; the typical edit with rounded corners, a drawn
// cursor with clicks, a caption and one zoom), the ffmpeg graphs they race, and a whole process
// timed with its wall, CPU and maximum RSS.
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import os from 'node:os';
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

// A width x height 30 fps test pattern of `seconds` with a 440 Hz tone (libx264 ultrafast, AAC).
// `patternFps` below 30 makes a long recording quickly (the pattern re-timed to 30 fps).
export function makeRecording(file, seconds, { width = 1920, height = 1080, patternFps = 30 } = {}) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${width}x${height}:r=${patternFps}:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=f=440:d=${seconds}`, ...(patternFps === 30 ? [] : ['-vf', 'fps=30']),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file);
}

// The zoom across the clip: regions of scale 2 one second apart whose focus steps across the
// picture and back; neighbours closer than 1.5 s are chained, so the camera glides from one focus
// to the next for the whole clip.
export function zoomAcrossRegions(seconds) {
  const regions = [];
  for (let k = 0; k <= seconds; ++k) {
    const phase = (k % 6) / 6;
    const x = 0.2 + 0.6 * (phase < 0.5 ? 2 * phase : 2 - 2 * phase);
    regions.push({ id: `z${k}`, startSec: k, endSec: k + 0.01, scale: 2, focusX: x, focusY: 0.3 + 0.4 * phase });
  }
  return regions;
}

// The cursor file of a recording of `seconds` (`<recording>.cursor.json`, 60 samples a second): the
// pointer circles over the picture and clicks every two seconds.
export function writeCursorFile(recording, seconds) {
  const samples = [];
  for (let k = 0; k <= seconds * 60; ++k) {
    const t = k / 60;
    const click = k > 0 && k % 120 === 0;
    samples.push({ timeMs: t * 1000, visible: true, cx: 0.5 + 0.3 * Math.cos(t * 0.9), cy: 0.5 + 0.3 * Math.sin(t * 1.3),
      interactionType: click ? 'click' : 'move', cursorType: click ? 'pointer' : 'arrow' });
  }
  writeFileSync(`${recording}.cursor.json`, JSON.stringify({ samples }));
}

// The edit users typically make, on a width x height output: padding 0.08, a shadow, rounded
// corners 0.03, the built-in cursor (drawn from the recording's cursor file, with its clicks), a
// caption over the whole clip, and one zoom of 1.8x for 3 s in the clip's middle (it needs a clip
// of 4 s or more to zoom at all).
export function typicalSceneJson(clips, { width, height, seconds }) {
  const zoomStart = Math.max(0, seconds / 2 - 1.5);
  return JSON.stringify({
    clips,
    layout: { preset: 'no-webcam', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects: { padding: 0.08, blur: 0, shadow: 1, roundnessFrac: 0.03, motionBlur: 0 },
    background: { kind: 'color', color: '#1d2433' },
    zoomRegions: [{ id: 'zoom', startSec: zoomStart, endSec: zoomStart + 3, scale: 1.8, focusX: 0.3, focusY: 0.4, rotation: null }],
    annotations: [{
      id: 'caption', startSec: 0, endSec: seconds + 1, kind: 'text', space: 'frame', x: 0.1, y: 0.85, w: 0.8, h: 0.08,
      text: { content: 'Click Save to keep your changes', color: '#ffffff', backgroundColor: 'rgba(0, 0, 0, 0.6)',
        fontSizeRel: 0.045, fontFamily: 'DejaVu Sans', fontWeight: 'bold', fontStyle: 'normal', textDecoration: 'none',
        textAlign: 'center', verticalAlign: 'middle', animation: 'none' },
    }],
    cursor: { show: true, size: 1, smoothing: 0.5, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
    output: { width, height },
  });
}

// The edit with what users turn on, on a width x height output: an image background (`image`, a
// picture file), padding 0.06, a shadow, rounded corners 0.05, a circular webcam picture-in-picture
// (the clips' webcam), the built-in cursor with its clicks, two zooms (1.8x and 2.2x, apart enough
// not to chain), a caption that fades in and an arrow. `screenBlur` is the screen's motion blur
// (effects.motionBlur), `cursorBlur` the cursor's (cursor.motionBlur). A clip of 10 s or more
// holds both zooms with their ramps.
export function effectsSceneJson(clips, { width, height, seconds, image, screenBlur = 0, cursorBlur = 0, device = null }) {
  const at = (f) => f * seconds;
  // `device`: the edit inside a device frame ({ frame, theme, tilt }) with depth of field and
  // padding 0.3; `tilt` turns the first zoom to the left. Frame 'none': the same without a frame.
  const effects = device
    ? { padding: 0.3, blur: 0, shadow: 1, roundnessFrac: 0.05, motionBlur: screenBlur,
      ...(device.frame === 'none' ? {} : { frame: device.frame, frameTheme: device.theme }), depthOfField: true }
    : { padding: 0.06, blur: 0, shadow: 1, roundnessFrac: 0.05, motionBlur: screenBlur };
  return JSON.stringify({
    clips,
    layout: { preset: 'default', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
    effects,
    background: { kind: 'image', path: image },
    zoomRegions: [
      { id: 'zoom-a', startSec: at(0.2), endSec: at(0.35), scale: 1.8, focusX: 0.3, focusY: 0.4,
        rotation: device?.tilt ? 'left' : null },
      { id: 'zoom-b', startSec: at(0.6), endSec: at(0.75), scale: 2.2, focusX: 0.7, focusY: 0.6, rotation: null },
    ],
    annotations: [
      {
        id: 'caption', startSec: 0, endSec: seconds + 1, kind: 'text', space: 'frame', x: 0.1, y: 0.85, w: 0.8, h: 0.08,
        text: { content: 'Click Save to keep your changes', color: '#ffffff', backgroundColor: 'rgba(0, 0, 0, 0.6)',
          fontSizeRel: 0.045, fontFamily: 'DejaVu Sans', fontWeight: 'bold', fontStyle: 'normal', textDecoration: 'none',
          textAlign: 'center', verticalAlign: 'middle', animation: 'fade' },
      },
      {
        id: 'arrow', startSec: at(0.1), endSec: at(0.9), kind: 'figure', x: 0.55, y: 0.2, w: 0.12, h: 0.12,
        figure: { direction: 'down-left', color: '#ff5a36', strokeWidth: 6 },
      },
    ],
    cursor: { show: true, size: 1, smoothing: 0.5, motionBlur: cursorBlur, clickBounce: 1, clipToBounds: false, theme: 'default' },
    output: { width, height },
  });
}

// The webcam recording of the effects edit: a 640 x 480 30 fps moving pattern of `seconds`
// (libx264 ultrafast, no sound).
export function makeWebcamRecording(file, seconds) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc=s=640x480:r=30:d=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', file);
}

// The image background of the effects edit: a 1920 x 1080 gradient PNG.
export function makeWallpaper(file) {
  ffmpeg('-f', 'lavfi', '-i', 'gradients=s=1920x1080:c0=0x3b4252:c1=0x88c0d0:x0=0:y0=0:x1=1920:y1=1080,format=rgb24',
    '-frames:v', '1', file);
}

// The encoder settings every 1080p bench uses: libx264 veryfast 8 Mb/s, AAC 128 kb/s.
export const encoderArgs = ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '8M', '-c:a', 'aac', '-b:a', '128k'];

// The background and the soft black shadow under the screen as a 1920x1080 flat export with padding
// 0.1 places it: the screen scaled by 1 - 0.4 x 0.1 = 0.96, so 1844 x 1036 at (38, 22); its shadow
// 45 % black, 16 px lower, softened over about 40 px. Drawn once into a PNG (never timed).
export function makeBackdrop(file) {
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x4c566a:s=1920x1080:d=1', '-filter_complex',
    'color=c=black@0.45:s=1844x1036:d=1,format=yuva420p,pad=1924:1116:40:40:color=black@0,' +
      'boxblur=luma_radius=0:chroma_radius=0:alpha_radius=20:alpha_power=2[sh]; [0:v][sh]overlay=x=-2:y=-2',
    '-frames:v', '1', file);
}

// The arguments of ffmpeg's tuned overlay graph: the recording's picture, first passed through
// `screen` (a filter chain ending in a comma, or ''), scaled to the screen's place and overlaid on
// the backdrop PNG, encoded with the bench's settings (the output file follows).
export function overlayOnBackdropArgs(recording, backdrop, screen = '') {
  return ['-i', recording, '-loop', '1', '-framerate', '30', '-i', backdrop,
    '-filter_complex', `[0:v]${screen}scale=1844:1036[scr]; [1:v][scr]overlay=x=38:y=22:shortest=1,format=yuv420p[v]`,
    '-map', '[v]', '-map', '0:a', ...encoderArgs];
}

// ffmpeg's moving zoom, the same kind of work as the zoom across the clip (zoomAcrossRegions): a
// window of the recording whose size and place change every frame, scaled to the screen's place,
// to put before the overlay graph's scale (it already outputs that size). The zoom ramps from 1 to
// 2 over the clip's first second (the ramp of a 2x region, ln 2 x 0.55 + 0.6 s), holds 2 and ramps
// back over the last; the window's centre goes where the regions' focus goes (x across the picture
// and back, y down, every six seconds), clamped inside the picture.
export function movingZoomFilter(seconds) {
  const ramp = Math.log(2) * 0.55 + 0.6;
  const phase = 'mod(it,6)/6';
  const fx = `(0.2+0.6*if(lt(${phase},0.5),2*${phase},2-2*${phase}))`;
  const fy = `(0.3+0.4*${phase})`;
  return `zoompan=z='1+clip(min(it/${ramp.toFixed(3)},(${seconds}-it)/${ramp.toFixed(3)}),0,1)':` +
    `x='clip(${fx}*iw-iw/zoom/2,0,iw-iw/zoom)':y='clip(${fy}*ih-ih/zoom/2,0,ih-ih/zoom)':` +
    'd=1:s=1844x1036:fps=30,';
}

// Runs a whole process under time(1): wall seconds, CPU seconds (user + system), maximum RSS in
// KiB, the load average just before, and its standard output.
export function timedProcess(command, commandArgs) {
  const load = os.loadavg()[0];
  const r = spawnSync('/usr/bin/time', ['-f', '%e %U %S %M', command, ...commandArgs], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr}`);
  const [wall, user, sys, rssKiB] = r.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  return { wall, user, sys, cpu: user + sys, rssKiB, load, stdout: r.stdout };
}

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
