// Type declarations of the skylume module (build/skylume.node, loaded by index.js and index.mjs).
// The reference with every error text is docs/api.md.
//
// Conventions of every function:
// - Arguments are read in order before anything is done; the first one that cannot be converted is
//   thrown synchronously as an Error whose `code` names the Node-API status ("NumberExpected",
//   "StringExpected", "BooleanExpected", "InvalidArg", "GenericFailure", ...). A function that
//   returns a Promise throws such an Error instead of returning a rejected Promise.
// - A Promise rejects with an Error whose `code` is "GenericFailure" and whose message is the
//   engine's text.
// - Integers are converted as Node-API does: fractions are truncated toward zero, values outside
//   32 bits keep their low 32 bits (-1 becomes 4294967295 for an unsigned field), NaN gives 0.
// - Missing trailing arguments are `undefined`; extra arguments are ignored.
// - A file path holding a NUL character (the exports' destination and clip paths, loudnessGainDb,
//   createView, setActiveClip, segmentFrame) is refused before anything is opened: thrown as "InvalidArg" "Path
//   holds a NUL character" (remuxSeekable rejects with its own text).
// - In the argument records an absent property and `undefined` are the same; `null` is a value and
//   fails the conversion of a number, text or flag.

/// <reference types="node" />

// ---- Views -------------------------------------------------------------------------------------

/** A view's id: a 32-bit signed integer handed out by {@link createView} (1, 2, 3, ...). */
export type ViewId = number;

/**
 * A view's rectangle. All four properties are required 32-bit signed integers; only `width` and
 * `height` are used, in pixels, each raised to at least 1. `x` and `y` are read and ignored.
 */
export interface SkylumeRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The look settings of a view that {@link setParam} changes, with the value type of each key. */
export interface ViewParams {
  /** Background blur, a 0–1 fraction (clamped). Initially 0. */
  backgroundBlur: number;
  /** Shadow strength, at least 0 (1 is the normal shadow). Initially 1. */
  shadow: number;
  /**
   * At least 0. Initially 1. Changes nothing a view shows: it scales the screen's corner radius only
   * in frames drawn without a scene; a view's radius comes from its scene's effects.roundnessFrac.
   */
  roundness: number;
  /** Motion blur, a 0–1 fraction (clamped) mapped to 1–16 samples. Initially 8 samples. */
  motionBlur: number;
  /** Padding around the screen, a 0–1 fraction (clamped); the screen is scaled by 1 − 0.4 × padding. Initially 0. */
  padding: number;
  /** Stands for the scene's layout.webcamSize, at least 0.05. Initially 1. */
  webcamSize: number;
  /** Stands for the scene's cursor.size, at least 0. Initially 1. */
  cursorSize: number;
  /** Stands for the scene's cursor.clickBounce, at least 0. Initially 1. */
  cursorClickBounce: number;
  /** Cursor smoothing, a 0–1 fraction (clamped). Initially 0. */
  cursorSmoothing: number;
  /** Cursor motion blur, a 0–1 fraction (clamped). Initially 0. */
  cursorMotionBlur: number;
  /** Whether the cursor is drawn. Initially true; each {@link setScene} sets it from the scene's `cursor.show`. */
  cursorShow: boolean;
  /** Whether the webcam picture is mirrored. Initially false. */
  webcamMirror: boolean;
  /** Whether the cursor is drawn as a 3-D model. Initially false. */
  cursorModel3d: boolean;
  /** Whether an idle cursor hides. Initially false; each {@link setScene} sets it from the scene's `cursor.autoHide`. */
  cursorAutoHide: boolean;
  /** Webcam shape: "rectangle", "circle" or "square" (exact); any other text is the default shape. Initially the default. */
  webcamShape: WebcamShape;
  /** Fallback background colour, drawn where the scene's background colour or gradient stops cannot be read: "#rrggbb" (leading "#" optional, blanks around ignored, alpha always 1); a text that does not parse changes nothing. Initially RGB (0.1, 0.11, 0.14). */
  backgroundColor: string;
}

/**
 * One published preview frame, returned at most once by {@link readFrame}.
 */
