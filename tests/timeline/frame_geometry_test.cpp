// Frame placement geometry, the orbit camera and the device body.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/orbit_camera.hpp"

namespace skylume {
namespace {

constexpr double kPiD = 3.14159265358979323846;

// ---- An independent square-to-quad reference: solve the 8 x 8 system for the homography ---------

struct Homography {
  long double h[8];  // x = (h0 u + h1 v + h2) / (h6 u + h7 v + 1), y = (h3 u + h4 v + h5) / (...)
};

Homography solve_homography(const std::array<PointF, 4>& c) {
  const long double us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
  long double m[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const long double u = us[i], v = vs[i], x = c[i].x, y = c[i].y;
    long double* rx = m[2 * i];
    long double* ry = m[2 * i + 1];
    rx[0] = u, rx[1] = v, rx[2] = 1, rx[6] = -u * x, rx[7] = -v * x, rx[8] = x;
    ry[3] = u, ry[4] = v, ry[5] = 1, ry[6] = -u * y, ry[7] = -v * y, ry[8] = y;
  }
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    }
    for (int k = 0; k < 9; ++k) std::swap(m[col][k], m[pivot][k]);
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const long double f = m[r][col] / m[col][col];
      for (int k = col; k < 9; ++k) m[r][k] -= f * m[col][k];
    }
  }
  Homography out;
  for (int i = 0; i < 8; ++i) out.h[i] = m[i][8] / m[i][i];
  return out;
}

std::array<long double, 2> apply(const Homography& H, long double u, long double v) {
  const long double w = H.h[6] * u + H.h[7] * v + 1;
  return {(H.h[0] * u + H.h[1] * v + H.h[2]) / w, (H.h[3] * u + H.h[4] * v + H.h[5]) / w};
}

// A random convex quad: four points on an ellipse at increasing angles, one per quadrant-ish
// sector, listed clockwise on screen (TL, TR, BR, BL).
std::array<PointF, 4> random_convex_quad(std::mt19937& rng) {
  std::uniform_real_distribution<float> jitter(-0.6f, 0.6f);
  std::uniform_real_distribution<float> radius(50.0f, 1200.0f);
  std::uniform_real_distribution<float> shift(-300.0f, 300.0f);
  const float rx = radius(rng), ry = radius(rng), cx = shift(rng), cy = shift(rng);
  std::array<PointF, 4> q;
  const double base[4] = {-0.75 * kPiD, -0.25 * kPiD, 0.25 * kPiD, 0.75 * kPiD};
  for (int i = 0; i < 4; ++i) {
    const double a = base[i] + jitter(rng);
    q[i] = {static_cast<float>(cx + rx * std::cos(a)), static_cast<float>(cy + ry * std::sin(a))};
  }
  return q;
}

TEST(MapPointInQuad, ProjectiveMatchesIndependentReferenceOnRandomConvexQuads) {
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<float> unit(-0.2f, 1.2f);
  for (int n = 0; n < 500; ++n) {
    const auto c = random_convex_quad(rng);
    SCOPED_TRACE(testing::Message() << "quad " << n);
    const Homography H = solve_homography(c);
    const double scale = 1e-4 * 1500.0;  // a few f32 ulps at the quads' magnitude
    // Corners map to corners.
    const float us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
      const PointF p = map_point_in_quad(c, true, us[i], vs[i]);
      EXPECT_NEAR(p.x, c[i].x, scale);
      EXPECT_NEAR(p.y, c[i].y, scale);
    }
    // The centre maps to the intersection of the diagonals.
    {
      const double x0 = c[0].x, y0 = c[0].y, x2 = c[2].x, y2 = c[2].y;
      const double x1 = c[1].x, y1 = c[1].y, x3 = c[3].x, y3 = c[3].y;
      const double den = (x0 - x2) * (y1 - y3) - (y0 - y2) * (x1 - x3);
      const double a = x0 * y2 - y0 * x2, b = x1 * y3 - y1 * x3;
      const double ix = (a * (x1 - x3) - (x0 - x2) * b) / den;
      const double iy = (a * (y1 - y3) - (y0 - y2) * b) / den;
      const PointF p = map_point_in_quad(c, true, 0.5f, 0.5f);
      EXPECT_NEAR(p.x, ix, scale);
      EXPECT_NEAR(p.y, iy, scale);
    }
    // Arbitrary points inside and a little outside the square.
    for (int k = 0; k < 8; ++k) {
      const float u = unit(rng), v = unit(rng);
      const auto r = apply(H, u, v);
      const PointF p = map_point_in_quad(c, true, u, v);
      EXPECT_NEAR(p.x, static_cast<double>(r[0]), scale) << "u=" << u << " v=" << v;
      EXPECT_NEAR(p.y, static_cast<double>(r[1]), scale) << "u=" << u << " v=" << v;
    }
  }
}

