// Planar geometry of the frame passes (compositor/src/frame/geometry): the quad maps checked against
// the corners they must reach and their own inverses, convex polygons against brute force, and the
// pixel bands of tilted quads against every pixel of a small target.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "compositor/src/frame/geometry/bilinear_quad.hpp"
#include "compositor/src/frame/geometry/convex_polygons.hpp"
#include "compositor/src/frame/geometry/pixel_bands.hpp"
#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/frame/geometry/quad_homography.hpp"

namespace skylume {
namespace {

using Quad = std::array<Point2, 4>;

// Quads in order from the top left: a rectangle, a trapezoid (a picture turned away), a general
// convex quad and a parallelogram (whose bilinear map is affine).
const std::vector<Quad> kQuads{
    {Point2{10, 20}, Point2{50, 20}, Point2{50, 40}, Point2{10, 40}},
    {Point2{12, 10}, Point2{52, 16}, Point2{52, 44}, Point2{12, 50}},
    {Point2{5, 8}, Point2{60, 3}, Point2{55, 58}, Point2{9, 47}},
    {Point2{10, 10}, Point2{40, 15}, Point2{50, 45}, Point2{20, 40}},
};
const std::vector<Point2> kPicturePoints{{0.5, 0.5}, {0.1, 0.9}, {0.9, 0.2}, {0.0, 0.0}, {1.0, 1.0}, {0.3, 0.7}};

void expect_near(const Point2& got, const Point2& want, double tolerance) {
  EXPECT_NEAR(got[0], want[0], tolerance);
  EXPECT_NEAR(got[1], want[1], tolerance);
}

TEST(QuadMaps, EachMapTakesTheUnitSquaresCornersOntoTheQuadAndItsInverseComesBack) {
  const Quad unit{Point2{0, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}};
  for (std::size_t q = 0; q < kQuads.size(); ++q) {
    SCOPED_TRACE(q);
    const auto [A, B, C, D] = kQuads[q];
    const std::optional<Homography> h = Homography::onto(A, B, C, D);
    ASSERT_TRUE(h.has_value());
    const BilinearQuad b{A, B, C, D};
    for (int i = 0; i < 4; ++i) {
      const std::optional<Point2> at = h->forward(unit[i]);
      ASSERT_TRUE(at.has_value());
      expect_near(*at, kQuads[q][i], 1e-9);
      expect_near(b.forward(unit[i]), kQuads[q][i], 1e-9);
    }
    for (const Point2& t : kPicturePoints) {
      const std::optional<Point2> P = h->forward(t);
      ASSERT_TRUE(P.has_value());
      const std::optional<Point2> back = h->inverse(*P);
      ASSERT_TRUE(back.has_value());
      expect_near(*back, t, 1e-9);
      const std::optional<Point2> bilinear_back = b.inverse(b.forward(t));
      ASSERT_TRUE(bilinear_back.has_value());
      expect_near(*bilinear_back, t, 1e-9);
    }
  }
}

TEST(QuadMaps, DegenerateQuadsAndPointsOffThePictureHaveNoMap) {
  // The last three corners on one line: no homography.
  EXPECT_FALSE(Homography::onto({0, 0}, {10, 0}, {5, 5}, {0, 10}).has_value());
  // A picture turned away on its right: the picture points at or beyond its horizon (u = -1/4 here)
  // have no place on the canvas.
  const std::optional<Homography> h = Homography::onto({0, 0}, {10, 4}, {10, 6}, {0, 10});
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->forward({-0.2, 0.5}).has_value());
  EXPECT_FALSE(h->forward({-0.25, 0.5}).has_value());
  EXPECT_FALSE(h->forward({-1.0, 0.5}).has_value());
  // The bilinear inverse keeps to the program's tolerance around the picture (0.02).
  const BilinearQuad b{{10, 10}, {50, 10}, {50, 50}, {10, 50}};
  EXPECT_TRUE(b.inverse({10.0 - 0.01 * 40.0, 30.0}).has_value());
  EXPECT_FALSE(b.inverse({10.0 - 0.05 * 40.0, 30.0}).has_value());
  EXPECT_FALSE(b.inverse({200.0, 200.0}).has_value());
}

TEST(ConvexPolygons, ConvexQuadAcceptsBothTurnsAndRejectsFoldedFlatOrDentedQuads) {
  struct Case {
    const char* name;
    Quad quad;
    bool convex;
  };
  const Case cases[] = {
      {"square", {Point2{0, 0}, Point2{4, 0}, Point2{4, 4}, Point2{0, 4}}, true},
      {"square the other way", {Point2{0, 0}, Point2{0, 4}, Point2{4, 4}, Point2{4, 0}}, true},
      {"bow tie", {Point2{0, 0}, Point2{4, 4}, Point2{4, 0}, Point2{0, 4}}, false},
      {"three on a line", {Point2{0, 0}, Point2{2, 0}, Point2{4, 0}, Point2{0, 4}}, false},
      {"dart", {Point2{0, 0}, Point2{4, 2}, Point2{0, 4}, Point2{1, 2}}, false},
      {"not finite", {Point2{0, 0}, Point2{4, 0}, Point2{std::nan(""), 4}, Point2{0, 4}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(convex_quad(c.quad), c.convex) << c.name;
}

TEST(ConvexPolygons, HullKeepsTheOuterCornersInOrderAndRowSpanCrossesIt) {
  const std::vector<Point2> points{{4, 0}, {0, 0}, {2, 2}, {4, 4}, {0, 4}, {1, 3}, {4, 0}, {2, 0}};
  const auto hull = convex_hull(points);
  ASSERT_TRUE(hull.has_value());
  const std::vector<Point2> want{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  EXPECT_EQ(*hull, want);  // no inner point, no repeat, none on an edge; positive turns from the least
  // Collinear points: the ends of their line. A point not finite: none.
  const std::vector<Point2> line{{3, 3}, {1, 1}, {2, 2}, {0, 0}};
  EXPECT_EQ(convex_hull(line), (std::vector<Point2>{{0, 0}, {3, 3}}));
  const std::vector<Point2> bad{{0, 0}, {1, std::numeric_limits<double>::infinity()}, {2, 0}};
  EXPECT_FALSE(convex_hull(bad).has_value());

  const std::vector<Point2> diamond = *convex_hull(std::vector<Point2>{{5, 0}, {10, 5}, {5, 10}, {0, 5}});
  EXPECT_EQ(row_span(diamond, 5.0), (std::array<double, 2>{0.0, 10.0}));
  EXPECT_EQ(row_span(diamond, 2.5), (std::array<double, 2>{2.5, 7.5}));
  EXPECT_FALSE(row_span(diamond, 11.0).has_value());
  EXPECT_EQ(row_span(*hull, 0.0), (std::array<double, 2>{0.0, 4.0}));  // a whole edge on the row
}

// Whether point P lies inside the convex quad q (either way round), `margin` in from each edge.
bool inside_quad(const Quad& q, const Point2& P, double margin) {
  double area = 0.0;
  for (int i = 0; i < 4; ++i) area += q[i][0] * q[(i + 1) % 4][1] - q[(i + 1) % 4][0] * q[i][1];
  for (int i = 0; i < 4; ++i) {
    const Point2& a = q[i];
    const Point2& b = q[(i + 1) % 4];
    const double cross = (b[0] - a[0]) * (P[1] - a[1]) - (b[1] - a[1]) * (P[0] - a[0]);
    if (cross * (area > 0 ? 1.0 : -1.0) / std::hypot(b[0] - a[0], b[1] - a[1]) < margin) return false;
  }
  return true;
}

TEST(ConvexPolygons, BoxInsideQuadLiesInsideOrIsNone) {
  const Quad rectangle{Point2{10, 20}, Point2{50, 20}, Point2{50, 40}, Point2{10, 40}};
  const std::optional<PlaneBox> same = box_inside_quad(rectangle);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->left, 10.0);
  EXPECT_EQ(same->top, 20.0);
  EXPECT_EQ(same->right, 50.0);
  EXPECT_EQ(same->bottom, 40.0);
  for (const Quad& q : kQuads) {
    const std::optional<PlaneBox> box = box_inside_quad(q);
    if (!box) continue;
    for (const Point2& corner : {Point2{box->left, box->top}, Point2{box->right, box->top},
                                 Point2{box->right, box->bottom}, Point2{box->left, box->bottom}}) {
      EXPECT_TRUE(inside_quad(q, corner, -1e-6)) << corner[0] << ", " << corner[1];
    }
  }
  // A diamond's middle box pokes out of it; a flat quad holds no box.
  EXPECT_FALSE(box_inside_quad({Point2{5, 0}, Point2{10, 5}, Point2{5, 10}, Point2{0, 5}}).has_value());
  EXPECT_FALSE(box_inside_quad({Point2{0, 0}, Point2{4, 0}, Point2{8, 0}, Point2{2, 0}}).has_value());
}

TEST(PixelBoxes, WholePixelsOfARealBoxAreClampedToTheTarget) {
  EXPECT_EQ(pixels_within(-3.0, 2.5, 10.9, 70.0, 64, 48), (gpu::Box{0, 2, 10, 48}));
  EXPECT_FALSE(pixels_within(70.0, 0.0, 80.0, 10.0, 64, 48).has_value());
  EXPECT_EQ(inner_pixels(PlaneBox{1.5, 2.5, 20.5, 30.0}, 1.0, 64, 48), (gpu::Box{3, 4, 19, 29}));
  EXPECT_EQ(inner_pixels(PlaneBox{-10.0, -10.0, 100.0, 100.0}, 0.0, 64, 48), (gpu::Box{0, 0, 64, 48}));
  EXPECT_FALSE(inner_pixels(PlaneBox{10.2, 10.0, 10.8, 20.0}, 0.0, 64, 48).has_value());
}

// The distance from point P to the convex quad q: 0 inside.
double distance_to_quad(const Quad& q, const Point2& P) {
  if (inside_quad(q, P, 0.0)) return 0.0;
  double nearest = std::numeric_limits<double>::max();
  for (int i = 0; i < 4; ++i) {
    const Point2& a = q[i];
    const Point2& b = q[(i + 1) % 4];
    const Point2 d{b[0] - a[0], b[1] - a[1]};
    const double s = std::clamp(((P[0] - a[0]) * d[0] + (P[1] - a[1]) * d[1]) / (d[0] * d[0] + d[1] * d[1]), 0.0, 1.0);
    nearest = std::min(nearest, std::hypot(P[0] - a[0] - s * d[0], P[1] - a[1] - s * d[1]));
  }
  return nearest;
}

// Brute force over every pixel of a small target: the bands over a polygon hold every pixel whose
// square comes within the margin of it (sampled on a grid of its points), those inside hold only pixels whose square lies inside it
// the margin in, and neither has a pixel twice.
TEST(PixelBands, BandsOverAndInsideAConvexQuadAgreeWithEveryPixel) {
  constexpr std::uint32_t W = 64, H = 64;
  const std::vector<Quad> quads{
      {Point2{8, 3}, Point2{60, 12}, Point2{52, 61}, Point2{2, 40}},
      {Point2{20, 10}, Point2{40, 10}, Point2{40, 50}, Point2{20, 50}},
      {Point2{-30, 5}, Point2{90, 20}, Point2{70, 30}, Point2{-10, 25}},  // beyond the target's sides
      {Point2{28, 0}, Point2{38, 0}, Point2{40, 64}, Point2{30, 64}},     // a thin slanted strip
  };
  const double margin = 2.0;
  for (std::size_t n = 0; n < quads.size(); ++n) {
    SCOPED_TRACE(n);
    const Quad& q = quads[n];
    const std::optional<BoxSet> over = bands_over_convex(q, margin, W, H);
    ASSERT_TRUE(over.has_value());
    for (const std::uint32_t rows : {0u, 4u}) {
      const BoxSet inside = bands_inside_convex(q, margin, W, H, rows);
      std::vector<int> over_count(W * H), inside_count(W * H);
      for (const gpu::Box& b : *over) {
        for (std::uint32_t y = b.top; y < b.bottom; ++y) {
          for (std::uint32_t x = b.left; x < b.right; ++x) ++over_count[y * W + x];
        }
      }
      for (const gpu::Box& b : inside) {
        ASSERT_LE(b.right, W);
        ASSERT_LE(b.bottom, H);
        for (std::uint32_t y = b.top; y < b.bottom; ++y) {
          for (std::uint32_t x = b.left; x < b.right; ++x) ++inside_count[y * W + x];
        }
      }
      std::size_t inside_pixels = 0;
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
          const Quad square{Point2{double(x), double(y)}, Point2{x + 1.0, double(y)}, Point2{x + 1.0, y + 1.0},
                            Point2{double(x), y + 1.0}};
          bool near = false, within = true;
          for (int i = 0; i <= 10 && !near; ++i) {
            for (int j = 0; j <= 10 && !near; ++j) near = distance_to_quad(q, {x + i / 10.0, y + j / 10.0}) < margin - 1e-9;
          }
          for (const Point2& corner : square) within = within && inside_quad(q, corner, margin - 1e-9);
          ASSERT_LE(over_count[y * W + x], 1) << x << ", " << y;
          ASSERT_LE(inside_count[y * W + x], 1) << x << ", " << y;
          if (near) {
            EXPECT_EQ(over_count[y * W + x], 1) << "missed near " << x << ", " << y;
          }
          if (inside_count[y * W + x]) {
            EXPECT_TRUE(within) << "not inside " << x << ", " << y;
          }
          inside_pixels += inside_count[y * W + x];
        }
      }
      EXPECT_GT(inside_pixels, 0u);  // the test sees bands at all
    }
  }
  // No points: no bands. A point not finite: none over, nothing inside.
  EXPECT_TRUE(bands_over_convex(std::span<const Point2>{}, 2.0, W, H)->empty());
  const Quad bad{Point2{0, 0}, Point2{10, 0}, Point2{10, std::nan("")}, Point2{0, 10}};
  EXPECT_FALSE(bands_over_convex(bad, 2.0, W, H).has_value());
  EXPECT_TRUE(bands_inside_convex(bad, 2.0, W, H).empty());
}

}  // namespace
}  // namespace skylume
