#include "compositor/src/media/picture_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/decoder/sampler_fixtures.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using skylume::PictureMapping;
using skylume::PixelRect;
using skylume::SampleAxis;

using namespace sampler_fixtures;

double ref_luma(const Picture& p, const PictureMapping& m, int x, int y) {
  return std::round(ref_bilinear(p.y, m.x.origin + (x + 0.5) * m.x.scale - 0.5, m.y.origin + (y + 0.5) * m.y.scale - 0.5));
}

double ref_chroma(const Plane& c, const PictureMapping& m, int i, int j) {
  return std::round(ref_bilinear(c, (m.x.origin + (2 * i + 1) * m.x.scale) / 2 - 0.5,
                                 (m.y.origin + (2 * j + 1) * m.y.scale) / 2 - 0.5));
}

struct Case {
  const char* name;
  int picture_width, picture_height;
  int out_width, out_height;
  PictureMapping mapping;
  std::vector<PixelRect> rects;
};

const Case kCases[] = {
    {"identity", 64, 48, 64, 48, {{0, 1}, {0, 1}}, {{0, 0, 64, 48}}},
    {"shrink", 37, 23, 64, 48, {{0, 37.0 / 24}, {0, 23.0 / 16}}, {{0, 0, 24, 16}}},
    {"shrink 1.04", 64, 48, 64, 48, {{0.5, 1.04}, {0.25, 1.04}}, {{0, 0, 60, 44}}},
    {"enlarge", 37, 23, 64, 48, {{0, 37.0 / 64}, {0, 23.0 / 48}}, {{0, 0, 64, 48}}},
    {"zoom 1.8 into the middle", 37, 23, 64, 48, {{9.3, 0.55}, {4.1, 0.55}}, {{2, 2, 62, 46}}},
    {"half-pixel origin", 37, 23, 36, 22, {{0.5, 1}, {0.5, 1}}, {{0, 0, 36, 22}}},
    {"fractional origins", 37, 23, 32, 20, {{1.3, 1}, {-0.7, 1}}, {{0, 0, 32, 20}}},
    {"quarter-texel origins, enlarged", 37, 23, 64, 48, {{0.25, 0.5}, {0.75, 0.5}}, {{0, 0, 64, 48}}},
    // The picture covers only the middle: every edge clamps.
    {"clamped at all four edges", 37, 23, 64, 48, {{-10.2, 0.9}, {-7.6, 0.8}}, {{0, 0, 64, 48}}},
    {"far outside", 37, 23, 16, 8, {{1e9, 1}, {-1e12, 3}}, {{0, 0, 16, 8}}},
    {"mirrored", 37, 23, 38, 24, {{37, -1}, {23, -1}}, {{0, 0, 38, 24}}},
    {"odd output size", 37, 23, 39, 25, {{0.2, 0.9}, {0.3, 0.9}}, {{0, 0, 38, 24}}},
    {"several rects", 37, 23, 64, 48, {{-3.3, 0.7}, {1.6, 0.45}},
     {{0, 0, 64, 6}, {0, 6, 10, 40}, {30, 6, 64, 40}, {12, 42, 50, 48}, {20, 20, 20, 30}}},
};

// Samples `c` into a marked output and checks it against the reference inside the rects and the
// marks outside them; `out` receives the output.
void sample_and_check(const Case& c, const Picture& picture, AVPixelFormat format, FramePtr& out) {
  const FramePtr in = picture_frame(picture, format);
  out = marked_output(c.out_width, c.out_height);
  const FramePtr marks = marked_output(c.out_width, c.out_height);
  auto r = skylume::sample_picture(*in, c.mapping, *out, c.rects);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());

  int exact = 0, total = 0;
  check_sampled(
      *out, *marks, c.rects, c.out_width, c.out_height, [&](int x, int y) { return ref_luma(picture, c.mapping, x, y); },
      [&](int i, int j, int k) { return ref_chroma(k == 0 ? picture.u : picture.v, c.mapping, i, j); }, false, exact,
      total);
  // The fixed-point filter is the reference's arithmetic exactly; only ties may round apart.
  EXPECT_GE(exact, total * 99 / 100) << exact << " of " << total << " luma samples exact";
}

