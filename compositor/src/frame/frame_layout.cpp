#include "compositor/src/frame/frame_layout.hpp"

#include <cmath>
#include <string>

#include "compositor/src/frame/annotations/blur_annotations.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {
namespace {

constexpr float kTwoPi = 6.28318530718f;
constexpr float kPrevFrameStep = 0.016666668f;

CanvasRect to_canvas(const SceneRect& r) { return {r.x, r.y, r.width, r.height}; }

// The preset's screen rectangle scaled by s about its centre, then narrowed, centred, to the
// cropped picture's aspect in output pixels.
CanvasRect fitted_screen_rect(const SceneRect& r, float s, float aspect, float W, float H) {
  CanvasRect out{(r.x - 0.5f) * s + 0.5f, (r.y - 0.5f) * s + 0.5f, r.width * s, r.height * s};
  if (!(aspect > 0.0f) || !std::isfinite(aspect)) return out;
  const float pw = out.w * W;
  const float ph = out.h * H;
  if (!(pw > 0.0f) || !(ph > 0.0f)) return out;
  if (pw / ph > aspect) {
    const float nw = ph * aspect / W;
    out.x += (out.w - nw) / 2.0f;
    out.w = nw;
  } else {
    const float nh = pw / aspect / H;
    out.y += (out.h - nh) / 2.0f;
    out.h = nh;
  }
  return out;
}

// A point of W1 (fractions, clamped to [0, 1]) re-expressed as fractions of B.
float window_fraction(float f, float w1_lo, float w1_hi, float b_lo, float b_hi) {
  if (!std::isfinite(f)) f = 0.5f;
  const float p = w1_lo + clampf(f, 0.0f, 1.0f) * (w1_hi - w1_lo);
  const float bw = b_hi - b_lo;
  if (!(bw > 0.000001f)) return 0.5f;
  return clampf((p - b_lo) / bw, 0.0f, 1.0f);
}

std::optional<OrbitTilt> orbit_of(const ZoomState& z, const Bounds& w1, const Bounds& b) {
  if (!(z.orbit_weight > 0.0f)) return std::nullopt;
  OrbitTilt o;
  o.centre_x = window_fraction(z.orbit_window[0], w1.x0, w1.x1, b.x0, b.x1);
  o.centre_y = window_fraction(z.orbit_window[1], w1.y0, w1.y1, b.y0, b.y1);
  o.raw_x = window_fraction(z.orbit_window[2], w1.x0, w1.x1, b.x0, b.x1);
  o.raw_y = window_fraction(z.orbit_window[3], w1.y0, w1.y1, b.y0, b.y1);
  o.weight = z.orbit_weight;
  o.zoom_scale = z.scale;
  return o;
}

// Content rectangle: the whole source window B laid out so that window A lands on R.
CanvasRect content_of(const CanvasRect& R, const Bounds& A, const Bounds& B) {
  const float aw = A.x1 - A.x0;
  const float ah = A.y1 - A.y0;
  if (!(aw > 0.000001f) || !(ah > 0.000001f)) return R;
  return {R.x + (B.x0 - A.x0) / aw * R.w, R.y + (B.y0 - A.y0) / ah * R.h, (B.x1 - B.x0) / aw * R.w,
          (B.y1 - B.y0) / ah * R.h};
}

ClickImpact click_impact(const FrameLayoutInputs& in, const FrameLayout& L) {
  ClickImpact out;
  const Scene* scene = in.scene;
  if (!scene || !scene->cursor.clickImpact || !in.track || !L.clip) return out;
  if (has_active_blur(*scene, L.t)) return out;
  float s_speed = 1.0f;
  for (const SceneSpeedRegion& r : scene->speedRegions) {
    if (r.clipIndex && *r.clipIndex != L.clip_index) continue;
    if (r.startSec <= L.t && static_cast<double>(L.t) < r.endSec) {
      s_speed = static_cast<float>(r.speed);
      break;
    }
  }
  const float opacity = cursor_opacity_at(scene, in.features.custom_cursor,
                                          L.params.cursorAutoHide, *in.track, L.t);
  const float amplitude = clampf(2.0f - s_speed, 0.0f, 1.0f) * opacity;
  const ClickSpan clicks = newest_clicks(clicks_between(*in.track, L.t - 0.26f, L.t));
  const Bounds& B = L.source_window;
  const float bw = B.x1 - B.x0;
  const float bh = B.y1 - B.y0;
  float sum = 0.0f, sum_v = 0.0f, sum_u = 0.0f;
  for (std::size_t i = 0; i < clicks.times.size(); ++i) {
    const float ct = clicks.times[i];
    if (!(ct >= static_cast<float>(L.clip->sourceStartSec) &&
          ct <= static_cast<float>(L.clip->sourceEndSec))) {
      continue;
    }
    if (i >= clicks.positions.size() || !(bw > 0.0f) || !(bh > 0.0f)) continue;
    const float px = clicks.positions[i].x * in.screen_su;
    const float py = clicks.positions[i].y * in.screen_sv;
    const float u = (px - B.x0) / bw;
    const float v = (py - B.y0) / bh;
    if (!(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f)) continue;
    const float e = (L.t - ct) / 0.26f;
    const float k = std::sin(kTwoPi * e) * (1.0f - e) * (1.0f - e) / -0.61f;
    sum += k;
    sum_v += k * (2.0f * v - 1.0f);
    sum_u += k * (2.0f * u - 1.0f);
  }
  out.punch = amplitude * clampf(sum, -1.0f, 1.0f);
  out.impulse = {amplitude * 1.9f * clampf(sum_v, -1.0f, 1.0f),
                 amplitude * 1.9f * clampf(-sum_u, -1.0f, 1.0f)};
  return out;
}

std::uint8_t folded_style(const Scene* scene, std::uint8_t& theme) {
  if (!scene) {
    theme = 2;
    return 6;
  }
  const auto style = static_cast<std::uint8_t>(scene->effects.frame);
  theme = static_cast<std::uint8_t>(scene->effects.frameTheme);
  if (style == 4) {
    theme = 0;
    return 0;
  }
  if (style == 5) {
    theme = 1;
    return 0;
  }
  if (style > 6) {
    theme = 2;
    return 6;
  }
  if (style == 6) theme = 2;
  return style;
}

}  // namespace

