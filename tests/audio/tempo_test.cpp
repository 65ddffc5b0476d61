// Tempo fitting of a segment's audio: exact lengths and kept pitch, ends on the recording's own
// samples, joins without a dip, clicks at their times, the copy rule, transients and the time map.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(Tempo, PitchKeptAndLengthExact) {
  struct Case {
    const char* name;
    std::size_t source, target;
  };
  const Case cases[] = {
      {"speed 2", 96000, 48000},   {"speed 0.5", 24000, 48000}, {"speed 1.5", 72000, 48000},
      {"speed 0.4", 19200, 48000}, {"speed 4", 192000, 48000},  {"just off 1", 48000, 48002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanarAudio slice = stereo_sine(1000.0, c.source);
    testing::internal::CaptureStderr();
    const PlanarAudio out = skylume::fit_segment_audio(slice, c.target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), c.target);
    ASSERT_EQ(out[1].size(), c.target);
    EXPECT_EQ(dominant_frequency(out[0]), 1000.0);
    EXPECT_EQ(dominant_frequency(out[1]), 1000.0);
    // Audible over the whole middle, at the input's level, channels kept apart.
    const double level = rms(out[0], c.target / 8, c.target * 7 / 8);
    EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.06);
    EXPECT_NEAR(rms(out[1], c.target / 8, c.target * 7 / 8) / level, 0.5, 0.02);
    // A fitted segment starts on its slice's first sample and ends on its last, so that the
    // recording at speed 1 on either side carries on from it at its place.
    for (std::size_t ch = 0; ch < 2; ++ch) {
      EXPECT_FLOAT_EQ(out[ch].front(), slice[ch].front());
      EXPECT_FLOAT_EQ(out[ch].back(), slice[ch].back());
    }
  }
}

// `recording` cut into pieces of (source, target) samples laid end to end, each fitted with the
// recording around it, as a clip's audio job does.
PlanarAudio through_pieces(const PlanarAudio& recording, const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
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
  std::size_t offset = 0;
  for (const auto& [source, target] : pieces) {
    const std::size_t context = static_cast<std::size_t>(skylume::segment_context_samples(source, target));
    const PlanarAudio before = cut(offset - std::min(context, offset), offset);
    const PlanarAudio slice = cut(offset, offset + source);
    const PlanarAudio after = cut(offset + source, offset + source + context);
    const PlanarAudio fitted = skylume::fit_segment_in_context({&before, &slice, &after}, target);
    for (std::size_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), fitted[c].begin(), fitted[c].end());
    offset += source;
  }
  return out;
}

// A steady 440 Hz tone through one speed region between stretches at its own speed, at every speed
// from 0.25x to 4x and for regions as short as three output frames:
// within 0.2 s of either join the tone's envelope stays within 3 dB of its level and a resonator
// tuned to it finds no step.
TEST(Tempo, AToneJoinsASpeedRegion) {
  const PlanarAudio tone = stereo_sine(440.0, 7 * 48000);
  struct Case {
    double speed;
    std::size_t region;  // output samples
  };
  const Case cases[] = {{0.25, 57600}, {0.5, 57600}, {0.75, 57600}, {1.5, 57600}, {2.0, 57600}, {3.0, 57600},
                        {4.0, 57600},  {0.25, 4800},  {0.5, 4800},  {2.0, 4800},  {4.0, 4800}};
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", " << c.region << " samples");
      const std::size_t source = static_cast<std::size_t>(std::llround(static_cast<double>(c.region) * c.speed));
      const PlanarAudio out = through_pieces(tone, {{48000, 48000}, {source, c.region}, {48000, 48000}});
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

TEST(Tempo, CopiesAndEmpties) {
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
  // Within one sample the other way: the recording as it is, cut.
  const PlanarAudio cut = skylume::fit_segment_audio(slice, 47999);
  EXPECT_TRUE(std::equal(cut[0].begin(), cut[0].end(), slice[0].begin()));
  // A stretched slice of a few samples still gives exactly its target.
  const PlanarAudio tiny = skylume::fit_segment_audio(stereo_sine(440.0, 200), 160);
  EXPECT_EQ(tiny[0].size(), 160u);
}

// Clicks (10 ms of 3 kHz, one a second) stretched on their own at the speeds users pick: every click
// is heard once and starts where the tempo puts it (input sample p at output p / speed). Measured
// before the transients were held at speed 1: the "atempo" chain moved them by 14-45 ms and lost
// or repeated some; WSOLA repeated them at 0.25x and 0.5x.
TEST(Tempo, ClicksKeepTheirTimesAtEverySpeed) {
  const std::size_t source = 480000;  // 10 s, the clicks off the frames' grid
  const PlanarAudio slice = stereo_clicks(source, 24000 + 1234, 48000);
  const std::vector<double> own = test_support::click_onset_samples(slice[0]);
  ASSERT_EQ(own.size(), 10u);
  for (const double speed : {0.25, 0.5, 0.6, 0.8, 1.25, 2.0, 3.0, 4.0}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    const std::uint64_t target = static_cast<std::uint64_t>(std::llround(static_cast<double>(source) / speed));
    const PlanarAudio out = skylume::fit_segment_audio(slice, target);
    const std::vector<test_support::Click> heard = test_support::clicks_heard(out[0]);
    ASSERT_EQ(heard.size(), own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_LE(std::fabs(heard[i].onset - own[i] / speed) / 48.0, 2.0) << "click " << i;
      EXPECT_EQ(heard[i].rises.size(), 1u) << "click " << i;
      EXPECT_GT(heard[i].peak, 0.7f) << "click " << i;
    }
  }
}

