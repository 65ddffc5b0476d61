// Blur annotations: the region of each one and the canvas snapshot they sample.

#include "compositor/src/frame/blur_annotations.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/frame/compositor.hpp"

namespace skylume {
namespace {

bool finite_rect(const CanvasRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// max(v, 1), NaN giving 1.
float at_least_one(float v) { return v > 1.0f ? v : 1.0f; }

PointF add(PointF a, PointF b) { return {a.x + b.x, a.y + b.y}; }
PointF sub(PointF a, PointF b) { return {a.x - b.x, a.y - b.y}; }
float length(PointF a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// Moves every corner of a quad outward by g along its two edges' normals.
void grow_quad(std::array<PointF, 4>& c, float g) {
  float area = 0.0f;
  for (int i = 0; i < 4; ++i) {
    const PointF a = c[i], b = c[(i + 1) % 4];
    area += a.x * b.y - b.x * a.y;
  }
  const float side = area < 0.0f ? -1.0f : 1.0f;
  auto normal = [&](PointF from, PointF to) {
    const PointF e = sub(to, from);
    const float len = std::max(length(e), 0.000001f);
    return PointF{side * e.y / len, -side * e.x / len};
  };
  std::array<PointF, 4> grown = c;
  for (int i = 0; i < 4; ++i) {
    const PointF na = normal(c[(i + 3) % 4], c[i]);
    const PointF nb = normal(c[i], c[(i + 1) % 4]);
    const float d = std::max(1.0f + na.x * nb.x + na.y * nb.y, 0.2f);
    grown[i] = {c[i].x + g * (na.x + nb.x) / d, c[i].y + g * (na.y + nb.y) / d};
  }
  c = grown;
}

}  // namespace

bool has_active_blur(const Scene& scene, float t) {
  for (const SceneAnnotation& a : scene.annotations) {
    if (a.kind == "blur" && a.blur && float(a.startSec) <= t && t < float(a.endSec)) return true;
  }
  return false;
}

bool has_active_smooth_blur(const Scene& scene, float t) {
  for (const SceneAnnotation& a : scene.annotations) {
    if (a.kind == "blur" && a.blur && a.blur->style == "blur" && float(a.startSec) <= t &&
        t < float(a.endSec)) {
      return true;
    }
  }
  return false;
}

void snapshot_canvas(Compositor& c, bool mips) {
  if (!c.targets.snapshot || !c.targets.canvas) return;
  c.device.copy_subresource_region(c.targets.snapshot, 0, 0, 0, c.targets.canvas, 0);
  if (mips) c.device.generate_mips(c.targets.snapshot_srv);
}

std::optional<Layer> blur_annotation_layer(const SceneAnnotation& annotation,
                                           const ScreenPlacement& placement, float W, float H) {
  if (!annotation.blur) return std::nullopt;
  const SceneAnnotationBlur& blur = *annotation.blur;
  const float x = annotation.x, y = annotation.y, w = annotation.w, h = annotation.h;
  if (!(W > 0.0f) || !(H > 0.0f) || !(w > 0.0f) || !(h > 0.0f)) return std::nullopt;

  const CanvasRect A = placement.content_rect;
  const CanvasRect B = placement.prev_content_rect;
  const CanvasRect R = placement.frame_rect;
  const float k = R.h > 0.0f ? std::max(A.h / R.h, 1.0f) : 1.0f;
  const bool tilted = std::fabs(placement.tilt[0]) >= 0.01f || std::fabs(placement.tilt[1]) >= 0.01f ||
                      std::fabs(placement.tilt[2]) >= 0.01f || placement.orbit.has_value();
  const bool motion = placement.motion_taps >= 2.0f && placement.motion_strength > 0.001f;

  CanvasRect region;
  float s = 1.0f;
  bool oval_allowed = true;
  bool projected = false, projective = false;
  std::array<PointF, 4> corners{};  // tilted: pixels relative to the region's top-left corner

  if (annotation.space && *annotation.space == "frame") {
    region = {x - 1.0f / W, y - 1.0f / H, w + 2.0f / W, h + 2.0f / H};
  } else if (!tilted) {
    CanvasRect r{A.x + x * A.w, A.y + y * A.h, w * A.w, h * A.h};
    if (motion && !(B == A)) {
      const CanvasRect p{B.x + x * B.w, B.y + y * B.h, w * B.w, h * B.h};
      const float x0 = std::min(r.x, p.x), y0 = std::min(r.y, p.y);
      const float x1 = std::max(r.x + r.w, p.x + p.w), y1 = std::max(r.y + r.h, p.y + p.h);
      r = {x0, y0, x1 - x0, y1 - y0};
      oval_allowed = false;
    }
    r = {r.x - k / W, r.y - k / H, r.w + 2.0f * k / W, r.h + 2.0f * k / H};
    if (placement.clip_rect) {
      const auto cut = intersect_rect(placement.clip_rect->rect, r);
      if (!cut) return std::nullopt;
      if (!(*cut == r)) oval_allowed = false;
      r = *cut;
    }
    region = r;
    s = k;
  } else {
    const float aw = A.w * W, ah = A.h * H;
    const auto Q = project_frame_quad(placement, aw, ah);
    if (!Q) return std::nullopt;
    const float gx = k / std::max(aw, 1.0f), gy = k / std::max(ah, 1.0f);
    const float uL = x - gx, vT = y - gy, uR = x + w + gx, vB = y + h + gy;
    const PointF centre{(A.x + A.w / 2) * W, (A.y + A.h / 2) * H};
    const std::array<PointF, 4> unit{PointF{uL, vT}, PointF{uR, vT}, PointF{uR, vB}, PointF{uL, vB}};
    std::array<PointF, 4> c;
    for (int i = 0; i < 4; ++i) c[i] = add(map_point_in_quad(*Q, unit[i].x, unit[i].y), centre);
    const float W0 = aw * (uR - uL), H0 = ah * (vB - vT);
    s = std::max(1.0f, k * std::max({length(sub(c[1], c[0])) / W0, length(sub(c[2], c[3])) / W0,
                                     length(sub(c[3], c[0])) / H0, length(sub(c[2], c[1])) / H0}));
    if (!std::isfinite(s)) return std::nullopt;
    if (motion) {
      if (const auto T = tilted_frame_quad(placement, W, H); T && T->corners != Q->corners) {
        float g = 0.0f;
        for (int i = 0; i < 4; ++i) {
          const PointF d = add(map_point_in_quad(T->corners, Q->projective, unit[i].x, unit[i].y), centre);
          g = std::max(g, length(sub(d, c[i])));
        }
        grow_quad(c, g + 0.5f);
        oval_allowed = false;
      }
    }
    float x0 = c[0].x, y0 = c[0].y, x1 = c[0].x, y1 = c[0].y;
    for (const PointF& p : c) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    x1 = std::max(x1, x0 + 1.0f);
    y1 = std::max(y1, y0 + 1.0f);
    for (PointF& p : c) p = sub(p, {x0, y0});
    region = {x0 / W, y0 / H, (x1 - x0) / W, (y1 - y0) / H};
    if (placement.clip_rect) {
      const CanvasRect C = placement.clip_rect->rect;
      const float nx0 = std::max(region.x, C.x), ny0 = std::max(region.y, C.y);
      const float nx1 = std::min(region.x + region.w, C.x + C.w);
      const float ny1 = std::min(region.y + region.h, C.y + C.h);
      if (!(nx1 > nx0) || !(ny1 > ny0)) return std::nullopt;
      const PointF shift{(nx0 - region.x) * W, (ny0 - region.y) * H};
      for (PointF& p : c) p = sub(p, shift);
      region = {nx0, ny0, nx1 - nx0, ny1 - ny0};
    }
    corners = c;
    projected = true;
    projective = Q->projective;
  }

  // A region that is not a number or far beyond the canvas draws nothing.
  if (!finite_rect(region) || !(region.w > 0.0f) || !(region.h > 0.0f) || region.w > 2.0f ||
      region.h > 2.0f || !std::isfinite(s)) {
    return std::nullopt;
  }

  const bool blurred = blur.style == "blur";
  const float b = blurred ? 1.0f : 0.0f;
  const float amount = s * at_least_one(blurred ? blur.intensity : blur.blockSize);
  const float tint = blur.color == "black" ? 0.0f : 1.0f;
  Layer layer;
  layer.dst = {region.x, region.y, region.w, region.h};
  layer.quad_px = {region.w * W, region.h * H};
  layer.mode = 10;
  layer.color = {tint, tint, tint, 1.0f};
  layer.fx = {b, std::min(amount, 65536.0f), blur.shape == "oval" && oval_allowed ? 1.0f : 0.0f,
              1.0f - b};
  if (projected) {
    layer.src_prev = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    layer.dst_prev = {corners[2].x, corners[2].y, corners[3].x, corners[3].y};
    layer.mb = {0.0f, 0.0f, 1.0f, projective ? 1.0f : 0.0f};
  }
  return layer;
}

}  // namespace skylume