ClickSpan newest_clicks(ClickSpan span) {
  if (span.times.size() > kMaxFrameClicks) {
    const std::size_t skip = span.times.size() - kMaxFrameClicks;
    span.times = span.times.subspan(skip);
    span.positions = span.positions.subspan(std::min(skip, span.positions.size()));
  }
  return span;
}

float screen_corner_radius(const CornerRadiusFrame& f, std::optional<float> base_frac,
                           std::optional<float> region_frac, float c, float w, float h) {
  if (!f.rounded_corners) return 0.0f;
  auto state = [&](std::optional<float> frac) -> float {
    if (f.style == 6) {
      if (frac) return std::fmin(w, h) * *frac;
      if (f.has_scene) return f.pixel_scale * f.roundness_frac.value_or(0.0f);
      return f.preset_px * f.look_roundness;
    }
    float k = 0.035f;
    switch (f.style) {
      case 1: k = 0.04f; break;
      case 2: k = 0.08f; break;
      case 3: k = 0.04f; break;
      default: k = 0.035f; break;
    }
    const float W = std::fmax(f.canvas_w, 1.0f);
    const float H = std::fmax(f.canvas_h, 1.0f);
    const float r = std::fmin(W, H) * std::fmax(w / W, h / H);
    const float m =
        f.has_scene ? clampf(f.roundness_frac.value_or(0.0f) * 1080.0f * 0.015625f, 0.0f, 1.0f)
                    : 0.0f;
    return r * m * k;
  };
  const float a = state(base_frac);
  if (!(c > 0.0f)) return a;
  const float b = state(region_frac);
  return a + (b - a) * c;
}

