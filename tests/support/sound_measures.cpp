#include "tests/support/sound_measures.hpp"

#include <algorithm>
#include <cmath>

namespace test_support {

float largest_kink(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float worst = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < std::min(to, x.size()); ++i)
    worst = std::max(worst, std::fabs(x[i + 1] - 2.0f * x[i] + x[i - 1]));
  return worst;
}

std::vector<double> click_onset_samples(const std::vector<float>& x) {
  float peak = 0.0f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  std::vector<double> onsets;
  std::size_t last = 0;
  bool any = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < 0.5f * peak) continue;
    if (!any || i - last > 4800) onsets.push_back(static_cast<double>(i));
    last = i;
    any = true;
  }
  return onsets;
}

}  // namespace test_support
