#pragma once
// The unit square's homography onto a quad, as the layer programs work it out (layer_ps.glsl's
// projective_columns and inverse_projective), in double precision on the CPU: for the pixels a
// tilted picture covers, and for the maps a draw's constants carry (layer_constants.hpp).

#include <array>
#include <optional>

#include "compositor/src/frame/geometry/plane.hpp"

namespace skylume {

struct Homography {
  using Vec3 = std::array<double, 3>;
  std::array<Vec3, 3> m{};  // columns c1, c2, c3 of the program's projective_columns

  // Onto the quad A, B, C, D (corners in order from the top left); none when degenerate.
  static std::optional<Homography> onto(const Point2& A, const Point2& B, const Point2& C, const Point2& D);
  // The rows of the inverse map, through the adjugate (the determinant cancels in the division):
  // a quad point P maps to (r0 . (P, 1), r1 . (P, 1)) / r2 . (P, 1).
  std::array<Vec3, 3> inverse_rows() const;
  // The quad's point of picture point t; none at or beyond the horizon.
  std::optional<Point2> forward(const Point2& t) const;
  // The picture point of quad point P; none when it has none in front.
  std::optional<Point2> inverse(const Point2& P) const;
};

}  // namespace skylume
