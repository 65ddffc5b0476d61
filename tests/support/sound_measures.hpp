#pragma once
// Measures of decoded sound that the audio and export tests share.

#include <cstddef>
#include <vector>

namespace test_support {

// The largest |x[i+1] - 2x[i] + x[i-1]| over [from, to) (clamped to the samples): a sine's own
// curvature (amplitude × ω², ω in radians a sample) plus any codec noise, unless its phase or level
// jumps there.
float largest_kink(const std::vector<float>& x, std::size_t from, std::size_t to);

// Where each click of a sound starts: the first sample of each run above half the sound's peak, as
// a sample index, a run ending after 4800 samples (0.1 s at 48 kHz) of quiet.
std::vector<double> click_onset_samples(const std::vector<float>& x);

}  // namespace test_support
