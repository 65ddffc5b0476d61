// The declarations of index.d.ts as a caller meets them: type-checked by scripts/test
// (tsc --noEmit --strict), never run. Every call of the module appears with the argument and result
// types a caller relies on; each @ts-expect-error is a misuse the declarations must refuse.
import skylume, {
  cancelGifExport, createGifExportControl, createView, destroyView, exportGif, exportMulti, loudnessGainDb,
  presentTime, probeBackend, readFrame, remuxSeekable, segmentationRuntimeAvailable, segmentFrame, setActiveClip,
  setParam, setPlaying, setRect, setScene,
} from 'skylume';
import { sceneLook, setSceneWithLook } from 'skylume/scene-look';
import { pointrelToCursor } from 'skylume/pointrel-to-cursor';
import { pointrelToCursor as sameConverter } from 'skylume/examples/pointrel_to_cursor.mjs';
import type { CursorSample, PointrelRecording, RecordingPause } from 'skylume/pointrel-to-cursor';
import { expectedFrames, frameProgress } from 'skylume/progress';
import { frameProgress as sameProgress } from 'skylume/examples/progress.mjs';
import type { FrameProgress, ProgressOutput } from 'skylume/progress';
// The progress helpers' own JSDoc types fit their declarations.
import { expectedFrames as countedHere, frameProgress as barHere } from '../../../examples/progress.mjs';
// The converter's own JSDoc types (checked in the file itself) fit its declarations.
import { pointrelToCursor as implementation } from '../../../examples/pointrel_to_cursor.mjs';
import type {
  ClipInput, ExportParamsInput, GifExportControl, GifExportResult, GifParamsInput, PreviewFrame, RemuxResult,
  SceneDocument, VideoExportResult, ViewId, ViewParams,
} from 'skylume';

const scene: SceneDocument = {
  clips: [{ screenPath: '/r/a.mp4', webcamPath: '', sourceStartSec: 0, sourceEndSec: 3, webcamOffsetSec: 0 }],
  layout: {
    preset: 'dual-frame', webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false,
    webcamPosition: null, webcamAnchor: 'bottom-right', layoutByClip: [null, { screenRect: { x: 0, y: 0, width: 1, height: 1 } }],
  },
  effects: { padding: 0.1, blur: true, shadow: 1, roundnessFrac: 0.02, motionBlur: 0, frame: 'laptop', frameTheme: 'dark' },
  background: { kind: 'gradient', angleDeg: 45, stops: ['#102030', '#405060'], motion: 'waves' },
  zoomRegions: [{ startSec: 1, endSec: 2, scale: 2, focusX: 0.5, focusY: 0.5, rotation: 'orbit', clipIndex: null }],
  annotations: [{
    startSec: 0, endSec: 1, kind: 'text', x: 0.1, y: 0.1, w: 0.5, h: 0.2,
    text: {
      content: 'Hi', color: '#fff', backgroundColor: 'transparent', fontSizeRel: 0.5, fontFamily: 'DejaVu Sans',
      fontWeight: 'bold', fontStyle: 'normal', textDecoration: 'none', textAlign: 'left', animation: 'fade',
    },
  }],
  speedRegions: [{ startSec: 0, endSec: 1, speed: 2 }],
  cameraFullscreenRegions: [{ clipIndex: 0, startSec: 2, endSec: 3 }],
  layoutRegions: [{ startSec: 0, endSec: 1, layout: { screenRect: { x: 0, y: 0, width: 0.5, height: 1 } } }],
  cursor: {
    show: true, size: 1, smoothing: 0.5, motionBlur: 0, clickBounce: 1, clipToBounds: false, theme: 'default',
    cursorSprites: { arrow: { path: '/c/arrow.png', hotspotX: 1, hotspotY: 1, sculpt: 'studio-ink/arrow' } },
  },
  audio: { gainDb: -3 },
  audioTracks: [{ path: '/m/music.m4a', kind: 'music', fadeOutSec: 2, trimEndSec: null }],
  cropByClip: [null, { x: 0, y: 0, width: 0.5, height: 0.5 }],
  webcamEffect: { mode: 'custom', background: { kind: 'color', color: '#000' } },
  output: { width: 1920, height: 1080 },
};

// @ts-expect-error layout.preset is required
const noPreset: SceneDocument['layout'] = { webcamSize: 1, webcamShape: 'circle', webcamMirror: false, webcamReactiveZoom: false };
// @ts-expect-error the background kind is one of three names
const badBackground: SceneDocument['background'] = { kind: 'colour', color: '#000' };
// @ts-expect-error an audio track kind is "music" or "voiceover"
const badTrack: SceneDocument['audioTracks'] = [{ path: '/a.wav', kind: 'voice' }];
// @ts-expect-error output.fps is a number
const badOutput: SceneDocument['output'] = { width: 1, height: 1, fps: '30' };

