// Tempo fitting of a segment's audio: exact lengths and kept pitch through the "atempo" chain and
// through WSOLA, the chain's stage plans, and the copy and stretcher-size rules.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/avfilter_library.hpp"
#include "compositor/src/export/tempo.hpp"
#include "tests/support/sound_measures.hpp"

namespace {

using skylume::PlanarAudio;

constexpr double kPi = 3.14159265358979323846;

PlanarAudio stereo_sine(double hz, std::size_t samples, float amplitude = 0.5f) {
  PlanarAudio a(2, std::vector<float>(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(i) / 48000.0));
    a[0][i] = v;
    a[1][i] = 0.5f * v;
  }
  return a;
}

// Power of frequency hz over x[from, from + n) (Goertzel).
double power_at(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * kPi * hz / 48000.0);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between 100 Hz and 4 kHz, 5 Hz steps, over the middle of x.
double dominant_frequency(const std::vector<float>& x) {
  const std::size_t n = std::min<std::size_t>(9600, x.size() / 2);
  const std::size_t from = (x.size() - n) / 2;
  double best = 0.0, best_hz = 0.0;
  for (double hz = 100.0; hz <= 4000.0; hz += 5.0) {
    const double p = power_at(x, from, n, hz);
    if (p > best) best = p, best_hz = hz;
  }
  return best_hz;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}


// Clicks of 10 ms of 3 kHz every `period` samples from `first`, at 0.8.
PlanarAudio stereo_clicks(std::size_t samples, std::size_t first, std::size_t period) {
  PlanarAudio a(2, std::vector<float>(samples, 0.0f));
  for (std::size_t at = first; at < samples; at += period) {
    for (std::size_t i = 0; i < 480 && at + i < samples; ++i) {
      const float v = 0.8f * static_cast<float>(std::sin(2.0 * kPi * 3000.0 * static_cast<double>(i) / 48000.0));
      a[0][at + i] = v;
      a[1][at + i] = v;
    }
  }
  return a;
}

TEST(Tempo, PitchKeptAndLengthExactOnBothPaths) {
  struct Case {
    const char* name;
    std::size_t source, target;
    bool wsola;  // through the fallback stretcher rather than the filter chain
  };
  const Case cases[] = {
      {"atempo speed 2", 96000, 48000, false},
      {"atempo speed 0.5", 24000, 48000, false},
      {"atempo speed 1.5", 72000, 48000, false},
      {"atempo 0.4: two stages", 19200, 48000, false},
      {"atempo just off 1", 48000, 48002, false},
      {"wsola speed 2", 96000, 48000, true},
      {"wsola speed 0.5", 24000, 48000, true},
      {"wsola speed 1.5", 72000, 48000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanarAudio slice = stereo_sine(1000.0, c.source);
    testing::internal::CaptureStderr();
    const double ratio = static_cast<double>(c.source) / static_cast<double>(c.target);
    const PlanarAudio out = c.wsola ? skylume::wsola_fit(slice, c.target, ratio)
                                    : skylume::fit_segment_audio(slice, c.target);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");  // the filter path did not fall back
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), c.target);
    ASSERT_EQ(out[1].size(), c.target);
    EXPECT_EQ(dominant_frequency(out[0]), 1000.0);
    EXPECT_EQ(dominant_frequency(out[1]), 1000.0);
    // Audible over the whole middle, at the input's level, channels kept apart.
    const double level = rms(out[0], c.target / 8, c.target * 7 / 8);
    EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.06);
    EXPECT_NEAR(rms(out[1], c.target / 8, c.target * 7 / 8) / level, 0.5, 0.02);
    // A fitted segment starts on its source's own first sample, and ends on its source's own
    // sample where it hands the sound on (the end shift), so it joins its neighbours without a jump.
    if (c.wsola) continue;
    const skylume::FittedSegment fitted = skylume::fit_segment_in_context({nullptr, &slice, nullptr}, std::nullopt, c.target);
    EXPECT_EQ(fitted.audio, out);
    EXPECT_LE(std::abs(fitted.end_shift), skylume::kJoinSearch);
    const std::size_t last = static_cast<std::size_t>(static_cast<std::int64_t>(c.source) + fitted.end_shift - 1);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      EXPECT_FLOAT_EQ(out[ch].front(), slice[ch].front());
      if (last < c.source) {
        EXPECT_FLOAT_EQ(out[ch].back(), slice[ch][last]);
      }
    }
  }
}

