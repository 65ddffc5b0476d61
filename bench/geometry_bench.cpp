// Cursor smoothing runs once per loaded track and setting: a one-hour track must smooth in well
// under a second. The placement and cursor evaluation run for every output frame (twice, for the
// motion blur): they must stay within a few microseconds.

#include <benchmark/benchmark.h>

#include <cmath>

#include "compositor/src/timeline/cursor_motion.hpp"
#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"

namespace skylume {
namespace {

// One hour sampled at 60 Hz, a wandering cursor with a click every 2 s and a short disappearance
// every minute.
CursorTrack one_hour_track() {
  std::vector<TrackPoint> pts;
  std::vector<float> clicks;
  std::vector<VisibilityChange> vis = {{0.0f, true}};
  for (int i = 0; i <= 3600 * 60; ++i) {
    const float t = i / 60.0f;
    pts.push_back({t, 0.5f + 0.4f * std::sin(t * 0.7f), 0.5f + 0.4f * std::cos(t * 1.3f)});
    if (i % 120 == 60) clicks.push_back(t);
  }
  for (int m = 1; m < 60; ++m) {
    vis.push_back({m * 60.0f, false});
    vis.push_back({m * 60.0f + 0.5f, true});
  }
  return CursorTrack::from_parts(std::move(pts), std::move(clicks), {{0.0f, "arrow"}}, std::move(vis));
}

void BM_SmoothOneHourTrack(benchmark::State& state) {
  const CursorTrack track = one_hour_track();
  for (auto _ : state) {
    CursorTrack out = smooth_cursor_track(track, 1.0f);
    benchmark::DoNotOptimize(out.positions.data());
  }
}
BENCHMARK(BM_SmoothOneHourTrack)->Unit(benchmark::kMillisecond);

ScreenPlacement frame_placement(bool orbit) {
  ScreenPlacement p;
  p.content_rect = {0.15f, 0.15f, 0.7f, 0.7f};
  p.prev_content_rect = {0.14f, 0.15f, 0.7f, 0.7f};
  p.tilt = {-12, -18, -2};
  p.prev_tilt = {-11.5f, -17.5f, -2};
  if (orbit) {
    p.orbit = OrbitTilt{0.4f, 0.6f, 0.3f, 0.4f, 1.0f, 1.6f};
    p.prev_orbit = OrbitTilt{0.41f, 0.6f, 0.31f, 0.4f, 1.0f, 1.6f};
  }
  p.bezel = {0.03f, 0.05f, 0.03f, 0.05f};
  p.device_style = 1;
  p.device_theme = 0;
  p.motion_taps = 8;
  p.motion_strength = 0.5f;
  return p;
}

// Everything a frame evaluates of the placement and the cursor at one time.
void evaluate_frame(const ScreenPlacement& p, const CursorTrack& track, float t) {
  const float W = 1920, H = 1080;
  const float w = p.content_rect.w * W, h = p.content_rect.h * H;
  const auto quad = project_frame_quad(p, w, h);
  const auto prev = tilted_frame_quad(p, W, H);
  benchmark::DoNotOptimize(placement_changed(p, W, H));
  Layer screen;
  TiltLayerInputs in;
  in.size = {w, h};
  in.centre = {(p.content_rect.x + p.content_rect.w / 2) * W, (p.content_rect.y + p.content_rect.h / 2) * H};
  in.canvas = {W, H};
  in.prev = prev;
  if (quad) tilt_quad_perspective(screen, *quad, in);
  benchmark::DoNotOptimize(screen);
  benchmark::DoNotOptimize(device_frame_mesh(p, W, H));

  CursorPlacement cp;
  cp.crop = {0, 0, 1920, 1080};
  cp.source_size = {1920, 1080};
  cp.quad = quad;
  cp.frame_center_px = in.centre;
  cp.frame_size_px = {w, h};
  cp.canvas_px = {W, H};
  cp.cursor_3d = true;
  cp.content_rect = p.content_rect;
  CursorScreenState hidden;
  hidden.hidden = true;
  benchmark::DoNotOptimize(cursor_screen_state(track, true, cp, hidden, t));
  benchmark::DoNotOptimize(cursor_opacity_at(nullptr, true, true, track, t));
  benchmark::DoNotOptimize(cursor_pose_at(track, t, 1.0f, 1.0f));
  RippleInputs ripple;
  ripple.t = t;
  ripple.placement = cp;
  ripple.radius_px = 40;
  const ClickSpan near = clicks_between(track, t - 0.5f, t);
  for (std::size_t i = 0; i < near.times.size(); ++i) {
    benchmark::DoNotOptimize(
        click_ripple_layer(ripple, near.times[i], near.positions[i].x, near.positions[i].y));
  }
}

void BM_FramePlacementAndCursor(benchmark::State& state) {
  const CursorTrack track = smooth_cursor_track(one_hour_track(), 1.0f);
  const ScreenPlacement p = frame_placement(state.range(0) != 0);
  float t = 100.0f;
  for (auto _ : state) {
    evaluate_frame(p, track, t);
    t += 1.0f / 60;
    if (t > 3500) t = 100.0f;
  }
}
BENCHMARK(BM_FramePlacementAndCursor)->Arg(0)->Arg(1)->ArgNames({"orbit"})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace skylume

BENCHMARK_MAIN();