async function views(): Promise<void> {
  const view: ViewId = createView({ x: 0, y: 0, width: 1280, height: 720 }, '/r/a.mp4', null, undefined);
  setScene(view, JSON.stringify(scene));
  setRect(view, { x: 0, y: 0, width: 640, height: 360 });
  setParam(view, 'padding', 0.5);
  setParam(view, 'cursorShow', false);
  setParam(view, 'webcamShape', 'square');
  setParam(view, 'backgroundColor', '#1d2433');
  // @ts-expect-error padding is a number
  setParam(view, 'padding', '0.5');
  setSceneWithLook(skylume, view, scene);
  // Each setting is a setParam key with a value of its type: narrowed by its key, it can be set.
  for (const setting of sceneLook(scene)) {
    const key: keyof ViewParams = setting[0];
    if (setting[0] === 'padding') setParam(view, key, setting[1]);
  }
  // @ts-expect-error the look is taken from a scene document, not its text
  sceneLook(JSON.stringify(scene));
  setPlaying(view, true);
  presentTime(view, 1.5);
  setActiveClip(view, '/r/b.mp4', '', 0, 1, 0);
  const frame: PreviewFrame | null = readFrame(view, 0);
  if (frame) {
    const bytes: number = frame.data.length;
    const next: number = frame.gen;
    const corners: number[] | undefined = frame.footage;
    const tilted: boolean = frame.footageProjective;
    void [bytes, next, corners, tilted, frame.width * frame.height];
  }
  // @ts-expect-error the screen path is required
  createView({ x: 0, y: 0, width: 1, height: 1 });
  destroyView(view);
}

async function exports(): Promise<void> {
  const clips: ClipInput[] = [{ screenPath: '/r/a.mp4', webcamPath: '', sourceStartSec: 0, sourceEndSec: 3, webcamOffsetSec: 0, hasAudio: true }];
  const options: ExportParamsInput = { width: 1280, height: 720, fps: 30, codec: 'h265', bitrate: 4_000_000 };
  const video: VideoExportResult = await exportMulti(clips, '/o/edit.mp4', JSON.stringify(scene), options,
    (framesDone: number) => void framesDone);
  await exportMulti(clips, '/o/edit.mp4');
  // @ts-expect-error the codec is "h264" or "h265"
  await exportMulti(clips, '/o/edit.mp4', null, { codec: 'hevc' });
  // @ts-expect-error every clip field is required
  await exportMulti([{ screenPath: '/r/a.mp4' }], '/o/edit.mp4');

  const control: GifExportControl = createGifExportControl();
  const gifOptions: GifParamsInput = { width: 640, height: 360, fps: 12, loopCount: 0, dither: false };
  const pending: Promise<GifExportResult> = exportGif(clips, '/o/edit.gif', null, gifOptions, null, control);
  const cancelled: boolean = cancelGifExport(control);
  const gif = await pending;
  const bytes: number = gif.fileBytes;
  // @ts-expect-error a control comes from createGifExportControl
  cancelGifExport({});
  void [video.frames, video.wallS, video.fps, video.videoDurationS, cancelled, bytes];
}

async function others(): Promise<void> {
  const backend: 'hardware' | 'cpu' | 'none' = probeBackend();
  const mask: Buffer = await segmentFrame('/m/model.onnx', Buffer.alloc(256 * 144 * 4));
  const remuxed: RemuxResult = await remuxSeekable('/r/a.mp4', '/r/a.mkv');
  const gain: number = await loudnessGainDb('/r/a.mp4');
  const runtime: boolean = segmentationRuntimeAvailable();
  const sameModule: typeof skylume.probeBackend = probeBackend;
  void [backend, mask, remuxed.packets, remuxed.streams, remuxed.wallS, gain, runtime, sameModule];
}

function cursorFiles(): void {
  const pauses: RecordingPause[] = [{ startMs: 1_000_500, endMs: 1_002_000 }];
  const recording: PointrelRecording = { startMs: 1_000_000, width: 1920, height: 1080, pauses };
  const { samples } = pointrelToCursor('{"type":"ready","timestampMs":1000000}\n', recording);
  const first: CursorSample | undefined = samples[0];
  const kind: 'click' | 'move' | undefined = first?.interactionType;
  pointrelToCursor('', { startMs: 0, width: 1, height: 1 });
  // @ts-expect-error the recorded screen's size is required
  pointrelToCursor('', { startMs: 0 });
  // @ts-expect-error a pause is { startMs, endMs }
  pointrelToCursor('', { startMs: 0, width: 1, height: 1, pauses: [[0, 1]] });
  const declared: typeof pointrelToCursor = implementation;
  const samePath: typeof pointrelToCursor = sameConverter;
  void [kind, declared, samePath];
}

function progressBars(clips: ClipInput[]): void {
  const lengths = new Map<string, number>([['/r/a.mp4', 3]]);
  const expected: number = expectedFrames(clips, 30, scene, (recording) => lengths.get(recording));
  expectedFrames(clips, 30, null, () => undefined);
  const out: ProgressOutput = { isTTY: true, write: (text: string) => process.stderr.write(text) };
  const bar: FrameProgress = frameProgress('export', expected, out);
  void exportMulti(clips, '/r/out.mp4', JSON.stringify(scene), { fps: 30 }, bar.update)
    .then((result) => bar.end(result.frames));
  frameProgress('gif', 0).end();
  // @ts-expect-error the label comes first
  frameProgress(12, 'export');
  // @ts-expect-error a recording's length is a number or undefined
  expectedFrames(clips, 30, null, () => '3');
  const declaredBar: typeof frameProgress = barHere;
  const declaredCount: typeof expectedFrames = countedHere;
  const samePath: typeof frameProgress = sameProgress;
  void [declaredBar, declaredCount, samePath];
}

export { views, exports, others, cursorFiles, progressBars, noPreset, badBackground, badTrack, badOutput };