TEST(MapPointInQuad, ParallelogramCentreInBothModesAndTrapezoidModesDiffer) {
  const std::array<PointF, 4> para = {PointF{-100, -50}, PointF{120, -50}, PointF{100, 50},
                                      PointF{-120, 50}};
  for (bool projective : {false, true}) {
    const PointF c = map_point_in_quad(para, projective, 0.5f, 0.5f);
    EXPECT_NEAR(c.x, 0.0f, 1e-4);
    EXPECT_NEAR(c.y, 0.0f, 1e-4);
  }
  const std::array<PointF, 4> trap = {PointF{-50, -50}, PointF{50, -50}, PointF{100, 50},
                                      PointF{-100, 50}};
  const PointF bil = map_point_in_quad(trap, false, 0.5f, 0.5f);
  const PointF proj = map_point_in_quad(trap, true, 0.5f, 0.5f);
  EXPECT_NEAR(bil.y, 0.0f, 1e-4);
  // Perspective puts the middle nearer the short (far) edge: diagonals cross at y = -50/3.
  EXPECT_NEAR(proj.y, -50.0f / 3.0f, 1e-3);
  EXPECT_NEAR(proj.x, 0.0f, 1e-4);

  FrameQuad q;
  q.corners = trap;
  q.projective = false;
  EXPECT_EQ(map_point_in_quad(q, 0.25f, 1.0f), (PointF{-50.0f, 50.0f}));
}

TEST(MapPointInQuad, DegenerateProjectiveQuadStaysFinite) {
  // All four corners on one line: no homography exists.
  const std::array<PointF, 4> line = {PointF{0, 0}, PointF{10, 0}, PointF{20, 0}, PointF{30, 0}};
  const PointF p = map_point_in_quad(line, true, 0.5f, 0.5f);
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

// ---- Tilted quads ---------------------------------------------------------------------------------

TEST(RotateProjectRect, IdentityAndBehindTheCamera) {
  const auto flat = rotate_project_rect({0, 0, 0}, 200, 100, 1, 160);
  ASSERT_TRUE(flat);
  EXPECT_EQ((*flat)[0], (PointF{-100, -50}));
  EXPECT_EQ((*flat)[2], (PointF{100, 50}));
  // Scale and orthographic projection.
  const auto half = rotate_project_rect({0, 0, 90}, 200, 100, 0.5f, 0);
  ASSERT_TRUE(half);
  EXPECT_NEAR((*half)[0].x, 25.0f, 1e-4);
  EXPECT_NEAR((*half)[0].y, -50.0f, 1e-4);
  // A long frame turned 90 degrees about y puts one side behind a camera 16 px away.
  EXPECT_FALSE(rotate_project_rect({0, 90, 0}, 1000, 10, 1, 16));
}

TEST(FitTiltedQuad, IsoTiltFitsInsideTheFrame) {
  const FrameQuad q = fit_tilted_quad(1600, 900, {-12, -18, -2}, {0, 0, 0});
  const PointF e = quad_half_extent(q);
  EXPECT_LT(q.fit_scale, 1.0f);
  EXPECT_LE(e.x, 800.0f * 1.001f);
  EXPECT_LE(e.y, 450.0f * 1.001f);
  // Each refinement only shrinks (perspective shrinks the near side more than the scale), so
  // the fit ends inside the frame, close to one of its sides.
  EXPECT_GE(std::fmax(e.x / 800.0f, e.y / 450.0f), 0.9f);
  const auto again = rotate_project_rect({-12, -18, -2}, 1600, 900, q.fit_scale, 1440);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, q.corners);
  EXPECT_FLOAT_EQ(q.camera_distance, 1.6f * 900);
  EXPECT_FALSE(q.projective);
  EXPECT_FALSE(q.orbit);
  EXPECT_EQ(q.centre, (PointF{0, 0}));
  EXPECT_EQ(q.angles, (std::array<float, 3>{-12, -18, -2}));

  // depth_slope is the z of the rotated x and y axes (rotation about z, then y, then x).
  const double a = -12 * kPiD / 180, b = -18 * kPiD / 180, c = -2 * kPiD / 180;
  auto rotated_z = [&](double x, double y) {
    const double x1 = x * std::cos(c) - y * std::sin(c), y1 = x * std::sin(c) + y * std::cos(c);
    const double z2 = -x1 * std::sin(b);
    return y1 * std::sin(a) + z2 * std::cos(a);
  };
  EXPECT_NEAR(q.depth_slope.x, rotated_z(1, 0), 1e-5);
  EXPECT_NEAR(q.depth_slope.y, rotated_z(0, 1), 1e-5);
}

