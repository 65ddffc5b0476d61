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

}  // namespace test_support
