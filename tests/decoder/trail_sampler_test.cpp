#include "compositor/src/media/trail_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/decoder/sampler_fixtures.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using skylume::PictureMapping;
using skylume::PictureTrail;
using skylume::PixelRect;
using skylume::TrailAxis;
using skylume::detail::SamplerKernels;

using namespace sampler_fixtures;

// The reference, straight from the contract in double precision, per pixel and per sample.
struct RefPixel {
  double value;
  int samples;
};

int ref_count(const PictureTrail& t, double px, double py) {
  const double s = std::clamp(t.strength, 0.0, 1.0);
  const int taps = std::clamp(t.taps, 1, 16);
  const auto q = [&](const TrailAxis& a, double p) {
    const double pos = a.now_pos + s * (a.prev_pos - a.now_pos), size = a.now_size + s * (a.prev_size - a.now_size);
    return a.now_pos + (p - pos) / size * a.now_size;
  };
  const double trail = std::hypot(q(t.x, px) - px, q(t.y, py) - py);
  if (taps > 2 && trail + 1 < taps) return std::max(2, int(std::ceil(trail)) + 1);
  return taps;
}

// `chroma`: the plane is a chroma plane, sampled at the block centre p.
RefPixel ref_pixel(const Plane& plane, bool chroma, const PictureTrail& t, double px, double py) {
  const double s = std::clamp(t.strength, 0.0, 1.0);
  const int n = ref_count(t, px, py);
  const auto texel = [&](const TrailAxis& a, double p, double lambda) {
    const double pos = a.now_pos + lambda * (a.prev_pos - a.now_pos);
    const double size = a.now_size + lambda * (a.prev_size - a.now_size);
    const double coordinate = a.texel_origin + (p - pos) / size * a.texel_span;
    return chroma ? coordinate / 2 - 0.5 : coordinate - 0.5;
  };
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double lambda = n > 1 ? s * (1 - double(i) / (n - 1)) : 0;
    sum += ref_bilinear(plane, texel(t.x, px, lambda), texel(t.y, py, lambda));
  }
  return {std::floor(sum / n + 0.5), n};
}

// The lambda-0 mapping, which a still trail samples through.
PictureMapping still_mapping(const PictureTrail& t) {
  const auto axis = [](const TrailAxis& a) {
    return skylume::SampleAxis{a.texel_origin - a.now_pos * a.texel_span / a.now_size, a.texel_span / a.now_size};
  };
  return {axis(t.x), axis(t.y)};
}

// A picture `width` x `height` whose rectangle on the output moves from (prev_x, prev_y,
// prev_w, prev_h) to (x, y, w, h).
PictureTrail moving(int width, int height, double x, double y, double w, double h, double prev_x, double prev_y,
                    double prev_w, double prev_h, double strength, int taps) {
  return {{x, w, prev_x, prev_w, 0, double(width)}, {y, h, prev_y, prev_h, 0, double(height)}, strength, taps};
}

struct Case {
  const char* name;
  int picture_width, picture_height;
  int out_width, out_height;
  PictureTrail trail;
  std::vector<PixelRect> rects;
  std::size_t least_counts = 2;  // distinct sample counts the luma pixels take, at least
};

// Pictures of odd sizes, so that the chroma planes' rounded-up sizes show.
const Case kCases[] = {
    // The camera zooms in: the picture grows around the middle, its edges moving 6 to 10 px, so the
    // middle takes 2 samples and the corners all 8.
    {"zoom in", 37, 23, 64, 48, moving(37, 23, 4, 3, 56, 42, 10, 8, 44, 32, 0.5, 8), {{0, 0, 64, 48}}},
    {"zoom out, mirrored picture", 37, 23, 64, 48,
     {{12, 40, 2, 60, 37, -37}, {8, 30, 1, 44, 23, -23}, 0.7, 12}, {{0, 0, 64, 48}}},
    // A pan moves every point alike: one count everywhere.
    {"pan", 37, 23, 64, 48, moving(37, 23, 1.3, 2.1, 70, 50, 8.6, -1.0, 70, 50, 0.8, 6), {{0, 0, 64, 48}}, 1},
    // Off-centre zoom and pan together, the fewest samples off the middle.
    {"zoom and pan", 41, 27, 64, 48, moving(41, 27, -3.3, 1.7, 66.2, 41.5, 7.9, 5.2, 52.6, 33.3, 0.5, 8),
     {{0, 0, 64, 48}}},
    // The picture covers only the middle of the output: every edge clamps, at every sample.
    {"clamped beyond the picture", 37, 23, 64, 48, moving(37, 23, 12.4, 9.2, 38, 28, 15.8, 11.3, 30, 22, 1, 16),
     {{0, 0, 64, 48}}},
    {"rects at the edges", 37, 23, 66, 50, moving(37, 23, -2.2, -1.6, 70, 53, 4.1, 3.3, 58, 44, 0.6, 8),
     {{0, 0, 66, 4}, {0, 46, 66, 50}, {0, 4, 2, 46}, {62, 4, 66, 46}, {20, 20, 20, 30}}},
    {"2 taps", 37, 23, 64, 48, moving(37, 23, 4, 3, 56, 42, 10, 8, 44, 32, 0.5, 2), {{0, 0, 64, 48}}, 1},
    {"3 taps", 37, 23, 64, 48, moving(37, 23, 4, 3, 56, 42, 12, 9, 40, 30, 0.5, 3), {{0, 0, 64, 48}}},
    // Out of range: strength past 1 is 1, taps past 16 are 16.
    {"clamped strength and taps", 37, 23, 64, 48, moving(37, 23, 4, 3, 56, 42, 10, 8, 44, 32, 1.7, 40),
     {{0, 0, 64, 48}}},
    {"long trail", 37, 23, 64, 48, moving(37, 23, 0.5, 0.5, 64, 48, -30.2, -20.7, 120, 90, 1, 16), {{0, 0, 64, 48}}},
};

