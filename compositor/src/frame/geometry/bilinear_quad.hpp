#pragma once
// The unit square's bilinear map onto a quad, as the layer programs work it out (layer_ps.glsl's
// bilinear quad and its inverse), in double precision on the CPU: for the pixels a tilted picture
// or a moving composite covers through a quad that the program does not treat as a projection.
//
// Pure; any thread.

#include <optional>

#include "compositor/src/frame/geometry/plane.hpp"

namespace skylume {

struct BilinearQuad {
  Point2 A, B, C, D;  // the corners, in order from the top left: images of (0,0), (1,0), (1,1), (0,1)

  // The quad's point of picture point t (any t, not only the unit square's).
  Point2 forward(const Point2& t) const;
  // The picture point of quad point P that the program finds, when it lies within the program's
  // tolerance of the picture ([-0.02, 1.02] on both axes); none otherwise (also when no real
  // point maps onto P). Of two such points, the one of the first root the program tries.
  std::optional<Point2> inverse(const Point2& P) const;
};

}  // namespace skylume
