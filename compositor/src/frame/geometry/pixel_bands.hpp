#pragma once
// The pixels of a convex polygon on a target, band by band of rows, as disjoint boxes: what a pass
// scissors its draws of a tilted quad to, so that the software rasteriser runs a costly program only
// near the quad (bands_over_convex) or a cheaper one only well inside it (bands_inside_convex).
// A band is a sixteenth of the target's height, 8 to 64 rows, each band a draw; bands of the same
// columns one under the other are joined into one box.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/frame/geometry/plane.hpp"

namespace skylume {

// The pixels of a width x height target within `margin` of the convex polygon of `points` (its
// corners in any order, pixels): every pixel the polygon grown by the margin touches, and a little
// more at the band's ends. Empty for no points; none when a point is not finite.
std::optional<BoxSet> bands_over_convex(std::span<const Point2> points, double margin, std::uint32_t width,
                                        std::uint32_t height);

// The pixels of a width x height target lying inside the convex polygon of `points` `margin` in, in
// bands of `rows` rows when given (a thin slanted strip keeps more of its width in thinner bands).
// Empty for a polygon of no area or one with a point that is not finite.
BoxSet bands_inside_convex(std::span<const Point2> points, double margin, std::uint32_t width, std::uint32_t height,
                           std::uint32_t rows = 0);

}  // namespace skylume
