// The tempo change over the sounds users record, at every speed from 0.25x to 4x: a recording cut
// into pieces at different speeds, each fitted with the recording around it as a clip's audio job
// does. Every click is heard once, its onset within 10 ms of where its piece's speed puts it; the
// sound at speed 1 keeps its place within 1 ms; no channel of a tone, a chord, a bass, a held voice
// or a stereo pair of any phase relation falls below -3 dB at a join, and pink noise no more than an
// uncorrelated cross-fade would. TEMPO_TABLE=1 prints the figures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/tempo.hpp"
#include "tempo_pieces.hpp"
#include "tempo_signals.hpp"

namespace {

using skylume::PlanarAudio;
using tempo_test::Piece;
using tempo_test::Signal;
using tempo_test::output_of;
using tempo_test::output_place;
using tempo_test::through_pieces;

struct Figures {
  int clicks_expected = 0;
  int clicks_heard = 0;
  double worst_onset_ms = 0.0;         // any click
  double worst_speed1_onset_ms = 0.0;  // clicks in pieces at speed 1
  double lowest_db[2] = {0.0, 0.0};    // per channel, within 100 ms of any join
};

Figures measure(Signal signal, const std::vector<Piece>& pieces) {
  std::size_t source = 0;
  for (const Piece& piece : pieces) source += piece.source;
  const PlanarAudio recording = tempo_test::make_signal(signal, source + 48000);
  const PlanarAudio out = through_pieces(recording, pieces);
  Figures f;
  if (signal == Signal::clicks) {
    const std::vector<double> own = tempo_test::band_onsets(recording[0]);
    const std::vector<double> heard = tempo_test::band_onsets(out[0]);
    const double end = static_cast<double>(out[0].size()) - 480.0;
    for (const double p : own) {
      const double want = output_place(pieces, p);
      if (want >= end) continue;
      ++f.clicks_expected;
      double nearest = 1e9;
      for (const double h : heard) nearest = std::fabs(h - want) < std::fabs(nearest) ? h - want : nearest;
      const double ms = std::fabs(nearest) / 48.0;
      f.worst_onset_ms = std::max(f.worst_onset_ms, ms);
      // The piece the click lies in.
      double in = 0.0;
      for (const Piece& piece : pieces) {
        if (p < in + static_cast<double>(piece.source)) {
          if (piece.speed == 1.0) f.worst_speed1_onset_ms = std::max(f.worst_speed1_onset_ms, ms);
          break;
        }
        in += static_cast<double>(piece.source);
      }
    }
    for (const double h : heard)
      if (h < end) ++f.clicks_heard;
    return f;
  }
  std::size_t join = 0;
  const std::size_t total = out[0].size();
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    join += output_of(pieces[k]);
    const std::size_t from = join > 4800 ? join - 4800 : 0;
    const std::size_t to = std::min(total, join + 4800);
    for (std::size_t c = 0; c < 2; ++c)
      f.lowest_db[c] = std::min(f.lowest_db[c], tempo_test::lowest_level_db(out[c], from, to, 0, 43200, tempo_test::level_window(signal)));
  }
  return f;
}

struct Case {
  std::string name;
  std::vector<Piece> pieces;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  // One region of 1.2 s of the recording between stretches at speed 1.
  for (const double speed : {0.25, 0.5, 0.75, 1.5, 2.0, 3.0, 4.0})
    all.push_back({"region " + std::to_string(speed).substr(0, 4) + "x",
                   {{48000, 1.0}, {57600, speed}, {96000, 1.0}}});
  // Short regions right after another, whose first sample holds a click; one shorter than a frame.
  all.push_back({"0.25x then 0.1 s at 4x", {{48000, 1.0}, {24000, 0.25}, {4800, 4.0}, {91200, 1.0}}});
  all.push_back({"0.25x then 0.2 s at 4x", {{48000, 1.0}, {24000, 0.25}, {9600, 4.0}, {86400, 1.0}}});
  // Mixed pieces one after the other.
  all.push_back({"2x 0.5x 3x 0.6x", {{48000, 1.0}, {38400, 2.0}, {28800, 0.5}, {43200, 3.0}, {33600, 0.6}, {48000, 1.0}}});
  return all;
}

TEST(TempoTable, ClicksOnceAndOnTimeAndNoDipAtAnyJoin) {
  const bool print = std::getenv("TEMPO_TABLE") != nullptr;
  for (const Case& c : cases()) {
    for (const Signal signal : tempo_test::kSignals) {
      SCOPED_TRACE(c.name + ", " + tempo_test::signal_name(signal));
      const Figures f = measure(signal, c.pieces);
      if (signal == Signal::clicks) {
        if (print)
          std::printf("%-26s %-12s clicks %d/%d, worst onset %.1f ms, at speed 1 %.1f ms\n", c.name.c_str(),
                      tempo_test::signal_name(signal).c_str(), f.clicks_heard, f.clicks_expected, f.worst_onset_ms,
                      f.worst_speed1_onset_ms);
        EXPECT_EQ(f.clicks_heard, f.clicks_expected);
        EXPECT_LE(f.worst_onset_ms, 10.0);
        EXPECT_LE(f.worst_speed1_onset_ms, 1.0);
        continue;
      }
      if (print)
        std::printf("%-26s %-12s lowest L %.1f dB, R %.1f dB\n", c.name.c_str(), tempo_test::signal_name(signal).c_str(),
                    f.lowest_db[0], f.lowest_db[1]);
      // Noise: no more than the 1-2 dB of a cross-fade between uncorrelated sounds.
      const double floor = signal == Signal::pink_noise ? -2.5 : -3.0;
      EXPECT_GE(f.lowest_db[0], floor);
      EXPECT_GE(f.lowest_db[1], floor);
    }
  }
}

}  // namespace