TEST(FitTiltedQuad, CornersBehindTheCameraGiveTheFlatQuad) {
  const FrameQuad q = fit_tilted_quad(1000, 10, {0, 90, 0}, {0, 0, 0});
  EXPECT_EQ(q.fit_scale, 1.0f);
  EXPECT_EQ(q.corners[0], (PointF{-500, -5}));
  EXPECT_EQ(q.corners[2], (PointF{500, 5}));
  EXPECT_EQ(q.angles, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(q.depth_slope, (PointF{0, 0}));
  EXPECT_FLOAT_EQ(q.camera_distance, 16.0f);
}

TEST(FitTiltedQuad, OffsetTurnsAfterTheFitWithoutRefitting) {
  const FrameQuad base = fit_tilted_quad(1600, 900, {-12, 18, 2}, {0, 0, 0});
  const FrameQuad off = fit_tilted_quad(1600, 900, {-12, 18, 2}, {3, -4, 1});
  EXPECT_EQ(off.fit_scale, base.fit_scale);
  EXPECT_EQ(off.angles, (std::array<float, 3>{-9, 14, 3}));
  const auto expect = rotate_project_rect({-9, 14, 3}, 1600, 900, base.fit_scale, 1.6f * 900);
  ASSERT_TRUE(expect);
  EXPECT_EQ(off.corners, *expect);
}

ScreenPlacement tilted_placement() {
  ScreenPlacement p;
  p.content_rect = {0.1f, 0.1f, 0.8f, 0.8f};
  p.prev_content_rect = p.content_rect;
  p.tilt = {-12, -18, -2};
  p.prev_tilt = p.tilt;
  return p;
}

TEST(ProjectFrameQuad, FlatTiltedAndProjectiveCases) {
  ScreenPlacement p;
  p.tilt = {0.005f, -0.009f, 0};
  EXPECT_FALSE(project_frame_quad(p, 1600, 900));

  p = tilted_placement();
  auto q = project_frame_quad(p, 1600, 900);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->projective);  // no device body

  struct Case {
    std::uint8_t style, theme;
    bool clipped, projective;
  };
  const Case cases[] = {
      {1, 0, false, true},  {2, 1, false, true}, {3, 0, false, true}, {0, 0, false, false},
      {1, 2, false, false}, {1, 0, true, false}, {6, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.style) << "/" << int(c.theme) << "/" << c.clipped);
    p.device_style = c.style;
    p.device_theme = c.theme;
    p.clip_rect.reset();
    if (c.clipped) p.clip_rect = ScreenClip{{0.1f, 0.1f, 0.5f, 0.5f}, 12, 0};
    q = project_frame_quad(p, 1600, 900);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->projective, c.projective);
  }
}

