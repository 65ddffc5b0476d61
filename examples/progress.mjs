// An export's progress on standard output. On a terminal each bar redraws a line of its own in
// place, with its share of the expected frames when that total is known; written to a file or a
// pipe, a line is printed each time another tenth of the expected frames is done, so that the
// output stays one line per step. The export's progress gives the frames done, never the total:
// `expectedFrames` works it out ahead from the recordings' lengths, and `end` takes the result's
// `frames`, the exact total, to end the bar at 100 %.
//
// Programs import it as `skylume/progress` (declarations: progress.d.mts).

/**
 * @typedef {{ isTTY?: boolean, write(text: string): unknown }} ProgressOutput
 */

// The bars drawn on each terminal: rows of one block, the cursor kept on the line under it. A bar
// takes the next row when it first draws, and is redrawn by moving up to its row and back; the
// block is done with once every bar in it has ended, and the next bar starts a new one under it.
/** @type {WeakMap<ProgressOutput, { rows: number, running: number }>} */
const terminalBlocks = new WeakMap();

/**
 * @param {string} label  what is exported ("export", "gif")
 * @param {number} expected  the frames the export is expected to make (see expectedFrames); 0 when
 *   unknown (a terminal's bar then shows the count alone)
 * @param {ProgressOutput} [out]  standard output by default
 */
export function frameProgress(label, expected, out = process.stdout) {
  const known = Number.isFinite(expected) && expected > 0;
  /** @param {number} frames */
  const share = (frames) => (known ? Math.min(frames / expected, 1) : 1);
  /** @param {number} frames @param {number} percent */
  const line = (frames, percent) => `${label}: ${frames} frames (${percent} %)`;

  // On a terminal: the bar's row in its block (none before it first draws), and whether it ended.
  /** @type {{ block: { rows: number, running: number }, row: number } | null} */
  let place = null;
  let ended = false;
  /** @param {string} text */
  const draw = (text) => {
    if (!place) {
      let block = terminalBlocks.get(out);
      if (!block || block.running === 0) {
        block = { rows: 0, running: 0 };
        terminalBlocks.set(out, block);
      }
      place = { block, row: block.rows++ };
      block.running++;
      out.write(`${text}\n`);
      return;
    }
    // Up to the bar's row, its text over the old one, and back down under the block.
    const up = place.block.rows - place.row;
    out.write(`\x1b[${up}A\r${text}\x1b[K\x1b[${up}B\r`);
  };

  let shownTenth = -1;
  let shownFrames = 0;
  return {
    /** The progress function of an export: the frames done so far. @param {number} frames */
    update(frames) {
      if (ended) return;
      if (out.isTTY) {
        draw(known ? line(frames, Math.round(share(frames) * 100)) : `${label}: ${frames} frames`);
        return;
      }
      const tenth = Math.floor(share(frames) * 10);
      if (tenth <= shownTenth) return;
      shownTenth = tenth;
      shownFrames = frames;
      out.write(`${line(frames, Math.round(share(frames) * 100))}\n`);
    },
    /**
     * Ends the bar: given the export's total (its result's `frames`), at that count and 100 % (the
     * last reports are throttled away, and a clip shortened to its recordings makes fewer frames
     * than expected). A terminal's bar keeps its line; the next bar drawn after every bar of the
     * terminal has ended starts under them.
     * @param {number} [total]
     */
    end(total) {
      if (ended) return;
      if (out.isTTY) {
        if (total !== undefined) draw(line(total, 100));
        ended = true;
        if (place) place.block.running--;
        return;
      }
      ended = true;
      if (total !== undefined && (shownTenth < 10 || total > shownFrames)) {
        shownTenth = 10;
        shownFrames = total;
        out.write(`${line(total, 100)}\n`);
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
