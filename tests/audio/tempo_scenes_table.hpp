#pragma once
// The second table of the tempo change: recordings with many transients (typing, clicks every
// 60 ms, narration with clicks), short regions with clicks in them, held notes and a voice with
// vibrato, each through speed regions, measured beside FFmpeg's atempo over the same slices.

#include <string>
#include <vector>

#include "tempo_pieces.hpp"
#include "tempo_scenes.hpp"

namespace tempo_test {

struct SceneCase {
  std::string name;
  Scene scene;
  std::vector<Piece> pieces;
  std::vector<double> places = {};  // placed_clicks: the clicks' places in the recording
};
std::vector<SceneCase> scene_cases();

struct SceneFigures {
  // Clicks, over the whole sound: the fitter's and atempo's.
  ClickCount clicks, atempo_clicks;
  bool sparse = true;                 // the clicks lie 30 ms apart or more in the output
  double worst_speed1_ms = 0.0;       // clicks in pieces at speed 1
  // A held partial over the pieces not at speed 1, in cents; its output's length.
  double cents = 0.0, atempo_cents = 0.0;
  std::size_t region_samples = 0;
  // The 10 ms level's 1st percentile over the region against the recording's median level, and the
  // lowest level within 50 ms of any join against the recording's 1st percentile (0: not below it).
  double p1_db = 0.0, atempo_p1_db = 0.0, join_db = 0.0;
  // The click band's peak over the first and last 10 ms against the recording's (a tick at the ends).
  double end_tick_db = -100.0;  // dB; over 0: louder than the recording there
  // A region at a clip's end: the peak over the last 30 ms against the recording's there (what
  // speed 1 would play), dB.
  double clip_end_peak_db = -100.0;
  // The steady sound's band over the region: its 10 ms level's 1st percentile against its own
  // median (dB; the fitter's, atempo's, the recording's over the slice), and its RMS level against
  // the recording's over the slice (dB).
  double band_p1_db = 0.0, atempo_band_p1_db = 0.0, recording_band_p1_db = 0.0;
  double band_level_db = 0.0, atempo_band_level_db = 0.0;
  double seconds = 0.0, atempo_seconds = 0.0;  // time spent fitting
};
// `fit` empty: the tempo change.
SceneFigures measure_scene(const SceneCase& c, const Fitter& fit = {});

// One line of the table.
std::string scene_line(const SceneCase& c, const SceneFigures& f);

}  // namespace tempo_test