export interface PreviewFrame {
  /** The frame's generation: strictly increasing per view; pass it back to {@link readFrame}. */
  gen: number;
  /** Width in pixels. */
  width: number;
  /** Height in pixels. */
  height: number;
  /**
   * The pixels: width × height × 4 bytes, premultiplied R, G, B, A, rows top first, no padding.
   * The Buffer owns the engine's memory (no copy).
   */
  data: Buffer;
  /**
   * Where the screen recording's picture lies in the frame: the (x, y) pairs of its four corners
   * (top-left, top-right, bottom-right, bottom-left of the picture) as fractions of the frame's
   * width and height. A zoomed picture extends past the frame, so values leave 0–1 (-1 to 2 at a
   * 2× zoom). Absent before the compositor placed the recording once.
   */
  footage?: number[];
  /** True when the footage quad is a perspective (tilted) one; false without a quad. */
  footageProjective: boolean;
}

/**
 * Creates a preview view and starts its render thread. The view shows nothing (readFrame gives
 * null) until it has a scene ({@link setScene}).
 * @param rect the view size in pixels.
 * @param screenPath the screen recording (required: null or undefined throws
 *   "create_view: screen_path is required", code "GenericFailure").
 * @param webcamPath the webcam recording, or null/undefined for none.
 * @param cursorPath the cursor file, or null/undefined for none.
 * @returns the new view's id.
 */
export function createView(rect: SkylumeRect, screenPath: string, webcamPath?: string | null,
                           cursorPath?: string | null): ViewId;

/**
 * Stops a view and frees it. Blocks the calling thread until the view's render thread has ended
 * (at most the end of its current frame). An unknown id does nothing.
 */
export function destroyView(view: ViewId): void;

/**
 * Changes a view's size (pixels, each at least 1); taken at the render thread's next turn. Its frames
 * are the scene's output scaled down to fit (the view's size without a scene), an odd side lowered to
 * even as an export's is (853 × 479 gives 852 × 478), at least 2 × 2. Unknown id: nothing.
 */
export function setRect(view: ViewId, rect: SkylumeRect): void;

/**
 * Changes one look setting of a view. A key the engine does not know, or a value of another type
 * than the key takes, changes nothing and reports nothing. A value that is neither a boolean, a
 * number nor a string throws "Value is non of these types `bool`, `f64`, `String`, " (code
 * "InvalidArg").
 */
export function setParam<K extends keyof ViewParams>(view: ViewId, key: K, value: ViewParams[K]): void;

/**
 * Gives a view its scene: the text of a {@link SceneDocument} (`JSON.stringify(scene)`), parsed
 * synchronously on the calling thread. A text that cannot be read throws nothing: the view keeps its
 * previous scene and a line "[live] set_scene: JSON invalide: <reason> at line L column C" goes to
 * standard error. A read scene also sets the view's `cursorShow` and `cursorAutoHide`.
 */
export function setScene(view: ViewId, sceneJson: string): void;

/** Plays or pauses a view (initially playing). Exports pause every view while they run and restore the flag. */
export function setPlaying(view: ViewId, playing: boolean): void;

/** Shows the frame at a source time of the active clip, in seconds (negative and NaN give 0). */
export function presentTime(view: ViewId, seconds: number): void;

/**
 * Switches a view to another clip; only the newest pending switch is applied.
 * @param screenPath the clip's screen recording.
 * @param webcamPath its webcam recording ("" for none).
 * @param webcamOffsetSec seconds by which the webcam recording starts after the screen recording.
 * @param clipIndex the clip's index in the scene's `clips` (32-bit unsigned).
 * @param sourceTimeSec the source time to show, in seconds (negative and NaN give 0).
 */
export function setActiveClip(view: ViewId, screenPath: string, webcamPath: string, webcamOffsetSec: number,
                              clipIndex: number, sourceTimeSec: number): void;

/**
 * Takes the view's newest frame when its generation is greater than `lastGen` (0 at first), else
 * returns null. Never waits. Returns null for an unknown id. When the view's render thread has
 * ended with an error, throws that error's text (code "GenericFailure") on every call.
 */
export function readFrame(view: ViewId, lastGen: number): PreviewFrame | null;

// ---- Exports -----------------------------------------------------------------------------------

