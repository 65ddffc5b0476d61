#include "tempo_scenes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tempo_signals.hpp"

namespace tempo_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;
constexpr std::size_t kLevelWindow = 480;

// A key click: two partials of 3 and 4.1 kHz decaying over about 6 ms, from sample `into` 0.
double key_click(std::size_t into) {
  const double t = static_cast<double>(into) / kRate;
  if (t >= 0.008) return 0.0;
  return 0.6 * std::exp(-t / 0.002) * (0.6 * std::sin(2.0 * kPi * 3000.0 * t) + 0.4 * std::sin(2.0 * kPi * 4100.0 * t));
}

// Harmonics of a voice at phase `phase` (radians of the fundamental) whose pitch is `f0`, shaped by
// formants at f1 and f2.
double voice(double phase, double f0, double f1, double f2) {
  double v = 0.0;
  for (int k = 1; k * f0 < 4000.0; ++k) {
    const double f = k * f0;
    const double g = 1.0 / (1.0 + std::pow((f - f1) / 90.0, 2)) + 0.5 / (1.0 + std::pow((f - f2) / 140.0, 2)) + 0.02;
    v += g * std::sin(k * phase);
  }
  return v;
}

}  // namespace

std::string scene_name(Scene scene) {
  switch (scene) {
    case Scene::typing: return "typing";
    case Scene::clicks_60ms: return "clicks/60ms";
    case Scene::narration: return "narration";
    case Scene::placed_clicks: return "clicks";
    case Scene::held_note: return "held note";
    case Scene::tone_1k: return "1 kHz";
    case Scene::vibrato_voice: return "vibrato";
  }
  return "?";
}

SceneSound make_scene(Scene scene, std::size_t samples, const std::vector<double>& places) {
  SceneSound s;
  std::vector<float> x(samples, 0.0f);
  std::uint32_t seed = 2024;
  const auto random = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;  // [0, 1)
  };
  // Clicks' places first.
  switch (scene) {
    case Scene::typing:
      for (double at = 4800.0; at < static_cast<double>(samples); at += std::floor(4000.0 + 2000.0 * random()))
        s.clicks.push_back(at);
      break;
    case Scene::clicks_60ms:
      for (double at = 4800.0; at < static_cast<double>(samples); at += 2880.0) s.clicks.push_back(at);
      break;
    case Scene::narration:
      for (double at = 24000.0; at < static_cast<double>(samples); at += 48000.0) s.clicks.push_back(at);
      break;
    case Scene::placed_clicks: s.clicks = places; break;
    default: break;
  }
  double pink[3] = {};
  double phase = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0.0;
    switch (scene) {
      case Scene::typing:
      case Scene::clicks_60ms: {
        // Room noise about -45 dBFS.
        const double white = 2.0 * random() - 1.0;
        pink[0] = 0.99765 * pink[0] + white * 0.0990460;
        pink[1] = 0.96300 * pink[1] + white * 0.2965164;
        pink[2] = 0.57000 * pink[2] + white * 1.0526913;
        v = 0.004 * (pink[0] + pink[1] + pink[2] + white * 0.1848);
        break;
      }
      case Scene::narration: {
        // Syllables of 200 ms every 250 ms, one starting 25 ms before each click (5 ms attack,
        // 20 ms release).
        const double into = std::fmod(t - 0.475 + 3.0, 0.25);
        const double envelope = into < 0.005 ? into / 0.005 : into < 0.18 ? 1.0 : into < 0.2 ? 1.0 - (into - 0.18) / 0.02 : 0.0;
        phase += 2.0 * kPi * 140.0 / kRate;
        v = envelope * 0.12 * voice(phase, 140.0, 650.0, 1100.0);
        break;
      }
      case Scene::placed_clicks: v = 0.05 * std::sin(2.0 * kPi * 440.0 * t); break;
      case Scene::held_note:
        phase += 2.0 * kPi * 150.0 / kRate;
        v = 0.15 * voice(phase, 150.0, 750.0, 1200.0);
        break;
      case Scene::tone_1k: v = 0.5 * std::sin(2.0 * kPi * 1000.0 * t); break;
      case Scene::vibrato_voice: {
        const double f0 = 150.0 * (1.0 + 0.03 * std::sin(2.0 * kPi * 5.5 * t));
        phase += 2.0 * kPi * f0 / kRate;
        v = 0.15 * voice(phase, f0, 700.0, 1200.0);
        break;
      }
    }
    x[i] = static_cast<float>(v);
  }
  for (const double at : s.clicks)
    for (std::size_t k = 0; k < 400 && static_cast<std::size_t>(at) + k < samples; ++k)
      x[static_cast<std::size_t>(at) + k] += static_cast<float>(key_click(k));
  s.pitch_hz = scene == Scene::held_note ? 750.0 : scene == Scene::tone_1k ? 1000.0 : 0.0;
  s.audio = skylume::PlanarAudio{x, x};
  return s;
}

