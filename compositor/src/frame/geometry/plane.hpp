#pragma once
// Points and boxes of the plane, in double precision: the pieces every planar routine of this room
// (quad maps, convex polygons, pixel bands) works with. The units are the caller's: canvas pixels,
// fractions of the canvas or of a picture.

#include <array>

namespace skylume {

using Point2 = std::array<double, 2>;

// An axis-aligned box with real coordinates (right and bottom beyond left and top when not empty),
// on a target or reaching beyond it.
struct PlaneBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};

}  // namespace skylume
