#include "compositor/src/timeline/cursor_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/timeline_math.hpp"
#include "compositor/src/timeline/zoom.hpp"

namespace skylume {
namespace {

// The visibility flag in force at t: the last change at or before t (visible when none).
bool visible_at(const std::vector<VisibilityChange>& changes, float t) {
  auto it = std::upper_bound(changes.begin(), changes.end(), t,
                             [](float v, const VisibilityChange& c) { return v < c.t; });
  if (it == changes.begin()) return true;
  return std::prev(it)->visible;
}

// Number of clicks with time <= t.
std::size_t clicks_up_to(const std::vector<float>& clicks, float t) {
  return static_cast<std::size_t>(std::upper_bound(clicks.begin(), clicks.end(), t) - clicks.begin());
}

CursorTrack plain_copy(const CursorTrack& track) {
  return CursorTrack::from_parts(track.positions, track.clicks, track.cursor_types,
                                 track.visibility);
}

}  // namespace

SpringConstants cursor_spring_constants(float smoothing) {
  const float g = std::fmin(smoothing, 2.0f);
  if (g <= 0.5f) {
    const float v = std::fmin(2 * g, 1.0f);
    return {760 - 420 * v, 24 * v + 34, 0.45f * v + 0.55f};
  }
  const float v = clampf((g - 0.5f) / 1.5f, 0.0f, 1.0f);
  return {340 - 180 * v, 22 * v + 58, 0.35f * v + 1};
}

std::vector<float> spring_follow(std::span<const float> values, float k, float c, float m) {
  std::vector<float> out(values.size());
  if (values.empty()) return out;
  const float dt = kCursorResampleStep;
  float position = values[0];
  float velocity = 0.0f;
  out[0] = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    velocity = velocity + ((position - values[i]) * (-k) - c * velocity) / m * dt;
    position = position + velocity * dt;
    out[i] = position;
  }
  return out;
}

CursorTrack smooth_cursor_track(const CursorTrack& track, float smoothing) {
  if (!(smoothing > 0.0f) || track.positions.size() < 2) return plain_copy(track);

  const float dt = kCursorResampleStep;
  const float t0 = track.positions.front().t;
  const float tn = track.positions.back().t;
  const std::uint64_t steps = std::max<std::uint64_t>(saturate_u64(std::round((tn - t0) / dt)), 1);
  if (steps >= kMaxResampledCursorPoints) {
    std::fprintf(stderr,
                 "[curseur] lissage ignoré : %.1f s de trajectoire donneraient %llu points à 240 Hz "
                 "(limite %zu)\n",
                 static_cast<double>(tn - t0), static_cast<unsigned long long>(steps) + 1,
                 kMaxResampledCursorPoints);
    return plain_copy(track);
  }
  const std::size_t n = static_cast<std::size_t>(steps);

  std::vector<TrackPoint> points(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    const float t = k == n ? tn : static_cast<float>(k) * dt + t0;
    const auto p = sample_position(track.positions, t);
    points[k] = {t, p->x, p->y};  // positions is not empty
  }

  const SpringConstants spring = cursor_spring_constants(smoothing);
  std::vector<float> xs, ys;
  std::size_t start = 0;
  while (start <= n) {
    // One run of equal visibility: the spring starts afresh at its first point.
    const bool visible = visible_at(track.visibility, points[start].t);
    std::size_t end = start + 1;
    while (end <= n && visible_at(track.visibility, points[end].t) == visible) ++end;
    xs.clear();
    ys.clear();
    for (std::size_t i = start; i < end; ++i) {
      xs.push_back(points[i].x);
      ys.push_back(points[i].y);
    }
    const auto sx = spring_follow(xs, spring.k, spring.c, spring.m);
    const auto sy = spring_follow(ys, spring.k, spring.c, spring.m);
    for (std::size_t i = start; i < end; ++i) {
      points[i].x = sx[i - start];
      points[i].y = sy[i - start];
    }
    start = end;
  }

  CursorTrack out = CursorTrack::from_parts(std::move(points), track.clicks, track.cursor_types,
                                            track.visibility);
  // Clicks keep where they happened, not where the smoothed cursor was at that time.
  out.click_positions = track.click_positions;
  return out;
}

