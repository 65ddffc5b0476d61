#include "compositor/src/frame/geometry/convex_polygons.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace skylume {

bool convex_quad(const std::array<Point2, 4>& q) {
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    const Point2& a = q[i];
    const Point2& b = q[(i + 1) % 4];
    const Point2& c = q[(i + 2) % 4];
    const double turn = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    const int s = turn > 0.0 ? 1 : (turn < 0.0 ? -1 : 0);
    if (s == 0 || (sign != 0 && s != sign)) return false;
    sign = s;
  }
  return true;
}

std::optional<std::vector<Point2>> convex_hull(std::span<const Point2> points) {
  std::vector<Point2> p(points.begin(), points.end());
  for (const auto& q : p) {
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return std::nullopt;
  }
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  if (p.size() < 3) return p;
  // Andrew's monotone chain: the lower chain left to right, then the upper one back.
  const auto turn = [](const auto& o, const auto& a, const auto& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  };
  std::vector<Point2> hull(2 * p.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && turn(hull[k - 2], hull[k - 1], p[i]) <= 0.0) --k;
    hull[k++] = p[i];
  }
  for (std::size_t i = p.size() - 1, low = k + 1; i > 0; --i) {
    while (k >= low && turn(hull[k - 2], hull[k - 1], p[i - 1]) <= 0.0) --k;
    hull[k++] = p[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

std::optional<std::array<double, 2>> row_span(const std::vector<Point2>& hull, double y) {
  double left = std::numeric_limits<double>::max(), right = std::numeric_limits<double>::lowest();
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const auto& a = hull[i];
    const auto& b = hull[(i + 1) % hull.size()];
    if ((a[1] - y) * (b[1] - y) > 0.0) continue;
    const double x = a[1] == b[1] ? a[0] : a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
    const double x2 = a[1] == b[1] ? b[0] : x;
    left = std::min({left, x, x2});
    right = std::max({right, x, x2});
  }
  if (!(right >= left)) return std::nullopt;
  return std::array<double, 2>{left, right};
}

std::optional<PlaneBox> box_inside_quad(const std::array<Point2, 4>& p) {
  std::array<double, 4> xs{p[0][0], p[1][0], p[2][0], p[3][0]}, ys{p[0][1], p[1][1], p[2][1], p[3][1]};
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  const PlaneBox box{xs[1], ys[1], xs[2], ys[2]};
  if (!(box.right > box.left) || !(box.bottom > box.top)) return std::nullopt;
  // The quad's orientation, then each corner of the box on the inner side of every edge (or on it:
  // callers shrink the box by pixels afterwards).
  double area = 0.0;
  for (int i = 0; i < 4; ++i) area += p[i][0] * p[(i + 1) % 4][1] - p[(i + 1) % 4][0] * p[i][1];
  if (!(std::fabs(area) > 0.0)) return std::nullopt;
  const double sign = area > 0.0 ? 1.0 : -1.0;
  for (const Point2& corner : {Point2{box.left, box.top}, Point2{box.right, box.top}, Point2{box.right, box.bottom},
                               Point2{box.left, box.bottom}}) {
    for (int i = 0; i < 4; ++i) {
      const auto& a = p[i];
      const auto& b = p[(i + 1) % 4];
      const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
      const double cross = (b[0] - a[0]) * (corner[1] - a[1]) - (b[1] - a[1]) * (corner[0] - a[0]);
      if (!(cross * sign >= -1e-6 * length)) return std::nullopt;  // at most a millionth of a pixel out
    }
  }
  return box;
}

}  // namespace skylume
