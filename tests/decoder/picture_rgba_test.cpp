#include "compositor/src/media/picture_rgba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/decoder/sampler_fixtures.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using namespace sampler_fixtures;

// The contract's colour of output pixel (x, y) of a width x height copy, from the planes in double
// precision: each channel in [0, 255] before rounding.
std::array<double, 3> ref_rgb(const Picture& p, int width, int height, int x, int y) {
  const auto point = [](int i, int count, int size) { return (i + 0.5) / count * size - 0.5; };
  const double Y = ref_bilinear(p.y, point(x, width, p.y.width), point(y, height, p.y.height));
  const double U = ref_bilinear(p.u, point(x, width, p.u.width), point(y, height, p.u.height));
  const double V = ref_bilinear(p.v, point(x, width, p.v.width), point(y, height, p.v.height));
  const double luma = (Y - 16.0) / 219.0, u = U - 128.0, v = V - 128.0;
  const auto unit = [](double c) { return 255.0 * std::clamp(c, 0.0, 1.0); };
  return {unit(luma + 0.00703035761 * v), unit(luma - 0.000836160732 * u - 0.00208973233 * v),
          unit(luma + 0.00828392897 * u)};
}

// Noise pictures of odd and even sizes shrunk, enlarged and resized by two, from NV12 and planar
// frames whose planes end where their last row does: every pixel within a level of the contract,
// opaque, the bytes past each row left alone, and both layouts giving the same bytes. The last two
// copies are large enough to be sampled in bands on several threads, with widths that leave pixels
// after the last whole group of four.
TEST(PictureRgba, ResamplesTheWholePictureAsTheContractSays) {
  struct Case {
    int picture_w, picture_h, width, height;
  };
  for (const Case k : {Case{33, 17, 16, 9}, Case{64, 36, 80, 45}, Case{161, 91, 80, 45}, Case{7, 5, 20, 20},
                       Case{160, 90, 80, 45}, Case{1283, 723, 641, 411}, Case{640, 360, 1003, 603}}) {
    SCOPED_TRACE(testing::Message() << k.picture_w << "x" << k.picture_h << " -> " << k.width << "x" << k.height);
    const Picture picture = noise_picture(k.picture_w, k.picture_h);
    const std::size_t pitch = std::size_t(k.width) * 4 + 12;
    std::vector<std::vector<std::uint8_t>> copies;
    for (const AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P}) {
      const TightPicture tight = tight_picture(picture, format);
      std::vector<std::uint8_t> rgba(pitch * std::size_t(k.height), 0xA5);
      const auto done = skylume::resample_picture_rgba(*tight.frame, k.width, k.height, rgba, pitch);
      ASSERT_TRUE(done.has_value()) << done.error().text();
      int worst = 0;
      for (int y = 0; y < k.height; ++y) {
        const std::uint8_t* row = rgba.data() + pitch * std::size_t(y);
        for (int x = 0; x < k.width; ++x) {
          const auto want = ref_rgb(picture, k.width, k.height, x, y);
          for (int c = 0; c < 3; ++c) worst = std::max(worst, int(std::ceil(std::fabs(row[4 * x + c] - want[c]) - 0.5)));
          ASSERT_EQ(row[4 * x + 3], 255);
        }
        for (std::size_t b = std::size_t(k.width) * 4; b < pitch; ++b) ASSERT_EQ(row[b], 0xA5) << "past row " << y;
      }
      EXPECT_LE(worst, 1);
      copies.push_back(std::move(rgba));
    }
    EXPECT_EQ(copies[0], copies[1]);
  }
}

