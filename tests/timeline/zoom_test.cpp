#include "compositor/src/timeline/zoom.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace skylume {
namespace {

SceneZoomRegion zoom(double start, double end, float scale, float fx = 0.5f, float fy = 0.5f) {
  SceneZoomRegion r;
  r.startSec = start;
  r.endSec = end;
  r.scale = scale;
  r.focusX = fx;
  r.focusY = fy;
  return r;
}

SceneZoomRegion rotated(SceneZoomRegion r, const char* rotation) {
  r.rotation = rotation;
  return r;
}

// The reference curve computed in doubles by plain bisection.
double reference_bezier(double x1, double y1, double x2, double p) {
  auto X = [&](double s) { return 3 * x1 * s * (1 - s) * (1 - s) + 3 * x2 * s * s * (1 - s) + s * s * s; };
  double lo = 0, hi = 1;
  for (int i = 0; i < 100; ++i) {
    double mid = (lo + hi) / 2;
    (X(mid) < p ? lo : hi) = mid;
  }
  double s = (lo + hi) / 2;
  return 3 * y1 * s * (1 - s) * (1 - s) + 3 * s * s * (1 - s) + s * s * s;
}

TEST(CubicBezierEase, MatchesReferenceCurve) {
  for (float p : {0.0f, 0.05f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f}) {
    EXPECT_NEAR(cubic_bezier_ease(0.1f, 0, 0.2f, p), reference_bezier(0.1, 0, 0.2, p), 1e-5) << p;
    EXPECT_NEAR(cubic_bezier_ease(0.16f, 1, 0.3f, p), reference_bezier(0.16, 1, 0.3, p), 1e-5) << p;
  }
  EXPECT_EQ(cubic_bezier_ease(0.1f, 0, 0.2f, -3), 0.0f);
  EXPECT_EQ(cubic_bezier_ease(0.1f, 0, 0.2f, 7), 1.0f);
}

TEST(RotationPreset, Names) {
  EXPECT_EQ(parse_rotation_preset("left"), (RotationPreset{RotationPreset::Tag::Fixed, {-12, -18, -2}}));
  EXPECT_EQ(parse_rotation_preset("iso"), parse_rotation_preset("left"));
  EXPECT_EQ(parse_rotation_preset("right"), (RotationPreset{RotationPreset::Tag::Fixed, {-12, 18, 2}}));
  EXPECT_EQ(parse_rotation_preset("orbit").tag, RotationPreset::Tag::Orbit);
  EXPECT_EQ(parse_rotation_preset("Left").tag, RotationPreset::Tag::None);
  EXPECT_EQ(parse_rotation_preset(std::nullopt).tag, RotationPreset::Tag::None);
}

float ramp_curve(float x) { return (1.0f - (1.0f + 7.0f * x) * std::exp(-7.0f * x)) / 0.9927049f; }

TEST(ZoomRegionWeight, RampsAroundTheRegion) {
  auto r = zoom(2, 4, 1);  // ramp 0.6 s
  struct Case {
    float t, want;
  };
  const Case cases[] = {
      {1.3f, 0},   {1.4f, 0},   {1.7f, ramp_curve(0.5f)}, {2, 1}, {3, 1}, {4, 1},
      {4.3f, 1 - ramp_curve(0.5f)}, {4.6f, 1 - ramp_curve(1)}, {5, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(zoom_region_weight(r, c.t, {}), c.want, 1e-5) << c.t;
  // A zoom of 2 ramps over ln 2 × 0.55 + 0.6 s.
  float ramp2 = std::log(2.0f) * 0.55f + 0.6f;
  EXPECT_NEAR(zoom_region_weight(zoom(2, 4, 2), 2 - ramp2 / 2, {}), ramp_curve(0.5f), 1e-5);
  // Ramps are measured in output time: at speed 2 the region [2, 4) lasts 1 output second.
  std::vector<SpeedSpan> fast{{0, 10, 2}};
  EXPECT_NEAR(zoom_region_weight(r, 1.4f, fast), ramp_curve(0.5f), 1e-5);
}

// The example of the reference (docs/api.md, Zoom timing): {startSec 2, endSec 3.5, scale 2} moves
// from 1.02 s to 4.48 s, is complete on [2, 3.5] and is more than 90 % back by 4.1 s.
TEST(ZoomRegionWeight, DocumentedTimingExample) {
  const auto r = zoom(2, 3.5, 2);
  struct Case {
    float t;
    float low, high;  // the weight lies in [low, high]
  };
  const Case cases[] = {
      {1.01f, 0, 0}, {1.05f, 1e-6f, 0.05f}, {2, 1, 1}, {3.5f, 1, 1},
      {4.1f, 0.001f, 0.1f}, {4.47f, 1e-9f, 0.001f}, {4.49f, 0, 0},
  };
  for (const auto& c : cases) {
    const float w = zoom_region_weight(r, c.t, {});
    EXPECT_GE(w, c.low) << c.t;
    EXPECT_LE(w, c.high) << c.t;
  }
}

TEST(ZoomRegionWeight, UnderTrimIsAStepOnStartEnd) {
  auto r = zoom(2, 4, 3);
  r.underTrim = true;
  EXPECT_EQ(zoom_region_weight(r, 1.99f, {}), 0);
  EXPECT_EQ(zoom_region_weight(r, 2, {}), 1);
  EXPECT_EQ(zoom_region_weight(r, 3.99f, {}), 1);
  EXPECT_EQ(zoom_region_weight(r, 4, {}), 0);
}

TEST(ZoomTransitions, ChainsCloseNeighbours) {
  std::vector<SceneZoomRegion> regions{zoom(6, 9, 3), zoom(0, 5, 2), zoom(10.6, 12, 2)};
  auto under = zoom(5.5, 5.8, 2);
  under.underTrim = true;
  regions.push_back(under);
  auto tr = zoom_transitions(regions, {});
  // 5 -> 6 is chained; 9 -> 10.6 is 1.6 s apart; the underTrim region takes no part.
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0], (ZoomTransition{1, 0, 5, 6}));
  // Through a speed span the gap is measured in output time: 1.6 s at speed 2 is 0.8 s.
  std::vector<SpeedSpan> fast{{9, 10.6, 2}};
  EXPECT_EQ(zoom_transitions(regions, fast).size(), 2u);
}

TEST(ZoomState, GlidesBetweenChainedRegions) {
  std::vector<SceneZoomRegion> regions{zoom(2, 5, 2, 0.2f, 0.2f), zoom(6, 9, 3, 0.8f, 0.6f)};
  ZoomCursorContext ctx;
  auto mid = zoom_state_at(regions, 5.5f, nullptr, ctx, {});
  float g = cubic_bezier_ease(0.1f, 0, 0.2f, 0.5f);
  EXPECT_FLOAT_EQ(mid.scale, 2 * std::pow(1.5f, g));
  EXPECT_EQ(mid.weight, 1);
  EXPECT_FLOAT_EQ(mid.focus.x, 0.2f + g * 0.6f);
  EXPECT_FLOAT_EQ(mid.focus.y, 0.2f + g * 0.4f);
  EXPECT_EQ(mid.fixed_weight, 0);
  EXPECT_EQ(mid.orbit_weight, 0);

  // After the window B has started and wins with full weight.
  auto after = zoom_state_at(regions, 6.2f, nullptr, ctx, {});
  EXPECT_EQ(after.weight, 1);
  EXPECT_EQ(after.scale, 3);
  EXPECT_EQ(after.focus, (Vec2{0.8f, 0.6f}));
}

TEST(ZoomState, HoldsOnTheNextRegionUntilItStarts) {
  std::vector<SceneZoomRegion> regions{zoom(2, 5, 2), rotated(zoom(6.4, 9, 3, 0.7f, 0.3f), "right")};
  auto hold = zoom_state_at(regions, 6.2f, nullptr, {}, {});
  EXPECT_EQ(hold.scale, 3);
  EXPECT_EQ(hold.weight, 1);
  EXPECT_EQ(hold.focus, (Vec2{0.7f, 0.3f}));
  EXPECT_EQ(hold.fixed_angles, (std::array<float, 3>{-12, 18, 2}));
  EXPECT_EQ(hold.fixed_weight, 1);
}

TEST(ZoomState, UnchainedRegionsRampOnTheirOwn) {
  std::vector<SceneZoomRegion> regions{zoom(2, 5, 2), zoom(6.6, 9, 2)};
  EXPECT_TRUE(zoom_transitions(regions, {}).empty());
  auto s = zoom_state_at(regions, 5.5f, nullptr, {}, {});
  EXPECT_NEAR(s.weight, zoom_region_weight(regions[0], 5.5f, {}), 1e-6);
  EXPECT_LT(s.weight, 1);
}

TEST(ZoomState, StrongestRegionAndTies) {
  // Equal weights: the later start wins; equal starts: the earlier region in the list stays.
  auto a = zoom(0, 10, 2, 0.1f, 0.1f), b = zoom(1, 10, 4, 0.9f, 0.9f), c = zoom(0, 10, 3);
  for (auto* r : {&a, &b, &c}) r->underTrim = true;
  auto s = zoom_state_at(std::vector{a, b}, 5, nullptr, {}, {});
  EXPECT_EQ(s.scale, 4);
  EXPECT_EQ(s.focus, (Vec2{0.9f, 0.9f}));
  EXPECT_EQ(zoom_state_at(std::vector{a, c}, 5, nullptr, {}, {}).scale, 2);
  EXPECT_EQ(zoom_state_at({}, 5, nullptr, {}, {}), ZoomState{});
  EXPECT_EQ(zoom_state_at(std::vector{a, b}, 50, nullptr, {}, {}), ZoomState{});
}

TEST(ZoomState, OverlappingRegionWaitsForItsWindow) {
  // B starts before A ends: they are chained, and B stays out until the glide after A's end.
  std::vector<SceneZoomRegion> regions{zoom(0, 10, 2), zoom(1, 10, 4)};
  EXPECT_EQ(zoom_transitions(regions, {}), (std::vector<ZoomTransition>{{0, 1, 10, 11}}));
  EXPECT_EQ(zoom_state_at(regions, 5, nullptr, {}, {}).scale, 2);
}

TEST(ZoomState, PartialWeightEasesFocusAroundTheCentre) {
  std::vector<SceneZoomRegion> regions{zoom(2, 4, 1, 0.2f, 0.3f)};
  auto full = zoom_state_at(regions, 3, nullptr, {}, {});
  EXPECT_EQ(full.focus, (Vec2{0.2f, 0.3f}));
  EXPECT_EQ(full.scale, 1);
  float w = zoom_region_weight(regions[0], 1.7f, {});
  auto part = zoom_state_at(regions, 1.7f, nullptr, {}, {});
  EXPECT_FLOAT_EQ(part.weight, w);
  EXPECT_EQ(part.scale, 1);
  EXPECT_FLOAT_EQ(part.focus.x, 0.2f - (1 - w) * (0.2f - 0.5f));
  // At weight 0.5 that is 0.35.
  EXPECT_FLOAT_EQ(0.2f - 0.5f * (0.2f - 0.5f), 0.35f);
}

// The progress p at which the eased value g reaches 0.5.
float half_way_progress() {
  float lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    float mid = (lo + hi) / 2;
    (cubic_bezier_ease(0.1f, 0, 0.2f, mid) < 0.5f ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

TEST(ZoomState, RotationTransitions) {
  auto state_at_g = [](const char* ra, const char* rb, float p) {
    std::vector<SceneZoomRegion> regions{rotated(zoom(0, 5, 2), ra), rotated(zoom(6, 9, 2), rb)};
    return zoom_state_at(regions, 5 + p, nullptr, {}, {});
  };
  const float ph = half_way_progress();
  // left -> right: the angles lerp, the fixed weight dips to 0 half-way.
  auto lr = state_at_g("left", "right", ph);
  EXPECT_NEAR(lr.fixed_weight, 0, 1e-4);
  EXPECT_NEAR(lr.fixed_angles[1], 0, 1e-4);
  auto lr_q = state_at_g("left", "right", 0.25f);
  float g = cubic_bezier_ease(0.1f, 0, 0.2f, 0.25f);
  EXPECT_NEAR(lr_q.fixed_angles[1], -18 + g * 36, 1e-4);
  EXPECT_NEAR(lr_q.fixed_weight, 1 - 4 * g * (1 - g), 1e-5);
  // left -> iso: same angles, no dip.
  auto li = state_at_g("left", "iso", ph);
  EXPECT_EQ(li.fixed_weight, 1);
  EXPECT_EQ(li.fixed_angles, (std::array<float, 3>{-12, -18, -2}));
  // orbit -> left: the orbit fades over the first half, the angles rise over the second.
  auto first_half = state_at_g("orbit", "left", 0.2f);
  float g1 = cubic_bezier_ease(0.1f, 0, 0.2f, 0.2f);
  EXPECT_NEAR(first_half.orbit_weight, 1 - 2 * g1, 1e-5);
  EXPECT_EQ(first_half.fixed_angles, (std::array<float, 3>{0, 0, 0}));
  auto second_half = state_at_g("orbit", "left", 0.9f);
  float g2 = cubic_bezier_ease(0.1f, 0, 0.2f, 0.9f);
  EXPECT_EQ(second_half.orbit_weight, 0);
  EXPECT_NEAR(second_half.fixed_angles[1], -18 * (2 * g2 - 1), 1e-5);
  // left -> orbit: the fixed side is A.
  auto lo = state_at_g("left", "orbit", 0.2f);
  EXPECT_NEAR(lo.fixed_angles[0], -12 * (1 - 2 * g1), 1e-4);
  EXPECT_EQ(lo.orbit_weight, 0);
}

TEST(ZoomWindow, ForFocusKeepsTheViewInside) {
  EXPECT_EQ(zoom_window_for_focus({0.9f, -0.5f}, 2), (std::array<float, 4>{0.75f, 0.25f, 0.9f, 0}));
  EXPECT_EQ(zoom_window_for_focus({0.9f, 0.1f}, 0.5f), (std::array<float, 4>{0.5f, 0.5f, 0.9f, 0.1f}));
}

CursorTrack moving_track() {
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 100; ++i) pts.push_back({i * 0.1f, i * 0.01f, 0.2f});
  return CursorTrack::from_parts(pts, {}, {}, {{0, true}});
}

TEST(ZoomWindow, ForCursorLooksAroundTheCursor) {
  ZoomCursorContext none;
  EXPECT_EQ(zoom_window_for_cursor(none, 1, 2), (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));

  CursorTrack still = CursorTrack::from_parts({{0, 0.7f, 0.2f}}, {}, {}, {{0, true}});
  ZoomCursorContext ctx;
  ctx.track = &still;
  auto w = zoom_window_for_cursor(ctx, 1, 2);
  EXPECT_NEAR(w[0], 0.7f, 1e-6);
  EXPECT_NEAR(w[1], 0.25f, 1e-6);  // the centre keeps the view inside
  EXPECT_NEAR(w[2], 0.7f, 1e-6);
  EXPECT_NEAR(w[3], 0.2f, 1e-6);
  // Normalised into the crop: x 0.7 in [0.5, 1] is 0.4.
  ctx.x0 = 0.5f;
  EXPECT_NEAR(zoom_window_for_cursor(ctx, 1, 2)[2], 0.4f, 1e-6);

  // A clip whose end lies before its start: every sample is taken at the end, no fault.
  CursorTrack moving = moving_track();
  ZoomCursorContext crossed;
  crossed.track = &moving;
  crossed.clip_start = 5;
  crossed.clip_end = 1;
  auto c = zoom_window_for_cursor(crossed, 3, 2);
  EXPECT_NEAR(c[2], 0.1f, 1e-6);
  EXPECT_NEAR(c[0], 0.25f, 1e-6);
}

TEST(ZoomState, OrbitRegionAimsItsWindow) {
  auto r = rotated(zoom(0, 10, 2, 0.9f, 0.1f), "orbit");
  auto s = zoom_state_at(std::vector{r}, 5, nullptr, {}, {});
  EXPECT_EQ(s.orbit_weight, 1);
  EXPECT_EQ(s.fixed_weight, 0);
  EXPECT_EQ(s.focus, (Vec2{0.5f, 0.5f}));
  const std::array<float, 4> want{0.75f, 0.25f, 0.9f, 0.1f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.orbit_window[i], want[i], 1e-6);
}

}  // namespace
}  // namespace skylume
