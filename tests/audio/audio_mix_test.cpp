// The scene's audio tracks over the clips' track: placement rules, music ducking under speech, and
// the master gain with the look-ahead limiter.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/audio_mix.hpp"
#include "fixtures.hpp"

namespace {

using skylume::AudioTrackKind;
using skylume::PlanarAudio;
using skylume::SceneAudioTrack;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

float tone(double hz, std::size_t i, float amplitude) {
  return amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(i) / 48000.0));
}

// A stereo 1 kHz sine of amplitude 0.1 as a float WAV file.
std::string music_file(double seconds) {
  std::vector<float> interleaved;
  const auto n = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t i = 0; i < n; ++i) {
    interleaved.push_back(tone(1000.0, i, 0.1f));
    interleaved.push_back(tone(1000.0, i, 0.1f));
  }
  return audio_test::write_float_wav("music_" + std::to_string(seconds) + ".wav", interleaved).string();
}

SceneAudioTrack music_track(const std::string& path, double trim_end) {
  SceneAudioTrack t;
  t.path = path;
  t.trimEndSec = trim_end;
  t.kind = AudioTrackKind::Music;
  return t;
}

// RMS of (after - before) over block b of 480 samples, relative to the music's own RMS (0.1/√2).
double music_gain_in_block(const PlanarAudio& before, const PlanarAudio& after, std::size_t b) {
  double sum = 0.0;
  for (std::size_t i = b * 480; i < (b + 1) * 480; ++i) {
    const double d = after[0][i] - before[0][i];
    sum += d * d;
  }
  return std::sqrt(sum / 480.0) / (0.1 / std::sqrt(2.0));
}

