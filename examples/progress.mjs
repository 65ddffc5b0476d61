// An export's progress on standard output for the examples. On a terminal one line is redrawn in
// place (`\r`); written to a file or a pipe, a line is printed each time another tenth of the
// expected frames is done, so that the output stays one line per step. The export's progress gives
// the frames done, never the total: `expectedFrames` works it out ahead from the recordings'
// lengths, and `end` takes the result's `frames`, the exact total, to end the bar at 100 %.

/**
 * @param {string} label  what is exported ("export", "gif")
 * @param {number} expected  the frames the export is expected to make (see expectedFrames)
 * @param {{ isTTY?: boolean, write(text: string): unknown }} [out]  standard output by default
 */
export function frameProgress(label, expected, out = process.stdout) {
  let shownTenth = -1;
  let shownFrames = 0;
  return {
    /** The progress function of an export: the frames done so far. @param {number} frames */
    update(frames) {
      if (out.isTTY) {
        out.write(`\r${label}: ${frames} frames`);
        return;
      }
      const share = expected > 0 ? Math.min(frames / expected, 1) : 1;
      const tenth = Math.floor(share * 10);
      if (tenth <= shownTenth) return;
      shownTenth = tenth;
      shownFrames = frames;
      out.write(`${label}: ${frames} frames (${Math.round(share * 100)} %)\n`);
    },
    /**
     * Ends the bar: given the export's total (its result's `frames`), at that count and 100 % (the
     * last reports are throttled away, and a clip shortened to its recordings makes fewer frames
     * than expected); then ends a terminal's redrawn line.
     * @param {number} [total]
     */
    end(total) {
      if (out.isTTY) {
        out.write(total === undefined ? '\n' : `\r${label}: ${total} frames (100 %)\n`);
      } else if (total !== undefined && (shownTenth < 10 || total > shownFrames)) {
        shownTenth = 10;
        shownFrames = total;
        out.write(`${label}: ${total} frames (100 %)\n`);
      }
    },
  };
}

/**
 * @typedef {{ startSec: number, endSec: number, speed: number, clipIndex?: number | null }} SpeedRegion
 */

/**
 * The frames an export of `clips` at `fps` makes, counted as the export counts them: each clip
 * runs from its `sourceStartSec` to the first of its `sourceEndSec`, its screen recording's end and
 * its webcam recording's end moved by `webcamOffsetSec`; that stretch, cut at the scene's speed
 * regions of the clip (those without a `clipIndex` or with its index; where two overlap, the
 * earlier one holds), lasts the sum of its pieces' seconds divided by their speeds, less the last
 * millisecond, and makes `ceil(that × fps)` frames. The recordings' lengths are the host's: its
 * recorder's, or ffprobe's (the video stream's duration, else the file's); unknown ones bound nothing.
 * @param {readonly import('skylume').ClipInput[]} clips
 * @param {number} fps  the export's frame rate (its fraction dropped, as the export does)
 * @param {{ speedRegions?: readonly SpeedRegion[] } | null} scene  the scene document, or null
 * @param {(recording: string) => number | undefined} durationSec  a recording's length in seconds
 * @returns {number}
 */
export function expectedFrames(clips, fps, scene, durationSec) {
  const rate = Math.trunc(fps);
  let frames = 0;
  clips.forEach((clip, index) => {
    const start = clip.sourceStartSec > 0 ? clip.sourceStartSec : 0;
    let end = clip.sourceEndSec;
    const screen = durationSec(clip.screenPath);
    if (screen !== undefined && screen < end) end = screen;
    if (clip.webcamPath !== '' && clip.webcamPath !== clip.screenPath) {
      const webcam = durationSec(clip.webcamPath);
      if (webcam !== undefined && webcam + clip.webcamOffsetSec < end) end = webcam + clip.webcamOffsetSec;
    }
    if (!(start < end)) return;
    // The clip's pieces: [source seconds, speed]; a stretch under 0.1 ms is left out.
    /** @type {Array<[number, number]>} */
    const pieces = [];
    const regions = (scene?.speedRegions ?? [])
      .filter((r) => (r.clipIndex ?? index) === index && r.startSec < end && start < r.endSec)
      .sort((a, b) => a.startSec - b.startSec);
    let cursor = start;
    for (const region of regions) {
      const from = Math.max(region.startSec, start, cursor);
      const to = Math.min(region.endSec, end);
      if (!(from < to)) continue;
      if (from - cursor > 0.0001) pieces.push([from - cursor, 1]);
      if (to - from > 0.0001) pieces.push([to - from, Number.isFinite(region.speed) && region.speed > 0 ? region.speed : 1]);
      cursor = to;
    }
    if (end - cursor > 0.0001) pieces.push([end - cursor, 1]);
    if (pieces.length === 0) return;
    const [lastSeconds, lastSpeed] = pieces[pieces.length - 1];
    let seconds = 0;
    for (const [length, speed] of pieces.slice(0, -1)) seconds += length / speed;
    frames += Math.max(0, Math.ceil((seconds + (lastSeconds - 0.001) / lastSpeed) * rate));
  });
  return frames;
}
