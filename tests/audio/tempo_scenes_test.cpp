// The tempo change over recordings with many transients, short regions, held notes and a voice with
// vibrato, steady sound under transients, speech (tempo_scenes_table.hpp), against the targets: every
// click heard once and within 2 ms of its place wherever clicks lie 30 ms apart in the output (a
// louder tone in the same or the other channel included), and where they are denser as many heard
// as atempo hears and none doubled; speed-1 clicks within 1 ms; a held note within 10 cents in a
// region whose output lasts 0.25 s or more and within 50 cents in shorter ones; a voice with vibrato
// whose 10 ms level's 1st percentile is within 1.5 dB of atempo's, no join below -3 dB; no tick at a
// clip's ends, and a region at a clip's end whose last 30 ms are no louder than the recording's there;
// a pad under hats, a tone beside clicks in the other channel, a bass under a kick and
// applause whose band's 1st percentile is within 1 dB of atempo's and whose level is within 1 dB of the
// recording's (or no more than 1 dB below atempo's); speech whose voiced band is within 0.5 dB of atempo's. TEMPO_TABLE=1 prints the figures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "tempo_pieces.hpp"
#include "tempo_scenes.hpp"
#include "tempo_scenes_table.hpp"
#include "tempo_signals.hpp"

namespace {

using tempo_test::Scene;

TEST(TempoScenes, ClicksPitchAndLevelAgainstAtempo) {
  const bool print = std::getenv("TEMPO_TABLE") != nullptr;
  for (const tempo_test::SceneCase& c : tempo_test::scene_cases()) {
    SCOPED_TRACE(c.name);
    const tempo_test::SceneFigures f = tempo_test::measure_scene(c);
    if (print) std::printf("%s\n", tempo_test::scene_line(c, f).c_str());
    if (f.clicks.expected > 0) {
      EXPECT_EQ(f.clicks.doubled, 0);
      if (f.sparse) {
        EXPECT_EQ(f.clicks.lost, 0);
        EXPECT_LE(f.clicks.worst_ms, 2.0);
      } else {
        EXPECT_LE(f.clicks.lost, f.atempo_clicks.lost);
      }
      EXPECT_LE(f.worst_speed1_ms, 1.0);
    }
    if (c.scene == Scene::held_note || c.scene == Scene::tone_1k) {
      EXPECT_LE(std::abs(f.cents), f.region_samples >= 12000 ? 10.0 : 50.0);
      EXPECT_LE(f.end_tick_db, 1.0);
    }
    if (c.scene == Scene::speech) {
      EXPECT_NEAR(f.band_level_db, f.atempo_band_level_db, 0.5);
    } else if (c.scene >= Scene::pad_hats) {
      // Within 1 dB of atempo's or of the recording's own.
      EXPECT_GE(f.band_p1_db, std::min(f.atempo_band_p1_db, f.recording_band_p1_db) - 1.0);
      // Noise loses a little level in any overlap-add (atempo's too): within 1 dB of the
      // recording's, or no more than 1 dB below atempo's.
      EXPECT_GE(f.band_level_db, std::min(-1.0, f.atempo_band_level_db - 1.0));
      EXPECT_LE(f.band_level_db, 1.0);
    }
    EXPECT_LE(f.clip_end_peak_db, 0.5);
    if (c.scene == Scene::vibrato_voice) {
      EXPECT_GE(f.p1_db, f.atempo_p1_db - 1.5);
      EXPECT_GE(f.join_db, -3.0);
    }
  }
}

// A click anywhere in a short slow region, up to its last sample, is heard once at its place: the
// end of the region joins the recording after it without its click's tail played again.
TEST(TempoScenes, ShortSlowRegionsHearTheirClickOnce) {
  constexpr std::size_t kSecond = 48000;
  int placements = 0, lost = 0, doubled = 0;
  double worst_ms = 0.0;
  for (const std::size_t length : {960u, 1920u, 2880u})
    for (const double speed : {0.25, 0.5})
      for (int k = 0; k < 10; ++k) {
        // From the region's first sample to 1 ms before its end, and a click 100 ms after it.
        const double into = static_cast<double>(length - 48) * k / 9.0;
        const std::vector<tempo_test::Piece> pieces{{kSecond, 1.0}, {length, speed}, {kSecond, 1.0}};
        const std::vector<double> places{static_cast<double>(kSecond) + into, static_cast<double>(kSecond + length + 4800)};
        const tempo_test::SceneSound sound = tempo_test::make_scene(Scene::placed_clicks, 2 * kSecond + length, places);
        const skylume::PlanarAudio out = tempo_test::through_pieces(sound.audio, pieces);
        std::vector<double> expected;
        for (const double p : places) expected.push_back(tempo_test::output_place(pieces, p));
        double peak = 0.0;
        for (const double v : tempo_test::click_band(sound.audio[0])) peak = std::max(peak, std::fabs(v));
        const tempo_test::ClickCount count =
            tempo_test::count_clicks(out[0], expected, 0.316 * peak, 0.0, static_cast<double>(out[0].size()));
        ++placements;
        lost += count.lost;
        doubled += count.doubled;
        worst_ms = std::max(worst_ms, count.worst_ms);
      }
  if (std::getenv("TEMPO_TABLE") != nullptr)
    std::printf("short slow regions: %d placements, lost %d, doubled %d, worst %.1f ms\n", placements, lost, doubled, worst_ms);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_LE(worst_ms, 2.0);
}

}  // namespace