// Flat pictures give the conversion's own colours: limited-range black and white, and a colour
// whose chroma moves each channel its own way.
TEST(PictureRgba, ConvertsLimitedRangeColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<int, 3> rgb;
  };
  for (const Case k : {Case{16, 128, 128, {0, 0, 0}}, Case{235, 128, 128, {255, 255, 255}},
                       Case{126, 128, 200, {255, 90, 128}}, Case{126, 60, 128, {128, 143, 0}}}) {
    Picture p{Plane{6, 4, std::vector<std::uint8_t>(24, k.y)}, Plane{3, 2, std::vector<std::uint8_t>(6, k.u)},
              Plane{3, 2, std::vector<std::uint8_t>(6, k.v)}};
    const FramePtr frame = picture_frame(p, AV_PIX_FMT_NV12);
    std::vector<std::uint8_t> rgba(3 * 2 * 4);
    ASSERT_TRUE(skylume::resample_picture_rgba(*frame, 3, 2, rgba, 12).has_value());
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba[c], k.rgb[c], 1) << "channel " << c << " of y " << int(k.y);
  }
}

// A level shrunk from the one above: halving even sides averages each 2 x 2 block exactly, odd
// sides follow the bilinear filter at the texel centres, as the contract's reference says.
TEST(PictureRgba, ShrinksALevelAsTheGpuMakesMips) {
  struct Case {
    int width, height, to_width, to_height;
  };
  for (const Case k : {Case{8, 6, 4, 3}, Case{135, 67, 67, 33}, Case{5, 1, 2, 1}, Case{3, 3, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << k.width << "x" << k.height);
    std::vector<Plane> channels;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) channels.push_back(noise_plane(k.width, k.height, seed));
    std::vector<std::uint8_t> from(std::size_t(k.width) * k.height * 4);
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = channels[i % 4].samples[i / 4];
    std::vector<std::uint8_t> to(std::size_t(k.to_width) * k.to_height * 4 + 4, 0xA5);
    skylume::shrink_rgba_level(from, k.width, k.height, to, k.to_width, k.to_height);
    for (int y = 0; y < k.to_height; ++y) {
      for (int x = 0; x < k.to_width; ++x) {
        const double tx = (x + 0.5) / k.to_width * k.width - 0.5, ty = (y + 0.5) / k.to_height * k.height - 0.5;
        for (int c = 0; c < 4; ++c) {
          const int got = to[(std::size_t(y) * k.to_width + x) * 4 + c];
          const double want = ref_bilinear(channels[c], tx, ty);
          ASSERT_EQ(got, int(std::floor(want + 0.5))) << x << "," << y << " channel " << c;
          if (2 * k.to_width == k.width && 2 * k.to_height == k.height) {
            const auto texel = [&](int i, int j) { return int(channels[c].at(2 * x + i, 2 * y + j)); };
            ASSERT_EQ(got, (texel(0, 0) + texel(1, 0) + texel(0, 1) + texel(1, 1) + 2) / 4);
          }
        }
      }
    }
    EXPECT_EQ(to.back(), 0xA5) << "past the level";
  }
}

TEST(PictureRgba, RefusesWhatItCannotReadOrHold) {
  const Picture picture = noise_picture(8, 6);
  const FramePtr frame = picture_frame(picture, AV_PIX_FMT_NV12);
  const FramePtr rgb = make_frame(AV_PIX_FMT_RGBA, 8, 6);
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 0x5A);
  struct Case {
    const AVFrame* picture;
    std::uint32_t width, height;
    std::size_t size, pitch;
  };
  for (const Case k : {Case{rgb.get(), 4, 4, rgba.size(), 16}, Case{frame.get(), 0, 4, rgba.size(), 16},
                       Case{frame.get(), 4, 0, rgba.size(), 16}, Case{frame.get(), 4, 4, rgba.size(), 12},
                       Case{frame.get(), 4, 4, rgba.size() - 1, 16}}) {
    const auto done = skylume::resample_picture_rgba(*k.picture, k.width, k.height,
                                                     std::span(rgba).first(k.size), k.pitch);
    EXPECT_FALSE(done.has_value());
    if (!done) {
      EXPECT_NE(done.error().text().find("copie RGBA"), std::string::npos) << done.error().text();
    }
    EXPECT_TRUE(std::all_of(rgba.begin(), rgba.end(), [](std::uint8_t b) { return b == 0x5A; }));
  }
}

}  // namespace
