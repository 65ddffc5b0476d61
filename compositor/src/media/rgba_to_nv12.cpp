#include "compositor/src/media/rgba_to_nv12.hpp"

#include <cmath>

namespace skylume {
namespace {

// Fixed point with 16 fraction bits. Luma: 16 + 219 (0.2126 R + 0.7152 G + 0.0722 B) / 255.
constexpr double kLumaScale = 219.0 / 255.0;
constexpr std::int32_t fixed(double v) { return std::int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr std::int32_t kYr = fixed(0.2126 * kLumaScale), kYg = fixed(0.7152 * kLumaScale),
                       kYb = fixed(0.0722 * kLumaScale);
// Chroma from the sums of a block's four pixels: 128 + (B - Y) 224 / (2 (1 - 0.0722)) / 255 with
// the average (a quarter of the sum), and the same for Cr with R.
constexpr double kCb = 120.715675 / (4.0 * 255.0), kCr = 142.24028 / (4.0 * 255.0);
constexpr std::int32_t kCbR = fixed(-0.2126 * kCb), kCbG = fixed(-0.7152 * kCb), kCbB = fixed((1.0 - 0.0722) * kCb);
constexpr std::int32_t kCrR = fixed((1.0 - 0.2126) * kCr), kCrG = fixed(-0.7152 * kCr), kCrB = fixed(-0.0722 * kCr);
constexpr std::int32_t kHalf = 1 << 15;

std::uint8_t luma_of(const std::uint8_t* p) {
  return std::uint8_t((kYr * p[0] + kYg * p[1] + kYb * p[2] + (16 << 16) + kHalf) >> 16);
}

}  // namespace

void rgba_to_nv12(const Nv12Conversion& k) {
  if (k.width == 0 || k.height == 0 || (k.width | k.height) & 1u) return;
  for (std::uint32_t y = 0; y < k.height; y += 2) {
    const std::uint8_t* top = k.rgba + std::size_t(y) * k.rgba_pitch;
    const std::uint8_t* bottom = top + k.rgba_pitch;
    std::uint8_t* luma_top = k.luma + std::size_t(y) * k.luma_pitch;
    std::uint8_t* luma_bottom = luma_top + k.luma_pitch;
    std::uint8_t* chroma = k.chroma + std::size_t(y / 2) * k.chroma_pitch;
    for (std::uint32_t x = 0; x < k.width; ++x) {
      luma_top[x] = luma_of(top + x * 4);
      luma_bottom[x] = luma_of(bottom + x * 4);
    }
    for (std::uint32_t x = 0; x < k.width; x += 2) {
      const std::uint8_t* a = top + x * 4;
      const std::uint8_t* b = bottom + x * 4;
      const std::int32_t r = a[0] + a[4] + b[0] + b[4];
      const std::int32_t g = a[1] + a[5] + b[1] + b[5];
      const std::int32_t bl = a[2] + a[6] + b[2] + b[6];
      // Both stay within 16..240: the shift of a sum that is never negative.
      chroma[x] = std::uint8_t((kCbR * r + kCbG * g + kCbB * bl + (128 << 16) + kHalf) >> 16);
      chroma[x + 1] = std::uint8_t((kCrR * r + kCrG * g + kCrB * bl + (128 << 16) + kHalf) >> 16);
    }
  }
}

}  // namespace skylume