// Samples `c` into a marked output and checks it against the reference inside the rects and the
// marks outside them; `counts` receives the sample counts the luma pixels took.
void sample_and_check(const Case& c, const Picture& picture, AVPixelFormat format, std::set<int>& counts) {
  const FramePtr in = picture_frame(picture, format);
  const FramePtr out = marked_output(c.out_width, c.out_height);
  const FramePtr marks = marked_output(c.out_width, c.out_height);
  auto r = skylume::sample_picture_trail(*in, c.trail, *out, c.rects);
  ASSERT_TRUE(r.has_value()) << r.error().text();

  int exact = 0, total = 0;
  check_sampled(
      *out, *marks, c.rects, c.out_width, c.out_height,
      [&](int x, int y) {
        const RefPixel want = ref_pixel(picture.y, false, c.trail, x + 0.5, y + 0.5);
        counts.insert(want.samples);
        return want.value;
      },
      [&](int i, int j, int k) {
        return ref_pixel(k == 0 ? picture.u : picture.v, true, c.trail, 2 * i + 1, 2 * j + 1).value;
      },
      true, exact, total);
  // Fixed-point sums are the reference's arithmetic exactly; only the last bits of a texel
  // coordinate, where a weight rounds on a tie, may tell them apart.
  EXPECT_GE(exact, total * 99 / 100) << exact << " of " << total << " samples exact";
}

TEST(TrailSampler, MatchesTheReferenceAndWritesOnlyTheRects) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Picture picture = noise_picture(c.picture_width, c.picture_height);
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
      SCOPED_TRACE(format == AV_PIX_FMT_NV12 ? "nv12" : "yuv420p");
      std::set<int> counts;
      sample_and_check(c, picture, format, counts);
      if (HasFatalFailure()) return;
      // The case reaches the runs it is meant to (the fixture's own check).
      EXPECT_GE(counts.size(), c.least_counts);
    }
  }
}

// With every sample the same, the bytes are sample_picture's through the lambda-0 mapping.
TEST(TrailSampler, StillTrailsAreThePictureSamplersBytes) {
  struct Row {
    const char* name;
    PictureTrail trail;
  };
  const Row rows[] = {
      {"strength 0", moving(37, 23, 4.3, 3.1, 56, 42, 10, 8, 44, 32, 0, 8)},
      {"negative strength", moving(37, 23, 4.3, 3.1, 56, 42, 10, 8, 44, 32, -0.5, 8)},
      {"1 tap", moving(37, 23, 4.3, 3.1, 56, 42, 10, 8, 44, 32, 0.5, 1)},
      {"0 taps", moving(37, 23, 4.3, 3.1, 56, 42, 10, 8, 44, 32, 0.5, 0)},
      {"prev == now", moving(37, 23, 4.3, 3.1, 56, 42, 4.3, 3.1, 56, 42, 0.5, 8)},
      {"prev == now, mirrored, offset texels", {{60.7, 52, 60.7, 52, 31.5, -30}, {4.2, 40, 4.2, 40, 2.5, 19}, 1, 16}},
  };
  const Picture picture = noise_picture(37, 23);
  const std::vector<PixelRect> rects = {{0, 0, 64, 20}, {2, 20, 30, 48}, {34, 24, 64, 48}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
      const FramePtr in = picture_frame(picture, format);
      const FramePtr trail_out = marked_output(64, 48), still_out = marked_output(64, 48);
      ASSERT_TRUE(skylume::sample_picture_trail(*in, row.trail, *trail_out, rects).has_value());
      ASSERT_TRUE(skylume::sample_picture(*in, still_mapping(row.trail), *still_out, rects).has_value());
      EXPECT_EQ(plane_bytes(*trail_out, 0, 64, 48), plane_bytes(*still_out, 0, 64, 48));
      EXPECT_EQ(plane_bytes(*trail_out, 1, 64, 24), plane_bytes(*still_out, 1, 64, 24));
    }
  }
}

