#include "compositor/src/media/picture_sampler.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

namespace skylume {
namespace {
int sample(const std::uint8_t* plane, int stride, int step, int w, int h, double tx, double ty) {
  const double fx = std::floor(tx), fy = std::floor(ty);
  const int wx = int(std::lround((tx - fx) * 256)), wy = int(std::lround((ty - fy) * 256));
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return int(plane[std::ptrdiff_t(y) * stride + x * step]);
  };
  const int x0 = int(fx), y0 = int(fy);
  const int a = at(x0, y0) * (256 - wx) + at(x0 + 1, y0) * wx;
  const int b = at(x0, y0 + 1) * (256 - wx) + at(x0 + 1, y0 + 1) * wx;
  return (a * (256 - wy) + b * wy + 32768) >> 16;
}
}  // namespace

bool picture_sampleable(const AVFrame& p) {
  return (p.format == AV_PIX_FMT_YUV420P || p.format == AV_PIX_FMT_YUVJ420P || p.format == AV_PIX_FMT_NV12) &&
         p.width > 0 && p.height > 0 && p.data[0] && p.data[1];
}

platform::Result<void> sample_picture(const AVFrame& p, const PictureMapping& m, AVFrame& out,
                                      std::span<const PixelRect> rects) {
  if (!picture_sampleable(p)) return platform::fail("picture not sampleable");
  const bool nv12 = p.format == AV_PIX_FMT_NV12;
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  for (const PixelRect& r : rects) {
    for (int y = r.top; y < r.bottom; ++y) {
      const double ty = m.y.origin + (y + 0.5) * m.y.scale - 0.5;
      for (int x = r.left; x < r.right; ++x) {
        const double tx = m.x.origin + (x + 0.5) * m.x.scale - 0.5;
        out.data[0][std::ptrdiff_t(y) * out.linesize[0] + x] =
            std::uint8_t(sample(p.data[0], p.linesize[0], 1, p.width, p.height, tx, ty));
      }
    }
    for (int j = r.top / 2; j < r.bottom / 2; ++j) {
      const double ty = (m.y.origin + (2 * j + 1) * m.y.scale) / 2 - 0.5;
      for (int i = r.left / 2; i < r.right / 2; ++i) {
        const double tx = (m.x.origin + (2 * i + 1) * m.x.scale) / 2 - 0.5;
        std::uint8_t* o = out.data[1] + std::ptrdiff_t(j) * out.linesize[1] + 2 * i;
        if (nv12) {
          o[0] = std::uint8_t(sample(p.data[1], p.linesize[1], 2, cw, ch, tx, ty));
          o[1] = std::uint8_t(sample(p.data[1] + 1, p.linesize[1], 2, cw, ch, tx, ty));
        } else {
          o[0] = std::uint8_t(sample(p.data[1], p.linesize[1], 1, cw, ch, tx, ty));
          o[1] = std::uint8_t(sample(p.data[2], p.linesize[2], 1, cw, ch, tx, ty));
        }
      }
    }
  }
  return {};
}
}  // namespace skylume
