// The text rasteriser (Pango and Cairo on the CPU): placement of the ink, underline, background
// box, the guards on sizes and lengths, and the application font directory.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "platform/text/text.hpp"

namespace {

using namespace platform::text;

const FontSet& fonts() {
  static const FontSet set = *FontSet::create(std::nullopt, nullptr);
  return set;
}

struct Ink {
  std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;  // inclusive bounds
  double cx = 0;                                                 // alpha-weighted centre
  std::uint64_t count = 0;
};

Ink ink_of(const BgraImage& image) {
  Ink ink;
  double sum = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t a = image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
      if (a < 64) continue;
      ink.x0 = std::min(ink.x0, x), ink.y0 = std::min(ink.y0, y);
      ink.x1 = std::max(ink.x1, x), ink.y1 = std::max(ink.y1, y);
      ink.cx += double(x) * a;
      sum += a;
      ++ink.count;
    }
  }
  if (sum > 0) ink.cx /= sum;
  return ink;
}

TextRequest request(std::string_view content, HAlign align) {
  TextRequest r;
  r.content = content;
  r.family = "DejaVu Sans";
  r.size_px = 20;
  r.halign = align;
  r.valign = VAlign::top;
  r.width = 240;
  r.height = 60;
  return r;
}

TEST(TextRaster, InkStaysInTheBoxAndFollowsTheAlignment) {
  const struct {
    HAlign align;
    double lo, hi;  // where the ink's centre lies, pixels
  } cases[] = {{HAlign::left, 4, 60}, {HAlign::centre, 100, 140}, {HAlign::right, 180, 236}};
  for (const auto& c : cases) {
    auto image = rasterise(fonts(), request("Hello", c.align));
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->width, 240u);
    ASSERT_EQ(image->height, 60u);
    const Ink ink = ink_of(*image);
    ASSERT_GT(ink.count, 50u);
    EXPECT_GT(ink.cx, c.lo) << int(c.align);
    EXPECT_LT(ink.cx, c.hi) << int(c.align);
    // Padding of 0.2 x size on both sides; top alignment keeps the ink in the upper half.
    EXPECT_GE(ink.x0, 3u);
    EXPECT_LE(ink.x1, 236u);
    EXPECT_LT(ink.y1, 30u);
  }
  // Premultiplied: no channel exceeds alpha.
  auto image = rasterise(fonts(), request("Hello", HAlign::left));
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    ASSERT_LE(image->pixels[i], image->pixels[i + 3]);
    ASSERT_LE(image->pixels[i + 2], image->pixels[i + 3]);
  }
}

TEST(TextRaster, LongLinesWrapAndBottomAlignmentDrops) {
  TextRequest r = request("one two three four five six seven eight", HAlign::left);
  r.valign = VAlign::bottom;
  r.height = 120;
  auto image = rasterise(fonts(), r);
  ASSERT_TRUE(image);
  const Ink ink = ink_of(*image);
  EXPECT_LE(ink.x1, 236u);          // wrapped within the width
  EXPECT_GT(ink.y1 - ink.y0, 30u);  // on more than one line
  EXPECT_GT(ink.y1, 100u);          // at the bottom
}

TEST(TextRaster, UnderlineAndBackgroundBox) {
  // The longest run of ink in a row: an underline runs under the whole text.
  auto longest_run = [](const BgraImage& image) {
    std::uint32_t best = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::uint32_t run = 0;
      for (std::uint32_t x = 0; x < image.width; ++x) {
        run = image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] >= 128 ? run + 1 : 0;
        best = std::max(best, run);
      }
    }
    return best;
  };
  TextRequest r = request("i i i i", HAlign::left);
  auto plain = rasterise(fonts(), r);
  r.underline = true;
  auto underlined = rasterise(fonts(), r);
  ASSERT_TRUE(plain && underlined);
  EXPECT_LT(longest_run(*plain), 10u);
  EXPECT_GT(longest_run(*underlined), 40u);

  // A red box around the text, grown by the paddings; nothing below it.
  r.underline = false;
  r.background = {1, 0, 0, 1};
  r.height = 100;
  auto boxed = rasterise(fonts(), r);
  ASSERT_TRUE(boxed);
  std::uint64_t red = 0;
  std::uint32_t lowest = 0;
  for (std::uint32_t y = 0; y < boxed->height; ++y) {
    for (std::uint32_t x = 0; x < boxed->width; ++x) {
      const std::uint8_t* p = &boxed->pixels[(std::size_t{y} * boxed->width + x) * 4];
      if (p[3] > 0) lowest = y;
      if (p[2] > 240 && p[1] < 16 && p[0] < 16 && p[3] == 255) ++red;
    }
  }
  EXPECT_GT(red, 300u);
  EXPECT_LT(lowest, 40u);      // 20 px font: about 24 px of line plus 2 x 2 px padding
  EXPECT_EQ(boxed->pixels[(std::size_t{1} * boxed->width + 1) * 4 + 2], 255);  // the box's corner area
}

TEST(TextRaster, GuardsOnSizesAndLengths) {
  const std::string huge(3 * 1024 * 1024, 'a');
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::string_view content;
    float size;
    std::uint32_t w, h;
    const char* error;  // nullptr: an image of max(w, 1) x max(h, 1)
  } cases[] = {
      {"x", nan, 32, 16, nullptr},
      {"x", 1e30f, 32, 16, nullptr},  // held to 16384 px before Pango
      {"x", -5, 32, 16, nullptr},
      {"x", 12, 0, 0, nullptr},
      {"", 12, 32, 16, "texte vide"},
      {huge, 12, 32, 16, "texte trop long (3145728 octets)"},
      {"x", 12, 100000, 16, "zone de texte trop grande (100000x16)"},
  };
  for (const auto& c : cases) {
    TextRequest r = request(c.content, HAlign::centre);
    r.size_px = c.size;
    r.width = c.w;
    r.height = c.h;
    auto image = rasterise(fonts(), r);
    if (c.error) {
      ASSERT_FALSE(image) << c.error;
      EXPECT_EQ(image.error().text(), c.error);
    } else {
      ASSERT_TRUE(image) << image.error().text();
      EXPECT_EQ(image->width, std::max(c.w, 1u));
      EXPECT_EQ(image->height, std::max(c.h, 1u));
    }
  }
}

TEST(TextFonts, ApplicationFontDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("annot_fonts_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(dejavu)) GTEST_SKIP() << "DejaVu fonts not installed";
  fs::copy_file(dejavu, dir / "Mine.TTF");
  std::ofstream(dir / "notes.txt") << "not a font";
  std::ofstream(dir / "b.otff") << "not a font either";
  EXPECT_EQ(font_files_in(dir.string()), std::vector<std::string>{(dir / "Mine.TTF").string()});
  int warnings = 0;
  auto good = FontSet::create(dir.string(), [&](const std::string&) { ++warnings; });
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->has_private_fonts());
  EXPECT_EQ(warnings, 0);
  EXPECT_TRUE(rasterise(*good, request("ok", HAlign::left)));

  // A file fontconfig rejects: one warning, system fonts.
  std::ofstream(dir / "Broken.ttf") << "not a font";
  auto bad = FontSet::create(dir.string(), [&](const std::string&) { ++warnings; });
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->has_private_fonts());
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(rasterise(*bad, request("ok", HAlign::left)));
  // An unlistable directory: system fonts, silently.
  auto missing = FontSet::create((dir / "absent").string(), [&](const std::string&) { ++warnings; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_private_fonts());
  EXPECT_EQ(warnings, 1);
  fs::remove_all(dir);
}

}  // namespace