TEST(PictureSampler, MatchesTheReferenceAndWritesOnlyTheRects) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Picture picture = noise_picture(c.picture_width, c.picture_height);
    FramePtr from_planar, from_nv12, from_full_range;
    sample_and_check(c, picture, AV_PIX_FMT_YUV420P, from_planar);
    sample_and_check(c, picture, AV_PIX_FMT_NV12, from_nv12);
    sample_and_check(c, picture, AV_PIX_FMT_YUVJ420P, from_full_range);
    // Planar and semi-planar sources of the same picture give the same bytes.
    const int chroma_bytes = 2 * ((c.out_width + 1) / 2), chroma_rows = (c.out_height + 1) / 2;
    EXPECT_EQ(plane_bytes(*from_planar, 0, c.out_width, c.out_height),
              plane_bytes(*from_nv12, 0, c.out_width, c.out_height));
    EXPECT_EQ(plane_bytes(*from_planar, 1, chroma_bytes, chroma_rows), plane_bytes(*from_nv12, 1, chroma_bytes, chroma_rows));
    EXPECT_EQ(plane_bytes(*from_planar, 1, chroma_bytes, chroma_rows),
              plane_bytes(*from_full_range, 1, chroma_bytes, chroma_rows));
  }
}


// Every vector variant of the row loops writes the scalar loops' bytes, inside the rects and out
// of them. The mappings reach each way a row is cut for the vector loops: groups inside one window,
// groups too spread out for one (a shrink past 2), windows pushed back from the right edge, clamped
// edges, mirrored rows, rects starting off a group boundary, leftover values after the last group,
// and pictures too narrow for any window.
TEST(PictureSampler, VectorKernelsWriteTheScalarBytes) {
  using skylume::detail::SamplerKernels;
  std::vector<SamplerKernels> vector_kernels;
  for (SamplerKernels k : {SamplerKernels::ssse3, SamplerKernels::avx2})
    if (skylume::detail::sampler_kernels_supported(k)) vector_kernels.push_back(k);
  if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernels on this processor";

  using Mapping = Case;  // a picture, an output and the rects sampled into it
  std::vector<Mapping> mappings = {
      {"zoom 1.8", 320, 180, 320, 180, {{80.3, 0.55}, {40.1, 0.55}}, {{0, 0, 320, 180}}},
      {"shrink 1.04", 320, 180, 320, 180, {{-6.4, 1.04}, {-3.6, 1.04}}, {{0, 0, 320, 180}}},
      {"shrink 1.9", 320, 180, 168, 94, {{0.2, 1.9}, {0.7, 1.9}}, {{0, 0, 168, 94}}},
      {"shrink 2.2, some groups spread past a window", 320, 180, 146, 82, {{0.1, 2.2}, {0.3, 2.2}}, {{0, 0, 146, 82}}},
      {"shrink 3.7, no group in a window", 320, 180, 86, 48, {{0.4, 3.7}, {0.9, 3.7}}, {{0, 0, 86, 48}}},
      {"1:1, fractional origin", 320, 180, 320, 180, {{1.3, 1}, {-0.7, 1}}, {{0, 0, 320, 180}}},
      {"half-pixel origin", 320, 180, 320, 180, {{0.5, 1}, {0.5, 1}}, {{0, 0, 320, 180}}},
      {"identity", 320, 180, 320, 180, {{0, 1}, {0, 1}}, {{0, 0, 320, 180}}},
      {"clamped at all four edges", 320, 180, 400, 240, {{-40.6, 0.9}, {-30.2, 0.85}}, {{0, 0, 400, 240}}},
      {"right edge, windows pushed back", 320, 180, 64, 32, {{300.7, 0.6}, {170.2, 0.6}}, {{0, 0, 64, 32}}},
      {"mirrored", 320, 180, 320, 180, {{320.4, -1.02}, {180, -0.7}}, {{0, 0, 320, 180}}},
      {"odd picture size", 321, 181, 322, 182, {{0.3, 0.997}, {0.1, 0.99}}, {{0, 0, 322, 182}}},
      {"rects off group boundaries, leftovers", 321, 181, 320, 180, {{3.3, 0.93}, {1.1, 0.8}},
       {{2, 2, 24, 10}, {30, 2, 62, 40}, {66, 14, 316, 50}, {6, 60, 318, 178}}},
      {"tiny rects", 320, 180, 64, 48, {{10.2, 0.7}, {4.4, 1.3}},
       {{0, 0, 2, 2}, {6, 0, 8, 2}, {10, 4, 14, 6}, {18, 8, 36, 10}, {40, 40, 42, 48}}},
      {"picture narrower than a window", 13, 9, 48, 32, {{-0.6, 0.3}, {-0.2, 0.3}}, {{0, 0, 48, 32}}},
      {"chroma narrower than a planar window", 15, 11, 24, 16, {{0.1, 0.6}, {0.2, 0.7}}, {{0, 0, 24, 16}}},
  };
  // And scales all over, up to shrinking by 2.5 and mirrored, from a fixed seed.
  std::uint32_t state = 7;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);
  };
  for (int i = 0; i < 24; ++i) {
    const double sx = (next() < 0.2 ? -1 : 1) * (0.2 + 2.3 * next()), sy = 0.2 + 2.3 * next();
    const int left = 2 * int(next() * 20), top = 2 * int(next() * 20);
    const PictureMapping mapping{{150 - 120 * sx + 40 * (next() - 0.5), sx}, {85 - 68 * sy, sy}};
    mappings.push_back({"scattered", 301, 171, 240, 136, mapping,
                        {{left, top, left + 2 + 2 * int(next() * 99), top + 2 + 2 * int(next() * 47)}}});
  }

  for (const Mapping& m : mappings) {
    SCOPED_TRACE(m.name);
    SCOPED_TRACE(testing::Message() << "scale " << m.mapping.x.scale << " x " << m.mapping.y.scale);
    const Picture picture = noise_picture(m.picture_width, m.picture_height);
    const int chroma_bytes = 2 * ((m.out_width + 1) / 2), chroma_rows = (m.out_height + 1) / 2;
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P}) {
      SCOPED_TRACE(format == AV_PIX_FMT_NV12 ? "nv12" : format == AV_PIX_FMT_YUV420P ? "yuv420p" : "yuvj420p");
      const TightPicture in = tight_picture(picture, format);
      const FramePtr scalar = marked_output(m.out_width, m.out_height);
      ASSERT_TRUE(skylume::detail::sample_picture_with(SamplerKernels::scalar, *in.frame, m.mapping, *scalar, m.rects)
                      .has_value());
      for (SamplerKernels kernels : vector_kernels) {
        SCOPED_TRACE(kernels == SamplerKernels::avx2 ? "avx2" : "ssse3");
        const FramePtr fast = marked_output(m.out_width, m.out_height);
        ASSERT_TRUE(skylume::detail::sample_picture_with(kernels, *in.frame, m.mapping, *fast, m.rects).has_value());
        EXPECT_EQ(plane_bytes(*fast, 0, m.out_width, m.out_height), plane_bytes(*scalar, 0, m.out_width, m.out_height));
        EXPECT_EQ(plane_bytes(*fast, 1, chroma_bytes, chroma_rows), plane_bytes(*scalar, 1, chroma_bytes, chroma_rows));
      }
    }
  }
}