// Every vector variant writes the scalar loops' bytes, over pictures and rects wide enough for the
// vector loops, with runs that start and end off their groups.
TEST(TrailSampler, VectorKernelsWriteTheScalarBytes) {
  std::vector<SamplerKernels> vector_kernels;
  for (SamplerKernels k : {SamplerKernels::ssse3, SamplerKernels::avx2})
    if (skylume::detail::sampler_kernels_supported(k)) vector_kernels.push_back(k);
  if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernels on this processor";

  const std::vector<Case> cases = {
      {"zoom 1.8 in", 320, 180, 320, 180, moving(320, 180, -128, -72, 576, 324, -110, -62, 540, 304, 0.5, 8),
       {{0, 0, 320, 180}}},
      {"zoom out, clamped", 321, 181, 320, 180, moving(321, 181, 40, 22, 240, 136, 20.5, 11.2, 280, 158, 0.8, 16),
       {{0, 0, 320, 180}}},
      {"shrunk 2.5 and panned", 320, 180, 320, 180, moving(320, 180, 10.3, 5.2, 128, 72, 31.7, 9.9, 128, 72, 0.6, 6),
       {{0, 0, 320, 180}}},
      {"mirrored", 320, 180, 320, 180, {{-20, 370, -5, 340, 320, -320}, {-10, 200, -3, 190, 180, -180}, 0.5, 8},
       {{0, 0, 320, 180}}},
      {"rects off group boundaries", 301, 171, 320, 180,
       moving(301, 171, -60.4, -35.2, 440, 250, -40.1, -20.3, 400, 220, 0.5, 8),
       {{2, 2, 24, 10}, {30, 2, 62, 40}, {66, 14, 316, 50}, {6, 60, 318, 178}}},
      {"3 taps", 320, 180, 320, 180, moving(320, 180, -128, -72, 576, 324, -110, -62, 540, 304, 0.5, 3),
       {{0, 0, 320, 180}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture picture = noise_picture(c.picture_width, c.picture_height);
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
      SCOPED_TRACE(format == AV_PIX_FMT_NV12 ? "nv12" : "yuv420p");
      const TightPicture in = tight_picture(picture, format);
      const FramePtr scalar = marked_output(c.out_width, c.out_height);
      ASSERT_TRUE(skylume::detail::sample_picture_trail_with(SamplerKernels::scalar, *in.frame, c.trail, *scalar,
                                                             c.rects)
                      .has_value());
      for (SamplerKernels kernels : vector_kernels) {
        SCOPED_TRACE(kernels == SamplerKernels::avx2 ? "avx2" : "ssse3");
        const FramePtr fast = marked_output(c.out_width, c.out_height);
        ASSERT_TRUE(
            skylume::detail::sample_picture_trail_with(kernels, *in.frame, c.trail, *fast, c.rects).has_value());
        EXPECT_EQ(plane_bytes(*fast, 0, c.out_width, c.out_height), plane_bytes(*scalar, 0, c.out_width, c.out_height));
        EXPECT_EQ(plane_bytes(*fast, 1, c.out_width, c.out_height / 2),
                  plane_bytes(*scalar, 1, c.out_width, c.out_height / 2));
      }
    }
  }
}

// Disjoint rects sampled from two threads at once write what one call writes.
TEST(TrailSampler, DisjointRectsFromTwoThreads) {
  const Picture picture = noise_picture(320, 180);
  const FramePtr in = picture_frame(picture, AV_PIX_FMT_NV12);
  const PictureTrail trail = moving(320, 180, -128, -72, 576, 324, -110, -62, 540, 304, 0.5, 8);
  const PixelRect top[] = {{0, 0, 320, 90}}, bottom[] = {{0, 90, 320, 180}}, all[] = {{0, 0, 320, 180}};
  const FramePtr one = marked_output(320, 180), two = marked_output(320, 180);
  ASSERT_TRUE(skylume::sample_picture_trail(*in, trail, *one, all).has_value());
  bool bottom_ok = false;
  std::thread helper([&] { bottom_ok = skylume::sample_picture_trail(*in, trail, *two, bottom).has_value(); });
  const bool top_ok = skylume::sample_picture_trail(*in, trail, *two, top).has_value();
  helper.join();
  ASSERT_TRUE(top_ok && bottom_ok);
  EXPECT_EQ(plane_bytes(*one, 0, 320, 180), plane_bytes(*two, 0, 320, 180));
  EXPECT_EQ(plane_bytes(*one, 1, 320, 90), plane_bytes(*two, 1, 320, 90));
}

TEST(TrailSampler, RefusesBadArgumentsAndWritesNothing) {
  const Picture picture = noise_picture(37, 23);
  const FramePtr good_picture = picture_frame(picture, AV_PIX_FMT_YUV420P);
  FramePtr rgb_picture = make_frame(AV_PIX_FMT_RGB24, 37, 23);
  FramePtr planar_out = make_frame(AV_PIX_FMT_YUV420P, 64, 48);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const PictureTrail plain = moving(37, 23, 4, 3, 56, 42, 10, 8, 44, 32, 0.5, 8);
  const auto with = [&](auto change) {
    PictureTrail t = plain;
    change(t);
    return t;
  };
  struct Row {
    const char* name;
    const AVFrame* picture;
    bool planar_out;
    PictureTrail trail;
    std::vector<PixelRect> rects;
    const char* message_part;
  };
  const Row rows[] = {
      {"rgb picture", rgb_picture.get(), false, plain, {{0, 0, 8, 8}}, "image illisible"},
      {"output not nv12", good_picture.get(), true, plain, {{0, 0, 8, 8}}, "attendu nv12"},
      {"NaN position", good_picture.get(), false, with([&](PictureTrail& t) { t.x.prev_pos = nan; }), {{0, 0, 8, 8}},
       "traînée non finie"},
      {"infinite texel span", good_picture.get(), false, with([&](PictureTrail& t) { t.y.texel_span = inf; }),
       {{0, 0, 8, 8}}, "traînée non finie"},
      {"zero size", good_picture.get(), false, with([&](PictureTrail& t) { t.x.now_size = 0; }), {{0, 0, 8, 8}},
       "taille non positive"},
      {"negative earlier size", good_picture.get(), false, with([&](PictureTrail& t) { t.y.prev_size = -3; }),
       {{0, 0, 8, 8}}, "taille non positive"},
      {"NaN size", good_picture.get(), false, with([&](PictureTrail& t) { t.y.prev_size = nan; }), {{0, 0, 8, 8}},
       "non finie"},
      {"NaN strength", good_picture.get(), false, with([&](PictureTrail& t) { t.strength = nan; }), {{0, 0, 8, 8}},
       "intensité de traînée non finie"},
      // Finite values whose mapping overflows: a size so small that texels per pixel is infinite.
      {"mapping not finite", good_picture.get(), false,
       with([&](PictureTrail& t) {
         t.x.now_size = 1e-310;
         t.x.texel_span = 1e300;
       }),
       {{0, 0, 8, 8}}, "correspondance non finie"},
      {"still trail, mapping not finite", good_picture.get(), false,
       with([&](PictureTrail& t) {
         t.strength = 0;
         t.x.now_size = 1e-310;
         t.x.texel_span = 1e300;
       }),
       {{0, 0, 8, 8}}, "correspondance non finie"},
      {"past the right", good_picture.get(), false, plain, {{0, 0, 66, 8}}, "hors de la sortie 64x48"},
      {"upside down", good_picture.get(), false, plain, {{0, 10, 8, 4}}, "hors de la sortie"},
      {"second rect odd", good_picture.get(), false, plain, {{0, 0, 8, 8}, {8, 0, 16, 9}}, "impaires"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FramePtr nv12_out = marked_output(64, 48);
    AVFrame& out = row.planar_out ? *planar_out : *nv12_out;
    auto r = skylume::sample_picture_trail(*row.picture, row.trail, out, row.rects);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(row.message_part), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("échantillonnage de l'image"), std::string::npos) << r.error().message();
    const FramePtr marks = marked_output(64, 48);
    EXPECT_EQ(plane_bytes(*nv12_out, 0, 64, 48), plane_bytes(*marks, 0, 64, 48));
    EXPECT_EQ(plane_bytes(*nv12_out, 1, 64, 24), plane_bytes(*marks, 1, 64, 24));
  }
}

}  // namespace
