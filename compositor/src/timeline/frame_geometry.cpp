#include "compositor/src/timeline/frame_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/timeline/orbit_camera.hpp"

namespace skylume {
namespace {

constexpr float kDegToRad = 0.017453292f;

bool is_flat_tilt(const std::array<float, 3>& tilt) {
  return std::fabs(tilt[0]) < 0.01f && std::fabs(tilt[1]) < 0.01f && std::fabs(tilt[2]) < 0.01f;
}

// Laptop, phone and monitor frames have a device body; the window styles do not.
bool has_device_mesh(const ScreenPlacement& p) {
  return p.device_theme != 2 && (p.device_style == 1 || p.device_style == 2 || p.device_style == 3);
}

FrameQuad flat_quad(float w, float h) {
  FrameQuad q;
  q.corners = {PointF{-w / 2, -h / 2}, PointF{w / 2, -h / 2}, PointF{w / 2, h / 2},
               PointF{-w / 2, h / 2}};
  return q;
}

}  // namespace

PointF map_point_in_quad(const std::array<PointF, 4>& c, bool projective, float u, float v) {
  if (projective) {
    // The square-to-quadrilateral homography sending (0,0), (1,0), (1,1), (0,1) to p0..p3:
    //   x = (a u + b v + c) / (g u + h v + 1),  y = (d u + e v + f) / (g u + h v + 1).
    const double x0 = c[0].x, y0 = c[0].y, x1 = c[1].x, y1 = c[1].y;
    const double x2 = c[2].x, y2 = c[2].y, x3 = c[3].x, y3 = c[3].y;
    const double sx = x0 - x1 + x2 - x3;
    const double sy = y0 - y1 + y2 - y3;
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double den = dx1 * dy2 - dx2 * dy1;
    if (den != 0.0 && std::isfinite(den)) {
      const double g = (sx * dy2 - dx2 * sy) / den;
      const double h = (dx1 * sy - sx * dy1) / den;
      const double a = x1 - x0 + g * x1, b = x3 - x0 + h * x3;
      const double d = y1 - y0 + g * y1, e = y3 - y0 + h * y3;
      const double du = u, dv = v;
      const double w = g * du + h * dv + 1.0;
      if (w != 0.0) {
        return {static_cast<float>((a * du + b * dv + x0) / w),
                static_cast<float>((d * du + e * dv + y0) / w)};
      }
    }
    // A degenerate quad has no homography: fall through to the bilinear map.
  }
  const float tx = c[0].x + u * (c[1].x - c[0].x);
  const float ty = c[0].y + u * (c[1].y - c[0].y);
  const float bx = c[3].x + u * (c[2].x - c[3].x);
  const float by = c[3].y + u * (c[2].y - c[3].y);
  return {tx + v * (bx - tx), ty + v * (by - ty)};
}

PointF map_point_in_quad(const FrameQuad& quad, float u, float v) {
  return map_point_in_quad(quad.corners, quad.projective, u, v);
}

PointF quad_half_extent(const FrameQuad& quad) {
  PointF e{0.0f, 0.0f};
  for (const PointF& p : quad.corners) {
    e.x = std::fmax(e.x, std::fabs(p.x));
    e.y = std::fmax(e.y, std::fabs(p.y));
  }
  return e;
}

std::optional<std::array<PointF, 4>> rotate_project_rect(const std::array<float, 3>& angles, float w,
                                                         float h, float s, float d) {
  const float a = angles[0] * kDegToRad;
  const float b = angles[1] * kDegToRad;
  const float c = angles[2] * kDegToRad;
  const float ca = std::cos(a), sa = std::sin(a);
  const float cb = std::cos(b), sb = std::sin(b);
  const float cc = std::cos(c), sc = std::sin(c);
  const float hw = s * w / 2, hh = s * h / 2;
  const std::array<PointF, 4> in = {PointF{-hw, -hh}, PointF{hw, -hh}, PointF{hw, hh},
                                    PointF{-hw, hh}};
  std::array<PointF, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const float x = in[i].x, y = in[i].y;
    const float x1 = x * cc - y * sc;
    const float y1 = x * sc + y * cc;
    const float x2 = x1 * cb;
    const float z2 = -x1 * sb;
    const float y3 = y1 * ca - z2 * sa;
    const float z3 = y1 * sa + z2 * ca;
    if (d > 0.0f) {
      const float den = d - z3;
      if (!(den > 0.0f)) return std::nullopt;
      out[i] = {x2 * d / den, y3 * d / den};
    } else {
      out[i] = {x2, y3};
    }
  }
  return out;
}