TEST(PictureSampler, IdentityCopiesThePicture) {
  const Picture picture = noise_picture(64, 48);
  const FramePtr in = picture_frame(picture, AV_PIX_FMT_NV12);
  const FramePtr out = marked_output(64, 48);
  const PixelRect all[] = {{0, 0, 64, 48}};
  ASSERT_TRUE(skylume::sample_picture(*in, {}, *out, all).has_value());
  EXPECT_EQ(plane_bytes(*out, 0, 64, 48), plane_bytes(*in, 0, 64, 48));
  // Chroma blocks of an unscaled picture sit on its chroma texels.
  EXPECT_EQ(plane_bytes(*out, 1, 64, 24), plane_bytes(*in, 1, 64, 24));
}

// The CPU stands in for the GPU only where the picture's bytes are the uploaded texture's: a
// full-range picture is moved into limited range on its way up.
TEST(PictureSampler, AsUploaded) {
  for (const auto& [format, as_uploaded] : {std::pair{AV_PIX_FMT_NV12, true}, std::pair{AV_PIX_FMT_YUV420P, true},
                                            std::pair{AV_PIX_FMT_YUVJ420P, false}, std::pair{AV_PIX_FMT_RGB24, false}}) {
    const FramePtr frame = make_frame(format, 8, 6);
    EXPECT_EQ(skylume::picture_as_uploaded(*frame), as_uploaded) << av_get_pix_fmt_name(format);
  }
}