TEST(TiltedFrameQuad, MotionBlurGatesAndPlacementChanged) {
  ScreenPlacement p = tilted_placement();
  p.motion_taps = 1;
  p.motion_strength = 1;
  EXPECT_FALSE(tilted_frame_quad(p, 1920, 1080));
  EXPECT_FALSE(placement_changed(p, 1920, 1080));

  p.motion_taps = 4;
  p.motion_strength = 0.001f;
  EXPECT_FALSE(tilted_frame_quad(p, 1920, 1080));
  p.motion_strength = std::nanf("");
  EXPECT_FALSE(tilted_frame_quad(p, 1920, 1080));

  p.motion_strength = 0.5f;
  auto prev = tilted_frame_quad(p, 1920, 1080);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->motion_taps, 4.0f);
  EXPECT_EQ(prev->motion_strength, 0.5f);
  EXPECT_FALSE(placement_changed(p, 1920, 1080));  // same tilt, same rectangle

  // The previous frame stood 0.05 of the canvas to the left: its corners move by -96 px.
  p.prev_content_rect.x -= 0.05f;
  prev = tilted_frame_quad(p, 1920, 1080);
  const auto q = project_frame_quad(p, 0.8f * 1920, 0.8f * 1080);
  ASSERT_TRUE(prev && q);
  EXPECT_NEAR(prev->corners[0].x, q->corners[0].x - 96.0f, 1e-2);
  EXPECT_NEAR(prev->corners[0].y, q->corners[0].y, 1e-3);
  EXPECT_TRUE(placement_changed(p, 1920, 1080));

  p.prev_content_rect = p.content_rect;
  p.prev_tilt = {-11, -18, -2};
  EXPECT_TRUE(placement_changed(p, 1920, 1080));

  // A clipped screen never counts as moved.
  p.clip_rect = ScreenClip{{0, 0, 1, 1}, 0, 0};
  EXPECT_FALSE(placement_changed(p, 1920, 1080));
}

TEST(PlacementChanged, FlatScreenComparesContentRectangles) {
  ScreenPlacement p;
  p.motion_taps = 3;
  p.motion_strength = 1;
  p.content_rect = {0.1f, 0.1f, 0.5f, 0.5f};
  p.prev_content_rect = p.content_rect;
  EXPECT_FALSE(placement_changed(p, 100, 100));
  p.prev_content_rect.h = 0.6f;
  EXPECT_TRUE(placement_changed(p, 100, 100));
  p.prev_content_rect = p.content_rect;
  p.content_rect.x = std::nanf("");
  EXPECT_TRUE(placement_changed(p, 100, 100));
}

