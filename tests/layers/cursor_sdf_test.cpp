// The sprite distance field (exact transform, sign, zero crossing, sizes, limits), its half-float
// conversion, and the sculpted theme texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compositor/src/frame/cursor/cursor_sdf.hpp"
#include "compositor/src/frame/cursor/sculpt.hpp"

namespace skylume {
namespace {

// An RGBA sprite whose alpha is 255 inside [x0, x1) x [y0, y1), 0 elsewhere.
platform::image::RgbaImage sprite(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t x1, std::uint32_t y1) {
  platform::image::RgbaImage image(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.pixels[(y * w + x) * 4 + 3] = (x >= x0 && x < x1 && y >= y0 && y < y1) ? 255 : 0;
    }
  }
  return image;
}

TEST(DistanceTransform, SquaredDistancesToTheNearestSetCell) {
  // 5 x 3 mask with set cells at (0, 0) and (4, 2).
  const std::vector<std::uint8_t> mask{1, 0, 0, 0, 0,  //
                                       0, 0, 0, 0, 0,  //
                                       0, 0, 0, 0, 1};
  const auto d = distance_transform(mask, 5, 3);
  const double want[15] = {0, 1, 4, 5, 4,  //
                           1, 2, 5, 2, 1,  //
                           4, 5, 4, 1, 0};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(d[i], want[i]) << "cell " << i;
  const auto none = distance_transform(std::vector<std::uint8_t>(6, 0), 3, 2);
  for (double v : none) EXPECT_TRUE(std::isinf(v));
}

TEST(SpriteField, FilledSquareIsNegativeInsideWithItsZeroCrossingOnTheEdge) {
  // 8 x 8 sprite, opaque square from pixel 2 to 6: in field samples (4 per pixel) from 8 to 24.
  auto field = build_sprite_field(sprite(8, 8, 2, 2, 6, 6), 2048);
  ASSERT_TRUE(field.has_value()) << field.error().text();
  ASSERT_EQ(field->width, 32u);
  ASSERT_EQ(field->height, 32u);
  const auto at = [&](int x, int y) { return field->values[std::size_t(y) * 32 + x]; };
  EXPECT_LT(at(16, 16), -0.1f) << "centre";
  EXPECT_GT(at(0, 0), 0.1f) << "corner";
  // Along the middle row the sign changes exactly once on each side, within a sample of the edge.
  int first_inside = -1, last_inside = -1;
  for (int x = 0; x < 32; ++x) {
    if (at(x, 16) < 0) {
      if (first_inside < 0) first_inside = x;
      last_inside = x;
    }
  }
  EXPECT_NEAR(first_inside, 8, 1);
  EXPECT_NEAR(last_inside, 23, 1);
  // Units of the longer side: 4 samples outside the edge is about 4 / 32.
  EXPECT_NEAR(at(16, 3), 4.5f / 32.0f, 1.5f / 32.0f);
  EXPECT_NEAR(field->top, 8.0f / 32.0f, 0.001f);
  EXPECT_EQ(field->aspect, (std::array<float, 2>{1, 1}));
}

TEST(SpriteField, SizesEmptySpritesAndLimits) {
  auto clear = build_sprite_field(sprite(16, 32, 0, 0, 0, 0), 2048);
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->width, 64u);
  EXPECT_EQ(clear->height, 128u);
  EXPECT_EQ(clear->aspect, (std::array<float, 2>{0.5f, 1}));
  EXPECT_EQ(clear->top, 1.0f);
  for (float v : clear->values) ASSERT_GT(v, 0.0f);
  // A fully opaque sprite still crosses zero at its border (the empty margin).
  auto full = build_sprite_field(sprite(4, 4, 0, 0, 4, 4), 2048);
  ASSERT_TRUE(full.has_value());
  EXPECT_LT(full->values[8 * 16 + 8], 0.0f);
  EXPECT_GT(full->values[0], full->values[8 * 16 + 8]);
  // One pixel gives a 4 x 4 field.
  auto one = build_sprite_field(sprite(1, 1, 0, 0, 1, 1), 2048);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->values.size(), 16u);
  // Over the limit: refused before anything is built; an inconsistent image too.
  auto big = build_sprite_field(sprite(600, 2, 0, 0, 1, 1), 2048);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().text().find("2400x8"), std::string::npos) << big.error().text();
  platform::image::RgbaImage broken(4, 4);
  broken.pixels.resize(3);
  EXPECT_FALSE(build_sprite_field(broken, 2048).has_value());
}

TEST(HalfFloat, TruncatesFlushesAndSaturates) {
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {0.0f, 0x0000},     {-0.0f, 0x8000},      {1.0f, 0x3C00},        {-2.0f, 0xC000},
      {0.5f, 0x3800},     {1.0009765f, 0x3C00},  // below one half-ulp: truncated, not rounded
      {1.0029297f, 0x3C03}, {6.0e-5f, 0x0000},   // below 2^-14: signed zero
      {-6.0e-5f, 0x8000}, {65504.0f, 0x7BFF},   {65536.0f, 0x7C00},    {-1e9f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(half_from_float_truncated(c.in), c.out) << c.in;
  EXPECT_EQ(half_from_float_truncated(std::nanf("")) & 0x7C00, 0x7C00);
  EXPECT_NE(half_from_float_truncated(std::nanf("")) & 0x3FF, 0);
}

TEST(SculptTheme, NamesIndicesAndParameters) {
  struct Case {
    const char* text;
    std::uint32_t index;  // 0: none
  };
  const Case cases[] = {{"studio-ink/arrow", 1},  {"studio-ink/pointer", 2}, {"prism-glow/arrow", 3},
                        {"prism-glow/pointer", 4}, {"pop-coral/arrow", 5},    {"pixel-candy/pointer", 8},
                        {"star-sprout/pointer", 10}, {"Studio-ink/arrow", 0},  {"studio-ink", 0},
                        {"studio-ink/arrow/x", 0}, {"studio-ink/ arrow", 0},  {"", 0}};
  for (const Case& c : cases) {
    const auto theme = sculpt_theme(c.text);
    EXPECT_EQ(theme ? theme->index : 0u, c.index) << c.text;
  }
  // studio-ink arrow: c 0.6, d -0.08, b 0.0255.
  const auto ink = sculpt_theme("studio-ink/arrow");
  ASSERT_TRUE(ink.has_value());
  EXPECT_NEAR(ink->record[0], 0.578f, 1e-5);
  EXPECT_EQ(ink->record[1], 1.0f);
  EXPECT_NEAR(ink->record[2], 0.068f / 0.578f, 1e-5);
  EXPECT_NEAR(ink->record[3], 0.0255f, 1e-6);
  EXPECT_NEAR(ink->record[5], 0.0935f, 1e-6);
  EXPECT_NEAR(sculpt_theme("prism-glow/pointer")->record[0], 0.797658f, 1e-6);
  EXPECT_TRUE(sculpt_is_prism("prism-glow/arrow"));
  EXPECT_TRUE(sculpt_is_prism("prism-glow/pointer"));
  EXPECT_FALSE(sculpt_is_prism("pop-coral/arrow"));
  EXPECT_FALSE(sculpt_is_prism("prism-glow/hand"));
}

}  // namespace
}  // namespace skylume
