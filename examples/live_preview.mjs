// Opens a live preview view on a recording, plays it with a scene and saves a few preview frames
// as PNG files.
//
//   node examples/live_preview.mjs <recording.mp4> [output directory] [frame count]
//
// Uses build/skylume.node (SKYLUME_NODE_MODULE overrides). The scene shows the whole recording in
// a 1280 x 720 output; the frames are saved as preview-<n>.png (premultiplied RGBA as read back,
// opaque here).
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
/** @type {typeof import('../index.js')} */
const skylume = createRequire(import.meta.url)(process.env.SKYLUME_NODE_MODULE ?? path.join(root, 'build', 'skylume.node'));

const [recording, outDir = 'preview-frames', countText = '5'] = process.argv.slice(2);
if (!recording) {
  console.error('usage: node examples/live_preview.mjs <recording.mp4> [output directory] [frame count]');
  process.exit(2);
}
const count = Math.max(1, Number.parseInt(countText, 10) || 5);

/** @type {import('../index.js').SceneDocument} */
const scene = {
  clips: [{ screenPath: path.resolve(recording), webcamPath: '', sourceStartSec: 0, sourceEndSec: 1e9, webcamOffsetSec: 0, hasAudio: false }],
  layout: { preset: 'default', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false },
  effects: { padding: 0.06, blur: 0, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop' },
  background: { kind: 'color', color: '#1d2433' },
  zoomRegions: [],
  cursor: { show: true, size: 1, smoothing: 0, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default' },
  output: { width: 1280, height: 720 },
};

// A minimal PNG writer: one IDAT with filter 0 on every row.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
/** @param {Uint8Array} bytes */
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
/** @param {string} type @param {Buffer} data */
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
/** @param {number} width @param {number} height @param {Buffer} rgba */
function png(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

mkdirSync(outDir, { recursive: true });
const view = skylume.createView({ x: 0, y: 0, width: 1280, height: 720 }, path.resolve(recording));
skylume.setScene(view, JSON.stringify(scene));
// The look settings of a view come from setParam (the scene's effects serve the exports).
skylume.setParam(view, 'padding', 0.5);
skylume.setParam(view, 'backgroundColor', '#1d2433');
skylume.setPlaying(view, true);

let seen = 0;
let saved = 0;
const deadline = Date.now() + 30000;
try {
  while (saved < count) {
    if (Date.now() > deadline) throw new Error(`only ${saved} frames within 30 s`);
    const frame = skylume.readFrame(view, seen);
    if (frame) {
      seen = frame.gen;
      const file = path.join(outDir, `preview-${saved}.png`);
      writeFileSync(file, png(frame.width, frame.height, frame.data));
      console.log(`${file}: ${frame.width} x ${frame.height}, generation ${frame.gen}`);
      saved++;
      await new Promise((resolve) => setTimeout(resolve, 200));  // spread the frames over the playback
    } else {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
} finally {
  skylume.destroyView(view);
}