std::optional<Vec2> cursor_position_at(const CursorTrack& track, float t) {
  auto p = sample_position(track.positions, t);
  if (!p) return std::nullopt;
  const float lo = (t - 0.1f) - 0.25f;
  const float hi = t + 0.25f;
  const ClickSpan near = clicks_between(track, lo, hi);
  for (std::size_t i = 0; i < near.times.size(); ++i) {
    const float c = near.times[i];
    if (!(c < hi)) continue;
    const float e = t - c;
    const float w = e < 0 ? smoothstep01(4 * e + 1) : 1 - smoothstep01(4 * (e - 0.1f));
    const Vec2 cp = near.positions[i];
    if (w >= 1) {
      *p = cp;
    } else {
      *p = {p->x + w * (cp.x - p->x), p->y + w * (cp.y - p->y)};
    }
  }
  return p;
}

float cursor_zoom_visibility(const Scene& scene, float t) {
  const auto& regions = scene.zoomRegions;
  if (std::none_of(regions.begin(), regions.end(), [](const SceneZoomRegion& r) { return r.hideCursor; })) {
    return 1.0f;
  }
  const auto spans = speed_map_for_clip(scene.speedRegions, scene.activeClipIndex);
  const auto transitions = zoom_transitions(regions, spans);
  const float u = static_cast<float>(output_time_at(spans, static_cast<double>(t)));
  auto h = [&](std::uint64_t i) { return i < regions.size() && regions[i].hideCursor ? 0.0f : 1.0f; };

  for (const ZoomTransition& tr : transitions) {
    if (tr.window_start <= u && u <= tr.window_end) {
      const float p = clampf((u - tr.window_start) / std::fmax(tr.window_end - tr.window_start, 0.001f),
                             0.0f, 1.0f);
      const float e = cubic_bezier_ease(0.1f, 0.0f, 0.2f, p);
      return clampf(h(tr.from) + e * (h(tr.to) - h(tr.from)), 0.0f, 1.0f);
    }
  }
  for (const ZoomTransition& tr : transitions) {
    if (u > tr.window_end && tr.to < regions.size() &&
        t < static_cast<float>(regions[tr.to].startSec)) {
      return h(tr.to);
    }
  }
  std::optional<std::size_t> best;
  float best_weight = 0.0f;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    bool skip = false;
    for (const ZoomTransition& tr : transitions) {
      if ((tr.to == i && tr.window_end > u) ||
          (tr.from == i && t > static_cast<float>(regions[i].endSec))) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    const float w = zoom_region_weight(regions[i], t, spans);
    if (!(w > 0.0f)) continue;
    if (!best || w > best_weight ||
        (w == best_weight && regions[i].startSec > regions[*best].startSec)) {
      best = i;
      best_weight = w;
    }
  }
  if (best && regions[*best].hideCursor) return clampf(1 - best_weight, 0.0f, 1.0f);
  return 1.0f;
}

float cursor_opacity_at(const Scene* scene, bool custom_cursor_flag, bool auto_hide,
                        const CursorTrack& track, float t) {
  const bool shown = scene ? scene->cursor.show : custom_cursor_flag;
  if (!shown) return 0.0f;

  float idle_factor = 1.0f;
  const auto here = auto_hide ? sample_position(track.positions, t) : std::nullopt;
  if (here) {
    const auto& pos = track.positions;
    const Vec2 P = *here;
    const std::size_t up_to_t = static_cast<std::size_t>(
        std::upper_bound(pos.begin(), pos.end(), t,
                         [](float v, const TrackPoint& p) { return v < p.t; }) -
        pos.begin());
    float still = pos.front().t;
    if (up_to_t >= 2) {
      const std::size_t L = up_to_t - 1;
      for (std::size_t k = L; k-- > 0;) {
        const float dx = pos[k].x - P.x, dy = pos[k].y - P.y;
        if (dx * dx + dy * dy > 0.000225f) {
          still = pos[k + 1].t;
          break;
        }
        if (t - pos[k].t > 1.8f) {
          still = pos[k].t;
          break;
        }
      }
      const float sx = pos[L].x - pos[L - 1].x, sy = pos[L].y - pos[L - 1].y;
      if (sx * sx + sy * sy > 0.000025f && std::fabs(t - pos[L].t) < 0.1f) still = t;
    }
    const std::size_t nclicks = clicks_up_to(track.clicks, t);
    if (nclicks > 0) still = std::fmax(still, track.clicks[nclicks - 1]);
    const float idle = std::fmax(t - still, 0.0f);
    if (idle <= 1.5f) {
      idle_factor = 1.0f;
    } else if (idle >= 1.8f) {
      idle_factor = 0.0f;
    } else {
      idle_factor = (idle - 1.5f) / (-0.3f) + 1;
    }
  }

  const float zoom_factor = scene ? cursor_zoom_visibility(*scene, t) : 1.0f;
  return idle_factor * zoom_factor;
}