TEST(IntersectRect, Cases) {
  struct Case {
    CanvasRect a, b;
    std::optional<CanvasRect> want;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, CanvasRect{5, 5, 5, 5}},
      {{0, 0, 10, 10}, {2, 2, 3, 3}, CanvasRect{2, 2, 3, 3}},
      {{0, 0, 10, 10}, {20, 0, 3, 3}, std::nullopt},
      {{0, 0, 10, 10}, {10, 0, 3, 3}, std::nullopt},  // touching edges are empty
      {{2, 2, 4, 4}, {0, 0, 10, 10}, CanvasRect{2, 2, 4, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(intersect_rect(c.a, c.b), c.want);
}

TEST(PlacedSubrectQuad, FlatClippedAndTilted) {
  ScreenPlacement p;
  p.content_rect = {0.25f, 0.25f, 0.5f, 0.5f};
  const PlacedQuad flat = placed_subrect_quad(p, 0.1f, 0.2f, 0.1f, 0.0f, 200, 100);
  EXPECT_EQ(flat.scale, 1.0f);
  EXPECT_EQ(flat.projective, 0.0f);
  EXPECT_NEAR(flat.corners[0].x, -60.0f, 1e-4);  // 100 px wide frame grown by 10 px each side
  EXPECT_NEAR(flat.corners[0].y, -35.0f, 1e-4);  // 50 px high frame grown by 10 px at the top
  EXPECT_NEAR(flat.corners[2].x, 60.0f, 1e-4);
  EXPECT_NEAR(flat.corners[2].y, 25.0f, 1e-4);

  p.clip_rect = ScreenClip{{0, 0, 1, 1}, 0, 0};
  p.tilt = {-12, -18, -2};  // ignored under a clip
  const PlacedQuad clipped = placed_subrect_quad(p, 0, 0, 0, 0, 200, 100);
  EXPECT_EQ(clipped.corners[1], (PointF{100, -50}));

  p.clip_rect.reset();
  p.device_style = 1;
  p.device_theme = 0;
  const PlacedQuad tilted = placed_subrect_quad(p, 0, 0, 0, 0, 200, 100);
  const auto q = project_frame_quad(p, 100, 50);
  ASSERT_TRUE(q);
  EXPECT_EQ(tilted.projective, 1.0f);
  EXPECT_EQ(tilted.scale, q->fit_scale);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(tilted.corners[i].x, q->corners[i].x, 1e-3);
    EXPECT_NEAR(tilted.corners[i].y, q->corners[i].y, 1e-3);
  }
}

TEST(MapPointThroughPlacement, WithAndWithoutQuad) {
  EXPECT_EQ(map_point_through_placement({0.3f, 0.4f}, {5, 5}, {10, 10}, std::nullopt),
            (PointF{0.3f, 0.4f}));
  FrameQuad q;
  q.corners = {PointF{-50, -25}, PointF{50, -25}, PointF{50, 25}, PointF{-50, 25}};
  const PointF p = map_point_through_placement({1, 1}, {100, 50}, {200, 100}, q);
  EXPECT_FLOAT_EQ(p.x, 0.75f);
  EXPECT_FLOAT_EQ(p.y, 0.75f);
}

TEST(TiltQuadPerspective, LayerFieldsWithAndWithoutClip) {
  FrameQuad q;
  q.corners = {PointF{-40, -20}, PointF{50, -30}, PointF{40, 20}, PointF{-50, 30}};
  q.fit_scale = 0.5f;
  q.depth_slope = {0.2f, -0.1f};
  q.camera_distance = 240;
  q.projective = true;
  TiltLayerInputs in;
  in.size = {200, 100};
  in.centre = {500, 300};
  in.source_rect = {0, 0, 1, 0.5f};
  in.focus = {1.0f, 0.0f};
  in.radius = 20;
  in.title_bar = 8;
  in.depth_of_field = true;
  in.canvas = {1000, 600};
  Layer l;
  tilt_quad_perspective(l, q, in);
  EXPECT_EQ(l.mode, 8.0f);
  EXPECT_EQ(l.dst, (std::array<float, 4>{450.0f / 1000, 270.0f / 600, 100.0f / 1000, 60.0f / 600}));
  EXPECT_EQ(l.quad_px, (std::array<float, 2>{100, 60}));
  EXPECT_EQ(l.src, in.source_rect);
  EXPECT_EQ(l.radius_px, 10.0f);
  EXPECT_EQ(l.color, (std::array<float, 4>{0, 0, 4, 0}));
  EXPECT_EQ(l.fx, (std::array<float, 4>{10, 10, 100, 0}));
  EXPECT_EQ(l.src_prev, (std::array<float, 4>{90, 50, 0, 60}));
  EXPECT_EQ(l.dst_prev, (std::array<float, 4>{100, 50, 1, 1}));
  EXPECT_FLOAT_EQ(l.mb[0], 20.0f);
  EXPECT_FLOAT_EQ(l.mb[1], -5.0f);
  EXPECT_FLOAT_EQ(l.mb[2], 0.5f * 20.0f + -0.5f * -5.0f);
  EXPECT_FLOAT_EQ(l.mb[3], 0.1f);
  EXPECT_EQ(l.trail_mb, (std::array<float, 4>{}));

  // A clip moves the corners into the clip's frame; its radius is negated by flag bit 0.
  in.clip = LayerClip{{0.4f, 0.5f, 0.2f, 0.25f}, 16, 1};
  PrevFrameQuad prev;
  prev.corners = q.corners;
  prev.motion_taps = 4;
  prev.motion_strength = 0.75f;
  in.prev = prev;
  tilt_quad_perspective(l, q, in);
  EXPECT_EQ(l.dst, (std::array<float, 4>{0.4f, 0.5f, 0.2f, 0.25f}));
  EXPECT_FLOAT_EQ(l.quad_px[0], 200);
  EXPECT_FLOAT_EQ(l.quad_px[1], 150);
  EXPECT_EQ(l.color[3], -16.0f);
  // shift = (0.4 - 0.45, 0.5 - 0.45) x (1000, 600) = (-50, 30)
  EXPECT_NEAR(l.fx[0], 60.0f, 1e-3);
  EXPECT_NEAR(l.fx[1], -20.0f, 1e-3);
  EXPECT_NEAR(l.trail_a[0], 60.0f, 1e-3);
  EXPECT_NEAR(l.trail_a[1], -20.0f, 1e-3);
  EXPECT_EQ(l.trail_mb, (std::array<float, 4>{4, 0.75f, 0, 0}));

  // Flag 2 means no clip at all.
  in.clip->flags = 2;
  tilt_quad_perspective(l, q, in);
  EXPECT_EQ(l.quad_px, (std::array<float, 2>{100, 60}));
  EXPECT_EQ(l.color[3], 0.0f);
}

// ---- Orbit camera ---------------------------------------------------------------------------------

TEST(OrbitCamera, TargetProjectsToOriginAndStraightCameraKeepsPoints) {
  const OrbitCamera straight = orbit_camera_at(0, 0, 500, 500, 0, 0);
  const PointF p = orbit_project_point({123, -45}, straight);
  EXPECT_NEAR(p.x, 123.0f, 1e-3);
  EXPECT_NEAR(p.y, -45.0f, 1e-3);
  const OrbitCamera turned = orbit_camera_at(0.3f, 0.2f, 500, 400, 30, -20);
  const PointF t = orbit_project_point({30, -20}, turned);
  EXPECT_NEAR(t.x, 0.0f, 1e-3);
  EXPECT_NEAR(t.y, 0.0f, 1e-3);
  EXPECT_NEAR(turned.z, 500 * std::cos(0.3f) * std::cos(0.2f), 1e-2);
  EXPECT_EQ(turned.neg_yaw, -0.3f);
  EXPECT_EQ(turned.neg_pitch, -0.2f);
}

TEST(OrbitCamera, WorkedAngles) {
  // The focal length at zoom 1 is 1.6 x the shorter side x 0.995 k, where k is the shrink that
  // keeps the widest of the nine searched orbit positions on the canvas: a wide frame is bound by
  // the searched yaw (+-22 degrees), a tall one by the searched pitch (-8 to 16 degrees).
  struct Case {
    float raw_x, raw_y, weight;
    float pitch_deg, yaw_deg;
    float w, h, focal;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 0.0f, 0, 0, 1600, 900, 1440},
      {1.0f, 0.5f, 1.0f, 4, 22, 1600, 900, 1198.3233f},
      {0.5f, 0.0f, 1.0f, 16, 0, 1600, 900, 1198.3233f},
      {0.5f, 0.5f, 1.0f, 4, 0, 900, 1600, 1246.2380f},
  };
  for (const Case& c : cases) {
    OrbitTilt o;
    o.raw_x = c.raw_x;
    o.raw_y = c.raw_y;
    o.weight = c.weight;
    const OrbitCamera cam = tilt_by_focus(c.w, c.h, o, 0);
    EXPECT_NEAR(cam.focal, c.focal, 0.01);
    const FrameQuad q = orbit_frame_quad(cam, c.w, c.h);
    EXPECT_NEAR(q.angles[0], -c.pitch_deg, 1e-3);
    EXPECT_NEAR(q.angles[1], -c.yaw_deg, 1e-3);
    EXPECT_EQ(q.angles[2], 0.0f);
    EXPECT_TRUE(q.projective);
    EXPECT_TRUE(q.orbit);
  }
}

