#pragma once
// Convex polygons of the plane: whether a quad is convex, the convex hull of points, where a row
// crosses a convex polygon, and an axis-aligned box inside a convex quad. The pixels of the
// routines that draw tilted quads by bands of rows are worked out from these (pixel_bands.hpp).
//
// Pure; any thread. Points that are not finite give no hull and no box.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/frame/geometry/plane.hpp"

namespace skylume {

// Whether the quad's corners, in order, turn the same way at each corner (none straight): a convex
// quad, either way round.
bool convex_quad(const std::array<Point2, 4>& q);

// The points' convex hull, in order around it (each corner turning positively: counter-clockwise
// with y up), from the least point (lowest x, then lowest y), without repeated points or points on
// its edges. A hull of no area has fewer than three points: the distinct points when fewer than
// three, else the two ends of their line. None when a point is not finite.
std::optional<std::vector<Point2>> convex_hull(std::span<const Point2> points);

// Where the row y crosses the convex polygon `hull` (its corners in order around it): [left,
// right], a horizontal edge on the row counted whole; none when the row misses it.
std::optional<std::array<double, 2>> row_span(const std::vector<Point2>& hull, double y);

// An axis-aligned box inside the convex quad p (points in order around it, either way round): the
// middle box of its corners' coordinates (the second and third of its x and of its y) when each of
// its corners lies inside or on every edge (within a millionth of the edge's length); none otherwise,
// and none for an empty box or a quad of no area. A quad close to the axes loses little.
std::optional<PlaneBox> box_inside_quad(const std::array<Point2, 4>& p);

}  // namespace skylume