/** One clip of an export: all six properties required. */
export interface ClipInput {
  /** The screen recording. */
  screenPath: string;
  /** The webcam recording; "" (or the screen path) for none. */
  webcamPath: string;
  /** Start of the part of the recording to play, in seconds; negative or NaN counts as 0. */
  sourceStartSec: number;
  /** End of that part, in seconds (exclusive). */
  sourceEndSec: number;
  /** Seconds by which the webcam recording starts after the screen recording. */
  webcamOffsetSec: number;
  /** Whether the clip's sound goes into the export. */
  hasAudio: boolean;
}

/** The video codecs of {@link exportMulti}, compared exactly ("hevc" or "H265" is refused). */
export type VideoCodec = 'h264' | 'h265';

/**
 * Options of {@link exportMulti}; every property optional (`width` and `height` 32-bit unsigned
 * integers, `fps` and `bitrate` numbers). Checked before anything is opened; a value beyond a limit
 * rejects with a message naming it.
 */
export interface ExportParamsInput {
  /**
   * Output width in pixels. With a scene: when width and height are both given, they are used if
   * their aspect ratio is within 3 % of the scene's `output`, and the export rejects otherwise; when
   * either is missing, the scene's size is used. Without a scene, default 1920. Odd values are
   * lowered to even (at least 2). At most 8192 a side, and the export's memory (about 512 MiB plus
   * 200 bytes a pixel) must fit in the machine's (or its control group's limit): else the export
   * rejects with "export size {w}x{h} exceeds 8192 pixels a side" or "export size {w}x{h} needs
   * about {n} MiB of memory, more than the {m} MiB of this machine".
   */
  width?: number | undefined;
  /** Output height in pixels (see width). Without a scene, default 1080. */
  height?: number | undefined;
  /**
   * Frames per second, 1–240 (a fraction is dropped: 29.97 gives 29); default the first
   * recording's frame rate, rounded and held within 1–240 (30 when unknown). Outside: rejects with "fps must be
   * between 1 and 240 (got {fps})".
   */
  fps?: number | undefined;
  /** "h264" (default, libx264) or "h265" (libx265). Any other text rejects. */
  codec?: VideoCodec | undefined;
  /**
   * Video bit rate in bits per second, 0–500000000 (a fraction is dropped); absent or 0: 8 Mb/s at
   * 1920 × 1080, proportional to the pixel count, at least 2 Mb/s. Outside: rejects with "bitrate
   * must be between 0 (chosen from the size) and 500000000 (got {bitrate})".
   */
  bitrate?: number | undefined;
}

/**
 * Options of {@link exportGif}; every property optional (`fps` a number, the others 32-bit
 * unsigned integers and a flag). The limits of {@link ExportParamsInput} apply, with about 512 MiB
 * plus 72 bytes a pixel of memory.
 */
export interface GifParamsInput {
  /**
   * Width in pixels (see {@link ExportParamsInput.width} for the scene rule; even, at most 8192).
   * Without the options record: 854 × 480. With a record that has no width and height: the
   * scene's size, or 854 × 480 without a scene.
   */
  width?: number | undefined;
  /** Height in pixels, at most 8192. */
  height?: number | undefined;
  /**
   * Frames per second, 1–240 (a fraction is dropped); 0 counts as 1; default 12. Outside: rejects
   * with "gif: fps must be between 1 and 240, or 0 for 1 (got {fps})".
   */
  fps?: number | undefined;
  /** Times the animation repeats, 0–65535; 0 (the default) loops forever. Above 65535 throws. */
  loopCount?: number | undefined;
  /** Floyd–Steinberg dithering (default true); false maps each pixel to the nearest palette colour. */
  dither?: boolean | undefined;
}

/** What {@link exportMulti} resolves with. */
export interface VideoExportResult {
  /** Output frames written. */
  frames: number;
  /** Seconds the encoding took (wall clock). */
  wallS: number;
  /** Encoding speed: frames / wallS. */
  fps: number;
  /** Duration of the video in seconds: frames / the export's frame rate. */
  videoDurationS: number;
}

/** What {@link exportGif} resolves with. */
export interface GifExportResult {
  /** Frames written. */
  frames: number;
  /** Seconds the writing took (wall clock). */
  wallS: number;
  /** Processing speed: frames / wallS (0 when wallS is 0). */
  fps: number;
  /** Duration of the animation in seconds (sum of the frame delays). */
  videoDurationS: number;
  /** Size of the GIF file in bytes. */
  fileBytes: number;
}