TEST(AudioMix, MusicDuckedBetweenSpeechBurstsAndNotOutside) {
  const std::string music = music_file(5.0);
  const std::size_t m = 5 * 48000;
  // Speech-like bursts at blocks 100-149 and 200-249 (1.0-1.5 s and 2.0-2.5 s).
  PlanarAudio speech(2, std::vector<float>(m, 0.0f));
  for (std::size_t i = 48000; i < m; ++i) {
    const bool burst = (i >= 48000 && i < 72000) || (i >= 96000 && i < 120000);
    if (!burst) continue;
    const float v = tone(300.0, i, 0.15f) + tone(700.0, i, 0.1f) * tone(4.0, i, 1.0f);
    speech[0][i] = v;
    speech[1][i] = v;
  }
  const PlanarAudio silence(2, std::vector<float>(m, 0.0f));
  const float ducked = std::pow(10.0f, -10.0f / 20.0f);

  struct Case {
    const char* name;
    const PlanarAudio* clips;
    std::size_t duck_from, duck_to;  // blocks fully at -10 dB (none when equal)
    std::size_t open_before, open_from;  // blocks at 0 dB: [0, open_before) and [open_from, 500)
  };
  const Case cases[] = {
      // Ducking starts 25 blocks before the speech (block 74 already glides towards it), reaches
      // -10 dB 25 blocks later, holds until 50 blocks after the last burst (block 299), then
      // recovers over 60 blocks.
      {"speech", &speech, 100, 299, 74, 360},
      {"no clip audio", &silence, 0, 0, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SceneAudioTrack track = music_track(music, 5.0);
    const PlanarAudio mixed = skylume::mix_audio_tracks(*c.clips, std::span(&track, 1));
    ASSERT_EQ(mixed[0].size(), m);
    for (std::size_t b = c.duck_from; b < c.duck_to; ++b)
      ASSERT_NEAR(music_gain_in_block(*c.clips, mixed, b), ducked, 0.01) << "block " << b;
    for (std::size_t b = 0; b < 500; ++b) {
      if (b >= c.open_before && b < c.open_from) continue;
      ASSERT_NEAR(music_gain_in_block(*c.clips, mixed, b), 1.0, 0.01) << "block " << b;
    }
  }
}

TEST(AudioMix, TrackPlacementRules) {
  const std::string music = music_file(1.0);
  const std::size_t m = 48000;
  auto with = [&](auto change) {
    SceneAudioTrack t = music_track(music, 1.0);
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    SceneAudioTrack track;
    double gain;  // expected peak of the added track relative to the file's 0.1; 0: nothing placed
  };
  const Case cases[] = {
      {"plain", with([](SceneAudioTrack&) {}), 1.0},
      {"gain -100 taken as -60", with([](SceneAudioTrack& t) { t.gainDb = -100.0f; }), 0.001},
      {"gain +20 taken as +12", with([](SceneAudioTrack& t) { t.gainDb = 20.0f; }), std::pow(10.0, 0.6)},
      {"NaN gain has no effect", with([](SceneAudioTrack& t) { t.gainDb = NAN; }), 1.0},
      {"infinite gain has no effect", with([](SceneAudioTrack& t) { t.gainDb = INFINITY; }), 1.0},
      {"NaN fade has no effect", with([](SceneAudioTrack& t) { t.fadeInSec = kNaN; }), 1.0},
      {"NaN start places nothing", with([](SceneAudioTrack& t) { t.startSec = kNaN; }), 0.0},
      {"NaN trim start places nothing", with([](SceneAudioTrack& t) { t.trimStartSec = kNaN; }), 0.0},
      {"infinite trim end plays to the mix end", with([](SceneAudioTrack& t) { t.trimEndSec = kInf; }), 1.0},
      {"start at the mix end", with([](SceneAudioTrack& t) { t.startSec = 1.0; }), 0.0},
      {"no trim end", with([](SceneAudioTrack& t) { t.trimEndSec.reset(); }), 0.0},
      {"unreadable file", with([](SceneAudioTrack& t) { t.path = "/nonexistent/track.wav"; }), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanarAudio mixed = skylume::mix_audio_tracks(PlanarAudio(2, std::vector<float>(m, 0.0f)),
                                                        std::span(&c.track, 1));
    float peak = 0.0f;
    for (const auto& ch : mixed)
      for (float v : ch) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
      }
    EXPECT_NEAR(peak / 0.1, c.gain, c.gain * 0.01 + 1e-6);
  }

  // A 2 s track with 1.5 s fades each way: scaled to 1 s each, so full level only at 1 s.
  const std::string two = music_file(2.0);
  SceneAudioTrack faded = music_track(two, 2.0);
  faded.fadeInSec = 1.5;
  faded.fadeOutSec = 1.5;
  const PlanarAudio mixed = skylume::mix_audio_tracks(PlanarAudio(2, std::vector<float>(96000, 0.0f)),
                                                      std::span(&faded, 1));
  auto block_peak = [&](std::size_t from) {
    float p = 0.0f;
    for (std::size_t i = from; i < from + 480; ++i) p = std::max(p, std::fabs(mixed[0][i]));
    return p;
  };
  EXPECT_NEAR(block_peak(24000 - 240) / 0.1, 0.5, 0.02);   // a quarter through: half level
  EXPECT_NEAR(block_peak(48000 - 240) / 0.1, 1.0, 0.02);
  EXPECT_NEAR(block_peak(72000 - 240) / 0.1, 0.5, 0.02);
}

TEST(AudioMix, LimiterHoldsTheCeiling) {
  constexpr float ceiling = skylume::kLimiterCeiling;
  // A sine three times too loud, clipped at full scale, through master gains up to +12 dB.
  PlanarAudio clipped(2, std::vector<float>(24000));
  for (std::size_t i = 0; i < clipped[0].size(); ++i) {
    clipped[0][i] = std::clamp(tone(440.0, i, 3.0f), -1.0f, 1.0f);
    clipped[1][i] = -clipped[0][i];
  }
  for (const float master : {0.0f, 6.0f, 20.0f}) {
    SCOPED_TRACE(master);
    const PlanarAudio out = skylume::finish_master_mix(clipped, master);
    float peak = 0.0f;
    for (const auto& ch : out)
      for (float v : ch) {
        ASSERT_LE(std::fabs(v), ceiling);
        peak = std::max(peak, std::fabs(v));
      }
    EXPECT_GT(peak, 0.8f);
  }

  // One full-scale sample in a quiet signal: at or under the ceiling, reduction starting at most
  // 240 samples before it, nothing touched earlier.
  PlanarAudio spike(2, std::vector<float>(4000, 0.1f));
  spike[0][2000] = 1.0f;
  const PlanarAudio out = skylume::finish_master_mix(spike, 0.0f);
  EXPECT_LE(out[0][2000], ceiling);
  EXPECT_EQ(out[0][2000 - 241], 0.1f);
  EXPECT_LT(out[0][2000 - 1], 0.1f);
  EXPECT_LT(out[1][2000 - 100], 0.1f);  // every channel follows

  // Master gain clamps; non-finite gains have no effect; an empty mix stays empty.
  struct Gain {
    float db;
    float factor;
  };
  for (const Gain g : {Gain{20.0f, std::pow(10.0f, 0.6f)}, Gain{-100.0f, std::pow(10.0f, -0.6f)},
                       Gain{NAN, 1.0f}, Gain{INFINITY, 1.0f}, Gain{-3.0f, std::pow(10.0f, -0.15f)}}) {
    const PlanarAudio quiet = skylume::finish_master_mix(PlanarAudio{std::vector<float>(10, 0.01f),
                                                                     std::vector<float>(4, 0.01f)},
                                                         g.db);
    ASSERT_EQ(quiet[1].size(), 10u);  // padded to the first channel
    EXPECT_FLOAT_EQ(quiet[0][5], 0.01f * g.factor) << g.db;
    EXPECT_EQ(quiet[1][7], 0.0f);
  }
  EXPECT_EQ(skylume::finish_master_mix(PlanarAudio(2), 6.0f), PlanarAudio(2));
}

}  // namespace