PresetLayout preset_layout_for(const std::string& preset) {
  PresetLayout p;
  if (preset == "dual-frame") {
    p.screen = {0.035f, 0.22f, 0.6f, 0.5625f};
    p.screen_px = 20.0f;
    p.webcam = {0.7f, 0.25925925f, 0.27083334f, 0.4814815f};
    p.webcam_px = 40.0f;
  } else if (preset == "vertical-stack") {
    p.screen = {0.13f, 0.04f, 0.74f, 0.52f};
    p.screen_px = 20.0f;
    p.webcam = {0.40625f, 0.6f, 0.1875f, 0.33333334f};
    p.webcam_px = 40.0f;
  } else if (preset == "no-webcam") {
    p.screen = {0.0f, 0.0f, 1.0f, 1.0f};
    p.screen_px = 24.0f;
    p.webcam = {2.0f, 2.0f, 0.0f, 0.0f};
    p.webcam_px = 0.0f;
  } else {
    p.screen = {0.0f, 0.0f, 1.0f, 1.0f};
    p.screen_px = 24.0f;
    p.webcam = {0.8125f, 0.6666667f, 0.16666667f, 0.2962963f};
    p.webcam_px = 40.0f;
  }
  return p;
}

float previous_frame_time(std::span<const SpeedSpan> spans, float t) {
  if (spans.empty()) return t - 1.0f / 60.0f;
  const double u = output_time_at(spans, static_cast<double>(t)) - static_cast<double>(kPrevFrameStep);
  return static_cast<float>(source_time_at(spans, u));
}

std::array<float, 4> device_insets(std::uint8_t style, float W, float H, float spw, float sph) {
  std::array<float, 4> k{};
  switch (style) {
    case 0: k = {0.0012f, 0.04f, 0.0012f, 0.0012f}; break;
    case 1: k = {0.0409f, 0.0409f, 0.0409f, 0.0462f}; break;
    case 2: k = {0.0193f, 0.0193f, 0.0193f, 0.0193f}; break;
    case 3: k = {0.0231f, 0.0231f, 0.0231f, 0.0231f}; break;
    default: return {0.0f, 0.0f, 0.0f, 0.0f};
  }
  const float Wc = std::fmax(W, 1.0f);
  const float Hc = std::fmax(H, 1.0f);
  const float r = std::fmin(Wc, Hc) * std::fmax(spw / Wc, sph / Hc);
  const float pw = std::fmax(spw, 1e-6f);
  const float ph = std::fmax(sph, 1e-6f);
  return {std::fmax(r * k[0], 1.0f) / pw, std::fmax(r * k[1], 1.0f) / ph,
          std::fmax(r * k[2], 1.0f) / pw, std::fmax(r * k[3], 1.0f) / ph};
}

