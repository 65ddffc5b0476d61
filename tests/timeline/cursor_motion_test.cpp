// Cursor smoothing, click snapping, opacity, pose, output placement and click ripples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "compositor/src/timeline/cursor_motion.hpp"
#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/timeline/orbit_camera.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/zoom.hpp"

namespace skylume {
namespace {

constexpr float kDeg = 0.0174532924f;

CursorTrack make_track(std::vector<TrackPoint> positions, std::vector<float> clicks = {},
                       std::vector<VisibilityChange> visibility = {{0.0f, true}}) {
  return CursorTrack::from_parts(std::move(positions), std::move(clicks),
                                 {{0.0f, "arrow"}}, std::move(visibility));
}

// ---- Smoothing --------------------------------------------------------------------------------

TEST(CursorSpring, ConstantsOfTheSmoothingSetting) {
  struct Case {
    float smoothing, k, c, m;
  };
  const Case cases[] = {
      {0.25f, 550, 46, 0.775f}, {0.5f, 340, 58, 1}, {2, 160, 80, 1.35f}, {3, 160, 80, 1.35f},
      {0.1f, 676, 38.8f, 0.64f}, {1.25f, 250, 69, 1.175f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smoothing);
    const SpringConstants s = cursor_spring_constants(c.smoothing);
    EXPECT_NEAR(s.k, c.k, 1e-3);
    EXPECT_NEAR(s.c, c.c, 1e-4);
    EXPECT_NEAR(s.m, c.m, 1e-6);
  }
}

TEST(CursorSpring, FollowsAStepAndSettles) {
  std::vector<float> step(480, 1.0f);
  step[0] = 0.0f;
  const auto out = spring_follow(step, 340, 58, 1);
  ASSERT_EQ(out.size(), step.size());
  EXPECT_EQ(out[0], 0.0f);
  // First step by hand: v = (0 - 1)(-340)/1 * dt, x = v dt.
  const float dt = 0.0041666669f;
  EXPECT_FLOAT_EQ(out[1], (340.0f * dt) * dt);
  EXPECT_NEAR(out.back(), 1.0f, 1e-3);  // two seconds later it has settled
  EXPECT_TRUE(spring_follow({}, 1, 1, 1).empty());
}

TEST(SmoothCursorTrack, ZeroSmoothingOrOnePositionIsAPlainCopy) {
  const CursorTrack raw = make_track({{0, 0.1f, 0.2f}, {0.5f, 0.9f, 0.3f}, {1, 0.4f, 0.4f}}, {0.5f});
  for (float s : {0.0f, -1.0f, std::nanf("")}) {
    const CursorTrack out = smooth_cursor_track(raw, s);
    EXPECT_EQ(out.positions, raw.positions);
    EXPECT_EQ(out.clicks, raw.clicks);
    EXPECT_EQ(out.visibility, raw.visibility);
    EXPECT_NE(out.auto_focus_cache, raw.auto_focus_cache);  // a new cache
  }
  const CursorTrack one = make_track({{0.3f, 0.5f, 0.5f}});
  EXPECT_EQ(smooth_cursor_track(one, 1).positions, one.positions);
}

TEST(SmoothCursorTrack, OneSecondResamplesTo241PointsEndingAtTheLastTime) {
  const CursorTrack raw = make_track({{0.25f, 0, 0}, {0.7f, 0.5f, 0.2f}, {1.25f, 1, 1}}, {0.7f});
  const CursorTrack out = smooth_cursor_track(raw, 0.5f);
  ASSERT_EQ(out.positions.size(), 241u);
  EXPECT_EQ(out.follow.size(), 241u);
  EXPECT_EQ(out.positions.front().t, 0.25f);
  EXPECT_EQ(out.positions.back().t, 1.25f);
  EXPECT_EQ(out.positions[100].t, 100.0f * 0.0041666669f + 0.25f);
  EXPECT_EQ(out.positions.front().x, 0.0f);
  // The spring lags behind a moving cursor.
  const auto raw_mid = sample_position(raw.positions, out.positions[120].t);
  EXPECT_LT(out.positions[120].x, raw_mid->x);
  // Clicks keep the recorded positions.
  EXPECT_EQ(out.clicks, raw.clicks);
  EXPECT_EQ(out.click_positions, raw.click_positions);
  EXPECT_NE(out.click_positions[0].x,
            sample_position(out.positions, 0.7f)->x);  // not where the smoothed cursor was
}

TEST(SmoothCursorTrack, SpringRestartsWhereTheVisibilityChanges) {
  // The cursor jumps from the left to the right edge while it disappears at 2 s.
  const CursorTrack raw = make_track({{0, 0, 0.5f}, {1.99f, 0, 0.5f}, {2.0f, 1, 0.5f}, {3, 1, 0.5f}},
                                     {}, {{0, true}, {2.0f, false}});
  const CursorTrack out = smooth_cursor_track(raw, 2);
  std::size_t first_hidden = 0;
  while (out.positions[first_hidden].t < 2.0f) ++first_hidden;
  const TrackPoint p = out.positions[first_hidden];
  const auto resampled = sample_position(raw.positions, p.t);
  EXPECT_EQ(p.x, resampled->x);  // the new run starts from the raw point
  EXPECT_EQ(p.y, resampled->y);
  // ... and the point before it, in the old run, followed the spring (still near the left edge).
  EXPECT_LT(out.positions[first_hidden - 1].x, 0.5f);
}

TEST(SmoothCursorTrack, HoursApartSamplesFallBackToTheRawTrack) {
  const CursorTrack raw = make_track({{0, 0.1f, 0.1f}, {36000, 0.9f, 0.9f}});
  testing::internal::CaptureStderr();
  const CursorTrack out = smooth_cursor_track(raw, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.positions, raw.positions);
  EXPECT_EQ(err.rfind("[curseur] ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// ---- Click snapping ---------------------------------------------------------------------------

TEST(CursorPositionAt, PulledOntoClicks) {
  // The cursor glides right while the click happens at x = 0.2.
  CursorTrack track = make_track({{0, 0, 0}, {4, 1, 0}}, {2.0f});
  track.click_positions = {{0.2f, 0.7f}};
  EXPECT_FALSE(cursor_position_at(make_track({}), 1));

  const auto held = cursor_position_at(track, 2.1f);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (Vec2{0.2f, 0.7f}));
  EXPECT_EQ(*cursor_position_at(track, 2.0f), (Vec2{0.2f, 0.7f}));
  EXPECT_EQ(*cursor_position_at(track, 1.7f), *sample_position(track.positions, 1.7f));
  EXPECT_EQ(*cursor_position_at(track, 2.4f), *sample_position(track.positions, 2.4f));
  // Halfway into the approach: w = smoothstep(0.5) = 0.5.
  const auto half = cursor_position_at(track, 1.875f);
  const auto raw = sample_position(track.positions, 1.875f);
  EXPECT_NEAR(half->x, raw->x + 0.5f * (0.2f - raw->x), 1e-6);
  EXPECT_NEAR(half->y, 0.35f, 1e-6);
}

// ---- Opacity ----------------------------------------------------------------------------------

CursorTrack resting_track() {
  // Moves until 1 s, then rests at (0.5, 0.5), sampled every 50 ms until 5 s.
  std::vector<TrackPoint> pts = {{0, 0.1f, 0.1f}};
  for (int i = 20; i <= 100; ++i) pts.push_back({i * 0.05f, 0.5f, 0.5f});
  return make_track(pts);
}

TEST(CursorOpacity, AutoHideAfterIdling) {
  const CursorTrack track = resting_track();
  struct Case {
    float t, want;
  };
  const Case cases[] = {{1.2f, 1}, {2.5f, 1}, {2.65f, 0.5f}, {2.8f, 0}, {4.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_NEAR(cursor_opacity_at(nullptr, true, true, track, c.t), c.want, 1e-3);
    EXPECT_EQ(cursor_opacity_at(nullptr, true, false, track, c.t), 1.0f);
    EXPECT_EQ(cursor_opacity_at(nullptr, false, true, track, c.t), 0.0f);
  }
  // A click 1 s ago keeps the cursor shown.
  CursorTrack clicked = make_track(track.positions, {3.0f});
  EXPECT_EQ(cursor_opacity_at(nullptr, true, true, clicked, 4.0f), 1.0f);
  // A last step of more than 0.005 of the screen within 0.1 s keeps it shown.
  std::vector<TrackPoint> pts = track.positions;
  pts.resize(pts.size() - 40);  // up to 3.0 s
  pts.push_back({3.02f, 0.51f, 0.5f});
  EXPECT_EQ(cursor_opacity_at(nullptr, true, true, make_track(pts), 3.05f), 1.0f);
  EXPECT_EQ(cursor_opacity_at(nullptr, true, true, make_track(pts), 3.2f), 0.0f);
}

TEST(CursorOpacity, SceneShowFlagAndHidingZoomRegions) {
  const CursorTrack track = resting_track();
  Scene scene;
  scene.cursor.show = false;
  EXPECT_EQ(cursor_opacity_at(&scene, true, false, track, 1), 0.0f);
  scene.cursor.show = true;
  EXPECT_EQ(cursor_opacity_at(&scene, false, false, track, 1), 1.0f);

  SceneZoomRegion hide;
  hide.startSec = 10;
  hide.endSec = 14;
  hide.scale = 2;
  hide.hideCursor = true;
  scene.zoomRegions = {hide};
  EXPECT_EQ(cursor_opacity_at(&scene, false, false, track, 12), 0.0f);  // full weight
  EXPECT_EQ(cursor_opacity_at(&scene, false, false, track, 5), 1.0f);   // outside
  // On the ramp before the region, the opacity is 1 - weight: find weight 0.3.
  float t = 8.5f;
  while (zoom_region_weight(hide, t, {}) < 0.3f) t += 0.001f;
  const float w = zoom_region_weight(hide, t, {});
  EXPECT_NEAR(cursor_opacity_at(&scene, false, false, track, t), 1 - w, 1e-6);
  EXPECT_NEAR(1 - w, 0.7f, 0.01f);
  // A region that does not hide wins over it where it is stronger.
  SceneZoomRegion plain = hide;
  plain.hideCursor = false;
  plain.startSec = 20;
  plain.endSec = 24;
  scene.zoomRegions = {hide, plain};
  EXPECT_EQ(cursor_opacity_at(&scene, false, false, track, 22), 1.0f);
  EXPECT_EQ(cursor_opacity_at(&scene, false, false, track, 12), 0.0f);
}

TEST(CursorOpacity, ChainedRegionsBlendAcrossTheTransition) {
  Scene scene;
  scene.cursor.show = true;
  SceneZoomRegion a;
  a.startSec = 1;
  a.endSec = 3;
  a.scale = 2;
  a.hideCursor = true;
  SceneZoomRegion b = a;
  b.startSec = 3.5;
  b.endSec = 6;
  b.hideCursor = false;
  scene.zoomRegions = {a, b};
  const CursorTrack track = make_track({{0, 0.5f, 0.5f}});
  // The transition window is [3, 4] output seconds: hidden at its start, shown at its end.
  EXPECT_NEAR(cursor_opacity_at(&scene, false, false, track, 3.0f), 0.0f, 1e-6);
  const float mid = cursor_opacity_at(&scene, false, false, track, 3.5f);
  EXPECT_NEAR(mid, cubic_bezier_ease(0.1f, 0, 0.2f, 0.5f), 1e-6);
  EXPECT_NEAR(cursor_opacity_at(&scene, false, false, track, 4.0f), 1.0f, 1e-6);
}

// ---- Pose -------------------------------------------------------------------------------------

TEST(CursorPose, RestPressAndRoll) {
  const CursorTrack still = make_track({{0, 0.5f, 0.5f}, {5, 0.5f, 0.5f}});
  CursorPose pose = cursor_pose_at(still, 2, 1, 0.5f);
  EXPECT_FLOAT_EQ(pose.lift, 0.35f);
  EXPECT_FLOAT_EQ(pose.pitch, 0.5f * 18 * kDeg);
  EXPECT_EQ(pose.roll, 0.0f);

  const CursorTrack clicked = make_track({{0, 0.5f, 0.5f}, {5, 0.5f, 0.5f}}, {2.0f});
  pose = cursor_pose_at(clicked, 2.04f, 1, 1);
  EXPECT_EQ(pose.lift, 0.0f);
  EXPECT_FLOAT_EQ(pose.pitch, 26 * kDeg);
  // Just before the press the cursor lifts above rest; afterwards it springs up past rest.
  EXPECT_GT(cursor_pose_at(clicked, 1.92f, 1, 1).lift, 0.35f);
  EXPECT_GT(cursor_pose_at(clicked, 2.15f, 1, 1).lift, 0.0f);
  EXPECT_NEAR(cursor_pose_at(clicked, 3.0f, 1, 1).lift, 0.35f, 1e-6);
  // No bounce: the click does not move the cursor.
  EXPECT_FLOAT_EQ(cursor_pose_at(clicked, 2.04f, 0, 1).lift, 0.35f);

  // Moving right at 0.2 screens per second: the roll follows tanh of the follow path's speed,
  // measured over 0.1 s either side of t.
  const CursorTrack moving = make_track({{0, 0, 0.5f}, {5, 1, 0.5f}});
  pose = cursor_pose_at(moving, 2.5f, 1, 1);
  const float vx = (sample_position(moving.follow, 2.6f)->x - sample_position(moving.follow, 2.4f)->x) / 0.2f;
  EXPECT_FLOAT_EQ(pose.roll, std::tanh(vx / 0.8f) * 0.43633232f);
  EXPECT_GT(pose.roll, 0.0f);
  EXPECT_EQ(cursor_pose_at(moving, 2.5f, 1, 0).roll, 0.0f);
  struct RollCase {
    const char* name;
    float t, roll;
  };
  const RollCase rolls[] = {
      {"mid-track: vx 0.2", 2.5f, 0.1068659f},
      // The window's later end is held at the track's end: (1 - 0.97) / 0.2 = 0.15.
      {"window past the end: vx 0.15", 4.95f, 0.0808669f},
  };
  for (const RollCase& c : rolls) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(cursor_pose_at(moving, c.t, 1, 1).roll, c.roll, 1e-5);
  }
}

TEST(CursorPose, ClicksOnBothSidesTakeTheLargerParts) {
  // At 2.2 s the click of 2.0 s springs up past rest (E = 0.2: lift part 0.139796) while the click
  // of 2.21 s is pressing down (E = -0.01: press part 0.657738); the pose takes both.
  const CursorTrack two = make_track({{0, 0.5f, 0.5f}, {5, 0.5f, 0.5f}}, {2.0f, 2.21f});
  EXPECT_NEAR(cursor_pose_at(two, 2.2f, 1, 1).lift, (1 - 0.657738f) * (0.35f + 0.139796f), 1e-4);
  // A click further than 0.3 s ahead is ignored.
  const CursorTrack far = make_track({{0, 0.5f, 0.5f}, {5, 0.5f, 0.5f}}, {2.6f});
  EXPECT_FLOAT_EQ(cursor_pose_at(far, 2.2f, 1, 1).lift, 0.35f);
}

// ---- Output placement and ripples -------------------------------------------------------------

CursorPlacement flat_placement(bool cursor_3d) {
  CursorPlacement p;
  p.crop = {0, 0, 1920, 1080};
  p.source_size = {1920, 1080};
  p.canvas_px = {1000, 500};
  p.content_rect = {0.1f, 0.2f, 0.8f, 0.6f};
  p.frame_center_px = {500, 250};
  p.frame_size_px = {800, 300};
  p.cursor_3d = cursor_3d;
  return p;
}

TEST(MapCursorToOutput, CropAndTheThreeCases) {
  CursorPlacement p = flat_placement(false);
  p.crop = {192, 0, 1920, 1080};
  EXPECT_FALSE(map_cursor_to_output(p, 0.05f, 0.5f));  // left of the crop
  EXPECT_TRUE(map_cursor_to_output(p, 0.1f, 0.5f));
  p.crop = {100, 0, 100, 1080};                         // empty crop
  EXPECT_FALSE(map_cursor_to_output(p, 0.5f, 0.5f));

  const auto flat = map_cursor_to_output(flat_placement(false), 0.25f, 0.5f);
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->projection);
  EXPECT_FLOAT_EQ(flat->point.x, 0.1f + 0.25f * 0.8f);
  EXPECT_FLOAT_EQ(flat->point.y, 0.2f + 0.5f * 0.6f);

  // The 3-D cursor gets an untilted quad that lands on the same canvas point.
  const auto solid = map_cursor_to_output(flat_placement(true), 0.25f, 0.5f);
  ASSERT_TRUE(solid && solid->projection);
  EXPECT_EQ(solid->point, (Vec2{0.25f, 0.5f}));
  EXPECT_EQ(solid->frame_size_px, (Vec2{800, 300}));
  const Vec2 out = cursor_output_point(*solid);
  EXPECT_NEAR(out.x, flat->point.x, 1e-6);
  EXPECT_NEAR(out.y, flat->point.y, 1e-6);

  CursorPlacement tilted = flat_placement(false);
  tilted.quad = fit_tilted_quad(800, 300, {-12, -18, -2}, {0, 0, 0});
  const auto t = map_cursor_to_output(tilted, 0.0f, 0.0f);
  ASSERT_TRUE(t && t->projection);
  const Vec2 corner = cursor_output_point(*t);
  EXPECT_NEAR(corner.x, (tilted.quad->corners[0].x + 500) / 1000, 1e-6);
}

TEST(CursorScreenState, HiddenVisibleAndSnapped) {
  CursorTrack track = make_track({{0, 0, 0.5f}, {4, 1, 0.5f}}, {2.0f},
                                 {{0, true}, {3.0f, false}});
  track.click_positions = {{0.2f, 0.5f}};
  CursorScreenState hidden;
  hidden.hidden = true;
  const CursorPlacement p = flat_placement(false);
  EXPECT_TRUE(cursor_screen_state(track, false, p, hidden, 3.5f).hidden);
  EXPECT_TRUE(cursor_screen_state(make_track({}), false, p, hidden, 1).hidden);
  const auto plain = cursor_screen_state(track, false, p, hidden, 2.05f);
  const auto snapped = cursor_screen_state(track, true, p, hidden, 2.05f);
  EXPECT_FALSE(plain.hidden);
  EXPECT_FLOAT_EQ(plain.point.x, 0.1f + (2.05f / 4) * 0.8f);
  EXPECT_FLOAT_EQ(snapped.point.x, 0.1f + 0.2f * 0.8f);
}

TEST(CursorEdgeCases, BeforeTheTrackAndOddInputs) {
  const CursorTrack track = resting_track();
  // Before the first position nothing has idled yet.
  EXPECT_EQ(cursor_opacity_at(nullptr, true, true, track, -3.0f), 1.0f);
  EXPECT_EQ(cursor_opacity_at(nullptr, true, true, make_track({}), 3.0f), 1.0f);
  const CursorPlacement p = flat_placement(true);
  EXPECT_FALSE(map_cursor_to_output(p, std::nanf(""), 0.5f));
  EXPECT_FALSE(map_cursor_to_output(p, 0.5f, 1.01f));
  RippleInputs in;
  in.placement = p;
  in.t = std::nanf("");
  EXPECT_FALSE(click_ripple_layer(in, 1.0f, 0.5f, 0.5f));
}

TEST(ClickRippleLayer, TimingGeometryAndClip) {
  RippleInputs in;
  in.placement = flat_placement(true);
  in.radius_px = 20;
  in.opacity = 0.8f;
  in.strength = 1;
  const float tc = 1.0f;
  in.t = tc + 0.03f;
  EXPECT_FALSE(click_ripple_layer(in, tc, 0.5f, 0.5f));
  in.t = tc + 0.45f;
  EXPECT_FALSE(click_ripple_layer(in, tc, 0.5f, 0.5f));
  in.t = tc + 0.2495f;  // p = 0.5
  const auto l = click_ripple_layer(in, tc, 0.5f, 0.5f);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->mode, 16.0f);
  EXPECT_EQ(l->color, (std::array<float, 4>{1, 1, 1, 0.8f}));
  EXPECT_NEAR(l->src[0], 0.875f * 0.68f + 0.12f, 1e-5);
  EXPECT_NEAR(l->src[1], (1 - 0.5f * 0.875f) * 0.05f, 1e-6);
  EXPECT_NEAR(l->src[2], 0.25f * 0.9f, 1e-5);
  EXPECT_NEAR(l->src[3], 0.25f * 0.3f, 1e-5);
  // Centre of the frame at (500, 250): a 40 x 40 box around it.
  EXPECT_NEAR(l->dst[0], 480.0f / 1000, 1e-5);
  EXPECT_NEAR(l->dst[1], 230.0f / 500, 1e-5);
  EXPECT_NEAR(l->quad_px[0], 40, 1e-3);
  EXPECT_NEAR(l->quad_px[1], 40, 1e-3);
  EXPECT_NEAR(l->radius_px, 2.0f / 40, 1e-6);
  EXPECT_NEAR(l->fx[2], 40, 1e-3);
  EXPECT_NEAR(l->src_prev[1], 40, 1e-3);
  EXPECT_EQ(l->mb[0], 0.0f);  // an untilted quad is not projective
  EXPECT_EQ(l->mb[1], 0.3f);
  EXPECT_NEAR(l->mb[2], 0.0f, 1e-6);  // the centre fill has faded by p = 0.45
  in.t = tc + 0.0495f + 0.4f * 0.2f;    // p = 0.2: a = 0.2 / 0.45, c = 1
  const float a = 0.2f / 0.45f;
  EXPECT_NEAR(click_ripple_layer(in, tc, 0.5f, 0.5f)->mb[2], (1 - a * a * (3 - 2 * a)) * 0.3f, 1e-5);
  in.t = tc + 0.2495f;
  EXPECT_EQ(l->trail_a, (std::array<float, 4>{}));

  // Clipped to the left half of the ripple: the corners move with the clipped origin.
  in.clip = CanvasRect{0.5f, 0, 0.5f, 1};
  const auto c = click_ripple_layer(in, tc, 0.5f, 0.5f);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->dst[0], 0.5f, 1e-6);
  EXPECT_NEAR(c->quad_px[0], 20, 1e-3);
  EXPECT_NEAR(c->fx[0], -20, 1e-3);
  EXPECT_NEAR(c->radius_px, 2.0f / 40, 1e-6);
  in.clip = CanvasRect{0, 0, 0.1f, 0.1f};
  EXPECT_FALSE(click_ripple_layer(in, tc, 0.5f, 0.5f));

