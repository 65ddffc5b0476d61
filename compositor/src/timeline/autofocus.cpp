#include "compositor/src/timeline/autofocus.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/timeline/zoom.hpp"

namespace skylume {
namespace {

// A source time moved onto the output timeline and back (f32 at each step), so that the window
// follows the speed map exactly as the ramps do.
float through_output(std::span<const SpeedSpan> spans, float t) {
  float out = static_cast<float>(output_time_at(spans, static_cast<double>(t)));
  return static_cast<float>(source_time_at(spans, static_cast<double>(out)));
}

struct Follow {
  float lo, hi, dz;

  // One step of the camera from c toward the cursor at `target` over `dt` seconds: only the part
  // of the gap outside the dead zone moves it, faster when that part is large. Returns the
  // unclamped move (1 - k) × ex scaled by `f`.
  Vec2 step(Vec2 c, Vec2 target, float dt, float f = 1.0f) const {
    float ex = (target.x - c.x) - clampf(target.x - c.x, -dz, dz);
    float ey = (target.y - c.y) - clampf(target.y - c.y, -dz, dz);
    float r = std::fmin(std::sqrt(ex * ex + ey * ey) / 0.15f, 1.0f);
    float k = std::pow(1.0f - (0.15f * r + 0.1f), dt * 1000.0f / 25.0f);
    return {c.x + f * (1.0f - k) * ex, c.y + f * (1.0f - k) * ey};
  }
  Vec2 clamp(Vec2 p) const { return {clampf(p.x, lo, hi), clampf(p.y, lo, hi)}; }
};

}  // namespace

Vec2 auto_focus_at(const SceneZoomRegion& region, float t, const CursorTrack* track,
                   std::span<const SpeedSpan> spans) {
  if (parse_rotation_preset(region.rotation).tag == RotationPreset::Tag::Orbit) return {0.5f, 0.5f};
  const Vec2 fixed{region.focusX, region.focusY};
  if (!region.focusMode || *region.focusMode != "auto" || !track) return fixed;

  const float s = std::fmax(region.scale, 1.0f);
  const float ramp = std::log(s) * 0.55f + 0.6f;
  const float a = through_output(spans, static_cast<float>(region.startSec)) - ramp;
  float b = region.underTrim ? static_cast<float>(region.endSec)
                             : through_output(spans, static_cast<float>(region.endSec)) + ramp;
  b = std::fmax(b, a);

  const Follow follow{0.5f / s, 1.0f - 0.5f / s, 0.25f / s};
  const auto& raw = track->positions;

  CameraPathCache::Path path;
  if (track->auto_focus_cache) path = track->auto_focus_cache->find(a, b, region.scale);
  if (!path) {
    auto p0 = sample_position(track->follow, a);
    if (!p0) return fixed;
    auto built = std::make_shared<std::vector<TrackPoint>>();
    Vec2 start = follow.clamp(*p0);
    built->push_back({a, start.x, start.y});
    // Raw samples with a < t <= b, found by bisection.
    auto first = std::upper_bound(raw.begin(), raw.end(), a,
                                  [](float v, const TrackPoint& p) { return v < p.t; });
    auto it = first;
    for (; it != raw.end() && it->t <= b; ++it) {
      const TrackPoint& c = built->back();
      Vec2 next = follow.clamp(follow.step({c.x, c.y}, {it->x, it->y}, it->t - c.t));
      built->push_back({it->t, next.x, next.y});
    }
    // Close the path at b, part of the way toward the first sample after it.
    auto after = std::upper_bound(it, raw.end(), b,
                                  [](float v, const TrackPoint& p) { return v < p.t; });
    if (after != raw.end() && built->back().t < b) {
      const TrackPoint c = built->back();
      float f = clampf((b - c.t) / (after->t - c.t), 0.0f, 1.0f);
      Vec2 end = follow.step({c.x, c.y}, {after->x, after->y}, after->t - c.t, f);
      built->push_back({b, end.x, end.y});
    }
    path = built;
    if (track->auto_focus_cache) track->auto_focus_cache->insert(a, b, region.scale, path);
  }

  const float tt = std::fmin(std::fmax(t, a), b);
  const auto& pts = *path;
  if (tt <= pts.back().t) {
    if (pts.size() == 1) return {pts[0].x, pts[0].y};
    auto below = std::lower_bound(pts.begin(), pts.end(), tt,
                                  [](const TrackPoint& p, float v) { return p.t < v; });
    std::size_t i = std::max<std::size_t>(1, static_cast<std::size_t>(below - pts.begin()));
    const TrackPoint& p = pts[i - 1];
    const TrackPoint& n = pts[i];
    float f = n.t <= p.t ? 1.0f : clampf((tt - p.t) / (n.t - p.t), 0.0f, 1.0f);
    return {p.x + f * (n.x - p.x), p.y + f * (n.y - p.y)};
  }
  if (raw.empty()) return fixed;
  const TrackPoint& c = pts.back();
  const TrackPoint& last = raw.back();
  return follow.clamp(follow.step({c.x, c.y}, {last.x, last.y}, tt - c.t));
}

}  // namespace skylume
