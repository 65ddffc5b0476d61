#include "compositor/src/frame/geometry/quad_homography.hpp"

#include <cmath>

namespace skylume {
namespace {

Homography::Vec3 cross(const Homography::Vec3& a, const Homography::Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

std::optional<Homography> Homography::onto(const Point2& A, const Point2& B, const Point2& C, const Point2& D) {
  const auto cross2 = [](const Point2& a, const Point2& b) { return a[0] * b[1] - a[1] * b[0]; };
  const Point2 S{A[0] - B[0] + C[0] - D[0], A[1] - B[1] + C[1] - D[1]};
  const Point2 d1{B[0] - C[0], B[1] - C[1]}, d2{D[0] - C[0], D[1] - C[1]};
  const double den = cross2(d1, d2);
  if (!(std::fabs(den) > 1e-12)) return std::nullopt;
  const double g1 = cross2(S, d2) / den, g2 = cross2(d1, S) / den;
  Homography h;
  h.m[0] = {g1 * A[0] + (1.0 + g1) * (B[0] - A[0]), g1 * A[1] + (1.0 + g1) * (B[1] - A[1]), g1};
  h.m[1] = {g2 * A[0] + (1.0 + g2) * (D[0] - A[0]), g2 * A[1] + (1.0 + g2) * (D[1] - A[1]), g2};
  h.m[2] = {A[0], A[1], 1.0};
  return h;
}

std::array<Homography::Vec3, 3> Homography::inverse_rows() const {
  return {cross(m[1], m[2]), cross(m[2], m[0]), cross(m[0], m[1])};
}

std::optional<Point2> Homography::forward(const Point2& t) const {
  const double x = m[0][0] * t[0] + m[1][0] * t[1] + m[2][0];
  const double y = m[0][1] * t[0] + m[1][1] * t[1] + m[2][1];
  const double w = m[0][2] * t[0] + m[1][2] * t[1] + m[2][2];
  if (!(w > 1e-9)) return std::nullopt;
  return Point2{x / w, y / w};
}

std::optional<Point2> Homography::inverse(const Point2& P) const {
  const std::array<Vec3, 3> rows = inverse_rows();
  const auto dot = [&](const Vec3& r) { return r[0] * P[0] + r[1] * P[1] + r[2]; };
  const double u = dot(rows[0]), v = dot(rows[1]), w = dot(rows[2]);
  if (!(std::fabs(w) > 1e-12)) return std::nullopt;
  // In front: the forward map's w of the point has the adjugate's sign convention folded in.
  const Point2 t{u / w, v / w};
  if (!forward(t)) return std::nullopt;
  return t;
}

}  // namespace skylume
