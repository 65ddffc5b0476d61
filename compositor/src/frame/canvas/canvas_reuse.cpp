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

void add_box(BoxSet& set, const gpu::Box& box) {
  constexpr std::size_t kMostBoxes = 32;
  if (box_empty(box)) return;
  for (const gpu::Box& held : set) {
    if (box_contains(held, box)) return;
  }
  set.push_back(box);
  if (set.size() > kMostBoxes) {
    gpu::Box all;
    for (const gpu::Box& b : set) all = box_union(all, b);
    set.assign(1, all);
  }
}

bool box_empty(const gpu::Box& b) { return b.right <= b.left || b.bottom <= b.top; }

std::optional<gpu::Box> box_intersection(const gpu::Box& a, const gpu::Box& b) {
  const gpu::Box r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
  if (box_empty(r)) return std::nullopt;
  return r;
}

gpu::Box box_union(const gpu::Box& a, const gpu::Box& b) {
  if (box_empty(a)) return b;
  if (box_empty(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

bool box_contains(const gpu::Box& inner, const gpu::Box& outer) {
  if (box_empty(outer)) return true;
  return !box_empty(inner) && inner.left <= outer.left && inner.top <= outer.top && inner.right >= outer.right &&
         inner.bottom >= outer.bottom;
}

BoxList box_difference(const gpu::Box& a, const gpu::Box& b) {
  BoxList out;
  auto add = [&](gpu::Box box) {
    if (!box_empty(box)) out.boxes[out.count++] = box;
  };
  if (box_empty(a)) return out;
  const gpu::Box cut{std::clamp(b.left, a.left, a.right), std::clamp(b.top, a.top, a.bottom),
                     std::clamp(b.right, a.left, a.right), std::clamp(b.bottom, a.top, a.bottom)};
  if (box_empty(b) || box_empty(cut)) {
    add(a);
    return out;
  }
  add({a.left, a.top, a.right, cut.top});
  add({a.left, cut.bottom, a.right, a.bottom});
  add({a.left, cut.top, cut.left, cut.bottom});
  add({cut.right, cut.top, a.right, cut.bottom});
  return out;
}

gpu::Box box_bounds(const BoxList& list) {
  gpu::Box bounds;
  for (std::uint32_t i = 0; i < list.count; ++i) bounds = box_union(bounds, list.boxes[i]);
  return bounds;
}

gpu::Box box_to_even(const gpu::Box& b, std::uint32_t width, std::uint32_t height) {
  if (box_empty(b)) return {};
  return {b.left & ~1u, b.top & ~1u, std::min((b.right + 1) & ~1u, width), std::min((b.bottom + 1) & ~1u, height)};
}

std::optional<gpu::Box> box_inside_even(const gpu::Box& b) {
  const gpu::Box even{(b.left + 1) & ~1u, (b.top + 1) & ~1u, b.right & ~1u, b.bottom & ~1u};
  if (even.right <= even.left || even.bottom <= even.top) return std::nullopt;
  return even;
}

BoxSet boxes_inside(const BoxSet& boxes, const gpu::Box& box) {
  BoxSet inside;
  for (const gpu::Box& b : boxes) {
    if (const std::optional<gpu::Box> piece = box_intersection(b, box)) inside.push_back(*piece);
  }
  return inside;
}

BoxSet boxes_without(const BoxSet& boxes, const BoxSet& removed) {
  BoxSet left = boxes;
  for (const gpu::Box& cut : removed) {
    BoxSet next;
    for (const gpu::Box& box : left) {
      const BoxList rest = box_difference(box, cut);
      for (std::uint32_t i = 0; i < rest.count; ++i) next.push_back(rest.boxes[i]);
    }
    left = std::move(next);
  }
  return left;
}

void add_apart(BoxSet& set, const gpu::Box& box) {
  const BoxSet apart = boxes_without({box}, set);
  set.insert(set.end(), apart.begin(), apart.end());
}

}  // namespace skylume
