#pragma once
// Saturating sample-count arithmetic shared by the export's audio modules: results that would leave
// the unsigned 64-bit range stick at its maximum instead of wrapping.
//
// Thread-safety: pure functions.

#include <cmath>
#include <cstdint>
#include <limits>

namespace skylume::saturating {

// round(x) half away from zero, at least 0, saturated to the unsigned 64-bit range; NaN gives 0.
inline std::uint64_t round_u64(double x) {
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace skylume::saturating