// `recording` cut into pieces of (source, target) samples laid end to end, each fitted with the
// recording around it and the shift the piece before it left, as a clip's audio job does, through
// `filters` (null: the WSOLA fallback).
PlanarAudio through_pieces(const PlanarAudio& recording, const std::vector<std::pair<std::size_t, std::size_t>>& pieces,
                           const skylume::AvfilterLibrary* filters) {
  const std::size_t length = recording[0].size();
  const auto cut = [&](std::size_t from, std::size_t to) {
    to = std::min(to, length);
    from = std::min(from, to);
    PlanarAudio part(2);
    for (std::size_t c = 0; c < 2; ++c)
      part[c].assign(recording[c].begin() + static_cast<std::ptrdiff_t>(from), recording[c].begin() + static_cast<std::ptrdiff_t>(to));
    return part;
  };
  PlanarAudio out(2);
  std::optional<std::int64_t> shift;  // none before the first piece
  std::size_t offset = 0;
  for (const auto& [source, target] : pieces) {
    const std::size_t context = static_cast<std::size_t>(skylume::segment_context_samples(source, target));
    const PlanarAudio before = cut(offset - std::min(context, offset), offset);
    const PlanarAudio slice = cut(offset, offset + source);
    const PlanarAudio after = cut(offset + source, offset + source + context);
    const skylume::FittedSegment fitted = skylume::fit_segment_in_context({&before, &slice, &after}, shift, target, filters);
    shift = fitted.end_shift;
    for (std::size_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), fitted.audio[c].begin(), fitted.audio[c].end());
    offset += source;
  }
  return out;
}

// A steady 440 Hz tone through one speed region between stretches at its own speed, on both
// stretchers, at every speed from 0.25x to 4x and for regions as short as three output frames:
// within 0.2 s of either join the tone's envelope stays within 3 dB of its level and a resonator
// tuned to it finds no step.
TEST(Tempo, AToneJoinsASpeedRegionOnBothStretchers) {
  const platform::Result<skylume::AvfilterLibrary>& library = skylume::avfilter_library();
  ASSERT_TRUE(library) << library.error().text();
  const PlanarAudio tone = stereo_sine(440.0, 7 * 48000);
  struct Case {
    double speed;
    std::size_t region;  // output samples
  };
  const Case cases[] = {{0.25, 57600}, {0.5, 57600}, {0.75, 57600}, {1.5, 57600}, {2.0, 57600}, {3.0, 57600},
                        {4.0, 57600},  {0.25, 4800},  {0.5, 4800},  {2.0, 4800},  {4.0, 4800}};
  for (const bool wsola : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", " << c.region << " samples"
                                      << (wsola ? " through WSOLA" : " through atempo"));
      const std::size_t source = static_cast<std::size_t>(std::llround(static_cast<double>(c.region) * c.speed));
      const PlanarAudio out =
          through_pieces(tone, {{48000, 48000}, {source, c.region}, {48000, 48000}}, wsola ? nullptr : &*library);
      ASSERT_EQ(out[0].size(), 96000 + c.region);
      const std::vector<float>& left = out[0];
      const test_support::Envelope envelope = test_support::tone_envelope(left, 440.0, 0, left.size(), 24);
      for (const std::size_t join : {std::size_t{48000}, 48000 + c.region}) {
        EXPECT_GE(test_support::lowest_db(envelope, join - 9600.0, join + 9600.0), -3.0) << "join at " << join;
        EXPECT_EQ(test_support::tone_steps(left, 440.0, join - 9600, join + 9600, 0.05),
                  std::vector<std::size_t>{})
            << "join at " << join;
      }
    }
  }
}