ClickCount count_clicks(const std::vector<float>& x, const std::vector<double>& expected, double threshold,
                        double from, double to) {
  const std::vector<double> onsets = band_runs(click_band(x), threshold);
  std::vector<double> places;
  for (const double e : expected)
    if (e >= from && e < to) places.push_back(e);
  ClickCount count;
  count.expected = static_cast<int>(places.size());
  std::vector<int> heard(places.size(), 0);
  for (const double o : onsets) {
    if (o < from - 480.0 || o >= to) continue;
    std::size_t nearest = places.size();
    double distance = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < places.size(); ++k)
      if (std::fabs(o - places[k]) < distance) {
        distance = std::fabs(o - places[k]);
        nearest = k;
      }
    if (nearest == places.size() || distance > 480.0) {
      ++count.doubled;
      continue;
    }
    ++heard[nearest];
    count.worst_ms = std::max(count.worst_ms, distance / 48.0);
  }
  for (const int h : heard) {
    if (h == 0) ++count.lost;
    if (h > 1) count.doubled += h - 1;
  }
  return count;
}

double pitch_cents(const std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
  to = std::min(to, x.size());
  if (to <= from + 16) return 0.0;
  // At most the middle 0.5 s: as precise, and the search stays quick.
  if (to - from > 24000) {
    from += (to - from - 24000) / 2;
    to = from + 24000;
  }
  const std::size_t n = to - from;
  // The Hann-windowed spectrum's magnitude at f, maximised by golden-section search.
  const auto magnitude = [&](double f) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
      const double a = 2.0 * kPi * f * static_cast<double>(i) / kRate;
      re += w * x[from + i] * std::cos(a);
      im += w * x[from + i] * std::sin(a);
    }
    return re * re + im * im;
  };
  // The coarse best on a grid of 2 Hz, then refined.
  double best = hz, best_value = -1.0;
  for (double f = hz * 0.92; f <= hz * 1.08; f += 2.0) {
    const double v = magnitude(f);
    if (v > best_value) {
      best_value = v;
      best = f;
    }
  }
  double a = best - 2.0, b = best + 2.0;
  const double r = 0.6180339887498949;
  for (int k = 0; k < 30; ++k) {
    const double c = b - r * (b - a), d = a + r * (b - a);
    if (magnitude(c) > magnitude(d)) b = d; else a = c;
  }
  return 1200.0 * std::log2(0.5 * (a + b) / hz);
}

double level_percentile_db(const std::vector<float>& x, std::size_t from, std::size_t to, double percent,
                           double reference) {
  std::vector<double> l = window_levels(x, from, to, kLevelWindow);
  if (l.empty() || reference <= 0.0) return 0.0;
  const std::size_t k = std::min(l.size() - 1, static_cast<std::size_t>(percent / 100.0 * static_cast<double>(l.size())));
  std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(k), l.end());
  return 20.0 * std::log10(std::max(l[k], 1e-9) / reference);
}

double median_level(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::vector<double> l = window_levels(x, from, to, kLevelWindow);
  if (l.empty()) return 0.0;
  std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
  return l[l.size() / 2];
}

}  // namespace tempo_test