CursorPose cursor_pose_at(const CursorTrack& track, float t, float click_bounce, float tilt_weight) {
  const float b = clampf(click_bounce, 0.0f, 2.0f);
  const float B = std::fmin(b, 1.0f);

  const auto& clicks = track.clicks;
  const std::size_t up_to = clicks_up_to(clicks, t);
  std::optional<float> prev, next;
  if (up_to > 0) prev = clicks[up_to - 1];
  if (up_to < clicks.size() && clicks[up_to] <= t + 0.3f) next = clicks[up_to];

  const float Cw = 0.12f * (1.2f - 0.2f * std::fmax(b, 1.0f));
  const float F = 0.15f * b + 0.35f;
  const float I = (b + 1) * 0.4f * 0.5f + 0.35f;
  struct Parts {
    float lift, press;
  };
  auto curve = [&](float tc) -> Parts {
    const float E = t - tc;
    float v;
    if (E < -Cw) {
      v = 0.35f + (I - 0.35f) * smoothstep01((E + 0.3f) / (0.3f - Cw));
    } else if (E < 0) {
      const float q = (E + Cw) / Cw;
      v = (1 - q * q) * I;
    } else if (E < 0.08f) {
      v = 0.0f;
    } else if (E < 0.22f) {
      const float q = 1 - (E - 0.08f) / 0.14f;
      v = (1 - q * q) * F;
    } else {
      v = F + (0.35f - F) * smoothstep01((E - 0.22f) / 0.2f);
    }
    const float K = (v - 0.35f) * B;
    return {std::fmax(K, 0.0f), std::fmax(-K / 0.35f, 0.0f)};
  };
  Parts parts{0.0f, 0.0f};
  if (prev && next) {
    const Parts a = curve(*prev), c = curve(*next);
    parts = {std::fmax(a.lift, c.lift), std::fmax(a.press, c.press)};
  } else if (prev) {
    parts = curve(*prev);
  } else if (next) {
    parts = curve(*next);
  }

  CursorPose pose;
  pose.lift = (1 - parts.press) * (0.35f + parts.lift);
  const float d = pose.lift < 0.35f ? (pose.lift - 0.35f) / (-0.35f) * 8 * b
                                    : (pose.lift - 0.35f) / (-0.4f) * 5;
  pose.pitch = tilt_weight * (18 + d) * 0.0174532924f;

  float vx = 0.0f;
  const auto ahead = sample_position(track.follow, t + 0.1f);
  const auto behind = sample_position(track.follow, t - 0.1f);
  if (ahead && behind) vx = (ahead->x - behind->x) / 0.2f;
  if (const auto now = sample_position(track.follow, t)) {
    const ClickSpan near = clicks_between(track, t - 0.26f, t + 0.3f);
    for (std::size_t i = 0; i < near.times.size(); ++i) {
      const float tc = near.times[i];
      const float w = tc > t ? smoothstep01((tc - t) / (-0.3f) + 1)
                             : 1 - smoothstep01((t - tc) / 0.26f);
      vx += w * B * (near.positions[i].x - now->x) / 0.3f;
    }
  }
  pose.roll = tilt_weight * std::tanh(vx / 0.8f) * 0.43633232f;
  return pose;
}

std::optional<CursorScreenState> map_cursor_to_output(const CursorPlacement& pl, float x, float y) {
  const float x0 = pl.crop[0], y0 = pl.crop[1], x1 = pl.crop[2], y1 = pl.crop[3];
  const Vec2 u{(x * pl.source_size.x - x0) / (x1 - x0), (y * pl.source_size.y - y0) / (y1 - y0)};
  // Written so that a NaN (an empty crop) also counts as outside.
  if (!(u.x >= 0.0f && u.x <= 1.0f && u.y >= 0.0f && u.y <= 1.0f)) return std::nullopt;

  CursorScreenState s;
  s.frame_center_px = pl.frame_center_px;
  s.frame_size_px = pl.frame_size_px;
  s.canvas_px = pl.canvas_px;
  if (pl.quad) {
    s.point = u;
    s.projection = pl.quad;
    return s;
  }
  const CanvasRect& r = pl.content_rect;
  if (!pl.cursor_3d) {
    s.point = {r.x + u.x * r.w, r.y + u.y * r.h};
    return s;
  }
  // The 3-D cursor always stands on a quad: an untilted one when the screen is flat.
  s.point = u;
  s.frame_size_px = {r.w * pl.canvas_px.x, r.h * pl.canvas_px.y};
  s.frame_center_px = {(r.x + r.w / 2) * pl.canvas_px.x, (r.y + r.h / 2) * pl.canvas_px.y};
  s.projection = fit_tilted_quad(s.frame_size_px.x, s.frame_size_px.y, {0, 0, 0}, {0, 0, 0});
  return s;
}