TEST(Tempo, StagePlans) {
  using Plan = std::optional<std::vector<double>>;
  std::vector<double> nine_halves(9, 0.5);
  std::vector<double> eight_hundreds(8, 100.0);
  std::vector<double> max_plan = eight_hundreds;
  max_plan.push_back(100.0);
  struct Case {
    double ratio;
    Plan plan;
  };
  const Case cases[] = {
      {2.0, std::vector<double>{2.0}},
      {0.4, std::vector<double>{0.5, 0.8}},
      {250.0, std::vector<double>{100.0, 2.5}},
      {100.0, std::vector<double>{100.0}},
      {0.5, std::vector<double>{0.5}},
      {1.25, std::vector<double>{1.25}},
      {std::pow(0.5, 9), nine_halves},              // 8 fixed halves and a last 0.5
      {std::pow(0.5, 9) * 0.99, std::nullopt},      // would need a ninth fixed stage
      {std::pow(100.0, 9), max_plan},
      {std::pow(100.0, 9) * 1.01, std::nullopt},
      {0.0, std::nullopt},
      {-2.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    const Plan plan = skylume::plan_atempo_stages(c.ratio);
    ASSERT_EQ(plan.has_value(), c.plan.has_value());
    if (!plan) continue;
    ASSERT_EQ(plan->size(), c.plan->size());
    for (std::size_t i = 0; i < plan->size(); ++i) EXPECT_DOUBLE_EQ((*plan)[i], (*c.plan)[i]);
  }
}

TEST(Tempo, CopiesEmptiesAndStretcherSizes) {
  const PlanarAudio slice = stereo_sine(440.0, 48000);
  // Within one sample: copied and padded with one zero.
  const PlanarAudio padded = skylume::fit_segment_audio(slice, 48001);
  ASSERT_EQ(padded[0].size(), 48001u);
  EXPECT_TRUE(std::equal(slice[0].begin(), slice[0].end(), padded[0].begin()));
  EXPECT_EQ(padded[0].back(), 0.0f);
  EXPECT_EQ(padded[1].back(), 0.0f);
  // No target, no slice.
  EXPECT_EQ(skylume::fit_segment_audio(slice, 0), PlanarAudio(2));
  EXPECT_EQ(skylume::fit_segment_audio(PlanarAudio(2), 5), PlanarAudio(2, std::vector<float>(5, 0.0f)));
  // WSOLA near unity copies; a slice shorter than one window places no frame.
  const PlanarAudio near = skylume::wsola_fit(slice, 48010, 48000.0 / 48010.0);
  EXPECT_TRUE(std::equal(slice[0].begin(), slice[0].end(), near[0].begin()));
  const PlanarAudio tiny = skylume::wsola_fit(stereo_sine(440.0, 200), 160, 1.25);  // N = 240
  EXPECT_EQ(tiny, PlanarAudio(2, std::vector<float>(160, 0.0f)));
  // The first output sample falls on the window's zero.
  EXPECT_EQ(skylume::wsola_fit(stereo_sine(440.0, 96000, 1.0f), 48000, 2.0)[0][0], 0.0f);

  struct Size {
    std::uint64_t target, hop, radius;
  };
  for (const Size s : {Size{800, 120, 120}, Size{96000, 960, 480}, Size{4000, 500, 480}}) {
    const skylume::WsolaStretcher w(s.target, 1.5);
    EXPECT_EQ(w.hop(), s.hop) << s.target;
    EXPECT_EQ(w.search_radius(), s.radius) << s.target;
    EXPECT_EQ(w.window_length(), 2 * s.hop) << s.target;
  }
}

// Clicks (10 ms of 3 kHz, one a second) stretched at the speeds users pick: every click is still
// there, and it sounds where the tempo puts it (input sample p at output p / speed), give or take
// the spread of the stretcher's overlapping windows; the filter chain's own lead is taken back and
// WSOLA places its windows centre on centre; the chain splits fast speeds into stages. Measured before: the chain brought clicks forward by
// up to 45 ms at 0.5x, drifting by 3 ms a second after its corrected pass, and lost half of them
// at 3x; WSOLA brought them forward by 36 ms at 0.5x. (WSOLA, the fallback, still weakens some
// clicks below half their level at 3x: its windows overlap too little there.)
TEST(Tempo, ClicksKeepTheirTimesAtEverySpeed) {
  struct Case {
    double speed;
    bool wsola;
    double reach_ms;
  };
  const Case cases[] = {
      {0.5, false, 14}, {0.6, false, 14}, {0.8, false, 14}, {1.25, false, 14}, {2.0, false, 14}, {3.0, false, 14},
      {0.5, true, 21},  {0.6, true, 21},  {0.8, true, 21},  {1.25, true, 21},  {2.0, true, 21},
  };
  const std::size_t source = 480000;  // 10 s, the clicks off the stretchers' window grid
  const PlanarAudio slice = stereo_clicks(source, 24000 + 1234, 48000);
  const std::vector<double> own = test_support::click_onset_samples(slice[0]);
  ASSERT_EQ(own.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << c.speed << (c.wsola ? " through WSOLA" : " through atempo"));
    const std::uint64_t target = static_cast<std::uint64_t>(std::llround(static_cast<double>(source) / c.speed));
    testing::internal::CaptureStderr();
    // Without a libavfilter the stretch goes to the WSOLA fallback.
    const PlanarAudio out = c.wsola ? skylume::fit_segment_audio(slice, target, nullptr)
                                    : skylume::fit_segment_audio(slice, target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<double> onsets = test_support::click_onset_samples(out[0]);
    ASSERT_EQ(onsets.size(), own.size());
    for (std::size_t i = 0; i < own.size(); ++i)
      EXPECT_LE(std::fabs(onsets[i] - own[i] / c.speed) / 48.0, c.reach_ms) << "click " << i;
  }
}

TEST(Tempo, FastStagesAreSplit) {
  struct Case {
    std::vector<double> plan;
    std::size_t stages;
  };
  const Case cases[] = {
      {{0.5}, 1}, {{0.5, 0.8}, 2}, {{1.25}, 1}, {{1.5}, 1}, {{2.0}, 2}, {{3.0}, 3}, {{100.0, 2.5}, 12 + 3},
  };
  for (const Case& c : cases) {
    const std::vector<double> split = skylume::split_fast_stages(c.plan);
    EXPECT_EQ(split.size(), c.stages) << c.plan.front();
    double product = 1.0, wanted = 1.0;
    for (const double f : split) {
      EXPECT_LE(f, skylume::kFastestStage + 1e-12);
      product *= f;
    }
    for (const double f : c.plan) wanted *= f;
    EXPECT_NEAR(product / wanted, 1.0, 1e-12);
  }
}

}  // namespace
