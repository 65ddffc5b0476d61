#pragma once
// Small numeric helpers shared by the timeline evaluation.
//
// Two rules hold everywhere in the timeline code:
// - a clamp is min(max(x, lo), hi) with NaN-ignoring min and max: a NaN x gives lo, and bounds that
//   cross (lo > hi, for example a clip whose end lies before its start) give hi instead of tripping
//   an assertion;
// - a float-to-integer conversion saturates, NaN giving 0.

#include <cmath>
#include <cstdint>
#include <limits>

namespace skylume {

// min(max(x, lo), hi), NaN operands ignored.
inline float clampf(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }
inline double clampd(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

// The smoothstep curve 3v² - 2v³ of v = x clamped to [0, 1] (NaN gives 0).
inline float smoothstep01(float x) {
  const float v = clampf(x, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
}

// Saturating conversion to u64: NaN and negative values give 0, values at or above 2^64 give
// 2^64 - 1. The fraction is truncated.
inline std::uint64_t saturate_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// round(x) half away from zero, converted as saturate_u64 does (NaN and negatives give 0).
inline std::uint64_t round_u64(double x) { return saturate_u64(std::round(x)); }

// Saturating addition and multiplication of counts.
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace skylume

namespace skylume {

// A point in fractions of the recorded screen (or of the canvas, per use).
struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Vec2&) const = default;
};

}  // namespace skylume
