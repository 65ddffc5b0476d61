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
    case Scene::pad_hats: return "pad under hats";
    case Scene::split_click: return "L clicks, R tone";
    case Scene::click_on_tone: return "clicks on a tone";
    case Scene::kick_bass: return "kick over bass";
    case Scene::speech: return "speech";
    case Scene::applause: return "applause";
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
    case Scene::split_click:
    case Scene::click_on_tone:
      for (double at = 6000.0; at < static_cast<double>(samples); at += 12000.0) s.clicks.push_back(at);
      break;
    default: break;
  }
  // Other transients, not counted as clicks: hats, kicks, claps, and the speech's syllables.
  std::vector<double> hits;
  switch (scene) {
    case Scene::pad_hats:
      for (double at = 3000.0; at < static_cast<double>(samples); at += 6000.0) hits.push_back(at);
      break;
    case Scene::kick_bass:
      for (double at = 12000.0; at < static_cast<double>(samples); at += 24000.0) hits.push_back(at);
      break;
    case Scene::applause:
      for (double at = 0.0; at < static_cast<double>(samples); at += std::floor(1600.0 * random())) hits.push_back(at);
      break;
    case Scene::speech:
      for (double at = 2400.0; at < static_cast<double>(samples); at += std::floor(8600.0 + 3000.0 * random()))
        hits.push_back(at);
      break;
    default: break;
  }
  std::vector<float> right;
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
      case Scene::pad_hats: v = 0.2 * std::sin(2.0 * kPi * 220.0 * t) + 0.15 * std::sin(2.0 * kPi * 330.0 * t); break;
      case Scene::kick_bass: v = 0.25 * std::sin(2.0 * kPi * 110.0 * t); break;
      case Scene::click_on_tone: v = 0.5 * std::sin(2.0 * kPi * 440.0 * t); break;
      case Scene::split_click:
        if (right.empty()) right.assign(samples, 0.0f);
        right[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * t));
        break;
      default: break;
    }
    x[i] = static_cast<float>(v);
  }
  const auto noise_burst = [&](double at, double amplitude, double decay, std::size_t length, bool bright) {
    double previous = 0.0;
    for (std::size_t k = 0; k < length && static_cast<std::size_t>(at) + k < samples; ++k) {
      const double white = 2.0 * random() - 1.0;
      const double n = bright ? white - previous : white;  // a first difference: hiss
      previous = white;
      x[static_cast<std::size_t>(at) + k] += static_cast<float>(amplitude * std::exp(-static_cast<double>(k) / kRate / decay) * n);
    }
  };
  switch (scene) {
    case Scene::pad_hats:
      for (const double at : hits) noise_burst(at, 0.25, 0.012, 2400, true);
      break;
    case Scene::applause:
      for (const double at : hits) noise_burst(at, 0.1 + 0.2 * random(), 0.01, 2400, false);
      break;
    case Scene::kick_bass:
      for (const double at : hits) {
        double kick_phase = 0.0;
        for (std::size_t k = 0; k < 9600 && static_cast<std::size_t>(at) + k < samples; ++k) {
          const double u = static_cast<double>(k) / kRate;
          kick_phase += 2.0 * kPi * (50.0 + 100.0 * std::exp(-u / 0.03)) / kRate;
          x[static_cast<std::size_t>(at) + k] +=
              static_cast<float>(0.6 * std::exp(-u / 0.08) * std::sin(kick_phase) + key_click(k));
        }
      }
      break;
    case Scene::speech: {
      // Each syllable: a fricative or a plosive burst, then a vowel of 120-170 ms whose pitch falls
      // from 160 to 120 Hz, with a 5 ms attack and a 20 ms release.
      double voice_phase = 0.0;
      for (const double at : hits) {
        const bool fricative = random() < 0.5;
        noise_burst(at, fricative ? 0.06 : 0.25, fricative ? 0.02 : 0.003, fricative ? 2400 : 480, true);
        const std::size_t start = static_cast<std::size_t>(at) + (fricative ? 2400 : 720);
        const std::size_t length = static_cast<std::size_t>(5760.0 + 2400.0 * random());
        const double f1 = 500.0 + 300.0 * random();
        for (std::size_t k = 0; k < length && start + k < samples; ++k) {
          const double u = static_cast<double>(k) / kRate;
          const double f0 = 160.0 - 40.0 * static_cast<double>(k) / static_cast<double>(length);
          voice_phase += 2.0 * kPi * f0 / kRate;
          const double envelope = std::min({1.0, u / 0.005, static_cast<double>(length - k) / 960.0});
          x[start + k] += static_cast<float>(envelope * 0.12 * voice(voice_phase, f0, f1, 1500.0));
        }
      }
      break;
    }
    default: break;
  }
  for (const double at : s.clicks)
    for (std::size_t k = 0; k < 400 && static_cast<std::size_t>(at) + k < samples; ++k)
      x[static_cast<std::size_t>(at) + k] += static_cast<float>(key_click(k));
  s.pitch_hz = scene == Scene::held_note ? 750.0 : scene == Scene::tone_1k ? 1000.0 : 0.0;
  switch (scene) {
    case Scene::pad_hats: s.steady = true, s.band_below_hz = 600.0; break;
    case Scene::split_click: s.steady = true, s.band_channel = 1; break;
    case Scene::click_on_tone: s.steady = true, s.band_below_hz = 1000.0; break;
    case Scene::kick_bass: s.steady = true, s.band_below_hz = 160.0; break;
    case Scene::speech: s.steady = true, s.band_below_hz = 1000.0; break;
    case Scene::applause: s.steady = true; break;
    default: break;
  }
  s.audio = skylume::PlanarAudio{x, right.empty() ? x : right};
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

std::vector<float> low_pass(const std::vector<float>& x, double hz) {
  if (hz <= 0.0) return x;
  const double w0 = 2.0 * kPi * hz / kRate;
  const double alpha = std::sin(w0) / (2.0 * 0.7071067811865476);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 - std::cos(w0)) / 2.0 / a0, b1 = (1.0 - std::cos(w0)) / a0, b2 = b0;
  const double a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> y(x.begin(), x.end());
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return std::vector<float>(y.begin(), y.end());
}

double rms_level(const std::vector<float>& x, std::size_t from, std::size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace tempo_test