TEST(PictureSampler, Sampleable) {
  struct Row {
    const char* name;
    AVPixelFormat format;
    int width, height;
    int drop_plane;  // -1: none
    bool sampleable;
  };
  const Row rows[] = {
      {"yuv420p", AV_PIX_FMT_YUV420P, 37, 23, -1, true},
      {"yuvj420p", AV_PIX_FMT_YUVJ420P, 37, 23, -1, true},
      {"nv12", AV_PIX_FMT_NV12, 37, 23, -1, true},
      {"1x1", AV_PIX_FMT_NV12, 1, 1, -1, true},
      {"rgb24", AV_PIX_FMT_RGB24, 37, 23, -1, false},
      {"yuv422p", AV_PIX_FMT_YUV422P, 37, 23, -1, false},
      {"10-bit", AV_PIX_FMT_YUV420P10LE, 37, 23, -1, false},
      {"p010", AV_PIX_FMT_P010LE, 36, 22, -1, false},
      {"no luma", AV_PIX_FMT_NV12, 37, 23, 0, false},
      {"no chroma", AV_PIX_FMT_NV12, 37, 23, 1, false},
      {"no V plane", AV_PIX_FMT_YUV420P, 37, 23, 2, false},
      {"zero width", AV_PIX_FMT_YUV420P, 0, 23, -1, false},
      {"negative height", AV_PIX_FMT_YUV420P, 37, -2, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FramePtr f = make_frame(row.format, std::max(row.width, 2), std::max(row.height, 2));
    f->width = row.width;
    f->height = row.height;
    if (row.drop_plane >= 0) f->data[row.drop_plane] = nullptr;
    EXPECT_EQ(skylume::picture_sampleable(*f), row.sampleable);
  }
}

TEST(PictureSampler, RefusesBadArgumentsAndWritesNothing) {
  const Picture picture = noise_picture(37, 23);
  const FramePtr good_picture = picture_frame(picture, AV_PIX_FMT_YUV420P);
  FramePtr rgb_picture = make_frame(AV_PIX_FMT_RGB24, 37, 23);
  FramePtr empty_picture = picture_frame(picture, AV_PIX_FMT_NV12);
  empty_picture->width = 0;
  FramePtr planar_out = make_frame(AV_PIX_FMT_YUV420P, 64, 48);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const PictureMapping plain{{0, 0.5}, {0, 0.5}};
  struct Row {
    const char* name;
    const AVFrame* picture;
    bool planar_out;
    PictureMapping mapping;
    std::vector<PixelRect> rects;
    const char* message_part;
  };
  const Row rows[] = {
      {"rgb picture", rgb_picture.get(), false, plain, {{0, 0, 8, 8}}, "image illisible"},
      {"empty picture", empty_picture.get(), false, plain, {{0, 0, 8, 8}}, "image illisible"},
      {"output not nv12", good_picture.get(), true, plain, {{0, 0, 8, 8}}, "attendu nv12"},
      {"past the right", good_picture.get(), false, plain, {{0, 0, 66, 8}}, "hors de la sortie 64x48"},
      {"past the bottom", good_picture.get(), false, plain, {{0, 40, 8, 50}}, "hors de la sortie"},
      {"negative left", good_picture.get(), false, plain, {{-2, 0, 8, 8}}, "hors de la sortie"},
      {"negative top", good_picture.get(), false, plain, {{0, -2, 8, 8}}, "hors de la sortie"},
      {"upside down", good_picture.get(), false, plain, {{0, 10, 8, 4}}, "hors de la sortie"},
      {"odd left", good_picture.get(), false, plain, {{1, 0, 8, 8}}, "impaires"},
      {"odd bottom", good_picture.get(), false, plain, {{0, 0, 8, 7}}, "impaires"},
      // A good rect before the bad one: the whole call is refused before anything is written.
      {"second rect bad", good_picture.get(), false, plain, {{0, 0, 8, 8}, {8, 0, 16, 9}}, "impaires"},
      {"NaN scale", good_picture.get(), false, {{0, nan}, {0, 1}}, {{0, 0, 8, 8}}, "non finie"},
      {"infinite origin", good_picture.get(), false, {{0, 1}, {-inf, 1}}, {{0, 0, 8, 8}}, "non finie"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FramePtr nv12_out = marked_output(64, 48);
    AVFrame& out = row.planar_out ? *planar_out : *nv12_out;
    auto r = skylume::sample_picture(*row.picture, row.mapping, out, row.rects);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(row.message_part), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("échantillonnage de l'image"), std::string::npos) << r.error().message();
    const FramePtr marks = marked_output(64, 48);
    EXPECT_EQ(plane_bytes(*nv12_out, 0, 64, 48), plane_bytes(*marks, 0, 64, 48));
    EXPECT_EQ(plane_bytes(*nv12_out, 1, 64, 24), plane_bytes(*marks, 1, 64, 24));
  }
}

TEST(PictureSampler, NoRectsWritesNothing) {
  const FramePtr in = picture_frame(noise_picture(37, 23), AV_PIX_FMT_NV12);
  const FramePtr out = marked_output(64, 48);
  ASSERT_TRUE(skylume::sample_picture(*in, {}, *out, {}).has_value());
  const FramePtr marks = marked_output(64, 48);
  EXPECT_EQ(plane_bytes(*out, 0, 64, 48), plane_bytes(*marks, 0, 64, 48));
  EXPECT_EQ(plane_bytes(*out, 1, 64, 24), plane_bytes(*marks, 1, 64, 24));
}

}  // namespace