FrameQuad fit_tilted_quad(float w, float h, const std::array<float, 3>& angles,
                          const std::array<float, 3>& tilt_offset) {
  const float d = 1.6f * std::fmin(w, h);
  float s = 1.0f;
  auto corners = rotate_project_rect(angles, w, h, s, d);
  if (!corners) {
    FrameQuad q = flat_quad(w, h);
    q.camera_distance = d;
    return q;
  }
  for (int i = 0; i < 8; ++i) {
    float ex = 0.0f, ey = 0.0f;
    for (const PointF& p : *corners) {
      ex = std::fmax(ex, std::fabs(p.x));
      ey = std::fmax(ey, std::fabs(p.y));
    }
    if (ex <= 0.0f || ey <= 0.0f) break;
    const float k = std::fmin((w / 2) / ex, (h / 2) / ey);
    if (k >= 0.999f) break;
    const float next_s = s * k;
    auto next = rotate_project_rect(angles, w, h, next_s, d);
    if (!next) break;  // keep the last good corners and their scale
    s = next_s;
    corners = next;
  }
  std::array<float, 3> final_angles = angles;
  if (tilt_offset[0] != 0.0f || tilt_offset[1] != 0.0f || tilt_offset[2] != 0.0f) {
    const std::array<float, 3> summed = {angles[0] + tilt_offset[0], angles[1] + tilt_offset[1],
                                         angles[2] + tilt_offset[2]};
    if (auto turned = rotate_project_rect(summed, w, h, s, d)) {
      corners = turned;
      final_angles = summed;
    }
  }
  const float a = final_angles[0] * kDegToRad;
  const float b = final_angles[1] * kDegToRad;
  const float c = final_angles[2] * kDegToRad;
  FrameQuad q;
  q.corners = *corners;
  q.depth_slope = {std::sin(a) * std::sin(c) - std::sin(b) * std::cos(a) * std::cos(c),
                   std::sin(b) * std::cos(a) * std::sin(c) + std::sin(a) * std::cos(c)};
  q.centre = {0.0f, 0.0f};
  q.fit_scale = s;
  q.angles = final_angles;
  q.camera_distance = d;
  q.projective = false;
  q.orbit = false;
  return q;
}

std::optional<FrameQuad> project_frame_quad(const ScreenPlacement& placement, float w, float h) {
  if (placement.orbit) {
    return orbit_frame_quad(tilt_by_focus(w, h, *placement.orbit, placement.orbit_push), w, h);
  }
  if (is_flat_tilt(placement.tilt)) return std::nullopt;
  FrameQuad q = fit_tilted_quad(w, h, placement.tilt, placement.tilt_offset);
  q.projective = has_device_mesh(placement) && !placement.clip_rect;
  return q;
}

std::optional<PrevFrameQuad> tilted_frame_quad(const ScreenPlacement& placement, float canvas_w,
                                               float canvas_h) {
  if (!placement.orbit && is_flat_tilt(placement.tilt)) return std::nullopt;
  // NaN counts as "not blurred".
  if (!(placement.motion_taps >= 2.0f) || !(placement.motion_strength > 0.001f)) return std::nullopt;
  const CanvasRect& prev = placement.prev_content_rect;
  const CanvasRect& cur = placement.content_rect;
  const float w = prev.w * canvas_w, h = prev.h * canvas_h;
  const FrameQuad quad =
      placement.prev_orbit
          ? orbit_frame_quad(tilt_by_focus(w, h, *placement.prev_orbit, placement.prev_orbit_push), w, h)
          : fit_tilted_quad(w, h, placement.prev_tilt, placement.tilt_offset);
  const PointF offset{((prev.x + prev.w / 2) - (cur.x + cur.w / 2)) * canvas_w,
                      ((prev.y + prev.h / 2) - (cur.y + cur.h / 2)) * canvas_h};
  PrevFrameQuad out;
  for (int i = 0; i < 4; ++i) {
    out.corners[i] = {quad.corners[i].x + offset.x, quad.corners[i].y + offset.y};
  }
  out.motion_taps = placement.motion_taps;
  out.motion_strength = placement.motion_strength;
  return out;
}

