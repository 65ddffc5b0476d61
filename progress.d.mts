// Type declarations of skylume/progress (examples/progress.mjs): an export's progress on standard
// output, and the frames an export makes, counted ahead from the recordings' lengths.
import type { ClipInput, SceneSpeedRegion } from './index.js';

/** Where a bar is written: standard output by default; on a terminal (`isTTY`) bars redraw their line. */
export interface ProgressOutput {
  isTTY?: boolean;
  write(text: string): unknown;
}

/** A bar: `update` is an export's progress function, `end` takes its result's `frames`. */
export interface FrameProgress {
  /** The frames done so far. */
  update(frames: number): void;
  /** Ends the bar, at `total` frames and 100 % when given. */
  end(total?: number): void;
}

/**
 * A progress bar labelled `label` ("export: 45 frames (50 %)"). On a terminal it redraws a line of
 * its own in place (its share shown when `expected` is above 0), and bars running at once on one
 * terminal each keep their line; written to a file or a pipe, it prints a line each time another
 * tenth of `expected` is done.
 */
export function frameProgress(label: string, expected: number, out?: ProgressOutput): FrameProgress;

/**
 * The frames an export of `clips` at `fps` makes, counted as the export counts them, given each
 * recording's length in seconds (`undefined` when unknown: it bounds nothing). Only the scene's
 * `speedRegions` are read; `null` for an export without a scene.
 */
export function expectedFrames(clips: readonly ClipInput[], fps: number,
                               scene: { speedRegions?: readonly SceneSpeedRegion[] } | null,
                               durationSec: (recording: string) => number | undefined): number;
