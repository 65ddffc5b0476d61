// Median-cut palette, nearest-colour and Floyd–Steinberg mapping, and the frame delays.
#include "compositor/src/export/gif_palette.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compositor/src/export/gif_encoder.hpp"

namespace {

using skylume::gif::build_median_cut_palette;
using skylume::gif::floyd_steinberg_error_floats;
using skylume::gif::frame_delay;
using skylume::gif::map_floyd_steinberg;
using skylume::gif::map_nearest;
using skylume::gif::Palette;
using RGB = std::array<std::uint8_t, 3>;

// RGBA pixels: each colour repeated `count` times, in the order given (alpha varies: it must not matter).
std::vector<std::uint8_t> pixels(const std::vector<std::pair<RGB, int>>& runs) {
  std::vector<std::uint8_t> out;
  std::uint8_t alpha = 0;
  for (const auto& [rgb, count] : runs)
    for (int i = 0; i < count; ++i) out.insert(out.end(), {rgb[0], rgb[1], rgb[2], alpha += 37});
  return out;
}

RGB entry(const Palette& p, int m) { return {p[3 * m], p[3 * m + 1], p[3 * m + 2]}; }

TEST(GifPalette, MedianCutEdgeCases) {
  std::vector<std::pair<RGB, int>> ramp256, ramp600;
  for (int i = 0; i < 256; ++i) ramp256.push_back({RGB{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7}, 1});
  for (int i = 0; i < 600; ++i)
    ramp600.push_back({RGB{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 3), 0}, 1 + i % 3});
  const RGB a{0, 10, 0}, b{10, 0, 0}, c{5, 5, 0};
  const RGB p{0, 0, 10}, q{0, 10, 0}, r{0, 5, 5};
  struct Case {
    const char* name;
    std::vector<std::pair<RGB, int>> runs;
    std::vector<RGB> expected;  // leading entries; the rest must repeat entry 0 unless all 256 are used
  };
  const std::vector<Case> cases = {
      {"one colour fills every entry", {{RGB{10, 20, 30}, 16}}, {RGB{10, 20, 30}}},
      // 3 pixels of A, 1 of B, only green differs: half = 2, split point 1, lower green first.
      {"two colours split on green", {{RGB{10, 100, 10}, 3}, {RGB{10, 50, 10}, 1}}, {RGB{10, 50, 10}, RGB{10, 100, 10}}},
      {"same for the other order", {{RGB{10, 50, 10}, 1}, {RGB{10, 100, 10}, 3}}, {RGB{10, 50, 10}, RGB{10, 100, 10}}},
      // Red and green ranges equal: red is split first, giving a | c b rather than b | c a.
      {"red wins a tie with green", {{a, 1}, {b, 1}, {c, 1}}, {a, c, b}},
      // Green and blue ranges equal: green is split first.
      {"green wins a tie with blue", {{p, 1}, {q, 1}, {r, 1}}, {p, r, q}},
      {"no pixel: all zero", {}, {RGB{0, 0, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Palette pal = build_median_cut_palette(pixels(k.runs));
    for (std::size_t m = 0; m < k.expected.size(); ++m) EXPECT_EQ(entry(pal, static_cast<int>(m)), k.expected[m]) << m;
    for (int m = static_cast<int>(k.expected.size()); m < 256; ++m) EXPECT_EQ(entry(pal, m), entry(pal, 0)) << m;
  }

  // Exactly 256 distinct colours: one box each, so the palette is the set of those colours.
  {
    const Palette pal = build_median_cut_palette(pixels(ramp256));
    std::set<RGB> got, want;
    for (int m = 0; m < 256; ++m) got.insert(entry(pal, m));
    for (const auto& [rgb, n] : ramp256) want.insert(rgb);
    EXPECT_EQ(got, want);
  }
  // More than 256: all 256 entries are distinct count-weighted means.
  {
    const Palette pal = build_median_cut_palette(pixels(ramp600));
    std::set<RGB> got;
    for (int m = 0; m < 256; ++m) got.insert(entry(pal, m));
    EXPECT_EQ(got.size(), 256u);
  }
}

TEST(GifPalette, MappingKeepsTheLowestIndexAmongEqualDistances) {
  Palette pal{};
  for (int m = 0; m < 256; ++m) {  // entry 0 black, 1 (2,0,0), 2 white, the rest repeat black
    const RGB e = m == 1 ? RGB{2, 0, 0} : m == 2 ? RGB{255, 255, 255} : RGB{0, 0, 0};
    std::copy(e.begin(), e.end(), pal.begin() + 3 * m);
  }
  pal[3 * 200] = 100;  // entry 200 (100,0,0): the only one near a mid red
  const auto px = pixels({{RGB{1, 0, 0}, 1}, {RGB{0, 0, 0}, 1}, {RGB{250, 250, 250}, 1}, {RGB{90, 0, 0}, 1}});
  const std::vector<std::uint8_t> want = {0, 0, 2, 200};

  std::vector<std::uint8_t> nearest(4), dithered(4);
  map_nearest(px, pal, nearest);
  EXPECT_EQ(nearest, want);
  std::vector<float> errors(floyd_steinberg_error_floats(1));
  // One pixel per row: no error reaches another pixel of the row, and each row starts afresh from
  // the copy of `next`, which only holds this pixel's own 5/16 share for the next row.
  map_floyd_steinberg(std::span(px).subspan(0, 4), 1, 1, pal, std::span(dithered).subspan(0, 1), errors);
  EXPECT_EQ(dithered[0], 0);
}

// The searches run eight entries at a time; whatever lane an entry falls in, the answer must be the
// one-entry-at-a-time definition: the lowest index among the smallest distances. Palettes drawn from
// a few values make ties between lanes and iterations common.
TEST(GifPalette, SearchMatchesTheSequentialDefinitionOnTiedPalettes) {
  std::mt19937 rng(7);
  const std::uint8_t values[] = {0, 1, 2, 127, 128, 254, 255};
  for (int round = 0; round < 20; ++round) {
    Palette pal{};
    for (auto& v : pal) v = values[rng() % 7];
    for (int k = 0; k < 100; ++k) {
      const RGB px{values[rng() % 7], static_cast<std::uint8_t>(rng()), values[rng() % 7]};
      std::uint32_t best = UINT32_MAX;
      int want = 0;
      for (int m = 0; m < 256; ++m) {
        const int dr = px[0] - pal[3 * m], dg = px[1] - pal[3 * m + 1], db = px[2] - pal[3 * m + 2];
        const std::uint32_t d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
        if (d < best) best = d, want = m;
      }
      const auto one = pixels({{px, 1}});
      std::uint8_t nearest = 0, dithered = 0;
      std::vector<float> errors(floyd_steinberg_error_floats(1));
      map_nearest(one, pal, std::span(&nearest, 1));
      map_floyd_steinberg(one, 1, 1, pal, std::span(&dithered, 1), errors);  // no error yet: same search
      ASSERT_EQ(nearest, want) << round << " " << k;
      ASSERT_EQ(dithered, want) << round << " " << k;
    }
  }
}

// Floyd–Steinberg as the header defines it, written plainly: one pixel after the other, two rows of
// error, every search over all 256 entries.
std::vector<std::uint8_t> serial_floyd_steinberg(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                                 std::uint32_t h, const Palette& pal) {
  std::vector<std::uint8_t> out(std::size_t{w} * h);
  std::vector<float> cur(3 * w), next(3 * w);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(next.begin(), next.end(), 0.0f);
    for (std::uint32_t x = 0; x < w; ++x) {
      float v[3];
      for (int c = 0; c < 3; ++c)
        v[c] = std::clamp(static_cast<float>(rgba[4 * (std::size_t{y} * w + x) + c]) + cur[3 * x + c], 0.0f, 255.0f);
      int best = 0;
      float best_d = 0;
      for (int m = 0; m < 256; ++m) {
        const float dr = v[0] - pal[3 * m], dg = v[1] - pal[3 * m + 1], db = v[2] - pal[3 * m + 2];
        const float d = (dr * dr + dg * dg) + db * db;
        if (m == 0 || d < best_d) best = m, best_d = d;
      }
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(best);
      for (int c = 0; c < 3; ++c) {
        const float e = v[c] - pal[3 * best + c];
        if (x + 1 < w) {
          cur[3 * (x + 1) + c] += e * 0.4375f;
          next[3 * (x + 1) + c] += e * 0.0625f;
        }
        if (x > 0) next[3 * (x - 1) + c] += e * 0.1875f;
        next[3 * x + c] += e * 0.3125f;
      }
    }
    std::swap(cur, next);
  }
  return out;
}

// Whatever the row length against the row cache's reuse and the height, the indices are those of
// the one-pixel-after-the-other definition.
TEST(GifPalette, FloydSteinbergGivesTheIndicesOfThePlainDefinition) {
  struct Size {
    std::uint32_t w, h;
  };
  // Wide and narrow frames, tall and flat ones.
  for (const Size size : {Size{500, 270}, Size{20, 701}, Size{64, 299}, Size{600, 3}}) {
    const std::uint32_t w = size.w, h = size.h;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::mt19937 rng(3);
    std::vector<std::uint8_t> rgba(4 * w * h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &rgba[4 * (y * w + x)];
        p[0] = static_cast<std::uint8_t>(x / 2 + rng() % 9);
        p[1] = static_cast<std::uint8_t>(y + (x > w / 2 ? 40 : 0));
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xF0);
      }
    const Palette pal = build_median_cut_palette(rgba);
    const std::vector<std::uint8_t> want = serial_floyd_steinberg(rgba, w, h, pal);
    std::vector<float> errors(floyd_steinberg_error_floats(w));
    std::vector<std::uint8_t> got(w * h, 0xAA);
    map_floyd_steinberg(rgba, w, h, pal, got, errors);
    EXPECT_EQ(got, want);
  }
}

TEST(GifPalette, FloydSteinbergDiffusesAndStartsEveryFrameAfresh) {
  Palette pal{};
  for (int m = 1; m < 256; ++m) pal[3 * m] = pal[3 * m + 1] = pal[3 * m + 2] = 0;
  pal[3] = pal[4] = pal[5] = 255;  // entry 0 black, entry 1 white, the rest black again
  constexpr std::uint32_t w = 64, h = 64;
  const auto gray = pixels({{RGB{128, 128, 128}, static_cast<int>(w * h)}});
  std::vector<std::uint8_t> first(w * h), second(w * h), nearest(w * h);
  std::vector<float> errors(floyd_steinberg_error_floats(w));

  map_nearest(gray, pal, nearest);
  EXPECT_TRUE(std::all_of(nearest.begin(), nearest.end(), [](std::uint8_t i) { return i == 1; }));

  map_floyd_steinberg(gray, w, h, pal, first, errors);
  // Row 0 by hand: 128 -> white (error -127), 128 - 55.56 -> black, 128 + 31.69 -> white, ...
  EXPECT_EQ((std::vector<std::uint8_t>(first.begin(), first.begin() + 4)), (std::vector<std::uint8_t>{1, 0, 1, 0}));
  const auto whites = std::count(first.begin(), first.end(), 1);
  EXPECT_NEAR(static_cast<double>(whites) / (w * h), 128.0 / 255.0, 0.02);
  EXPECT_EQ(std::count(first.begin(), first.end(), 0) + whites, static_cast<long>(w * h));  // duplicates never chosen

  // Leftover error in the rows must not leak into the next frame.
  for (std::size_t k = 0; k < errors.size(); ++k) errors[k] = (k / (3 * w)) % 2 == 0 ? 1000.0f : -1000.0f;
  map_floyd_steinberg(gray, w, h, pal, second, errors);
  EXPECT_EQ(first, second);
}

TEST(GifDelay, HundredthsFollowThePresentationTimes) {
  struct Case {
    std::uint32_t fps;
    std::vector<std::uint16_t> delays;
  };
  const std::vector<Case> cases = {
      {12, {8, 9, 8, 8, 9, 8, 8, 9, 8, 8, 9, 8}},  // 50 hundredths every 6 frames
      {0, {100, 100, 100}},                        // 0 counts as 1
      {1, {100, 100, 100}},
      {30, {3, 4, 3, 3, 4, 3}},
      {200, {1, 1, 1, 1, 1, 1}},  // differences alternate 1 and 0; 0 is written as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    std::vector<std::uint16_t> got;
    for (std::uint64_t i = 0; i < c.delays.size(); ++i) got.push_back(frame_delay(c.fps, i));
    EXPECT_EQ(got, c.delays);
  }
  EXPECT_EQ(frame_delay(12, 6'000'000'000ull), 8);  // far into a long export: still exact
}

}  // namespace
