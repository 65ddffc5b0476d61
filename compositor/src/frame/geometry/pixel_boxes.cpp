#include "compositor/src/frame/geometry/pixel_boxes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace skylume {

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

std::optional<gpu::Box> pixels_within(double l, double t, double r, double b, std::uint32_t width,
                                      std::uint32_t height) {
  l = std::clamp(l, 0.0, double(width)), r = std::clamp(r, 0.0, double(width));
  t = std::clamp(t, 0.0, double(height)), b = std::clamp(b, 0.0, double(height));
  if (!(r > l) || !(b > t)) return std::nullopt;
  return gpu::Box{std::uint32_t(l), std::uint32_t(t), std::uint32_t(r), std::uint32_t(b)};
}

std::optional<gpu::Box> inner_pixels(const PlaneBox& b, double by, std::uint32_t W, std::uint32_t H) {
  const double l = std::clamp(std::ceil(b.left + by), 0.0, double(W));
  const double t = std::clamp(std::ceil(b.top + by), 0.0, double(H));
  const double r = std::clamp(std::floor(b.right - by), 0.0, double(W));
  const double bottom = std::clamp(std::floor(b.bottom - by), 0.0, double(H));
  if (!(r > l) || !(bottom > t)) return std::nullopt;
  return gpu::Box{std::uint32_t(l), std::uint32_t(t), std::uint32_t(r), std::uint32_t(bottom)};
}

}  // namespace skylume
