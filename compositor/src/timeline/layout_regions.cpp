#include "compositor/src/timeline/layout_regions.hpp"

#include <cmath>

#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {
namespace {

float to_output(std::span<const SpeedSpan> spans, float t) {
  if (spans.empty()) return t;
  return static_cast<float>(output_time_at(spans, static_cast<double>(t)));
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

SceneRect lerp(const SceneRect& a, const SceneRect& b, float t) {
  return {lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.width, b.width, t),
          lerp(a.height, b.height, t)};
}

// A rectangle of zero size at the centre of r.
SceneRect centre_point(const SceneRect& r) {
  return {r.x + r.width / 2.0f, r.y + r.height / 2.0f, 0.0f, 0.0f};
}

float ease_in_out_cubic(float u) {
  if (u < 0.5f) return 4.0f * u * u * u;
  float v = 2.0f - 2.0f * u;
  return 1.0f - v * v * v / 2.0f;
}

}  // namespace

float region_ramp_weight(double start, double end, float ramp_in, float ramp_out, float t,
                         std::span<const SpeedSpan> spans) {
  float s = static_cast<float>(start);
  float e = static_cast<float>(end);
  if (!(s < t && t < e)) return 0.0f;
  s = to_output(spans, s);
  e = to_output(spans, e);
  t = to_output(spans, t);
  float half = (e - s) * 0.5f;
  float rin = std::fmin(ramp_in, half);
  float rout = std::fmin(ramp_out, half);
  if (t < s + rin) return rin <= 0.0f ? 1.0f : (t - s) / rin;
  if (t <= e - rout) return 1.0f;
  return rout <= 0.0f ? 1.0f : (e - t) / rout;
}

LayoutRegionState pick_timed_region(const Scene* scene, float t, std::span<const SpeedSpan> spans) {
  LayoutRegionState st;
  if (!scene) return st;
  const SceneLayout& base = scene->layout;
  const SceneLayoutRegion* winner = nullptr;
  float best = 0.0f;
  for (const auto& r : scene->layoutRegions) {
    float w = region_ramp_weight(r.startSec, r.endSec, 0.6f, 0.6f, t, spans);
    if (w > best) {  // strictly larger: the first of equal weights stays
      best = w;
      winner = &r;
    }
  }
  st.base_screen_radius = base.screenRadiusFrac;
  st.base_webcam_radius = base.webcamRadiusFrac;
  if (!winner) {
    st.screen_rect = base.screenRect;
    st.webcam_rect = base.webcamRect;
    st.screen_cover = base.screenCover;
    return st;
  }
  const ResolvedClipLayout& R = winner->layout;
  float w = clampf(best, 0.0f, 1.0f);
  float B = (3.0f - 2.0f * w) * w * w;

  st.screen_rect = base.screenRect ? lerp(*base.screenRect, R.screenRect, B) : R.screenRect;
  if (R.webcamRect) {
    // Without a base webcam the webcam grows out of its own centre.
    SceneRect from = base.webcamRect ? *base.webcamRect : centre_point(*R.webcamRect);
    st.webcam_rect = lerp(from, *R.webcamRect, B);
  } else if (base.webcamRect) {
    // The region has no webcam: it shrinks into its centre.
    st.webcam_rect = lerp(*base.webcamRect, centre_point(*base.webcamRect), B);
  }
  if (st.webcam_rect && st.webcam_rect->width * st.webcam_rect->height <= 1e-8f)
    st.webcam_rect = SceneRect{2.0f, 2.0f, 0.0f, 0.0f};  // parked outside the canvas

  st.region_screen_radius = R.screenRadiusFrac;
  st.region_webcam_radius = R.webcamRadiusFrac;
  st.region_webcam_shape = R.webcamShape;
  if (B >= 0.5f) st.webcam_shape = R.webcamShape;
  st.blend = B;
  st.screen_cover = base.screenCover || R.screenCover;
  return st;
}

Bounds normalize_crop(const std::optional<SceneCrop>& crop) {
  const Bounds full{0.0f, 0.0f, 1.0f, 1.0f};
  if (!crop) return full;
  const SceneCrop& c = *crop;
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) ||
      !std::isfinite(c.height))
    return full;
  float x0 = clampf(c.x, 0.0f, 1.0f);
  float y0 = clampf(c.y, 0.0f, 1.0f);
  float x1 = std::fmin(std::fmax(c.x + c.width, x0), 1.0f);
  float y1 = std::fmin(std::fmax(c.y + c.height, y0), 1.0f);
  if (x0 < x1 && y0 < y1) return {x0, y0, x1, y1};
  return full;
}

