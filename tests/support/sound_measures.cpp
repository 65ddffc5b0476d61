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

std::vector<Click> clicks_heard(const std::vector<float>& x) {
  float loudest = 0.0f;
  for (float v : x) loudest = std::max(loudest, std::fabs(v));
  // Each click: a run of sound above a tenth of the loudest, ended by 0.1 s below it.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < 0.1f * loudest) continue;
    if (spans.empty() || i - spans.back().second > 4800) spans.push_back({i, i + 1});
    else spans.back().second = i + 1;
  }
  std::vector<Click> clicks;
  for (const auto& [from, to] : spans) {
    Click click;
    for (std::size_t i = from; i < to; ++i) click.peak = std::max(click.peak, std::fabs(x[i]));
    std::size_t last = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (std::fabs(x[i]) < 0.5f * click.peak) continue;
      if (click.rises.empty() || i - last > 240) click.rises.push_back(static_cast<double>(i));
      last = i;
    }
    click.onset = click.rises.front();
    clicks.push_back(click);
  }
  return clicks;
}

std::vector<double> click_onset_samples(const std::vector<float>& x) {
  std::vector<double> onsets;
  for (const Click& click : clicks_heard(x)) onsets.push_back(click.onset);
  return onsets;
}

namespace {
constexpr double kTwoPi = 6.283185307179586;

// The amplitude of the `hz` tone in the `period` samples of `x` from `at` (quadrature sums).
double tone_amplitude(const std::vector<float>& x, std::size_t at, double hz, std::size_t period) {
  double in = 0.0, quad = 0.0;
  for (std::size_t k = 0; k < period; ++k) {
    const double w = kTwoPi * hz * static_cast<double>(k) / 48000.0;
    in += x[at + k] * std::cos(w);
    quad += x[at + k] * std::sin(w);
  }
  return 2.0 * std::sqrt(in * in + quad * quad) / static_cast<double>(period);
}
}  // namespace

Envelope tone_envelope(const std::vector<float>& x, double hz, std::size_t from, std::size_t to, std::size_t step) {
  const std::size_t period = static_cast<std::size_t>(std::lround(48000.0 / hz));
  Envelope e;
  std::vector<double> amplitudes;
  for (std::size_t at = from; at + period <= std::min(to, x.size()); at += step) {
    e.at.push_back(static_cast<double>(at));
    amplitudes.push_back(tone_amplitude(x, at, hz, period));
  }
  if (amplitudes.empty()) return e;
  std::vector<double> sorted = amplitudes;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = std::max(sorted[sorted.size() / 2], 1e-12);
  for (const double a : amplitudes) e.db.push_back(20.0 * std::log10(std::max(a, 1e-12) / median));
  return e;
}

double lowest_db(const Envelope& envelope, double from, double to) {
  double lowest = 0.0;
  for (std::size_t i = 0; i < envelope.at.size(); ++i)
    if (envelope.at[i] >= from && envelope.at[i] < to) lowest = std::min(lowest, envelope.db[i]);
  return lowest;
}

std::vector<std::size_t> tone_steps(const std::vector<float>& x, double hz, std::size_t from, std::size_t to,
                                    double fraction) {
  to = std::min(to, x.size());
  std::vector<std::size_t> steps;
  if (to < from + 3) return steps;
  // The tone's amplitude every millisecond, for its median.
  const std::size_t period = static_cast<std::size_t>(std::lround(48000.0 / hz));
  std::vector<double> amplitudes;
  for (std::size_t at = from; at + period <= to; at += 48) amplitudes.push_back(tone_amplitude(x, at, hz, period));
  if (amplitudes.empty()) return steps;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2),
                   amplitudes.end());
  const double threshold = fraction * amplitudes[amplitudes.size() / 2];
  const double coefficient = 2.0 * std::cos(kTwoPi * hz / 48000.0);
  std::size_t last = 0;
  for (std::size_t n = std::max<std::size_t>(from, 2); n < to; ++n) {
    const double residual = x[n] - coefficient * x[n - 1] + x[n - 2];
    if (std::fabs(residual) <= threshold) continue;
    if (steps.empty() || n - last > 480) steps.push_back(n);
    last = n;
  }
  return steps;
}

}  // namespace test_support
