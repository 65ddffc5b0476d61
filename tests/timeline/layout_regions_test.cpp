#include "compositor/src/timeline/layout_regions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace skylume {
namespace {

TEST(RegionRampWeight, TrapezoidCappedAtHalf) {
  struct Case {
    float t, want;
  };
  // A 1 s region: ramps of 0.5 s each (capped at half).
  const Case one_second[] = {{2.0f, 0}, {2.25f, 0.5f}, {2.5f, 1}, {2.75f, 0.5f}, {3.0f, 0}, {1.0f, 0}};
  for (const auto& c : one_second)
    EXPECT_NEAR(region_ramp_weight(2, 3, 0.6f, 0.6f, c.t, {}), c.want, 1e-6) << c.t;
  // A long region: 0.6 s ramps, flat top.
  EXPECT_NEAR(region_ramp_weight(0, 10, 0.6f, 0.6f, 0.3f, {}), 0.5f, 1e-6);
  EXPECT_EQ(region_ramp_weight(0, 10, 0.6f, 0.6f, 5, {}), 1);
  // No ramps: 1 inside.
  EXPECT_EQ(region_ramp_weight(0, 10, 0, 0, 0.001f, {}), 1);
  EXPECT_EQ(region_ramp_weight(0, 10, 0, 0, 9.999f, {}), 1);
  // In output time: [2, 4) at speed 2 lasts one output second.
  std::vector<SpeedSpan> fast{{0, 10, 2}};
  EXPECT_NEAR(region_ramp_weight(2, 4, 0.6f, 0.6f, 2.5f, fast), 0.5f, 1e-6);
  EXPECT_EQ(region_ramp_weight(2, 4, 0.6f, 0.6f, 3, fast), 1);
}

SceneLayoutRegion layout_region(double start, double end, SceneRect screen,
                                std::optional<SceneRect> webcam = std::nullopt) {
  SceneLayoutRegion r;
  r.startSec = start;
  r.endSec = end;
  r.layout.screenRect = screen;
  r.layout.webcamRect = webcam;
  return r;
}

void expect_rect_near(const std::optional<SceneRect>& got, SceneRect want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->x, want.x, 1e-6);
  EXPECT_NEAR(got->y, want.y, 1e-6);
  EXPECT_NEAR(got->width, want.width, 1e-6);
  EXPECT_NEAR(got->height, want.height, 1e-6);
}

TEST(PickTimedRegion, NoSceneAndNoRegion) {
  EXPECT_EQ(pick_timed_region(nullptr, 1, {}), LayoutRegionState{});
  Scene s;
  s.layout.screenRect = SceneRect{0.1f, 0.1f, 0.8f, 0.8f};
  s.layout.screenRadiusFrac = 0.05f;
  s.layout.screenCover = true;
  auto st = pick_timed_region(&s, 1, {});
  EXPECT_EQ(st.screen_rect, s.layout.screenRect);
  EXPECT_FALSE(st.webcam_rect);
  EXPECT_EQ(st.base_screen_radius, 0.05f);
  EXPECT_FALSE(st.region_screen_radius);
  EXPECT_EQ(st.blend, 0);
  EXPECT_TRUE(st.screen_cover);
}

TEST(PickTimedRegion, BlendsTowardTheWinner) {
  Scene s;
  s.layout.screenRect = SceneRect{0, 0, 1, 1};
  s.layout.webcamRect = SceneRect{0.8f, 0.8f, 0.2f, 0.2f};
  s.layout.webcamRadiusFrac = 0.5f;
  auto r = layout_region(0, 10, {0.5f, 0, 0.5f, 1});  // no webcam in the region
  r.layout.webcamShape = "circle";
  r.layout.screenRadiusFrac = 0.1f;
  r.layout.screenCover = true;
  s.layoutRegions = {r};

  // Mid-ramp: w = 0.5, smoothstep 0.5.
  auto half = pick_timed_region(&s, 0.3f, {});
  EXPECT_EQ(half.blend, 0.5f);
  expect_rect_near(half.screen_rect, {0.25f, 0, 0.75f, 1});
  // The webcam shrinks into its centre (0.9, 0.9).
  expect_rect_near(half.webcam_rect, {0.85f, 0.85f, 0.1f, 0.1f});
  EXPECT_EQ(half.webcam_shape, "circle");
  EXPECT_EQ(half.region_webcam_shape, "circle");
  EXPECT_EQ(half.region_screen_radius, 0.1f);
  EXPECT_EQ(half.base_webcam_radius, 0.5f);
  EXPECT_TRUE(half.screen_cover);

  // The ramp out mirrors the ramp in: 0.3 s before the end, w = 0.5 again.
  EXPECT_NEAR(pick_timed_region(&s, 9.7f, {}).blend, 0.5f, 1e-5);

  // Just below half-way the shape has not switched yet.
  auto before = pick_timed_region(&s, 0.29f, {});
  EXPECT_LT(before.blend, 0.5f);
  EXPECT_FALSE(before.webcam_shape);
  EXPECT_EQ(before.region_webcam_shape, "circle");

  // Fully blended: the webcam is parked outside the canvas.
  auto full = pick_timed_region(&s, 5, {});
  EXPECT_EQ(full.blend, 1);
  EXPECT_EQ(full.webcam_rect, (SceneRect{2, 2, 0, 0}));
  EXPECT_EQ(full.screen_rect, (SceneRect{0.5f, 0, 0.5f, 1}));
}