/**
 * Called on the JavaScript thread while an export runs with the number of frames done so far
 * (1, then at most every 100 ms; the export does not say the total, and no last call is forced).
 * Its return value is ignored; an exception it throws is an uncaught exception. A value that is
 * not a function throws "Failed to create the progress function" (code "InvalidArg").
 */
export type ExportProgress = (framesDone: number) => void;

declare const gifExportControlBrand: unique symbol;
/** The cancellation handle of GIF exports (an opaque external value). */
export interface GifExportControl {
  readonly [gifExportControlBrand]: true;
}

/**
 * Exports clips as one video file (H.264 or HEVC with the clips' mixed AAC sound) on a thread of
 * its own (at most four exports run at once, later ones wait), writing a temporary file beside the destination and renaming it over the destination at
 * the end (a failure leaves the destination untouched). The container comes from the destination's
 * extension, case ignored: .mp4 or .m4v (MP4), .mov (QuickTime), .mkv (Matroska); any other name
 * rejects with "la destination <path> doit se terminer par .mp4, .mov, .m4v ou .mkv" before
 * anything is written. Pauses every preview view while it runs. Stopped when the environment that
 * started it ends (the process's exit, its Worker's end): it then rejects with "export abandonné :
 * le processus se termine".
 * At most 24 hours of output: "export too long: its clips last {s} s at their speeds, more than
 * 86400 s (24 h)".
 * @param clips the clips, in order.
 * @param outputPath the destination: a local file, absent or regular (a directory, FIFO, device or
 *   socket rejects), and none of the files the edit reads (recordings, cursor files, audio tracks,
 *   images, cursor sprites, the segmentation model, the font folder's files).
 * @param sceneJson the {@link SceneDocument} text; null/undefined, "" or blanks only export without a
 *   scene. Any other text the reader refuses (also "null") rejects with "scène illisible : <the
 *   reader's message with its line and column>" before the views are paused.
 * @param options size, frame rate, codec and bit rate.
 * @param progress called with the frames done.
 */
export function exportMulti(clips: readonly ClipInput[], outputPath: string, sceneJson?: string | null,
                            options?: ExportParamsInput | null, progress?: ExportProgress | null): Promise<VideoExportResult>;

/**
 * Exports clips as an animated GIF on a thread of its own, like {@link exportMulti} (temporary file,
 * views paused, the same scene, destination and limit rules), cancellable through `control`: a
 * cancelled export rejects with the message "GIF_EXPORT_CANCELLED" and leaves the destination
 * untouched. The file is a GIF whatever the destination's name; missing directories are made (and
 * removed again on failure). When its environment ends (as for exportMulti) it ends as cancelled.
 * @param control a handle from {@link createGifExportControl}; null/undefined for none.
 */
export function exportGif(clips: readonly ClipInput[], outputPath: string, sceneJson?: string | null,
                          options?: GifParamsInput | null, progress?: ExportProgress | null,
                          control?: GifExportControl | null): Promise<GifExportResult>;

/** A new GIF cancellation handle. One handle may be given to one export (a second one fails when it publishes). */
export function createGifExportControl(): GifExportControl;

/**
 * Asks the exports given this handle to stop (they stop at the next frame). Returns true when
 * cancellation is now (or already was) requested, false when the export has already finished.
 * A handle cancelled before its export starts makes that export reject at once.
 */
export function cancelGifExport(control: GifExportControl): boolean;

// ---- Other functions ---------------------------------------------------------------------------

/** The result of {@link remuxSeekable}. */
export interface RemuxResult {
  /** Packets written. */
  packets: number;
  /** Streams in the output (video, audio and subtitle streams of the input). */
  streams: number;
  /** Seconds the copy took (wall clock). */
  wallS: number;
  /**
   * Streams of the input left out of the copy, one sentence each (also printed on standard error
   * as `[remux] warning: <text>`): streams that appear only as the file is read (a capture joined
   * to one on other stream ids) and streams the file never describes. Empty when none was.
   */
  warnings: string[];
}

/**
 * Which GPU device previews and exports run on: "hardware" (an EGL device with OpenGL 4.5),
 * "cpu" (Mesa's software rasteriser) or "none". The first call probes, synchronously; later calls
 * return the same answer.
 */
