#include "compositor/src/media/rgba_to_nv12.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using skylume::Nv12Conversion;

// The conversion passes' formulas in double precision, rounded to the nearest level.
int ref_luma(const std::uint8_t* p) {
  return int(std::lround(16.0 + 219.0 / 255.0 * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2])));
}

std::pair<int, int> ref_chroma(const std::uint8_t* a, const std::uint8_t* b) {
  double c[3];
  for (int k = 0; k < 3; ++k) c[k] = (a[k] + a[4 + k] + b[k] + b[4 + k]) / 4.0;
  const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  return {int(std::lround((c[2] - y) / 255.0 * 120.715675 + 128.0)), int(std::lround((c[0] - y) / 255.0 * 142.24028 + 128.0))};
}

// Primaries, greys and noise, in rows of a block's pixels: every output within one level of the
// formulas (rounding at a tie may go either way), the extremes exact, padding bytes untouched.
TEST(RgbaToNv12, MatchesTheConversionFormulas) {
  const std::uint32_t w = 10, h = 6, rgba_pitch = w * 4 + 8, luma_pitch = w + 3, chroma_pitch = w + 5;
  std::vector<std::uint8_t> rgba(std::size_t(rgba_pitch) * h, 0);
  const std::uint8_t colours[][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                     {128, 128, 128}, {16, 200, 90},  {250, 3, 77},  {1, 2, 3},     {90, 90, 91}};
  std::uint32_t seed = 7;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[y * rgba_pitch + x * 4];
      if (y < 2) {
        // Blocks of one colour each.
        const auto& c = colours[(x / 2) + 5 * (y / 2)];
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
      } else {
        for (int k = 0; k < 3; ++k) p[k] = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
      }
      p[3] = std::uint8_t(x * 25);  // ignored
    }
  }
  std::vector<std::uint8_t> luma(std::size_t(luma_pitch) * h, 0xA5), chroma(std::size_t(chroma_pitch) * h / 2, 0xA5);
  Nv12Conversion k;
  k.rgba = rgba.data();
  k.rgba_pitch = rgba_pitch;
  k.width = w;
  k.height = h;
  k.luma = luma.data();
  k.luma_pitch = luma_pitch;
  k.chroma = chroma.data();
  k.chroma_pitch = chroma_pitch;
  skylume::rgba_to_nv12(k);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      EXPECT_NEAR(luma[y * luma_pitch + x], ref_luma(&rgba[y * rgba_pitch + x * 4]), 1) << x << ", " << y;
    }
    for (std::uint32_t x = w; x < luma_pitch; ++x) EXPECT_EQ(luma[y * luma_pitch + x], 0xA5);
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w; x += 2) {
      const auto [cb, cr] = ref_chroma(&rgba[2 * y * rgba_pitch + x * 4], &rgba[(2 * y + 1) * rgba_pitch + x * 4]);
      EXPECT_NEAR(chroma[y * chroma_pitch + x], cb, 1) << x << ", " << y;
      EXPECT_NEAR(chroma[y * chroma_pitch + x + 1], cr, 1) << x << ", " << y;
    }
    for (std::uint32_t x = w; x < chroma_pitch; ++x) EXPECT_EQ(chroma[y * chroma_pitch + x], 0xA5);
  }
  // Black and white: the range's ends, neutral chroma.
  EXPECT_EQ(luma[0], 16);
  EXPECT_EQ(luma[2], 235);
  EXPECT_EQ(chroma[0], 128);
  EXPECT_EQ(chroma[1], 128);
  EXPECT_EQ(chroma[2], 128);
  EXPECT_EQ(chroma[3], 128);

  // An odd size converts nothing.
  std::vector<std::uint8_t> untouched = luma;
  k.width = w - 1;
  skylume::rgba_to_nv12(k);
  EXPECT_EQ(luma, untouched);
}

}  // namespace