bool placement_changed(const ScreenPlacement& placement, float canvas_w, float canvas_h) {
  if (!(placement.motion_taps >= 2.0f) || !(placement.motion_strength > 0.001f) ||
      placement.clip_rect) {
    return false;
  }
  const CanvasRect& c = placement.content_rect;
  const auto q = project_frame_quad(placement, c.w * canvas_w, c.h * canvas_h);
  if (!q) {
    const CanvasRect& p = placement.prev_content_rect;
    // Written as "not equal" so that a NaN on either side counts as a change.
    return !(c.x == p.x) || !(c.y == p.y) || !(c.w == p.w) || !(c.h == p.h);
  }
  const auto p = tilted_frame_quad(placement, canvas_w, canvas_h);
  if (!p) return false;
  for (int i = 0; i < 4; ++i) {
    if (!(p->corners[i].x == q->corners[i].x) || !(p->corners[i].y == q->corners[i].y)) return true;
  }
  return false;
}

std::optional<CanvasRect> intersect_rect(const CanvasRect& a, const CanvasRect& b) {
  if (b.x >= a.x && b.y >= a.y && b.x + b.w <= a.x + a.w && b.y + b.h <= a.y + a.h) return b;
  const float x0 = std::fmax(b.x, a.x);
  const float y0 = std::fmax(b.y, a.y);
  const float x1 = std::fmin(b.x + b.w, a.x + a.w);
  const float y1 = std::fmin(b.y + b.h, a.y + a.h);
  const float w = std::fmax(x1 - x0, 0.0f);
  const float h = std::fmax(y1 - y0, 0.0f);
  if (w == 0.0f || h == 0.0f) return std::nullopt;
  return CanvasRect{x0, y0, w, h};
}

PlacedQuad placed_subrect_quad(const ScreenPlacement& placement, float left, float top, float right,
                               float bottom, float canvas_w, float canvas_h) {
  std::array<PointF, 4> corners{};
  float scale = 1.0f;
  bool projective = false;
  std::optional<FrameQuad> q;
  if (!placement.clip_rect) {
    q = project_frame_quad(placement, placement.content_rect.w * canvas_w,
                           placement.content_rect.h * canvas_h);
  }
  if (q) {
    corners = q->corners;
    scale = q->fit_scale;
    projective = q->projective;
  } else {
    const CanvasRect& r = placement.clip_rect ? placement.clip_rect->rect : placement.content_rect;
    corners = flat_quad(r.w * canvas_w, r.h * canvas_h).corners;
  }
  PlacedQuad out;
  out.corners = {map_point_in_quad(corners, projective, -left, -top),
                 map_point_in_quad(corners, projective, 1 + right, -top),
                 map_point_in_quad(corners, projective, 1 + right, 1 + bottom),
                 map_point_in_quad(corners, projective, -left, 1 + bottom)};
  out.scale = scale;
  out.projective = projective ? 1.0f : 0.0f;
  return out;
}

PointF map_point_through_placement(PointF uv, PointF offset, PointF divisor,
                                   const std::optional<FrameQuad>& quad) {
  if (!quad) return uv;
  const PointF p = map_point_in_quad(*quad, uv.x, uv.y);
  return {(p.x + offset.x) / divisor.x, (p.y + offset.y) / divisor.y};
}

