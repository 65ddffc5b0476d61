// The percussive part of a sound: a steady tone leaves almost nothing in it, a click over the tone
// goes into it nearly whole, and a click in one channel takes nothing from the tone in the other.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/harmonic_percussive.hpp"

namespace {

using skylume::PlanarAudio;

constexpr double kPi = 3.14159265358979323846;

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// A 6 ms click of 3 kHz at `at`.
void add_click(std::vector<float>& x, std::size_t at) {
  for (std::size_t k = 0; k < 288 && at + k < x.size(); ++k) {
    const double t = static_cast<double>(k) / 48000.0;
    x[at + k] += static_cast<float>(0.6 * std::exp(-t / 0.0015) * std::sin(2.0 * kPi * 3000.0 * t));
  }
}

TEST(HarmonicPercussive, TonesStayOutClicksGoIn) {
  constexpr std::size_t kLength = 48000;
  constexpr std::size_t kClick = 24000;
  struct Case {
    std::string name;
    bool click_left;       // a click in the left channel
    double tone_hz;        // a tone in both channels (0: none)
  };
  const Case cases[] = {
      {"a 440 Hz tone", false, 440.0},
      {"a 220 Hz tone", false, 220.0},
      {"a click alone", true, 0.0},
      {"a click over a 440 Hz tone", true, 440.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanarAudio x(2, std::vector<float>(kLength, 0.0f));
    for (std::size_t i = 0; i < kLength; ++i)
      for (auto& channel : x) channel[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * c.tone_hz * static_cast<double>(i) / 48000.0));
    PlanarAudio tone = x;
    if (c.click_left) add_click(x[0], kClick);
    const PlanarAudio p = skylume::percussive_part(x);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), kLength);
    // Away from the click (and 50 ms from the ends), the percussive part holds almost nothing of
    // the tone, in either channel.
    if (c.tone_hz > 0.0)
      for (std::size_t ch = 0; ch < 2; ++ch) {
        const double away = energy(p[ch], 2400, kClick - 2400) + energy(p[ch], kClick + 2400, kLength - 2400);
        const double whole = energy(x[ch], 2400, kClick - 2400) + energy(x[ch], kClick + 2400, kLength - 2400);
        EXPECT_LT(db(away / whole), -30.0) << "channel " << ch;
      }
    if (c.click_left) {
      // Over the click, the percussive part is the click: what is left of it against the click's
      // own energy.
      std::vector<float> residue(kLength), click(kLength);
      for (std::size_t i = 0; i < kLength; ++i) {
        click[i] = x[0][i] - tone[0][i];
        residue[i] = p[0][i] - click[i];
      }
      EXPECT_LT(db(energy(residue, kClick - 480, kClick + 960) / energy(click, kClick, kClick + 480)), -10.0);
      // The right channel's tone stays whole there.
      if (c.tone_hz > 0.0) {
        EXPECT_LT(db(energy(p[1], kClick - 480, kClick + 960) / energy(x[1], kClick - 480, kClick + 960)), -30.0);
      }
    }
  }
}

}  // namespace
