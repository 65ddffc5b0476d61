#include "compositor/src/frame/geometry/bilinear_quad.hpp"

#include <array>
#include <cmath>

namespace skylume {

Point2 BilinearQuad::forward(const Point2& t) const {
  const double u = t[0], v = t[1];
  return {A[0] + u * (B[0] - A[0]) + v * (D[0] - A[0]) + u * v * (A[0] - B[0] + C[0] - D[0]),
          A[1] + u * (B[1] - A[1]) + v * (D[1] - A[1]) + u * v * (A[1] - B[1] + C[1] - D[1])};
}

std::optional<Point2> BilinearQuad::inverse(const Point2& P) const {
  const auto cross = [](const Point2& a, const Point2& b) { return a[0] * b[1] - a[1] * b[0]; };
  const Point2 e{B[0] - A[0], B[1] - A[1]}, f{D[0] - A[0], D[1] - A[1]};
  const Point2 g{A[0] - B[0] + C[0] - D[0], A[1] - B[1] + C[1] - D[1]}, w{P[0] - A[0], P[1] - A[1]};
  const auto solve_u = [&](double v) {
    const Point2 den{e[0] + g[0] * v, e[1] + g[1] * v}, num{w[0] - f[0] * v, w[1] - f[1] * v};
    return std::fabs(den[0]) >= std::fabs(den[1]) ? num[0] / den[0] : num[1] / den[1];
  };
  const auto in_range = [](const Point2& t) { return t[0] >= -0.02 && t[0] <= 1.02 && t[1] >= -0.02 && t[1] <= 1.02; };
  // v solves k2 v^2 + k1 v + k0 = 0; a nearly parallel pair of opposite edges leaves it linear.
  const double k2 = cross(g, f), k1 = cross(e, f) + cross(w, g), k0 = cross(w, e);
  std::array<double, 2> roots{};
  int count = 0;
  if (std::fabs(k2) >= 0.00001 * std::fabs(k1)) {
    const double disc = k1 * k1 - 4.0 * k0 * k2;
    if (!(disc >= 0.0)) return std::nullopt;
    const double q = -0.5 * (k1 + (k1 >= 0.0 ? 1.0 : -1.0) * std::sqrt(disc));
    roots = {q / k2, q == 0.0 ? q / k2 : k0 / q};
    count = 2;
  } else if (std::fabs(k1) >= 0.000001) {
    roots[0] = -k0 / k1;
    count = 1;
  }
  for (int i = 0; i < count; ++i) {
    const Point2 t{solve_u(roots[i]), roots[i]};
    if (in_range(t)) return t;
  }
  return std::nullopt;
}

}  // namespace skylume
