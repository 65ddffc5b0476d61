#pragma once
// Measures of decoded sound that the audio and export tests share.

#include <cstddef>
#include <utility>
#include <vector>

namespace test_support {

// The largest |x[i+1] - 2x[i] + x[i-1]| over [from, to) (clamped to the samples): a sine's own
// curvature (amplitude × ω², ω in radians a sample) plus any codec noise, unless its phase or level
// jumps there.
float largest_kink(const std::vector<float>& x, std::size_t from, std::size_t to);

// The envelope of a tone of `hz` (at 48 kHz) at every `step` samples from `from` to `to`: its
// amplitude over the period starting there (quadrature), in dB against the median of those
// amplitudes.
struct Envelope {
  std::vector<double> at;  // sample indices
  std::vector<double> db;
};
Envelope tone_envelope(const std::vector<float>& x, double hz, std::size_t from, std::size_t to, std::size_t step);

// The lowest of the envelope's values whose sample lies within [from, to).
double lowest_db(const Envelope& envelope, double from, double to);

// Where a tone of `hz` steps in [from, to): the residual of a resonator tuned to it
// (x[n] - 2cos(w)x[n-1] + x[n-2], which a continuous tone keeps near zero whatever its phase)
// above `fraction` of the tone's median amplitude over [from, to); places closer than 10 ms count
// once. Sample indices.
std::vector<std::size_t> tone_steps(const std::vector<float>& x, double hz, std::size_t from, std::size_t to,
                                    double fraction);

// Each click of a sound (a run above a tenth of the sound's peak, ended by 4800 samples, 0.1 s at
// 48 kHz, below it): its peak, where it starts (the first sample above half its own peak) and where
// it rises above that again after more than 5 ms of quieter sound.
struct Click {
  double onset = 0.0;
  std::vector<double> rises;  // sample indices, the onset first
  float peak = 0.0f;
};
std::vector<Click> clicks_heard(const std::vector<float>& x);

// Where each click of a sound starts: the onset of each click clicks_heard finds, as a sample index.
std::vector<double> click_onset_samples(const std::vector<float>& x);

}  // namespace test_support
