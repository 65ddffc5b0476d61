#include "compositor/src/timeline/cursor.hpp"

#include <algorithm>
#include <cmath>

namespace skylume {

CameraPathCache::Path CameraPathCache::find(float a, float b, float scale) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.a == a && e.b == b && e.scale == scale) return e.path;
  return nullptr;
}

void CameraPathCache::insert(float a, float b, float scale, Path path) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({a, b, scale, std::move(path)});
}

std::size_t CameraPathCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

CursorTrack CursorTrack::from_parts(std::vector<TrackPoint> positions, std::vector<float> clicks,
                                    std::vector<CursorTypeChange> cursor_types,
                                    std::vector<VisibilityChange> visibility) {
  CursorTrack track;
  // The follow point closes, per 25 ms, 10 % of a short gap and up to 25 % of a gap of 0.15
  // screen or more: far moves are caught up faster than small jitter.
  track.follow.reserve(positions.size());
  if (!positions.empty()) {
    Vec2 l{positions[0].x, positions[0].y};
    track.follow.push_back(positions[0]);
    for (std::size_t i = 1; i < positions.size(); ++i) {
      const TrackPoint& p = positions[i];
      float dt_ms = (p.t - positions[i - 1].t) * 1000.0f;
      if (dt_ms > 0.0f) {
        float dx = p.x - l.x;
        float dy = p.y - l.y;
        float dist = std::sqrt(dx * dx + dy * dy);
        float base = 1.0f - (std::fmin(dist / 0.15f, 1.0f) * 0.15f + 0.1f);
        float a = std::pow(base, dt_ms / 25.0f);
        l.x += (1.0f - a) * dx;
        l.y += (1.0f - a) * dy;
      }
      track.follow.push_back({p.t, l.x, l.y});
    }
  }
  track.click_positions.reserve(clicks.size());
  for (float c : clicks) track.click_positions.push_back(sample_position(positions, c).value_or(Vec2{}));
  track.positions = std::move(positions);
  track.clicks = std::move(clicks);
  track.cursor_types = std::move(cursor_types);
  track.visibility = std::move(visibility);
  return track;
}

std::optional<Vec2> sample_position(std::span<const TrackPoint> points, float t) {
  if (points.empty()) return std::nullopt;
  const TrackPoint& first = points.front();
  const TrackPoint& last = points.back();
  if (t <= first.t) return Vec2{first.x, first.y};
  if (t >= last.t) return Vec2{last.x, last.y};
  // k = the number of points whose time is <= t; 1 <= k < size here.
  auto it = std::upper_bound(points.begin(), points.end(), t,
                             [](float v, const TrackPoint& p) { return v < p.t; });
  std::size_t k = static_cast<std::size_t>(it - points.begin());
  if (k == 0 || k >= points.size()) {
    // Only a NaN t gets here (every comparison false): hold the first point.
    return Vec2{first.x, first.y};
  }
  const TrackPoint& p = points[k - 1];
  const TrackPoint& n = points[k];
  float f = n.t > p.t ? (t - p.t) / (n.t - p.t) : 0.0f;
  return Vec2{p.x + f * (n.x - p.x), p.y + f * (n.y - p.y)};
}

ClickSpan clicks_between(const CursorTrack& track, float a, float b) {
  auto count_le = [&](float v) {
    return static_cast<std::size_t>(
        std::upper_bound(track.clicks.begin(), track.clicks.end(), v) - track.clicks.begin());
  };
  std::size_t i = count_le(a);
  std::size_t j = std::max(i, count_le(b));
  return {std::span<const float>(track.clicks).subspan(i, j - i),
          std::span<const Vec2>(track.click_positions).subspan(i, j - i)};
}

}  // namespace skylume