void tilt_quad_perspective(Layer& layer, const FrameQuad& quad, const TiltLayerInputs& in) {
  layer = Layer{};
  const float W = in.canvas.x, H = in.canvas.y;
  const PointF sz{in.size.x * quad.fit_scale, in.size.y * quad.fit_scale};
  float minx = quad.corners[0].x, miny = quad.corners[0].y;
  float maxx = minx, maxy = miny;
  for (const PointF& p : quad.corners) {
    minx = std::fmin(minx, p.x);
    miny = std::fmin(miny, p.y);
    maxx = std::fmax(maxx, p.x);
    maxy = std::fmax(maxy, p.y);
  }
  const PointF bbox{std::fmax(maxx - minx, 1.0f), std::fmax(maxy - miny, 1.0f)};

  PointF light{0.0f, 0.0f};
  if (quad.orbit) {
    const float a0 = quad.angles[0] * kDegToRad;
    const float a1 = quad.angles[1] * kDegToRad;
    const float a2 = quad.angles[2] * kDegToRad;
    const PointF c = quad.centre;
    const float D = quad.camera_distance;
    const float yp = c.y * std::sin(a0) + D * std::cos(a0);
    const float zp = D * std::sin(a0) - c.y * std::cos(a0);
    const float X = -c.x * std::cos(a1) - yp * std::sin(a1);
    const float Z = std::cos(a1) * yp - c.x * std::sin(a1);
    const float u = std::cos(a2) * X + std::sin(a2) * zp;
    const float v = std::cos(a2) * zp - std::sin(a2) * X;
    const float q = std::fmax(u * u + v * v + Z * Z, 1e-6f);
    light = {(0.4f / q) * (sz.x * u), (0.4f / q) * (sz.y * v)};
  }

  layer.dst = {(in.centre.x + minx) / W, (in.centre.y + miny) / H, bbox.x / W, bbox.y / H};
  layer.quad_px = {bbox.x, bbox.y};
  PointF shift{0.0f, 0.0f};
  const bool clipped = in.clip && in.clip->flags != 2;
  if (clipped) {
    const CanvasRect& r = in.clip->rect;
    shift = {(r.x - layer.dst[0]) * W, (r.y - layer.dst[1]) * H};
    layer.dst = {r.x, r.y, r.w, r.h};
    layer.quad_px = {r.w * W, r.h * H};
  }
  auto rel = [&](PointF p) { return PointF{p.x - minx - shift.x, p.y - miny - shift.y}; };

  layer.src = in.source_rect;
  layer.radius_px = in.radius * quad.fit_scale;
  layer.mode = 8.0f;
  float clip_value = 0.0f;
  if (clipped) clip_value = (in.clip->flags & 1) ? -in.clip->value : in.clip->value;
  layer.color = {light.x, light.y, in.title_bar * quad.fit_scale, clip_value};
  const PointF c0 = rel(quad.corners[0]), c1 = rel(quad.corners[1]);
  const PointF c2 = rel(quad.corners[2]), c3 = rel(quad.corners[3]);
  layer.fx = {c0.x, c0.y, c1.x, c1.y};
  layer.src_prev = {c2.x, c2.y, c3.x, c3.y};
  layer.dst_prev = {sz.x, sz.y, in.title_bar > 0.0f ? 1.0f : 0.0f, quad.projective ? 1.0f : 0.0f};
  const float slope_x = quad.depth_slope.x * sz.x;
  const float slope_y = quad.depth_slope.y * sz.y;
  const float focus_depth = (in.focus.x - 0.5f) * slope_x + (in.focus.y - 0.5f) * slope_y;
  const float dof =
      (in.depth_of_field && quad.camera_distance > 0.0f) ? 24.0f / quad.camera_distance : 0.0f;
  layer.mb = {slope_x, slope_y, focus_depth, dof};
  if (in.prev) {
    // The previous corners move with the clip only when they are drawn at all.
    const PointF pshift = (clipped && in.prev->motion_taps > 0.0f) ? shift : PointF{0.0f, 0.0f};
    auto prel = [&](PointF p) { return PointF{p.x - minx - pshift.x, p.y - miny - pshift.y}; };
    const PointF p0 = prel(in.prev->corners[0]), p1 = prel(in.prev->corners[1]);
    const PointF p2 = prel(in.prev->corners[2]), p3 = prel(in.prev->corners[3]);
    layer.trail_a = {p0.x, p0.y, p1.x, p1.y};
    layer.trail_b = {p2.x, p2.y, p3.x, p3.y};
    layer.trail_mb = {in.prev->motion_taps, in.prev->motion_strength, 0.0f, 0.0f};
  }
}

}  // namespace skylume