CursorScreenState cursor_screen_state(const CursorTrack& track, bool snap,
                                      const CursorPlacement& placement,
                                      const CursorScreenState& hidden, float t) {
  if (!visible_at(track.visibility, t)) return hidden;
  const auto p = snap ? cursor_position_at(track, t) : sample_position(track.positions, t);
  if (!p) return hidden;
  auto state = map_cursor_to_output(placement, p->x, p->y);
  if (!state) return hidden;
  return *state;
}

Vec2 cursor_output_point(const CursorScreenState& s) {
  if (!s.projection) return s.point;
  const PointF q = map_point_in_quad(*s.projection, s.point.x, s.point.y);
  return {(q.x + s.frame_center_px.x) / s.canvas_px.x, (q.y + s.frame_center_px.y) / s.canvas_px.y};
}

std::optional<Layer> click_ripple_layer(const RippleInputs& in, float click_t, float x, float y) {
  const float p = ((in.t - click_t) - 0.0495f) / 0.4f;
  if (!(p >= 0.0f && p < 1.0f)) return std::nullopt;
  const float a = clampf(p / 0.45f, 0.0f, 1.0f);
  const float c = clampf(p / 0.05f, 0.0f, 1.0f);
  const float grow = 1 - (1 - p) * (1 - p) * (1 - p);
  const float strength = std::fmin(in.strength, 1.0f);
  const float fade = (1 - p) * (1 - p) * smoothstep01(c) * strength;

  const auto state = map_cursor_to_output(in.placement, x, y);
  if (!state || !state->projection) return std::nullopt;
  const FrameQuad& quad = *state->projection;
  const Vec2 half{in.radius_px / state->frame_size_px.x, in.radius_px / state->frame_size_px.y};
  const Vec2 pt = state->point;
  const PointF square[4] = {{pt.x - half.x, pt.y - half.y},
                            {pt.x + half.x, pt.y - half.y},
                            {pt.x + half.x, pt.y + half.y},
                            {pt.x - half.x, pt.y + half.y}};
  std::array<PointF, 4> corners{};
  for (int i = 0; i < 4; ++i) {
    const PointF m = map_point_in_quad(quad, square[i].x, square[i].y);
    corners[i] = {m.x + state->frame_center_px.x, m.y + state->frame_center_px.y};
  }
  float minx = corners[0].x, miny = corners[0].y, maxx = minx, maxy = miny;
  for (const PointF& q : corners) {
    minx = std::fmin(minx, q.x);
    miny = std::fmin(miny, q.y);
    maxx = std::fmax(maxx, q.x);
    maxy = std::fmax(maxy, q.y);
  }
  const Vec2 box_size{std::fmax(maxx - minx, 1.0f), std::fmax(maxy - miny, 1.0f)};
  const float W = state->canvas_px.x, H = state->canvas_px.y;
  CanvasRect dst{minx / W, miny / H, box_size.x / W, box_size.y / H};
  Vec2 shift{0.0f, 0.0f};
  if (in.clip) {
    const auto cut = intersect_rect(*in.clip, dst);
    if (!cut) return std::nullopt;
    shift = {(cut->x - dst.x) * W, (cut->y - dst.y) * H};
    dst = *cut;
  }
  auto rel = [&](PointF q) { return PointF{q.x - minx - shift.x, q.y - miny - shift.y}; };

  Layer l;
  l.dst = {dst.x, dst.y, dst.w, dst.h};
  // The quad spans the (clipped) destination; its pixels are canvas pixels.
  l.quad_px = {dst.w * W, dst.h * H};
  // One pixel of soft edge in the ring's units, which span the whole ripple.
  l.radius_px = 2 / std::fmin(box_size.x, box_size.y);
  l.mode = 16.0f;
  l.color = {1, 1, 1, in.opacity};
  l.src = {grow * 0.68f + 0.12f, (1 - 0.5f * grow) * 0.05f, fade * 0.9f, fade * 0.3f};
  const PointF c0 = rel(corners[0]), c1 = rel(corners[1]);
  const PointF c2 = rel(corners[2]), c3 = rel(corners[3]);
  l.fx = {c0.x, c0.y, c1.x, c1.y};
  l.src_prev = {c2.x, c2.y, c3.x, c3.y};
  l.mb = {quad.projective ? 1.0f : 0.0f, 0.3f, (1 - smoothstep01(a)) * 0.3f * smoothstep01(c) * strength,
          0.0f};
  return l;
}

}  // namespace skylume
