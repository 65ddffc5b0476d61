#include "compositor/src/timeline/autofocus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace skylume {
namespace {

SceneZoomRegion auto_region(double start, double end, float scale) {
  SceneZoomRegion r;
  r.startSec = start;
  r.endSec = end;
  r.scale = scale;
  r.focusX = 0.1f;
  r.focusY = 0.9f;
  r.focusMode = "auto";
  return r;
}

CursorTrack track_of(std::vector<TrackPoint> points) {
  return CursorTrack::from_parts(std::move(points), {}, {}, {{0, true}});
}

TEST(AutoFocus, FixedFocusUnlessAutoWithATrack) {
  CursorTrack track = track_of({{0, 0.5f, 0.5f}, {10, 0.5f, 0.5f}});
  auto r = auto_region(1, 2, 2);
  r.focusMode = "Auto";
  EXPECT_EQ(auto_focus_at(r, 1.5f, &track, {}), (Vec2{0.1f, 0.9f}));
  r.focusMode = std::nullopt;
  EXPECT_EQ(auto_focus_at(r, 1.5f, &track, {}), (Vec2{0.1f, 0.9f}));
  r.focusMode = "auto";
  EXPECT_EQ(auto_focus_at(r, 1.5f, nullptr, {}), (Vec2{0.1f, 0.9f}));
  CursorTrack empty = track_of({});
  EXPECT_EQ(auto_focus_at(r, 1.5f, &empty, {}), (Vec2{0.1f, 0.9f}));
  EXPECT_EQ(empty.auto_focus_cache->size(), 0u);
  r.rotation = "orbit";
  EXPECT_EQ(auto_focus_at(r, 1.5f, &track, {}), (Vec2{0.5f, 0.5f}));
  r.focusMode = std::nullopt;
  EXPECT_EQ(auto_focus_at(r, 1.5f, &track, {}), (Vec2{0.5f, 0.5f}));
}

TEST(AutoFocus, DeadZoneKeepsTheCameraStill) {
  // Scale 2: the dead zone is ±0.125 around the camera; the cursor jitters by at most 0.1.
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 200; ++i) {
    float j = i < 5 ? 0.0f : 0.1f;
    pts.push_back({i * 0.02f, 0.5f + j * std::sin(i * 0.7f), 0.5f + j * std::cos(i * 1.3f)});
  }
  CursorTrack track = track_of(pts);
  auto r = auto_region(1, 3, 2);
  for (float t : {0.0f, 1.0f, 1.7f, 2.5f, 3.9f, 9.0f})
    EXPECT_EQ(auto_focus_at(r, t, &track, {}), (Vec2{0.5f, 0.5f})) << t;
}

TEST(AutoFocus, PathStaysInsideTheZoomedScreen) {
  // The cursor jumps between the corners; at scale 2 the camera stays within [0.25, 0.75].
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 400; ++i) {
    float c = (i / 50) % 2 == 0 ? 0.0f : 1.0f;
    pts.push_back({i * 0.01f, c, 1 - c});
  }
  CursorTrack track = track_of(pts);
  auto r = auto_region(1, 2.5, 2);  // window about [0.02, 3.48], samples up to 3.48
  float lo = 1, hi = 0;
  for (float t = 0; t <= 3.47f; t += 0.005f) {
    Vec2 f = auto_focus_at(r, t, &track, {});
    lo = std::fmin(lo, std::fmin(f.x, f.y));
    hi = std::fmax(hi, std::fmax(f.x, f.y));
  }
  EXPECT_GE(lo, 0.25f);
  EXPECT_LE(hi, 0.75f);
  EXPECT_LT(lo, 0.3f);  // it did move
  EXPECT_EQ(track.auto_focus_cache->size(), 1u);  // one path, built once
}

TEST(AutoFocus, FollowRuleMovesTowardTheCursor) {
  // Scale 4: the camera stays in [0.125, 0.875], dead zone 0.0625. The cursor jumps from 0.2 to
  // 0.8 at 1.1 s; the region's window is [2 - ramp, 2.5 + ramp] with ramp = ln 4 × 0.55 + 0.6.
  CursorTrack track = track_of({{0, 0.2f, 0.5f}, {1.0f, 0.2f, 0.5f}, {1.1f, 0.8f, 0.5f},
                                {1.125f, 0.8f, 0.5f}});
  auto r = auto_region(2, 2.5, 4);
  // Before the window: the path's first point, the follow position at its start.
  EXPECT_EQ(auto_focus_at(r, 0.0f, &track, {}), (Vec2{0.2f, 0.5f}));
  // At the jump only the part of the gap outside the dead zone moves the camera, at the far rate.
  float ex = (0.8f - 0.2f) - 0.0625f;
  float k = std::pow(0.75f, (1.1f - 1.0f) * 1000.0f / 25.0f);
  Vec2 at = auto_focus_at(r, 1.1f, &track, {});
  EXPECT_NEAR(at.x, 0.2f + (1 - k) * ex, 1e-6);
  EXPECT_EQ(at.y, 0.5f);
  // After the last raw sample the camera keeps following it, never into its dead zone.
  Vec2 later = auto_focus_at(r, 2.0f, &track, {});
  Vec2 end = auto_focus_at(r, 3.8f, &track, {});
  EXPECT_GT(later.x, at.x);
  EXPECT_GE(end.x, later.x);
  EXPECT_LE(end.x, 0.8f - 0.0625f);
  EXPECT_EQ(auto_focus_at(r, 4.0f, &track, {}), auto_focus_at(r, 50.0f, &track, {}));
}

