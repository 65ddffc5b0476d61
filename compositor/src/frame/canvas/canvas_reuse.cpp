#include "compositor/src/frame/canvas/canvas_reuse.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/frame/core/layer_constants.hpp"

namespace skylume {
namespace {

// A pixel whose centre lies this close to a quad's edge may fall either way: the rasteriser
// snaps corners to 1/256 pixel, and the vertex stage's float arithmetic moves them by far less
// than a thousandth of a pixel at any canvas size.
constexpr double kEdgeMargin = 1.0 / 32.0;

std::uint32_t clamp_to(double v, std::uint32_t limit) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(limit)));
}

}  // namespace

std::optional<PixelCover> opaque_cover(const Layer& layer, std::uint32_t W, std::uint32_t H) {
  if (layer_family(layer) != LayerFamily::video_square || layer.color[3] != 1.0f) return std::nullopt;
  return quad_cover(layer, W, H);
}

std::optional<PixelCover> quad_cover(const Layer& layer, std::uint32_t W, std::uint32_t H) {
  const double x0 = double(layer.dst[0]) * W, y0 = double(layer.dst[1]) * H;
  const double x1 = double(layer.dst[0] + layer.dst[2]) * W, y1 = double(layer.dst[1] + layer.dst[3]) * H;
  if (!std::isfinite(x0 + y0 + x1 + y1)) return std::nullopt;
  // Pixel i is covered when its centre i + 0.5 lies in [x0, x1): sure beyond the margin inside,
  // possible within the margin outside.
  auto inner = [](double lo, double hi, std::uint32_t limit) {
    const double first = std::ceil(lo - 0.5 + kEdgeMargin), end = std::floor(hi - 0.5 - kEdgeMargin) + 1.0;
    return std::pair{clamp_to(first, limit), clamp_to(std::max(end, first), limit)};
  };
  auto outer = [](double lo, double hi, std::uint32_t limit) {
    const double first = std::ceil(lo - 0.5 - kEdgeMargin), end = std::floor(hi - 0.5 + kEdgeMargin) + 1.0;
    return std::pair{clamp_to(first, limit), clamp_to(std::max(end, first), limit)};
  };
  PixelCover cover;
  const auto [ix0, ix1] = inner(std::min(x0, x1), std::max(x0, x1), W);
  const auto [iy0, iy1] = inner(std::min(y0, y1), std::max(y0, y1), H);
  const auto [ox0, ox1] = outer(std::min(x0, x1), std::max(x0, x1), W);
  const auto [oy0, oy1] = outer(std::min(y0, y1), std::max(y0, y1), H);
  cover.inner = {ix0, iy0, ix1, iy1};
  cover.outer = {ox0, oy0, ox1, oy1};
  return cover;
}

}  // namespace skylume