TEST(OrbitCamera, ZeroWeightAtZoomOneIsTheFlatFrame) {
  OrbitTilt o;  // centre and raw point (0.5, 0.5), weight 0, zoom 1
  const OrbitCamera cam = tilt_by_focus(1600, 900, o, 0);
  EXPECT_NEAR(cam.focal, 1.6f * 900, 1e-2);  // nothing to shrink: fit 1
  const FrameQuad q = orbit_frame_quad(cam, 1600, 900);
  EXPECT_NEAR(q.corners[0].x, -800.0f, 1e-2);
  EXPECT_NEAR(q.corners[0].y, -450.0f, 1e-2);
  EXPECT_NEAR(q.corners[2].x, 800.0f, 1e-2);
  EXPECT_NEAR(q.fit_scale, 1.0f, 1e-5);
  EXPECT_NEAR(q.camera_distance, 1440.0f, 1e-2);
}

TEST(OrbitCamera, FullOrbitStaysOnTheCanvasAndCentreIsConsistent) {
  OrbitTilt o;
  o.raw_x = 1;
  o.raw_y = 0;
  o.weight = 1;
  const OrbitCamera cam = tilt_by_focus(1600, 900, o, 0);
  EXPECT_LT(cam.focal, 1.6f * 900);  // the extreme positions need shrinking
  const FrameQuad q = orbit_frame_quad(cam, 1600, 900);
  // The homography of the projected corners sends the unit-square centre to the projected centre.
  const PointF c = map_point_in_quad(q, 0.5f, 0.5f);
  EXPECT_NEAR(c.x, q.centre.x, 0.05);
  EXPECT_NEAR(c.y, q.centre.y, 0.05);
  // Yawing right brings the right edge nearer: it looks taller than the left one.
  EXPECT_GT(q.corners[2].y - q.corners[1].y, q.corners[3].y - q.corners[0].y);
  EXPECT_NEAR(q.depth_slope.x, std::cos(16 * 0.017453292f) * std::sin(22 * 0.017453292f), 1e-5);
  EXPECT_NEAR(q.depth_slope.y, -std::sin(16 * 0.017453292f), 1e-5);
  // The click punch moves the camera closer.
  const OrbitCamera pushed = tilt_by_focus(1600, 900, o, 1);
  EXPECT_LT(pushed.z, cam.z);
  EXPECT_EQ(pushed.focal, cam.focal);
}

