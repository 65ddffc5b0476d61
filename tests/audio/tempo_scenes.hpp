#pragma once
// Recordings with many transients and held pitches, for the tempo change's second table, and the
// measures taken on what a speed region made of them: which clicks are heard (once, twice or not at
// all, and how far from their place), the pitch of a held partial in cents, and the 10 ms level's low
// percentile.

#include <cstddef>
#include <string>
#include <vector>

#include "compositor/src/media/audio.hpp"

namespace tempo_test {

enum class Scene {
  typing,         // key clicks 83-125 ms apart over room noise
  clicks_60ms,    // key clicks every 60 ms over room noise
  narration,      // syllables of a voice, one starting 25 ms before a click each second
  placed_clicks,  // clicks at given places over a quiet 440 Hz bed
  held_note,      // a steady voice whose 750 Hz partial is the loudest
  tone_1k,        // 1 kHz
  vibrato_voice,  // 150 Hz +-3 % at 5.5 Hz through two formants
  // Steady sound under transients, measured in its own band:
  pad_hats,       // a 220 + 330 Hz pad under hi-hats, 8 a second
  split_click,    // key clicks in the left channel, 4 a second, a louder 440 Hz tone in the right
  click_on_tone,  // the same clicks over a louder 440 Hz tone, in both channels
  kick_bass,      // a kick with a click on top, 2 a second, over a 110 Hz bass
  speech,         // syllables whose pitch moves, each after a fricative or a plosive, 4-5 a second
  applause,       // claps at random, 60 a second
};
std::string scene_name(Scene scene);

struct SceneSound {
  skylume::PlanarAudio audio;   // two equal channels, 48 kHz
  std::vector<double> clicks;   // first sample of each click
  double pitch_hz = 0.0;        // the held partial measured for pitch, 0 for none
  // The steady sound's band, where its level is measured: the channel, and the low-pass corner
  // (0: the whole band); `steady` false when the scene has none.
  bool steady = false;
  std::size_t band_channel = 0;
  double band_below_hz = 0.0;
};
// `samples` samples of the scene; placed_clicks puts its clicks at `places`.
SceneSound make_scene(Scene scene, std::size_t samples, const std::vector<double>& places = {});

struct ClickCount {
  int expected = 0;
  int lost = 0;      // nothing above the threshold within 10 ms of its place
  int doubled = 0;   // two onsets or more for one click, or an onset near no click
  double worst_ms = 0.0;  // the farthest a heard click starts from its place
};
// The onsets of `x`'s click band above `threshold` (runs closer than 5 ms count once) matched to the
// places `expected` (output samples), each onset to the nearest place. Places and onsets outside
// [from, to) are not counted.
ClickCount count_clicks(const std::vector<float>& x, const std::vector<double>& expected, double threshold,
                        double from, double to);

// The frequency of the partial near `hz` (within 8 %) of x over [from, to) (its middle 0.5 s when
// longer), in cents from `hz`.
double pitch_cents(const std::vector<float>& x, std::size_t from, std::size_t to, double hz);

// The 10 ms level's `percent` percentile over [from, to) in steps of 0.5 ms, in dB against
// `reference` (an RMS level).
double level_percentile_db(const std::vector<float>& x, std::size_t from, std::size_t to, double percent,
                           double reference);
// The median of the same levels, as a reference.
double median_level(const std::vector<float>& x, std::size_t from, std::size_t to);

// x through a low-pass at `hz` (two cascaded Butterworth biquads); x itself when hz is 0.
std::vector<float> low_pass(const std::vector<float>& x, double hz);

// The RMS level of x over [from, to).
double rms_level(const std::vector<float>& x, std::size_t from, std::size_t to);

}  // namespace tempo_test