TEST(AutoFocus, TailPointAtTheWindowEnd) {
  // Still at 0.5 up to 10 s, then 1.0 at 11 s. Scale 2: dead zone 0.125, bounds [0.25, 0.75].
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 10; ++i) pts.push_back({i * 1.0f, 0.5f, 0.5f});
  pts.push_back({11.0f, 1.0f, 0.5f});
  CursorTrack track = track_of(pts);
  auto r = auto_region(5, 9.8, 2);
  r.underTrim = true;  // no ramp after the region: b = 9.8, the next sample (10 s) is still 0.5
  EXPECT_EQ(auto_focus_at(r, 50.0f, &track, {}), (Vec2{0.5f, 0.5f}));
  r.underTrim = false;  // b = 9.8 + ramp, between the samples at 10 s and 11 s
  const float b = static_cast<float>(9.8) + (std::log(2.0f) * 0.55f + 0.6f);
  float ex = 0.5f - 0.125f;
  float k = std::pow(0.75f, (11.0f - 10.0f) * 1000.0f / 25.0f);
  float f = (b - 10.0f) / (11.0f - 10.0f);
  Vec2 tail = auto_focus_at(r, 50.0f, &track, {});
  EXPECT_NEAR(tail.x, 0.5f + f * (1 - k) * ex, 1e-6);
  EXPECT_GT(tail.x, 0.75f);  // the point at b is not clamped
}

TEST(AutoFocus, CacheKeepsThirtyTwoPathsAndEvictsTheOldest) {
  CursorTrack track = track_of({{0, 0.2f, 0.2f}, {100, 0.8f, 0.8f}});
  auto& cache = *track.auto_focus_cache;
  for (int i = 0; i < 33; ++i) auto_focus_at(auto_region(i, i + 1, 1), i + 0.5f, &track, {});
  EXPECT_EQ(cache.size(), 32u);
  // Key of the region (startSec i, endSec i + 1, scale 1): ramp 0.6.
  auto key_a = [](int i) { return static_cast<float>(i) - 0.6f; };
  auto key_b = [](int i) { return static_cast<float>(i + 1) + 0.6f; };
  EXPECT_EQ(cache.find(key_a(0), key_b(0), 1), nullptr);
  EXPECT_NE(cache.find(key_a(1), key_b(1), 1), nullptr);
  EXPECT_NE(cache.find(key_a(32), key_b(32), 1), nullptr);
  // A cached key is reused, not appended.
  auto_focus_at(auto_region(5, 6, 1), 5.5f, &track, {});
  EXPECT_NE(cache.find(key_a(1), key_b(1), 1), nullptr);
  // A different scale is a different key.
  EXPECT_EQ(cache.find(key_a(5), key_b(5), 2), nullptr);
  // Copies of the track share the cache; a new track starts empty.
  CursorTrack copy = track;
  EXPECT_EQ(copy.auto_focus_cache, track.auto_focus_cache);
  EXPECT_EQ(track_of({}).auto_focus_cache->size(), 0u);
}

TEST(AutoFocus, WindowFollowsTheSpeedMap) {
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 100; ++i) pts.push_back({i * 0.1f, i * 0.01f, 0.5f});
  CursorTrack track = track_of(pts);
  std::vector<SpeedSpan> spans{{0, 4, 2}};
  auto r = auto_region(2, 3, 1);
  auto_focus_at(r, 2.5f, &track, spans);
  // start 2 -> output 1 -> source 2; minus the ramp.
  EXPECT_NE(track.auto_focus_cache->find(2.0f - 0.6f, 3.0f + 0.6f, 1), nullptr);
}

TEST(AutoFocus, ConcurrentReadersShareTheCache) {
  std::vector<TrackPoint> pts;
  for (int i = 0; i <= 1000; ++i) pts.push_back({i * 0.01f, 0.5f + 0.4f * std::sin(i * 0.01f), 0.5f});
  CursorTrack track = track_of(pts);
  auto r = auto_region(2, 6, 2);
  CursorTrack fresh = track_of(pts);
  Vec2 want = auto_focus_at(r, 4, &fresh, {});
  std::vector<std::thread> threads;
  std::vector<Vec2> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = auto_focus_at(r, 4, &track, {}); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_GE(track.auto_focus_cache->size(), 1u);
  EXPECT_LE(track.auto_focus_cache->size(), 8u);
}

}  // namespace
}  // namespace skylume