TEST(OrbitCamera, ProjectBboxOfStraightCameraIsTheRectangle) {
  const OrbitBox b = project_bbox_orbit(16.0f / 9, 1, 0, 0, {0, 0});
  EXPECT_NEAR(b.xmin, -8.0f / 9, 1e-5);
  EXPECT_NEAR(b.xmax, 8.0f / 9, 1e-5);
  EXPECT_NEAR(b.ymin, -0.5f, 1e-5);
  // Looking at an offset target shifts the box the other way.
  const OrbitBox s = project_bbox_orbit(1, 1, 0, 0, {0.25f, 0});
  EXPECT_NEAR(s.xmin, -0.75f, 1e-5);
  EXPECT_NEAR(s.xmax, 0.25f, 1e-5);
}

TEST(ProjectFrameQuad, OrbitWins) {
  ScreenPlacement p;
  p.orbit = OrbitTilt{0.5f, 0.5f, 1.0f, 0.5f, 1.0f, 1.0f};
  const auto q = project_frame_quad(p, 1600, 900);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->orbit);
  EXPECT_NEAR(q->angles[1], -22.0f, 1e-3);
}

// ---- Device body ----------------------------------------------------------------------------------

ScreenPlacement device_placement(std::uint8_t style) {
  ScreenPlacement p;
  p.content_rect = {0.25f, 0.1f, 0.5f, 0.8f};
  p.prev_content_rect = p.content_rect;
  p.bezel = {0.02f, 0.03f, 0.02f, 0.03f};
  p.device_style = style;
  p.device_theme = 1;
  p.screen_radius_px = 24;
  return p;
}

TEST(DeviceFrameMesh, NoBodyCases) {
  EXPECT_FALSE(device_frame_mesh(device_placement(0), 1920, 1080));  // window
  EXPECT_FALSE(device_frame_mesh(device_placement(6), 1920, 1080));  // none
  ScreenPlacement p = device_placement(1);
  p.device_theme = 2;
  EXPECT_FALSE(device_frame_mesh(p, 1920, 1080));
  p = device_placement(2);
  p.content_rect = {0, 0, 1.0f / 1920, 500.0f / 1080};  // 1 x 500 pixels
  EXPECT_FALSE(device_frame_mesh(p, 1920, 1080));
  EXPECT_TRUE(device_frame_vertices(p, 1920, 1080).empty());
}

