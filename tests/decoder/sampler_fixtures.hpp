#pragma once
// Pictures, outputs and the bilinear reference shared by the CPU samplers' tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "compositor/src/media/picture_sampler.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace sampler_fixtures {

using skylume::PixelRect;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

inline FramePtr make_frame(AVPixelFormat format, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  return f;
}

// A plane of 8-bit samples, row-major, tightly packed.
struct Plane {
  int width = 0, height = 0;
  std::vector<std::uint8_t> samples;
  std::uint8_t at(long long x, long long y) const { return samples[std::size_t(y * width + x)]; }
};

// Noise with a gradient under it: every texel differs from its neighbours, so a wrong index or
// weight shows.
inline Plane noise_plane(int width, int height, std::uint32_t seed) {
  Plane p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
  std::uint32_t state = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      p.samples[std::size_t(y) * width + x] = std::uint8_t((x * 7 + y * 5 + (state >> 24)) & 0xff);
    }
  return p;
}

// The recorded picture as planes, and as the frames the sampler reads.
struct Picture {
  Plane y, u, v;
};

inline Picture noise_picture(int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  return {noise_plane(width, height, 1), noise_plane(cw, ch, 2), noise_plane(cw, ch, 3)};
}

inline FramePtr picture_frame(const Picture& p, AVPixelFormat format) {
  FramePtr f = make_frame(format, p.y.width, p.y.height);
  for (int y = 0; y < p.y.height; ++y)
    std::copy_n(&p.y.samples[std::size_t(y) * p.y.width], p.y.width, f->data[0] + y * f->linesize[0]);
  for (int y = 0; y < p.u.height; ++y)
    for (int x = 0; x < p.u.width; ++x) {
      if (format == AV_PIX_FMT_NV12) {
        f->data[1][y * f->linesize[1] + 2 * x] = p.u.at(x, y);
        f->data[1][y * f->linesize[1] + 2 * x + 1] = p.v.at(x, y);
      } else {
        f->data[1][y * f->linesize[1] + x] = p.u.at(x, y);
        f->data[2][y * f->linesize[2] + x] = p.v.at(x, y);
      }
    }
  return f;
}

// An NV12 output filled with a marker pattern, so that writes outside the rects show.
inline FramePtr marked_output(int width, int height) {
  FramePtr f = make_frame(AV_PIX_FMT_NV12, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = std::uint8_t(3 * x + y);
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < 2 * ((width + 1) / 2); ++x) f->data[1][y * f->linesize[1] + x] = std::uint8_t(x + 7 * y);
  return f;
}

inline std::vector<std::uint8_t> plane_bytes(const AVFrame& f, int plane, int row_bytes, int rows) {
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < rows; ++y)
    bytes.insert(bytes.end(), f.data[plane] + y * f.linesize[plane], f.data[plane] + y * f.linesize[plane] + row_bytes);
  return bytes;
}

// The reference, straight from the contract in double precision: the two texels around the sample
// point, the weight rounded to 1/256, indices clamped, the result rounded to nearest.
struct RefTap {
  long long first, second;
  double weight;
};
inline RefTap ref_tap(double t, int size) {
  const double base = std::floor(t);
  const double weight = std::round((t - base) * 256.0) / 256.0;
  const auto clamp = [&](double i) { return (long long)std::clamp(i, 0.0, double(size - 1)); };
  return {clamp(base), clamp(base + 1), weight};
}

inline double ref_bilinear(const Plane& p, double tx, double ty) {
  const RefTap x = ref_tap(tx, p.width), y = ref_tap(ty, p.height);
  return (1 - y.weight) * ((1 - x.weight) * p.at(x.first, y.first) + x.weight * p.at(x.second, y.first)) +
         y.weight * ((1 - x.weight) * p.at(x.first, y.second) + x.weight * p.at(x.second, y.second));
}

inline bool inside(const std::vector<PixelRect>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const PixelRect& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; });
}

// Checks a sampled NV12 `out` of width x height: inside `rects` each luma byte and each chroma
// byte within 1 level of `luma(x, y)` and `chroma(i, j, k)` (k: 0 U, 1 V), outside them the bytes
// of `marks` (the output as it was before). `exact` / `total` count the bytes compared inside and
// how many were equal (chroma too when `count_chroma`).
template <typename Luma, typename Chroma>
void check_sampled(const AVFrame& out, const AVFrame& marks, const std::vector<PixelRect>& rects, int width,
                   int height, Luma luma, Chroma chroma, bool count_chroma, int& exact, int& total) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int got = out.data[0][y * out.linesize[0] + x];
      if (inside(rects, x, y)) {
        const double want = luma(x, y);
        ASSERT_LE(std::abs(got - want), 1) << "luma (" << x << ", " << y << ")";
        exact += got == want;
        ++total;
      } else {
        ASSERT_EQ(got, marks.data[0][y * marks.linesize[0] + x]) << "luma written outside at (" << x << ", " << y << ")";
      }
    }
  for (int j = 0; j < (height + 1) / 2; ++j)
    for (int i = 0; i < (width + 1) / 2; ++i)
      for (int k = 0; k < 2; ++k) {
        const int got = out.data[1][j * out.linesize[1] + 2 * i + k];
        if (inside(rects, 2 * i, 2 * j)) {
          const double want = chroma(i, j, k);
          ASSERT_LE(std::abs(got - want), 1) << (k == 0 ? "U" : "V") << " (" << i << ", " << j << ")";
          if (count_chroma) {
            exact += got == want;
            ++total;
          }
        } else {
          ASSERT_EQ(got, marks.data[1][j * marks.linesize[1] + 2 * i + k])
              << "chroma written outside at (" << i << ", " << j << ")";
        }
      }
}

// A picture whose planes each sit in a buffer of exactly their size (no row padding, nothing past
// the last row), so that a read past a row's end shows under the sanitizer or as a wrong byte.
struct TightPicture {
  std::vector<std::uint8_t> y, u, v;  // v unused for NV12 (u holds U, V interleaved)
  FramePtr frame;
};

inline TightPicture tight_picture(const Picture& p, AVPixelFormat format) {
  TightPicture t;
  t.y = p.y.samples;
  const bool nv12 = format == AV_PIX_FMT_NV12;
  if (nv12) {
    t.u.resize(p.u.samples.size() * 2);
    for (std::size_t i = 0; i < p.u.samples.size(); ++i) {
      t.u[2 * i] = p.u.samples[i];
      t.u[2 * i + 1] = p.v.samples[i];
    }
  } else {
    t.u = p.u.samples;
    t.v = p.v.samples;
  }
  t.frame.reset(av_frame_alloc());
  t.frame->format = format;
  t.frame->width = p.y.width;
  t.frame->height = p.y.height;
  t.frame->data[0] = t.y.data();
  t.frame->linesize[0] = p.y.width;
  t.frame->data[1] = t.u.data();
  t.frame->linesize[1] = nv12 ? 2 * p.u.width : p.u.width;
  if (!nv12) {
    t.frame->data[2] = t.v.data();
    t.frame->linesize[2] = p.v.width;
  }
  return t;
}

}  // namespace sampler_fixtures