export function probeBackend(): 'hardware' | 'cpu' | 'none';

/**
 * The person mask of one 256 × 144 picture, on a worker thread, loading the model for this call.
 * @param modelPath the segmentation model (ONNX) file.
 * @param rgba 256 × 144 × 4 = 147 456 bytes of RGBA (alpha ignored; copied at once, the Buffer may be reused).
 * @returns 256 × 144 = 36 864 bytes, one 0–255 value per pixel, rows top first.
 */
export function segmentFrame(modelPath: string, rgba: Uint8Array): Promise<Buffer>;

/**
 * Copies every video, audio and subtitle stream of a recording into a new seekable Matroska file,
 * without re-encoding, on a worker thread. The output is created or replaced once complete (a
 * failure leaves it as it was); it may not be the input, nor a directory, FIFO, device or socket.
 */
export function remuxSeekable(inputPath: string, outputPath: string): Promise<RemuxResult>;

/**
 * The gain in dB that brings a media file's integrated loudness to −16 LUFS (at most +12 dB),
 * measured on a worker thread over the whole file and cached per file (path, size, modification
 * time). Never rejects for a bad file: 0 where it cannot measure.
 */
export function loudnessGainDb(path: string): Promise<number>;

/** Whether ORT_DYLIB_PATH names an existing file (the ONNX Runtime library segmentation loads). Loads nothing. */
export function segmentationRuntimeAvailable(): boolean;

// ---- The scene document ------------------------------------------------------------------------
// The edit as one JSON text, given to setScene, exportMulti and exportGif. Written here in the
// object form; every record may also be written as an array of its values in declared order
// (docs/api.md). Keys are case-sensitive; unknown keys are ignored; a key given twice fails.
// Required keys must be present and not null. Optional keys marked `| null` accept null (= absent);
// the others reject null. Numbers are 32- or 64-bit floats unless said to be integers.
// Times are seconds of the clip's source recording; positions and sizes are 0–1 fractions.

/** Preset layouts; any other text (e.g. "default") is the default layout (full-frame screen, webcam bottom right). */
export type LayoutPreset = 'dual-frame' | 'vertical-stack' | 'no-webcam' | (string & {});
/** Webcam shapes; any other text is the default shape. */
export type WebcamShape = 'rectangle' | 'circle' | 'square' | (string & {});
/** Device frames around the screen; any other name (such as "none") draws no frame. */
export type FrameStyle = 'window' | 'laptop' | 'phone' | 'monitor' | 'window-light' | 'window-dark' | 'none';
/** Device frame theme: "light"; any other name is dark. */
export type FrameTheme = 'light' | 'dark';
/** Animation of a gradient or image background; any other name is no motion. */
export type BackgroundMotion = 'drift' | 'aurora' | 'waves' | 'none';

/** The whole edit. */
export interface SceneDocument {
  /** The recorded clips, in playback order (may be empty). */
  clips: SceneClip[];
  layout: SceneLayout;
  effects: SceneEffects;
  background: SceneBackground;
  /** Zoom regions (required, may be empty). */
  zoomRegions: SceneZoomRegion[];
  /** Default []. */
  annotations?: SceneAnnotation[];
  /** Default []. */
  speedRegions?: SceneSpeedRegion[];
  /** Stretches where the webcam picture fills the frame. Default []. */
  cameraFullscreenRegions?: SceneCameraFullscreenRegion[];
  /** Stretches where another layout is blended in. Default []. */
  layoutRegions?: SceneLayoutRegion[];
  cursor: SceneCursor;
  /** Default { gainDb: 0 }. */
  audio?: SceneAudio;
  /** Music and voice-over tracks mixed into the video export. Default []. */
  audioTracks?: SceneAudioTrack[];
  /** Entry k: the crop of clip k's screen recording, null for none. Default []. */
  cropByClip?: (SceneCrop | null)[];
  /** The webcam person effect; absent or null for none. */
  webcamEffect?: SceneWebcamEffect | null;
  output: SceneOutput;
}