TEST(DeviceFrameMesh, VertexCountsAndModelBounds) {
  struct Case {
    std::uint8_t style;
    std::size_t vertices;
    float thickness;
  };
  const Case cases[] = {{1, 16, 0.0284f}, {2, 8, 0.05f}, {3, 24, 0.0284f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.style));
    const ScreenPlacement p = device_placement(c.style);
    const auto v = device_frame_vertices(p, 1920, 1080);
    ASSERT_EQ(v.size(), c.vertices);
    // The body box: screen half size 480/864 x 0.5 in model units, plus the bezel.
    const float hvx = 960.0f / (2 * 864), hvy = 864.0f / (2 * 864);
    EXPECT_NEAR(v[0][0], -(hvx + 2 * hvx * 0.02f), 1e-5);
    EXPECT_NEAR(v[7][1], hvy + 2 * hvy * 0.03f, 1e-5);
    EXPECT_NEAR(v[0][2], -c.thickness, 1e-7);
    for (const auto& x : v) EXPECT_LE(x[2], c.style == 1 ? 1.31f : 0.0f);
    const auto layer = device_frame_mesh(p, 1920, 1080);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->mode, 17.0f);
    EXPECT_EQ(layer->color[0], float(c.style));
    EXPECT_EQ(layer->color[1], 1.0f);
    EXPECT_EQ(layer->fx[3], c.thickness);
  }
}

TEST(DeviceFrameMesh, FlatPhoneCoversTheBodyOutlineGrownByTwoPixels) {
  const ScreenPlacement p = device_placement(2);
  const auto l = device_frame_mesh(p, 1920, 1080);
  ASSERT_TRUE(l);
  // Screen 960 x 864 px centred at (960, 540); bezel 19.2 px at the sides, 25.92 px top and
  // bottom: body x 460.8 .. 1459.2, y 82.08 .. 997.92; grown by 2 and rounded outward.
  EXPECT_FLOAT_EQ(l->dst[0], 458.0f / 1920);
  EXPECT_FLOAT_EQ(l->dst[1], 80.0f / 1080);
  EXPECT_FLOAT_EQ(l->dst[2], 1004.0f / 1920);
  EXPECT_FLOAT_EQ(l->dst[3], 920.0f / 1080);
  EXPECT_EQ(l->quad_px, (std::array<float, 2>{1004, 920}));
  EXPECT_FLOAT_EQ(l->src[0], 458.0f - 960);
  EXPECT_FLOAT_EQ(l->src[1], 80.0f - 540);
  EXPECT_FLOAT_EQ(l->src[2], 1.6f * 864);
  EXPECT_FLOAT_EQ(l->src[3], 864.0f);
  EXPECT_EQ(l->fx[0], 0.0f);
  EXPECT_EQ(l->mb[2], 0.0f);
  EXPECT_NEAR(l->dst_prev[1], 24.0f / 864, 1e-7);  // aux.x = radius / Rf
  EXPECT_NEAR(l->dst_prev[2], 1.25f / 864, 1e-7);
}

TEST(DeviceFrameMesh, TiltedLaptopUsesTheScreenQuad) {
  ScreenPlacement p = device_placement(1);
  p.tilt = {-12, 18, 2};
  const auto l = device_frame_mesh(p, 1920, 1080);
  ASSERT_TRUE(l);
  const auto q = project_frame_quad(p, 960, 864);
  ASSERT_TRUE(q);
  EXPECT_NEAR(l->fx[0], -12 * 0.017453292f, 1e-6);
  EXPECT_NEAR(l->fx[1], 18 * 0.017453292f, 1e-6);
  EXPECT_FLOAT_EQ(l->src[2], q->camera_distance);
  EXPECT_FLOAT_EQ(l->src[3], q->fit_scale * 864);
  // The deck opens toward the viewer: the layer reaches well below the screen.
  EXPECT_GT(l->dst[1] + l->dst[3], 0.9f);
}

TEST(DeviceFrameMesh, EdgeOnLaptopDeckReachesPastTheCamera) {
  // Turned 85 degrees about y, the camera swings round to the side at 9.6 units: the open deck
  // reaches past it, so no layer is made for this frame; the flat phone body stays drawable.
  ScreenPlacement laptop = device_placement(1);
  laptop.tilt = {0, 85, 0};
  EXPECT_FALSE(device_frame_mesh(laptop, 1920, 1080));
  ScreenPlacement phone = device_placement(2);
  phone.tilt = {0, 85, 0};
  EXPECT_TRUE(device_frame_mesh(phone, 1920, 1080));
}

}  // namespace
}  // namespace skylume
