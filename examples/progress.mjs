// An export's progress on standard output for the examples. On a terminal one line is redrawn in
// place (`\r`); written to a file or a pipe, a line is printed each time another tenth of the
// expected frames is done, so that the output stays one line per step.

/**
 * @param {string} label  what is exported ("export", "gif")
 * @param {number} expected  the frames the export is expected to make (estimated from the clips)
 * @param {{ isTTY?: boolean, write(text: string): unknown }} [out]  standard output by default
 */
export function frameProgress(label, expected, out = process.stdout) {
  let shownTenth = -1;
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
      out.write(`${label}: ${frames} frames (${Math.round(share * 100)} %)\n`);
    },
    /** Ends the redrawn line (a terminal only). */
    end() {
      if (out.isTTY) out.write('\n');
    },
  };
}