// Transients are found where a sound rises suddenly, not in steady sound however loud.
TEST(Tempo, TransientsAreSuddenRises) {
  const PlanarAudio clicks = stereo_clicks(96000, 24000 + 1234, 48000);
  const std::vector<skylume::Transient> found = skylume::find_transients(clicks, 0, 0, 96000);
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(static_cast<double>(found[i].at), 25234.0 + 48000.0 * static_cast<double>(i), 2.0);
    EXPECT_NEAR(static_cast<double>(found[i].length), 480.0, 120.0);
  }
  // The same first click, with the slice starting 5000 samples into x.
  EXPECT_NEAR(static_cast<double>(skylume::find_transients(clicks, 5000, 0, 48000).front().at), 25234.0 - 5000.0, 2.0);
  EXPECT_TRUE(skylume::find_transients(stereo_sine(440.0, 96000, 1.0f), 0, 1000, 96000).empty());
  EXPECT_TRUE(skylume::find_transients(PlanarAudio(2, std::vector<float>(96000, 0.0f)), 0, 0, 96000).empty());
}

// The time map: the slice's ends at their places, speed 1 over each transient's own length (from
// kHoldBefore before it to kHoldAfter after it) with its first sample where the segment's speed puts
// it, less room where the slice leaves less.
TEST(Tempo, TimeMapHoldsTransientsAtSpeedOne) {
  const double before_it = static_cast<double>(skylume::kHoldBefore), after_it = static_cast<double>(skylume::kHoldAfter);
  // 0.5x: 48000 samples into 96000, a transient of 480 samples at 10000.
  const skylume::TimeMap slow = skylume::make_time_map(48000, 96000, {{10000, 480}});
  EXPECT_DOUBLE_EQ(slow.input_at(-100.0), -100.0);
  EXPECT_DOUBLE_EQ(slow.input_at(96000.0 + 50.0), 48050.0);
  EXPECT_DOUBLE_EQ(slow.input_at(20000.0), 10000.0);
  EXPECT_DOUBLE_EQ(slow.input_at(20000.0 - before_it), 10000.0 - before_it);
  EXPECT_DOUBLE_EQ(slow.input_at(20000.0 + 480.0 + after_it), 10000.0 + 480.0 + after_it);
  EXPECT_LT(slow.input_at(20000.0 + 480.0 + after_it + 200.0), 10000.0 + 480.0 + after_it + 200.0);
  ASSERT_EQ(slow.pinned.size(), 1u);
  EXPECT_DOUBLE_EQ(slow.pinned[0].from, 20000.0 - before_it);
  EXPECT_DOUBLE_EQ(slow.pinned[0].to, 20000.0 + 480.0 + after_it);
  // 4x, a region of 1200 output samples whose first sample is a click: speed 1 from its start as
  // far as the output lasts.
  const skylume::TimeMap fast = skylume::make_time_map(4800, 1200, {{0, 480}});
  EXPECT_DOUBLE_EQ(fast.input_at(600.0), 600.0);
  EXPECT_DOUBLE_EQ(fast.input_at(1200.0), 4800.0);
  // A transient just before the slice keeps speed 1 into it.
  const skylume::TimeMap before = skylume::make_time_map(48000, 96000, {{-100, 480}});
  EXPECT_DOUBLE_EQ(before.input_at(380.0), 380.0);
  // Clicks closer than their holds (at 4x, 30 ms apart in the recording): each is held from its
  // first sample, the one before ending where the next starts.
  const skylume::TimeMap crowded = skylume::make_time_map(48000, 12000, {{4000, 480}, {5440, 480}});
  EXPECT_DOUBLE_EQ(crowded.input_at(1000.0), 4000.0);
  EXPECT_DOUBLE_EQ(crowded.input_at(1360.0), 5440.0);
  ASSERT_EQ(crowded.pinned.size(), 2u);
  EXPECT_DOUBLE_EQ(crowded.pinned[0].to, crowded.pinned[1].from);
  // Without transients: straight from (0, 0) to (source, target).
  const skylume::TimeMap plain = skylume::make_time_map(48000, 12000, {});
  EXPECT_DOUBLE_EQ(plain.input_at(6000.0), 24000.0);
  EXPECT_TRUE(plain.pinned.empty());
}

}  // namespace