Bounds crop_pan_window(float width, float height, const std::optional<SceneCrop>& crop, float zoom,
                       float pan_x, float pan_y) {
  Bounds n = normalize_crop(crop);
  float left = width * n.x0;
  float top = height * n.y0;
  float cw = width * n.x1 - left;
  float ch = height * n.y1 - top;
  float px = std::isfinite(pan_x) ? clampf(pan_x, 0.0f, 1.0f) : 0.5f;
  float py = std::isfinite(pan_y) ? clampf(pan_y, 0.0f, 1.0f) : 0.5f;
  float d = (std::isfinite(zoom) && zoom >= 1.0f) ? 2.0f * zoom : 2.0f;
  float half_w = cw / d;
  float half_h = ch / d;
  float wx = clampf(px * cw + left - half_w, left, std::fmax(width * n.x1 - 2.0f * half_w, left));
  float wy = clampf(py * ch + top - half_h, top, std::fmax(height * n.y1 - 2.0f * half_h, top));
  return {wx, wy, wx + 2.0f * half_w, wy + 2.0f * half_h};
}

Bounds fit_crop_to_aspect(std::optional<float> aspect, float source_width, float source_height,
                          const Bounds& rect, bool follow, float point_x, float point_y) {
  if (!aspect) return rect;
  float sw = std::fmax(source_width, 1.0f);
  float sh = std::fmax(source_height, 1.0f);
  float rw = std::fmax(rect.x1 - rect.x0, 1e-6f);
  float rh = std::fmax(rect.y1 - rect.y0, 1e-6f);
  float pw = sw * rw;
  float ph = sh * rh;
  float ra = pw / ph;
  float target = (std::isfinite(*aspect) && *aspect > 0.0f) ? *aspect : ra;
  float fw, fh;
  if (ra > target) {
    fw = ph * target;
    fh = ph;
  } else {
    fw = pw;
    fh = pw / target;
  }
  float nw = fw / sw;
  float nh = fh / sh;
  float cx, cy;
  if (follow) {
    cx = clampf(point_x, rect.x0 + nw / 2.0f, rect.x1 - nw / 2.0f);
    cy = clampf(point_y, rect.y0 + nh / 2.0f, rect.y1 - nh / 2.0f);
  } else {
    cx = rect.x0 + rw / 2.0f;
    cy = rect.y0 + rh / 2.0f;
  }
  return {cx - nw / 2.0f, cy - nh / 2.0f, cx + nw / 2.0f, cy + nh / 2.0f};
}

DemoAnimation demo_animation_values(float frame, bool zoom_animation, bool layout_animation) {
  float x = frame / 60.0f;
  DemoAnimation out;
  if (zoom_animation) {
    float m = x < 3.0f ? x : 6.0f - x;
    out.zoom = 1.0f + 0.8f * ease_in_out_cubic(clampf(m / 3.0f, 0.0f, 1.0f));
  }
  if (layout_animation && x >= 2.0f) {
    if (x < 2.5f) out.pulse = ease_in_out_cubic(clampf((x - 2.0f) * 2.0f, 0.0f, 1.0f));
    else if (x < 4.0f) out.pulse = 1.0f;
    else if (x < 4.5f) out.pulse = 1.0f - ease_in_out_cubic(clampf((x - 4.0f) * 2.0f, 0.0f, 1.0f));
  }
  return out;
}

bool demo_layout_animation(float frame, bool zoom_animation, bool layout_animation,
                           PresetLayout& out) {
  const DemoAnimation a = demo_animation_values(frame, zoom_animation, layout_animation);
  const float zoom = a.zoom;
  const float p = a.pulse;
  const float x = frame / 60.0f;
  out.pan_x = 0.5f;
  out.pan_y = 0.32f;
  out.zoom = zoom;
  out.screen = {0.05f - 0.015f * p, 0.05f + 0.17f * p, 0.9f - 0.3f * p, 0.9f - 0.3375f * p};
  out.screen_px = 24.0f - 4.0f * p;
  out.webcam = {0.8125f - 0.1125f * p, 0.6666667f - 0.40740743f * p, 0.16666667f + 0.10416667f * p,
                0.2962963f + 0.18518519f * p};
  out.webcam_px = 40.0f;
  return x >= 2.0f;
}

}  // namespace skylume
