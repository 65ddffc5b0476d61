#include "tempo_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tempo_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;

double sine(double hz, std::size_t i) { return std::sin(2.0 * kPi * hz * static_cast<double>(i) / kRate); }

}  // namespace

std::size_t level_window(Signal signal) {
  switch (signal) {
    case Signal::bass: return 1746;   // two periods of 55 Hz
    case Signal::voice: return 640;   // two periods of 150 Hz
    case Signal::chord: return 480;
    case Signal::pink_noise: return 960;
    default: return 240;              // two periods of 440 Hz
  }
}

std::string signal_name(Signal signal) {
  switch (signal) {
    case Signal::clicks: return "clicks";
    case Signal::tone: return "tone";
    case Signal::chord: return "chord";
    case Signal::bass: return "bass";
    case Signal::voice: return "voice";
    case Signal::pink_noise: return "pink noise";
    case Signal::two_pitches: return "L/R pitches";
    case Signal::opposite_channels: return "L=-R";
  }
  return "?";
}

skylume::PlanarAudio make_signal(Signal signal, std::size_t samples, std::size_t first_click) {
  skylume::PlanarAudio a(2, std::vector<float>(samples, 0.0f));
  std::uint32_t seed = 12345;
  double pink[7] = {};
  double vibrato_phase = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    double l = 0.0, r = 0.0;
    switch (signal) {
      case Signal::clicks: {
        l = 0.05 * sine(440.0, i);
        if (i >= first_click) {
          const std::size_t into = (i - first_click) % 48000;
          if (into < 480) l += 0.7 * sine(3000.0, into);
        }
        r = l;
        break;
      }
      case Signal::tone: l = r = 0.5 * sine(440.0, i); break;
      case Signal::chord: l = r = 0.2 * (sine(261.63, i) + sine(329.63, i) + sine(392.0, i)); break;
      case Signal::bass: l = r = 0.4 * sine(55.0, i) + 0.2 * sine(110.0, i); break;
      case Signal::voice: {
        // 150 Hz with a 5.5 Hz vibrato of 2 %, twenty harmonics falling as 1/k.
        const double hz = 150.0 * (1.0 + 0.02 * std::sin(2.0 * kPi * 5.5 * static_cast<double>(i) / kRate));
        vibrato_phase += 2.0 * kPi * hz / kRate;
        for (int k = 1; k <= 20; ++k) l += 0.25 / k * std::sin(k * vibrato_phase);
        r = l;
        break;
      }
      case Signal::pink_noise: {
        // Paul Kellet's filter over a fixed pseudo-random white noise.
        seed = seed * 1664525u + 1013904223u;
        const double white = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        pink[0] = 0.99886 * pink[0] + white * 0.0555179;
        pink[1] = 0.99332 * pink[1] + white * 0.0750759;
        pink[2] = 0.96900 * pink[2] + white * 0.1538520;
        pink[3] = 0.86650 * pink[3] + white * 0.3104856;
        pink[4] = 0.55000 * pink[4] + white * 0.5329522;
        pink[5] = -0.7616 * pink[5] - white * 0.0168980;
        l = r = 0.05 * (pink[0] + pink[1] + pink[2] + pink[3] + pink[4] + pink[5] + pink[6] + white * 0.5362);
        pink[6] = white * 0.115926;
        break;
      }
      case Signal::two_pitches:
        l = 0.5 * sine(440.0, i);
        r = 0.5 * sine(587.33, i);
        break;
      case Signal::opposite_channels:
        l = 0.5 * sine(440.0, i);
        r = -l;
        break;
    }
    a[0][i] = static_cast<float>(l);
    a[1][i] = static_cast<float>(r);
  }
  return a;
}

std::vector<double> click_band(const std::vector<float>& x) {
  // Two cascaded band-pass biquads at 3.2 kHz (RBJ, constant 0 dB peak gain), about 2-4.5 kHz.
  const double w0 = 2.0 * kPi * 3200.0 / kRate;
  const double alpha = std::sin(w0) / (2.0 * 1.4);
  const double a0 = 1.0 + alpha;
  const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> band(x.begin(), x.end());
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : band) {
      const double y = b0 * v + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return band;
}

std::vector<double> band_runs(const std::vector<double>& band, double threshold) {
  std::vector<double> onsets;
  std::size_t last_above = 0;
  bool any = false;
  for (std::size_t i = 0; i < band.size(); ++i) {
    if (std::fabs(band[i]) <= threshold) continue;
    if (!any || i - last_above > 240) onsets.push_back(static_cast<double>(i));
    any = true;
    last_above = i;
  }
  return onsets;
}

std::vector<double> band_onsets(const std::vector<float>& x) {
  const std::vector<double> band = click_band(x);
  double peak = 0.0;
  for (const double v : band) peak = std::max(peak, std::fabs(v));
  if (peak <= 0.0) return {};
  return band_runs(band, 0.3 * peak);
}

std::vector<double> window_levels(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t kWindow) {
  constexpr std::size_t kStep = 24;
  std::vector<double> levels;
  for (std::size_t at = from; at + kWindow <= to && at + kWindow <= x.size(); at += kStep) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(x[i]) * x[i];
    levels.push_back(std::sqrt(sum / kWindow));
  }
  return levels;
}

double lowest_level_db(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t quiet_from,
                       std::size_t quiet_to, std::size_t window) {
  const std::vector<double> reference = window_levels(x, quiet_from, quiet_to, window);
  if (reference.empty()) return 0.0;
  const double floor = *std::min_element(reference.begin(), reference.end());
  double lowest = 0.0;
  for (const double level : window_levels(x, from, to, window))
    lowest = std::min(lowest, 20.0 * std::log10(std::max(level, 1e-9) / floor));
  return lowest;
}

}  // namespace tempo_test