TEST(PickTimedRegion, WebcamGrowsFromItsCentreAndFirstTieWins) {
  Scene s;  // no base rectangles
  s.layoutRegions = {layout_region(0, 10, {0, 0, 0.5f, 0.5f}, SceneRect{0.6f, 0.6f, 0.4f, 0.4f}),
                     layout_region(0, 10, {0, 0, 1, 1})};
  auto half = pick_timed_region(&s, 0.3f, {});
  EXPECT_EQ(half.screen_rect, (SceneRect{0, 0, 0.5f, 0.5f}));  // the region's, unblended
  expect_rect_near(half.webcam_rect, {0.7f, 0.7f, 0.2f, 0.2f});
  // The first region of equal weight wins.
  auto later = pick_timed_region(&s, 5, {});
  EXPECT_EQ(later.webcam_rect, (SceneRect{0.6f, 0.6f, 0.4f, 0.4f}));
}

TEST(NormalizeCrop, Table) {
  struct Case {
    const char* name;
    std::optional<SceneCrop> crop;
    Bounds want;
  };
  const Case cases[] = {
      {"none", std::nullopt, {0, 0, 1, 1}},
      {"inside", SceneCrop{0.1f, 0.2f, 0.5f, 0.5f}, {0.1f, 0.2f, 0.6f, 0.7f}},
      {"zero width", SceneCrop{0.1f, 0.2f, 0, 0.5f}, {0, 0, 1, 1}},
      {"past the right edge", SceneCrop{0.5f, 0, 0.8f, 1}, {0.5f, 0, 1, 1}},
      {"left of the frame", SceneCrop{-0.2f, 0, 0.5f, 1}, {0, 0, 0.3f, 1}},
      {"not finite", SceneCrop{NAN, 0, 1, 1}, {0, 0, 1, 1}},
      {"infinite size", SceneCrop{0, 0, INFINITY, 1}, {0, 0, 1, 1}},
      {"negative size", SceneCrop{0.5f, 0.5f, -0.2f, 0.3f}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bounds got = normalize_crop(c.crop);
    EXPECT_NEAR(got.x0, c.want.x0, 1e-6);
    EXPECT_NEAR(got.y0, c.want.y0, 1e-6);
    EXPECT_NEAR(got.x1, c.want.x1, 1e-6);
    EXPECT_NEAR(got.y1, c.want.y1, 1e-6);
  }
}

TEST(CropPanWindow, Table) {
  EXPECT_EQ(crop_pan_window(1920, 1080, std::nullopt, 2, 1, 1), (Bounds{960, 540, 1920, 1080}));
  EXPECT_EQ(crop_pan_window(1920, 1080, std::nullopt, 2, 0, 0), (Bounds{0, 0, 960, 540}));
  EXPECT_EQ(crop_pan_window(1920, 1080, std::nullopt, 2, NAN, 0.5f), (Bounds{480, 270, 1440, 810}));
  // A zoom below 1 or not finite gives the crop itself.
  EXPECT_EQ(crop_pan_window(1920, 1080, std::nullopt, 0.5f, 0.2f, 0.9f), (Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(crop_pan_window(1000, 1000, SceneCrop{0.5f, 0.5f, 0.5f, 0.5f}, NAN, 0, 0),
            (Bounds{500, 500, 1000, 1000}));
  // Inside a crop, pan fractions are of the crop.
  EXPECT_EQ(crop_pan_window(1000, 1000, SceneCrop{0.5f, 0, 0.5f, 1}, 2, 1, 0.5f),
            (Bounds{750, 250, 1000, 750}));
}

TEST(FitCropToAspect, Table) {
  const Bounds full{0, 0, 1, 1};
  auto centred = fit_crop_to_aspect(1.0f, 1920, 1080, full, false, 0, 0);
  EXPECT_EQ(centred, (Bounds{0.21875f, 0, 0.78125f, 1}));
  auto followed = fit_crop_to_aspect(1.0f, 1920, 1080, full, true, 0.9f, 0.5f);
  EXPECT_EQ(followed, (Bounds{0.4375f, 0, 1, 1}));
  auto left = fit_crop_to_aspect(1.0f, 1920, 1080, full, true, 0.0f, 0.5f);
  EXPECT_EQ(left, (Bounds{0, 0, 0.5625f, 1}));
  // Taller target: the width is kept.
  auto tall = fit_crop_to_aspect(16.0f / 9.0f * 2, 1920, 1080, full, false, 0, 0);
  EXPECT_NEAR(tall.y0, 0.25f, 1e-6);
  EXPECT_NEAR(tall.y1, 0.75f, 1e-6);
  EXPECT_EQ(fit_crop_to_aspect(std::nullopt, 1920, 1080, {0.1f, 0.2f, 0.3f, 0.4f}, false, 0, 0),
            (Bounds{0.1f, 0.2f, 0.3f, 0.4f}));
  // An invalid aspect keeps the rectangle's own.
  auto own = fit_crop_to_aspect(NAN, 1920, 1080, {0.2f, 0.2f, 0.6f, 0.8f}, false, 0, 0);
  EXPECT_NEAR(own.x0, 0.2f, 1e-6);
  EXPECT_NEAR(own.y1, 0.8f, 1e-6);
}

float ease_in_out_cubic(float u) { return u < 0.5f ? 4 * u * u * u : 1 - std::pow(2 - 2 * u, 3.0f) / 2; }

TEST(DemoLayoutAnimation, KeyFrames) {
  PresetLayout at;
  EXPECT_FALSE(demo_layout_animation(0, true, true, at));
  EXPECT_EQ(at.zoom, 1);
  EXPECT_EQ(at.screen, (SceneRect{0.05f, 0.05f, 0.9f, 0.9f}));
  EXPECT_EQ(at.webcam, (SceneRect{0.8125f, 0.6666667f, 0.16666667f, 0.2962963f}));
  EXPECT_EQ(at.screen_px, 24);
  EXPECT_EQ(at.webcam_px, 40);
  EXPECT_EQ(at.pan_x, 0.5f);
  EXPECT_EQ(at.pan_y, 0.32f);

  EXPECT_TRUE(demo_layout_animation(180, true, true, at));  // x = 3 s
  EXPECT_FLOAT_EQ(at.zoom, 1.8f);
  EXPECT_FLOAT_EQ(at.screen.x, 0.035f);
  EXPECT_FLOAT_EQ(at.screen.y, 0.22f);
  EXPECT_FLOAT_EQ(at.screen.width, 0.6f);
  EXPECT_FLOAT_EQ(at.screen.height, 0.5625f);
  EXPECT_FLOAT_EQ(at.screen_px, 20);
  EXPECT_NEAR(at.webcam.width * 1920, 520, 1e-3);
  EXPECT_NEAR(at.webcam.height * 1080, 520, 1e-3);

  EXPECT_TRUE(demo_layout_animation(300, true, true, at));  // x = 5 s
  EXPECT_FLOAT_EQ(at.zoom, 1 + 0.8f * ease_in_out_cubic(1.0f / 3.0f));
  EXPECT_EQ(at.screen_px, 24);  // pulse over

  EXPECT_TRUE(demo_layout_animation(135, true, true, at));  // x = 2.25 s: pulse half-way
  EXPECT_FLOAT_EQ(at.screen_px, 22);
  EXPECT_TRUE(demo_layout_animation(180, false, false, at));  // flags off
  EXPECT_EQ(at.zoom, 1);
  EXPECT_EQ(at.screen_px, 24);
  demo_layout_animation(600, true, true, at);
  EXPECT_EQ(at.zoom, 1);
}

TEST(DemoLayoutAnimation, ZoomAndPulseValues) {
  struct Case {
    float frame;
    bool zoom, layout;
    DemoAnimation want;
  };
  const Case cases[] = {
      {0, true, true, {1, 0}},       {119, true, true, {1 + 0.8f * ease_in_out_cubic(119.0f / 180), 0}},
      {180, true, true, {1.8f, 1}},  {225, true, true, {1 + 0.8f * ease_in_out_cubic(0.75f), 1}}, {255, false, true, {1, 0.5f}},
      {300, false, true, {1, 0}},    {180, true, false, {1.8f, 0}},
      {120, false, true, {1, 0}},    {150, false, true, {1, 1}},
      {240, false, true, {1, 1}},    {270, false, true, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = demo_animation_values(c.frame, c.zoom, c.layout);
    EXPECT_NEAR(got.zoom, c.want.zoom, 1e-5);
    EXPECT_NEAR(got.pulse, c.want.pulse, 1e-6);
  }
}

}  // namespace
}  // namespace skylume