  // Without the 3-D switch there is no projection and no ripple.
  in.clip.reset();
  in.placement = flat_placement(false);
  EXPECT_FALSE(click_ripple_layer(in, tc, 0.5f, 0.5f));
}

}  // namespace
}  // namespace skylume

// ---- A picture to look at -----------------------------------------------------------------------

namespace skylume {
namespace {

std::string svg_polygon(const std::array<PointF, 4>& c, PointF centre, const char* colour) {
  std::string s = "<polygon fill=\"none\" stroke-width=\"2\" stroke=\"";
  s += colour;
  s += "\" points=\"";
  for (const PointF& p : c) {
    s += std::to_string(p.x + centre.x) + "," + std::to_string(p.y + centre.y) + " ";
  }
  return s + "\"/>\n";
}

std::string svg_polyline(const std::vector<TrackPoint>& pts, const CanvasRect& r, PointF canvas,
                         const char* colour) {
  std::string s = "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"";
  s += colour;
  s += "\" points=\"";
  for (const TrackPoint& p : pts) {
    s += std::to_string((r.x + p.x * r.w) * canvas.x) + "," +
         std::to_string((r.y + p.y * r.h) * canvas.y) + " ";
  }
  return s + "\"/>\n";
}

// Writes geometry_preview.svg into the working directory (the test's build folder): the flat, the
// two fixed tilts and three orbit positions of a 1280 x 720 frame on a 1920 x 1080 canvas, the
// laptop body's layer rectangle, and a scripted cursor path raw (grey) and smoothed (red).
TEST(GeometryPreview, WritesQuadsAndCursorPathAsSvg) {
  const PointF canvas{1920, 1080}, centre{960, 540};
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1920\" height=\"1080\">\n"
      "<rect width=\"1920\" height=\"1080\" fill=\"#f4f4f4\"/>\n";
  const float w = 1280, h = 720;
  svg += svg_polygon(fit_tilted_quad(w, h, {0, 0, 0}, {0, 0, 0}).corners, centre, "#999");
  svg += svg_polygon(fit_tilted_quad(w, h, {-12, -18, -2}, {0, 0, 0}).corners, centre, "#1f77b4");
  svg += svg_polygon(fit_tilted_quad(w, h, {-12, 18, 2}, {0, 0, 0}).corners, centre, "#2ca02c");
  for (float raw_x : {0.0f, 0.5f, 1.0f}) {
    const OrbitTilt o{0.5f, 0.5f, raw_x, 0.2f, 1.0f, 1.0f};
    svg += svg_polygon(orbit_frame_quad(tilt_by_focus(w, h, o, 0), w, h).corners, centre, "#9467bd");
  }
  ScreenPlacement laptop;
  laptop.content_rect = {(1920 - w) / 2 / 1920, (1080 - h) / 2 / 1080, w / 1920, h / 1080};
  laptop.prev_content_rect = laptop.content_rect;
  laptop.device_style = 1;
  laptop.device_theme = 1;
  laptop.bezel = {0.03f, 0.05f, 0.03f, 0.05f};
  laptop.tilt = {-12, 18, 2};
  if (const auto l = device_frame_mesh(laptop, canvas.x, canvas.y)) {
    svg += "<rect fill=\"none\" stroke=\"#ff7f0e\" stroke-dasharray=\"6 4\" x=\"" +
           std::to_string(l->dst[0] * canvas.x) + "\" y=\"" + std::to_string(l->dst[1] * canvas.y) +
           "\" width=\"" + std::to_string(l->dst[2] * canvas.x) + "\" height=\"" +
           std::to_string(l->dst[3] * canvas.y) + "\"/>\n";
  }
  // A zig-zag sampled at 30 Hz with a click and a short disappearance.
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 120; ++i) {
    const float t = i / 30.0f;
    pts.push_back({t, 0.1f + 0.2f * t, 0.5f + 0.3f * ((i / 15) % 2 ? 1 : -1) * ((i % 15) / 15.0f)});
  }
  const CursorTrack raw = make_track(pts, {1.5f}, {{0, true}, {2.5f, false}, {2.8f, true}});
  const CursorTrack smooth = smooth_cursor_track(raw, 1.0f);
  svg += svg_polyline(raw.positions, laptop.content_rect, canvas, "#888");
  svg += svg_polyline(smooth.positions, laptop.content_rect, canvas, "#d62728");
  svg += "</svg>\n";

  const std::string path = "geometry_preview.svg";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(svg.data(), 1, svg.size(), f);
  std::fclose(f);
  EXPECT_NE(svg.find("<polygon"), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);  // the laptop body was placed
}

}  // namespace
}  // namespace skylume