/** One recorded clip of the scene (the same fields as {@link ClipInput}). */
export interface SceneClip {
  screenPath: string;
  /** "" or the screen path for none. */
  webcamPath: string;
  /** Seconds; the clip plays [sourceStartSec, sourceEndSec). */
  sourceStartSec: number;
  sourceEndSec: number;
  /** Seconds by which the webcam recording starts after the screen recording. */
  webcamOffsetSec: number;
  /** Default false. */
  hasAudio?: boolean;
}

/** The output frame. */
export interface SceneOutput {
  /** Pixels (32-bit unsigned integer). Exports use this size (made even); previews fit it into the view. */
  width: number;
  /** Pixels (32-bit unsigned integer). */
  height: number;
  /** Frames per second; absent or null: the recording's rate. */
  fps?: number | null;
}

/** A rectangle in 0–1 fractions of the canvas (y down). */
export interface SceneRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A part of a source picture in 0–1 fractions of its width and height (clamped to 0–1). */
export interface SceneCrop {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The webcam's centre in 0–1 fractions of the canvas. */
export interface WebcamPosition {
  cx: number;
  cy: number;
}

/** The base layout. */
export interface SceneLayout {
  preset: LayoutPreset;
  /**
   * The webcam's longer side as a multiple of the shorter side of the preset's webcam place, in that
   * place's bottom-right corner (at 1 on a 1920 × 1080 output: 320 pixels for the default preset, 520
   * for dual-frame). Not used when webcamRect places the webcam; 0 draws no webcam.
   */
  webcamSize: number;
  webcamShape: WebcamShape;
  webcamMirror: boolean;
  /** Absent or null: the preset's position. */
  webcamPosition?: WebcamPosition | null;
  /** Whether the webcam grows while the screen is zoomed. */
  webcamReactiveZoom: boolean;
  /** Corner the webcam is anchored to: a text starting with "top" or "bottom" and/or ending with "left" or "right". */
  webcamAnchor?: 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right' | (string & {}) | null;
  webcamCrop?: SceneCrop | null;
  webcamRect?: SceneRect | null;
  screenRect?: SceneRect | null;
  /** Screen corner radius as a fraction. */
  screenRadiusFrac?: number | null;
  /** Default false. */
  screenCover?: boolean;
  /** Whether the screen follows the cursor. Default false. */
  screenFollow?: boolean;
  /** Entry k overrides the layout for clip k; null for none. Default []. */
  layoutByClip?: (ResolvedClipLayout | null)[];
  /** Webcam corner radius as a fraction. */
  webcamRadiusFrac?: number | null;
}

/** A layout override (per clip, or the target of a layout region). */
export interface ResolvedClipLayout {
  screenRect: SceneRect;
  webcamRect?: SceneRect | null;
  screenRadiusFrac?: number | null;
  webcamRadiusFrac?: number | null;
  webcamShape?: WebcamShape | null;
  /** Default false. */
  screenCover?: boolean;
}

/** The look of the framed screen. A preview view uses its setParam settings for padding, blur and shadow. */
export interface SceneEffects {
  /** 0–1 fraction; the screen is scaled by 1 − 0.4 × padding. */
  padding: number;
  /** Background blur: true is 0.5, false 0, a number is clamped to 0–1. */
  blur: boolean | number;
  /** Shadow strength, 1 normal. */
  shadow: number;
  /**
   * The screen's corner radius. Without a device frame: roundnessFrac × the shorter side of the
   * screen's place before padding shrinks it, in output pixels (0.02: 21.6 pixels for the full-frame
   * screen on 1920 × 1080), at most half the screen's shorter side; layout.screenRadiusFrac replaces
   * it when set. With a device frame: the frame's own radius times min(roundnessFrac × 1080 / 64, 1),
   * so 0 is square and 64 / 1080 (about 0.059) or more the frame's full rounding.
   */
  roundnessFrac: number;
  /** 0–1 fraction. */
  motionBlur: number;
  /** Default: no frame. */
  frame?: FrameStyle;
  /** Default "light". */
  frameTheme?: FrameTheme;
  /** Default true. */
  depthOfField?: boolean;
}

/** A solid colour, a gradient or an image, chosen by `kind` (exact). */
export type SceneBackground =
  | { kind: 'color'; /** "#rgb", "#rrggbb", "rgb(r, g, b)", "rgba(r, g, b, a)" or "transparent". */ color: string }
  | {
      kind: 'gradient';
      /** Degrees. */
      angleDeg: number;
      /** Colour texts. */
      stops: string[];
      /** 0–1 positions paired with stops. Default []. */
      offsets?: number[];
      /** Default "none". */
      motion?: BackgroundMotion;
    }
  | { kind: 'image'; /** File path or data URL. */ path: string; /** Default "none". */ motion?: BackgroundMotion };

/** The webcam person effect. */
export interface SceneWebcamEffect {
  /** "blur", "custom" (replace the background) or "transparent"; any other text is none. */
  mode: 'blur' | 'custom' | 'transparent' | (string & {});
  /** Strength of "blur". Default 0. */
  blurIntensity?: number;
  /** The replacement background of "custom". */
  background?: SceneBackground | null;
  /** The segmentation model (ONNX) file. */
  modelPath?: string | null;
}

/** A zoom onto a focus point. */
export interface SceneZoomRegion {
  /** Default "". */
  id?: string;
  /** The clip it belongs to (integer ≥ 0); absent or null: every clip whose source range it overlaps. */
  clipIndex?: number | null;
  /**
   * Source seconds during which the zoom is complete; it eases in during the ramp before startSec
   * and out during the ramp after endSec (0.6 + 0.55 × ln(scale) output seconds each).
   */
  startSec: number;
  endSec: number;
  /** Magnification (2 shows half the picture's width); below 1 counts as 1. */
  scale: number;
  /** Focus point, 0–1 fractions of the screen picture (held to 0–1). */
  focusX: number;
  focusY: number;
  /** "auto" follows the cursor. */
  focusMode?: 'auto' | (string & {}) | null;
  /** 3-D camera preset "left", "right", "iso" or "orbit"; anything else none. */
  rotation?: 'left' | 'right' | 'iso' | 'orbit' | (string & {}) | null;
  /** Full effect inside the span, without ramps. Default false. */
  underTrim?: boolean;
  /** Hides the cursor while in effect. Default false. */
  hideCursor?: boolean;
}

/** A stretch played faster or slower. */
export interface SceneSpeedRegion {
  clipIndex?: number | null;
  startSec: number;
  endSec: number;
  /** Playback rate (2 twice as fast); not a finite number above 0: 1. */
  speed: number;
}

/** A stretch where the webcam picture fills the frame. */
export interface SceneCameraFullscreenRegion {
  clipIndex?: number | null;
  startSec: number;
  endSec: number;
}

/** A stretch where another layout is blended in. */
export interface SceneLayoutRegion {
  clipIndex?: number | null;
  startSec: number;
  endSec: number;
  layout: ResolvedClipLayout;
}

/** A timed overlay. */
export interface SceneAnnotation {
  /** Default "". */
  id?: string;
  clipIndex?: number | null;
  startSec: number;
  endSec: number;
  /** "text", "image", "figure" or "blur"; other kinds draw nothing. */
  kind: 'text' | 'image' | 'figure' | 'blur' | (string & {});
  /**
   * The box's reference rectangle: "frame" the whole output frame; else the screen's unzoomed
   * place on the frame (blur regions: the zoomed screen picture).
   */
  space?: 'frame' | (string & {}) | null;
  /** The box: left, top, width, height as fractions of the reference rectangle. */
  x: number;
  y: number;
  w: number;
  h: number;
  /** 32-bit signed integer, kept but not used for drawing order (list order is). Default 0. */
  zIndex?: number;
  text?: SceneAnnotationText | null;
  /** The picture of an "image" annotation. */
  imagePath?: string | null;
  figure?: SceneAnnotationFigure | null;
  blur?: SceneAnnotationBlur | null;
}

/** The text of a "text" annotation. */
export interface SceneAnnotationText {
  content: string;
  /** Colour text. */
  color: string;
  /** Colour text: a rounded plate behind the text's lines only (not the whole box); "transparent" for none. */
  backgroundColor: string;
  /**
   * Font size (em, pixels) as a fraction of the reference rectangle's height, not the box's:
   * 0.05 on a 720-pixel frame in "frame" space is 36 pixels. See docs/api.md, SceneAnnotation.
   */
  fontSizeRel: number;
  fontFamily: string;
  fontWeight: 'bold' | (string & {});
  fontStyle: 'italic' | (string & {});
  textDecoration: 'underline' | (string & {});
  /** "left", "right", else centred. */
  textAlign: 'left' | 'right' | 'center' | (string & {});
  /** "top"/"start", "bottom"/"end", else centred. */
  verticalAlign?: 'top' | 'start' | 'bottom' | 'end' | 'middle' | (string & {}) | null;
  animation?: 'none' | 'fade' | 'rise' | 'pop' | 'slide-left' | 'typewriter' | 'pulse' | (string & {}) | null;
}

/** The arrow of a "figure" annotation. */
export interface SceneAnnotationFigure {
  /** "up", "down", "left", "up-left", "up-right", "down-left", "down-right"; anything else points right. */
  direction: 'up' | 'down' | 'left' | 'right' | 'up-left' | 'up-right' | 'down-left' | 'down-right' | (string & {});
  color: string;
  /** Line width in hundredths of the box's shorter side. */
  strokeWidth: number;
}

/** A blurred or masked area. */
export interface SceneAnnotationBlur {
  /** "blur"; anything else draws blocks of blockSize. */
  style: 'blur' | (string & {});
  /** "oval", else a rectangle. */
  shape: 'oval' | (string & {});
  /** Tint of the area: "black", anything else white. */
  color: 'black' | 'white' | (string & {});
  /** Blur radius in frame pixels (at least 1; grows with the zoom on the screen). */
  intensity: number;
  /** Block side in frame pixels (at least 1; grows with the zoom on the screen). */
  blockSize: number;
  freehandPoints?: SceneAnnotationPoint[] | null;
}

export interface SceneAnnotationPoint {
  x: number;
  y: number;
}

/** The cursor's look. */
export interface SceneCursor {
  show: boolean;
  /** Default false. */
  autoHide?: boolean;
  /**
   * The cursor's side in output pixels is size × 34 / 1080 × the shorter side of the screen as drawn
   * (34 pixels at 1 for the full-frame screen on 1920 × 1080); 0 or less draws no cursor.
   */
  size: number;
  /** 0–1 fraction. */
  smoothing: number;
  /** 0–1 fraction. */
  motionBlur: number;
  /**
   * After a click the size is multiplied by 1 + clickBounce × k, k going to −0.24 then +0.16 within
   * 0.26 s (0: no pulse). With the 3-D cursor, held to 0–2: how deep it presses and lifts, and the ripples.
   */
  clickBounce: number;
  /** Default false. */
  model3d?: boolean;
  /** Default false. */
  clickImpact?: boolean;
  clipToBounds: boolean;
  /** Required, any text (e.g. "default"): kept for the host, read by no drawing. */
  theme: string;
  /**
   * Custom cursor pictures by cursor-type name (such as "arrow"). Default {}. Without a sprite for
   * the type nor one named "arrow", the built-in cursor is drawn: a white dot and ring (not an arrow).
   */
  cursorSprites?: Record<string, SceneCursorSprite>;
}

export interface SceneCursorSprite {
  /** The picture file. */
  path: string;
  hotspotX: number;
  hotspotY: number;
  /** "<theme>/<shape>": themes "studio-ink", "prism-glow", "pop-coral", "pixel-candy", "star-sprout"; shapes "pointer", "arrow". */
  sculpt?: string | null;
}

export interface SceneAudio {
  /**
   * Master gain of the export's mix, in dB, held to ±12. Default 0. The clips' sound is already
   * brought to -16 LUFS (up to +12 dB); -loudnessGainDb(screenPath) here keeps a clip as recorded.
   */
  gainDb?: number;
}

/** A music or voice-over file laid over the edit. */
export interface SceneAudioTrack {
  path: string;
  /** Position on the output timeline, seconds. Default 0. */
  startSec?: number;
  /** dB, held to -60…+12. Default 0. */
  gainDb?: number;
  /** Seconds. Default 0. */
  trimStartSec?: number;
  /** Seconds; absent or null: to the end. */
  trimEndSec?: number | null;
  /** Seconds. Default 0. */
  fadeInSec?: number;
  /** Seconds. Default 0. */
  fadeOutSec?: number;
  /** Exactly "music" or "voiceover". Default "music". */
  kind?: 'music' | 'voiceover';
}
