#pragma once
// Measures of decoded sound that the audio and export tests share.

#include <cstddef>
#include <vector>

namespace test_support {

// The largest |x[i+1] - 2x[i] + x[i-1]| over [from, to) (clamped to the samples): a sine's own
// curvature (amplitude × ω², ω in radians a sample) plus any codec noise, unless its phase or level
// jumps there.
float largest_kink(const std::vector<float>& x, std::size_t from, std::size_t to);

}  // namespace test_support
