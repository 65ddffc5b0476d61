// Type declarations of skylume/pointrel-to-cursor (examples/pointrel_to_cursor.mjs): pointrel's
// JSON lines turned into a recording's cursor file. The mapping is in docs/api.md (The cursor file).

/** One sample of the cursor file, as the converter writes it. */
export interface CursorSample {
  /** Milliseconds from the recording's first frame (its own time: pauses left out). */
  timeMs: number;
  /** The pointer's place as fractions of the recorded screen (outside 0-1 off it). */
  cx: number;
  cy: number;
  visible: boolean;
  /** "click" where the left button went down since the sample before. */
  interactionType: 'click' | 'move';
  /** pointrel's shape name, "arrow" when it knew none. */
  cursorType: string;
}

/** A span during which the recording was paused: milliseconds since 1970, pointrel's clock. */
export interface RecordingPause {
  startMs: number;
  endMs: number;
}

/** The recording the samples are mapped onto. */
export interface PointrelRecording {
  /** The recording's first frame, milliseconds since 1970 (the clock pointrel reads). */
  startMs: number;
  /** The recorded screen's size in pixels. */
  width: number;
  height: number;
  /**
   * The pauses, in order, after the start: samples taken during one are left out, and each later
   * sample is moved earlier by the pauses before it.
   */
  pauses?: readonly RecordingPause[];
}

/**
 * The cursor file's document (`<screenPath>.cursor.json`) for pointrel's standard output. Lines
 * that do not parse, and samples from before the start, are left out. Throws a RangeError for a
 * start that is not a number, a size that is not positive, or pauses out of order.
 */
export function pointrelToCursor(text: string, recording: PointrelRecording): { samples: CursorSample[] };