FrameLayout evaluate_frame_layout(const FrameLayoutInputs& in) {
  FrameLayout L;
  const Scene* scene = in.scene;
  const float W = in.canvas_w;
  const float H = in.canvas_h;
  const float su = in.screen_su;
  const float sv = in.screen_sv;
  // The decoder texture's size in pixels (aspects of windows are measured there).
  const float tex_w = in.screen_w / (su > 0.0f ? su : 1.0f);
  const float tex_h = in.screen_h / (sv > 0.0f ? sv : 1.0f);
  L.has_scene = scene != nullptr;

  // Frame times and clip data.
  L.t = in.source_time.value_or(in.frame_index / 60.0f);
  L.anim_time = in.timeline_time.value_or(in.frame_index / 60.0f);
  L.cursor_t = in.cursor_time.value_or(in.frame_index / 60.0f);
  std::optional<SceneCrop> crop;
  if (scene) {
    L.clip_index = scene->activeClipIndex;
    if (L.clip_index < scene->clips.size()) L.clip = scene->clips[L.clip_index];
    L.spans = speed_map_for_clip(scene->speedRegions, L.clip_index);
    if (L.clip_index < scene->cropByClip.size()) crop = scene->cropByClip[L.clip_index];
  }
  L.prev_t = previous_frame_time(L.spans, L.t);
  const float t = L.t;
  const float tp = L.prev_t;

  // 1. Layout regions; 2. effective look settings.
  L.regions.now = pick_timed_region(scene, t, L.spans);
  L.regions.prev = pick_timed_region(scene, tp, L.spans);
  L.params = in.params;
  if (L.regions.now.webcam_shape) L.params.webcamShape = webcam_shape_code(*L.regions.now.webcam_shape);

  // 3. Preset layout.
  if (scene) {
    L.preset.now = preset_layout_for(scene->layout.preset);
    L.preset.prev = L.preset.now;
  } else {
    demo_layout_animation(in.frame_index, in.features.zoom_animation,
                          in.features.layout_animation, L.preset.now);
    demo_layout_animation(in.frame_index - 1.0f, in.features.zoom_animation,
                          in.features.layout_animation, L.preset.prev);
  }
  if (L.regions.now.screen_rect) L.preset.now.screen = *L.regions.now.screen_rect;
  if (L.regions.now.webcam_rect) L.preset.now.webcam = *L.regions.now.webcam_rect;
  if (L.regions.prev.screen_rect) L.preset.prev.screen = *L.regions.prev.screen_rect;
  if (L.regions.prev.webcam_rect) L.preset.prev.webcam = *L.regions.prev.webcam_rect;

  // 4. Screen motion blur.
  if (scene) {
    const float m = clampf(scene->effects.motionBlur, 0.0f, 1.0f);
    L.motion_taps = 1.0f + 15.0f * m;
    L.motion_strength = m;
  } else {
    L.motion_taps = static_cast<float>(in.features.motion_blur_taps);
    L.motion_strength = in.features.motion_blur_taps >= 2 ? 1.0f : 0.0f;
  }

  // 5. Crop.
  L.crop = normalize_crop(crop);
  {
    const float cw = L.crop.x1 - L.crop.x0;
    const float ch = L.crop.y1 - L.crop.y0;
    if (cw > 0.0001f && ch > 0.0001f) {
      L.crop_w = cw;
      L.crop_h = ch;
    }
  }

  // 6. Zoom camera.
  const CursorTrack* zoom_track = (scene && scene->cursor.show) ? in.track : nullptr;
  if (scene && !scene->zoomRegions.empty()) {
    ZoomCursorContext ctx;
    ctx.x0 = L.crop.x0;
    ctx.y0 = L.crop.y0;
    ctx.x1 = L.crop.x1;
    ctx.y1 = L.crop.y1;
    ctx.track = zoom_track;
    if (L.clip) {
      ctx.clip_start = static_cast<float>(L.clip->sourceStartSec);
      ctx.clip_end = static_cast<float>(L.clip->sourceEndSec);
    }
    L.zoom.now = zoom_state_at(scene->zoomRegions, t, zoom_track, ctx, L.spans);
    L.zoom.prev = zoom_state_at(scene->zoomRegions, tp, zoom_track, ctx, L.spans);
  } else {
    for (auto [z, p] : {std::pair{&L.zoom.now, &L.preset.now}, std::pair{&L.zoom.prev, &L.preset.prev}}) {
      *z = ZoomState{};
      z->focus = {p->pan_x, p->pan_y};
      z->scale = p->zoom;
    }
  }

  // 7. Camera-full-screen weights.
  if (scene && !scene->cameraFullscreenRegions.empty()) {
    float now = 0.0f, prev = 0.0f;
    for (const SceneCameraFullscreenRegion& r : scene->cameraFullscreenRegions) {
      now = std::fmax(now, region_ramp_weight(r.startSec, r.endSec, 1.01505f, 1.5225751f, t, L.spans));
      prev = std::fmax(prev, region_ramp_weight(r.startSec, r.endSec, 1.01505f, 1.5225751f, tp, L.spans));
    }
    L.camera_fullscreen.now = cubic_bezier_ease(0.16f, 1.0f, 0.3f, now);
    L.camera_fullscreen.prev = cubic_bezier_ease(0.16f, 1.0f, 0.3f, prev);
    L.camera_switch_progress = (now - 0.5f) * 2.0f;
  }

  // 8. Webcam size factor; 9. webcam aspect.
  auto size_factor = [&](const ZoomState& z, float cf) {
    if (scene && scene->layout.webcamReactiveZoom && cf == 0.0f && z.scale > 1.0f) {
      return clampf(1.0f - 0.3f * clampf(z.weight, 0.0f, 1.0f), 0.7f, 1.0f);
    }
    return 1.0f;
  };
  L.webcam_size_factor.now = size_factor(L.zoom.now, L.camera_fullscreen.now);
  L.webcam_size_factor.prev = size_factor(L.zoom.prev, L.camera_fullscreen.prev);
  if (L.params.webcamShape == 1 || L.params.webcamShape == 2) {
    L.webcam_aspect = 1.0f;
  } else {
    const float a = in.webcam_h != 0.0f ? in.webcam_w / in.webcam_h : 0.0f;
    L.webcam_aspect = std::fmax(a, 0.01f);
  }

  // 10. Screen scale; 11. screen rectangles.
  L.screen_scale = 1.0f - 0.4f * L.params.padding;
  const float s = L.screen_scale;
  const float picture_aspect = (in.screen_w * L.crop_w) / (in.screen_h * L.crop_h);
  auto screen_rect_of = [&](const LayoutRegionState& region, const PresetLayout& preset) {
    if (region.screen_rect) return to_canvas(*region.screen_rect);
    return fitted_screen_rect(preset.screen, s, picture_aspect, W, H);
  };
  L.screen_rect.now = screen_rect_of(L.regions.now, L.preset.now);
  L.screen_rect.prev = screen_rect_of(L.regions.prev, L.preset.prev);
  const float spw = L.screen_rect.now.w * W;
  const float sph = L.screen_rect.now.h * H;

  // 12. Frame style, theme and insets.
  L.frame_style = folded_style(scene, L.frame_theme);
  L.insets = device_insets(L.frame_style, W, H, spw, sph);

  // 13. Cover aspect.
  const bool cover = L.regions.now.screen_cover;
  if (cover) L.cover_aspect = spw / std::fmax(sph, 0.0001f);

  // 14. Windows and content rectangles.
  const bool follow = scene && scene->layout.screenFollow && in.track;
  if (follow) {
    for (auto [out, time] : {std::pair{&L.follow_point.now, t}, std::pair{&L.follow_point.prev, tp}}) {
      if (auto p = sample_position(in.track->follow, time)) *out = Vec2{p->x * su, p->y * sv};
    }
  }
  const Vec2 focus = L.zoom.now.focus;
  auto visible = [&](float scale, const std::optional<Vec2>& fp) {
    const Bounds w = crop_pan_window(su, sv, crop, scale, focus.x, focus.y);
    return fit_crop_to_aspect(L.cover_aspect, tex_w, tex_h, w, fp.has_value(),
                              fp ? fp->x : 0.0f, fp ? fp->y : 0.0f);
  };
  L.visible_window.now = visible(L.zoom.now.scale, L.follow_point.now);
  L.visible_window.prev = visible(L.zoom.prev.scale, L.follow_point.prev);
  L.unzoomed_window = crop_pan_window(su, sv, crop, 1.0f, focus.x, focus.y);
  const Bounds& W1 = L.unzoomed_window;
  if (scene && scene->layout.screenFollow) {
    L.source_window = W1;
  } else if (L.cover_aspect) {
    L.source_window = fit_crop_to_aspect(L.cover_aspect, tex_w, tex_h, W1, false, 0.0f, 0.0f);
  } else {
    L.source_window = W1;
  }
  const Bounds& B = L.source_window;
  CanvasRect content_now = content_of(L.screen_rect.now, L.visible_window.now, B);
  CanvasRect content_prev = content_of(L.screen_rect.prev, L.visible_window.prev, B);

  // 15. Pixel scale.
  {
    const std::optional<Vec2>& fp = L.follow_point.now;
    const Bounds F = fit_crop_to_aspect(L.cover_aspect, tex_w, tex_h, W1, fp.has_value(),
                                        fp ? fp->x : 0.0f, fp ? fp->y : 0.0f);
    const float fw = F.x1 - F.x0;
    const float fh = F.y1 - F.y0;
    const float rw = fw != 0.0f ? (W1.x1 - W1.x0) / fw : 1.0f;
    const float rh = fh != 0.0f ? (W1.y1 - W1.y0) / fh : 1.0f;
    L.pixel_scale = std::fmin(spw * rw, sph * rh) / std::fmax(s, 0.001f);
  }

  // 16. Click impact.
  L.impact = click_impact(in, L);

  // 17. Orbit and focus.
  const std::optional<OrbitTilt> orbit_now = orbit_of(L.zoom.now, W1, B);
  const std::optional<OrbitTilt> orbit_prev = orbit_of(L.zoom.prev, W1, B);
  const Vec2 focus_b{window_fraction(focus.x, W1.x0, W1.x1, B.x0, B.x1),
                     window_fraction(focus.y, W1.y0, W1.y1, B.y0, B.y1)};

  // 18. Lean, tilt offset and punch.
  L.fixed_weight_smooth =
      smoothstep01(clampf((L.zoom.now.fixed_weight - 0.85f) / (1.0f - 0.85f), 0.0f, 1.0f));
  const float sf = L.fixed_weight_smooth;
  std::array<float, 3> tilt_offset{};
  if (sf > 0.0f) {
    if (in.track) {
      const auto p0 = sample_position(in.track->follow, t - 0.1f);
      const auto p1 = sample_position(in.track->follow, t + 0.1f);
      if (p0 && p1) {
        const Bounds& A = L.visible_window.now;
        const float ww = std::fmax((A.x1 - A.x0) / (su > 0.0f ? su : 1.0f), 0.001f);
        const float wh = std::fmax((A.y1 - A.y0) / (sv > 0.0f ? sv : 1.0f), 0.001f);
        const float vx = (p1->x - p0->x) / (0.2f * ww);
        const float vy = (p1->y - p0->y) / (0.2f * wh);
        L.lean = {1.9f * std::tanh(-5.0f * vy / 1.9f), 3.0f * std::tanh(5.0f * vx / 3.0f)};
      }
    }
    tilt_offset = {clampf(L.lean[0] + L.impact.impulse[0], -1.9f, 1.9f) * sf,
                   clampf(L.lean[1] + L.impact.impulse[1], -3.0f, 3.0f) * sf, 0.0f};
  }
  const float orbit_w_now = orbit_now ? orbit_now->weight : 0.0f;
  {
    const float pz = 1.0f / (1.0f - 0.04f * (1.0f - sf) * L.impact.punch * (1.0f - orbit_w_now));
    const float dx = (1.0f - pz) * content_now.w / 2.0f;
    const float dy = (1.0f - pz) * content_now.h / 2.0f;
    content_now = {content_now.x + dx, content_now.y + dy, pz * content_now.w, pz * content_now.h};
    content_prev = {content_prev.x + dx, content_prev.y + dy, pz * content_prev.w,
                    pz * content_prev.h};
  }

  // 19. Corner radius.
  CornerRadiusFrame& cf = L.corner_frame;
  cf.rounded_corners = in.features.rounded_corners;
  if (scene) cf.roundness_frac = scene->effects.roundnessFrac;
  cf.style = L.frame_style;
  cf.has_scene = scene != nullptr;
  cf.canvas_w = W;
  cf.canvas_h = H;
  cf.pixel_scale = L.pixel_scale;
  cf.preset_px = L.preset.now.screen_px;
  cf.look_roundness = L.params.roundness;
  auto radius_for = [&](float w, float h) {
    const float r = screen_corner_radius(cf, L.regions.now.base_screen_radius,
                                         L.regions.now.region_screen_radius, L.regions.now.blend, w, h);
    return clampf(r, 0.0f, std::fmin(w, h) / 2.0f);
  };
  const float cw_px = content_now.w * W;
  const float ch_px = content_now.h * H;
  const float screen_radius = radius_for(cw_px, ch_px);

  // 20. The placement.
  ScreenPlacement& P = L.placement;
  if (scene) P.preset = scene->layout.preset;
  P.orbit = orbit_now;
  P.prev_orbit = orbit_prev;
  P.orbit_push = L.impact.punch;
  P.prev_orbit_push = L.impact.punch;
  float outer_w = cw_px, outer_h = ch_px, outer_rc = std::fmax(screen_radius, 0.0f);
  if (cover) {
    ScreenClip clip;
    clip.rect = L.screen_rect.now;
    clip.radius = radius_for(spw, sph);
    clip.flags = L.frame_style == 0 ? 1 : 0;
    P.clip_rect = clip;
    outer_w = spw;
    outer_h = sph;
    outer_rc = std::fmax(clip.radius, 0.0f);
  }
  P.source_window = {B.x0, B.y0, B.x1, B.y1};
  P.focus = focus_b;
  P.content_rect = content_now;
  P.prev_content_rect = content_prev;
  P.frame_rect = L.screen_rect.now;
  P.bezel = L.insets;
  {
    const auto& k = L.insets;
    const float R = std::fmin(W, H) * std::fmax(outer_w / W, outer_h / H);
    switch (L.frame_style) {
      case 0: P.bezel_radius = outer_rc + (k[0] * outer_w + k[3] * outer_h) / 2.0f; break;
      case 2: P.bezel_radius = outer_rc + (k[0] * outer_w + k[1] * outer_h) / 2.0f; break;
      case 1: P.bezel_radius = 0.046f * R; break;
      case 3: P.bezel_radius = 0.0109f * R; break;
      default: P.bezel_radius = 0.0f; break;
    }
  }
  P.device_style = L.frame_style;
  P.device_theme = L.frame_theme;
  P.motion_taps = L.motion_taps;
  P.motion_strength = L.motion_strength;
  P.t = t;
  P.anim_time = L.anim_time;
  P.tilt = L.zoom.now.fixed_angles;
  P.tilt_offset = tilt_offset;
  P.prev_tilt = L.zoom.prev.fixed_angles;
  P.screen_scale = s;
  P.screen_radius_px = screen_radius;
  P.pixel_scale = L.pixel_scale;
  P.depth_of_field = scene ? scene->effects.depthOfField : false;

  // 21. Footage quad.
  const auto quad = project_frame_quad(P, cw_px, ch_px);
  const bool three_d = P.orbit.has_value() || std::fabs(P.tilt[0]) >= 0.01f ||
                       std::fabs(P.tilt[1]) >= 0.01f || std::fabs(P.tilt[2]) >= 0.01f;
  if (quad && three_d) {
    const float cx = (content_now.x + content_now.w / 2.0f) * W;
    const float cy = (content_now.y + content_now.h / 2.0f) * H;
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
      const PointF p = map_point_in_quad(*quad, uv[i][0], uv[i][1]);
      L.footage.corners[2 * i] = (p.x + cx) / W;
      L.footage.corners[2 * i + 1] = (p.y + cy) / H;
    }
    L.footage.projective = quad->projective;
  } else {
    const CanvasRect& c = content_now;
    L.footage.corners = {c.x, c.y, c.x + c.w, c.y, c.x + c.w, c.y + c.h, c.x, c.y + c.h};
    L.footage.projective = false;
  }
  return L;
}

}  // namespace skylume
