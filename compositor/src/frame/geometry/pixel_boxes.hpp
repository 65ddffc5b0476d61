#pragma once
// Pixel boxes of a target and sets of them: the boxes a pass scissors its draws to, the pixels it
// surely covers or may touch, what it leaves out. A box holds the pixels [left, right) x [top,
// bottom) (gpu::Box); one whose right is not beyond its left, or its bottom beyond its top, is empty.
// Also the whole pixels of a box with real coordinates, clamped to a target.
//
// Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/frame/geometry/plane.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

// Pixel boxes that may overlap.
using BoxSet = std::vector<gpu::Box>;

// Up to four boxes (see box_difference).
struct BoxList {
  std::array<gpu::Box, 4> boxes{};
  std::uint32_t count = 0;
};

bool box_empty(const gpu::Box& box);
// The smallest box holding every box of the list (empty for none).
gpu::Box box_bounds(const BoxList& list);
// The pixels both boxes hold; none when they share none.
std::optional<gpu::Box> box_intersection(const gpu::Box& a, const gpu::Box& b);
// The smallest box holding both (an empty box holds nothing).
gpu::Box box_union(const gpu::Box& a, const gpu::Box& b);
// Whether `inner` holds every pixel of `outer` (an empty `outer` is always held).
bool box_contains(const gpu::Box& inner, const gpu::Box& outer);
// The pixels of `a` outside `b`, as up to four disjoint boxes (rows above and below `b`, then the
// columns left and right of it); empty boxes are left out.
BoxList box_difference(const gpu::Box& a, const gpu::Box& b);
// The pixels of `boxes` outside every box of `removed`, as boxes (overlapping as `boxes` do).
BoxSet boxes_without(const BoxSet& boxes, const BoxSet& removed);
// The pixels of `boxes` inside `box` (overlapping as `boxes` do).
BoxSet boxes_inside(const BoxSet& boxes, const gpu::Box& box);
// Adds the pixels of `box` that no box of `set` holds, so that a set of disjoint boxes stays one.
void add_apart(BoxSet& set, const gpu::Box& box);
// The box grown outward to even coordinates and clamped to width x height (the 2 x 2 blocks of
// NV12 chroma that it touches).
gpu::Box box_to_even(const gpu::Box& box, std::uint32_t width, std::uint32_t height);
// The box shrunk inward to even coordinates (the 2 x 2 blocks of NV12 chroma wholly inside it);
// none when no block is.
std::optional<gpu::Box> box_inside_even(const gpu::Box& box);
// Adds a box to a set, left out when a box of the set holds it; a set grown past a few dozen boxes
// becomes the one box that holds them all.
void add_box(BoxSet& set, const gpu::Box& box);

// The whole pixels of [left, right) x [top, bottom) clamped to a width x height target (each
// coordinate clamped, then truncated); none when that leaves no pixel.
std::optional<gpu::Box> pixels_within(double left, double top, double right, double bottom, std::uint32_t width,
                                      std::uint32_t height);

// The pixels of a width x height target lying wholly inside `b` shrunk by `by` (its left and top
// rounded up, its right and bottom down, clamped to the target); none when there are none.
std::optional<gpu::Box> inner_pixels(const PlaneBox& b, double by, std::uint32_t width, std::uint32_t height);

}  // namespace skylume
