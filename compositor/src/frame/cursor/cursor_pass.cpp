#include "compositor/src/frame/cursor/cursor_pass.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/cursor/cursor_draw.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/cursor/sculpt.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {
namespace {

const std::map<std::string, SceneCursorSprite>& no_sprites() {
  static const std::map<std::string, SceneCursorSprite> empty;
  return empty;
}

bool visible_at(const CursorTrack& track, float t) {
  bool visible = true;
  for (auto it = track.visibility.rbegin(); it != track.visibility.rend(); ++it) {
    if (it->t <= t) {
      visible = it->visible;
      break;
    }
  }
  return visible;
}

std::optional<std::string> type_at(const CursorTrack& track, float t) {
  auto it = std::upper_bound(track.cursor_types.begin(), track.cursor_types.end(), t,
                             [](float v, const CursorTypeChange& c) { return v < c.t; });
  if (it == track.cursor_types.begin()) return std::nullopt;
  return std::prev(it)->name;
}

CursorScreenState lerp_state(const CursorScreenState& a, const CursorScreenState& b, float k) {
  const auto mix = [k](float x, float y) { return x + k * (y - x); };
  const auto mix2 = [&](Vec2 x, Vec2 y) { return Vec2{mix(x.x, y.x), mix(x.y, y.y)}; };
  CursorScreenState s = b;
  if (a.projection && b.projection) {
    s.point = mix2(a.point, b.point);
    s.frame_center_px = mix2(a.frame_center_px, b.frame_center_px);
    s.frame_size_px = mix2(a.frame_size_px, b.frame_size_px);
    s.canvas_px = mix2(a.canvas_px, b.canvas_px);
    FrameQuad q = *b.projection;
    const FrameQuad& p = *a.projection;
    for (int i = 0; i < 4; ++i) q.corners[i] = mix2(p.corners[i], q.corners[i]);
    q.depth_slope = mix2(p.depth_slope, q.depth_slope);
    q.centre = mix2(p.centre, q.centre);
    q.fit_scale = mix(p.fit_scale, q.fit_scale);
    for (int i = 0; i < 3; ++i) q.angles[i] = mix(p.angles[i], q.angles[i]);
    q.camera_distance = mix(p.camera_distance, q.camera_distance);
    s.projection = q;
    return s;
  }
  s.point = mix2(cursor_output_point(a), cursor_output_point(b));
  s.projection.reset();
  return s;
}

}  // namespace

std::optional<CursorFrame> plan_cursor_frame(const Compositor& c, const FrameLayout& L,
                                             const FeatureConfig& config, const ScreenPicture& screen) {
  if (!c.cursor_track) return std::nullopt;
  const CursorTrack& track = *c.cursor_track;
  const RenderParams& rp = L.params;
  // Look settings that are not finite would make NaN geometry: no cursor.
  if (!std::isfinite(rp.cursorSize) || !std::isfinite(rp.cursorClickBounce) ||
      !std::isfinite(rp.cursorMotionBlur)) {
    return std::nullopt;
  }
  const Scene* scene = L.has_scene && c.current_scene ? &*c.current_scene : nullptr;
  const ScreenPlacement& P = L.placement;
  const float W = float(c.width), H = float(c.height);
  const float tc = L.cursor_t;

  if (!visible_at(track, tc)) return std::nullopt;
  CursorFrame f;
  f.opacity = cursor_opacity_at(scene, config.custom_cursor, rp.cursorAutoHide, track, tc);
  if (!(f.opacity > 0.001f)) return std::nullopt;
  f.name = type_at(track, tc);
  const auto& sprites = scene ? scene->cursor.cursorSprites : no_sprites();
  const SceneCursorSprite* sprite = scene ? choose_cursor_sprite(sprites, f.name) : nullptr;
  const bool snap = sprite && rp.cursorModel3d;
  f.prism = snap && sprite->sculpt && sculpt_is_prism(*sprite->sculpt);

  // The screen placement as the cursor functions see it.
  CursorPlacement cp;
  const Bounds& B = L.source_window;
  cp.source_size = {screen.width, screen.height};
  cp.crop = {B.x0 / screen.su * screen.width, B.y0 / screen.sv * screen.height,
             B.x1 / screen.su * screen.width, B.y1 / screen.sv * screen.height};
  const CanvasRect& R = P.content_rect;
  const float cw = R.w * W, ch = R.h * H;
  cp.quad = project_frame_quad(P, cw, ch);
  cp.frame_center_px = {(R.x + R.w / 2) * W, (R.y + R.h / 2) * H};
  cp.frame_size_px = {cw, ch};
  cp.canvas_px = {W, H};
  cp.cursor_3d = snap;
  cp.content_rect = R;

  const auto position = snap ? cursor_position_at(track, tc) : sample_position(track.positions, tc);
  if (!position) return std::nullopt;
  const auto state = map_cursor_to_output(cp, position->x, position->y);
  if (!state) return std::nullopt;
  f.state = *state;

  // Size: the bounce of the newest click, the pixel scale, the screen scale, the tilt's depth.
  float factor = 1.0f;
  if (!snap) {
    const ClickSpan recent = newest_clicks(clicks_between(track, tc - 0.26f, tc));
    if (!recent.times.empty()) {
      const float e = (tc - recent.times.back()) / 0.26f;
      if (e < 1) {
        const float k = e < 0.38f ? 0.24f * std::sin(-3.14159265f * e / 0.38f)
                                  : 0.16f * std::sin(3.14159265f * (e - 0.38f) / 0.62f);
        factor = std::fmax(1 + k * rp.cursorClickBounce, 0.0f);
      }
    }
  }
  float size = rp.cursorSize * P.pixel_scale * 0.031481482f * factor * P.screen_scale;
  if (cp.quad && !P.orbit) {
    const FrameQuad& q = *cp.quad;
    const float F = q.fit_scale, D = q.camera_distance;
    const float z = F * (cw * q.depth_slope.x * (P.focus.x - 0.5f) + ch * q.depth_slope.y * (P.focus.y - 0.5f));
    size = size * (D - z) / (F * D);
  }
  if (!std::isfinite(size) || !(size > 0)) return std::nullopt;
  f.size = size;

  // Clip rectangle.
  CanvasRect clip{-1, -1, 3, 3};
  if (scene && scene->cursor.clipToBounds) {
    if (cp.quad) {
      const PointF e = quad_half_extent(*cp.quad);
      clip = {(cp.frame_center_px.x - e.x) / W, (cp.frame_center_px.y - e.y) / H, 2 * e.x / W, 2 * e.y / H};
    } else {
      clip = R;
    }
  }
  if (P.clip_rect) {
    const CanvasRect& k = P.clip_rect->rect;
    const float x0 = std::fmax(clip.x, k.x), y0 = std::fmax(clip.y, k.y);
    const float x1 = std::fmin(clip.x + clip.w, k.x + k.w), y1 = std::fmin(clip.y + clip.h, k.y + k.h);
    clip = {x0, y0, std::fmax(x1 - x0, 0.0f), std::fmax(y1 - y0, 0.0f)};
  }
  f.clip = {clip.x, clip.y, clip.w, clip.h};

  // Ripples of the newest clicks, with the 3-D cursor only.
  const float strength = std::fmin(std::fmax(rp.cursorClickBounce, 0.0f), 2.0f);
  if (snap && strength > 0) {
    RippleInputs in;
    in.t = tc;
    in.strength = strength;
    in.placement = cp;
    in.radius_px = 0.7f * size * (0.25f * strength + 0.75f);
    in.opacity = f.opacity;
    if (P.clip_rect) in.clip = P.clip_rect->rect;
    const ClickSpan clicks = newest_clicks(clicks_between(track, tc - 0.0495f - 0.4f, tc - 0.0495f));
    for (std::size_t i = 0; i < clicks.times.size() && i < clicks.positions.size(); ++i) {
      if (auto layer = click_ripple_layer(in, clicks.times[i], clicks.positions[i].x, clicks.positions[i].y)) {
        f.ripples.push_back(*layer);
      }
    }
  }

  if (snap) {
    const float m = std::fmax(std::fabs(sprite->hotspotX - 0.5f), std::fabs(sprite->hotspotY - 0.5f));
    const float tilt = smoothstep01(clampf((2 * m - 0.3f) / 0.45f, 0.0f, 1.0f));
    f.pose = cursor_pose_at(track, tc, rp.cursorClickBounce, tilt);
  }

  // Motion-blur samples.
  f.prev = f.state;
  if (!scene) {
    f.samples = std::max<std::uint32_t>(config.motion_blur_taps, 1);
    if (f.samples >= 2) f.prev = cursor_screen_state(track, snap, cp, f.state, tc - 1.0f / 60.0f);
  } else {
    const float x = clampf(rp.cursorMotionBlur, 0.0f, 1.0f);
    if (x > 0.001f) {
      CursorPlacement prev_cp = cp;
      prev_cp.content_rect = P.prev_content_rect;
      if (!cp.quad) {
        const CanvasRect& Rp = P.prev_content_rect;
        prev_cp.frame_center_px = {(Rp.x + Rp.w / 2) * W, (Rp.y + Rp.h / 2) * H};
        prev_cp.frame_size_px = {Rp.w * W, Rp.h * H};
      }
      const CursorScreenState prev = cursor_screen_state(track, snap, prev_cp, f.state, tc - x / 60.0f);
      const Vec2 a = cursor_output_point(prev), b = cursor_output_point(f.state);
      const float d = std::hypot((b.x - a.x) * W, (b.y - a.y) * H);
      if (d >= 1) {
        f.samples = std::uint32_t(std::clamp(std::ceil(d / 2.5f), 2.0f, 16.0f));
        f.prev = prev;
      }
    }
  }
  if (f.samples > 16) f.samples = 16;
  if (snap && c.is_warp) {
    f.samples = 1;
    f.prev = f.state;
  }
  return f;
}

namespace {

// The pixels the motion-blur samples of `f` may touch (the canvas when a sample's quad is not
// known): the cursor's layers are recorded without drawing and their quads' covers joined. None
// when no sample draws anything.
std::optional<gpu::Box> cursor_samples_box(Compositor& c, const CursorFrame& f,
                                           const std::map<std::string, SceneCursorSprite>& sprites) {
  std::vector<Layer> layers;
  std::vector<Layer>* const outer = std::exchange(c.layer_recorder, &layers);
  for (std::uint32_t i = 0; i < f.samples; ++i) {
    const float lambda = float(i) / float(f.samples - 1);
    (void)draw_cursor(c, sprites, f.name, lerp_state(f.prev, f.state, lambda), f.size, f.opacity, f.clip, f.pose);
  }
  c.layer_recorder = outer;
  std::optional<gpu::Box> box;
  for (const Layer& layer : layers) {
    const auto cover = quad_cover(layer, c.width, c.height);
    const gpu::Box touched = cover ? cover->outer : gpu::Box{0, 0, c.width, c.height};
    if (touched.right <= touched.left || touched.bottom <= touched.top) continue;
    box = box ? box_union(*box, touched) : touched;
  }
  return box;
}

// Clears `box` of the accumulation target to transparent black (a clear would take the whole
// target): one quad of nothing, written as it is.
platform::Result<void> clear_accumulation(Compositor& c, const gpu::Box& box) {
  Layer nothing;
  nothing.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  nothing.quad_px = {float(c.width), float(c.height)};
  nothing.mode = 1.0f;
  nothing.color = {0.0f, 0.0f, 0.0f, 0.0f};
  c.device.set_scissor(box);
  c.device.set_blend_state(c.blend_opaque, {0, 0, 0, 0}, 0xFFFFFFFF);
  auto drawn = draw_layer(c, nothing);
  c.device.set_scissor(std::nullopt);
  return drawn;
}

}  // namespace

platform::Result<void> draw_cursor_frame(Compositor& c, const CursorFrame& f) {
  gpu::Device& d = c.device;
  const auto& sprites = c.current_scene ? c.current_scene->cursor.cursorSprites : no_sprites();
  // The targets of a motion-blurred or a prism cursor, made by the first frame that draws one.
  if (f.samples >= 2) {
    if (auto made = c.ensure_accumulation(); !made) return made;
  }
  if (f.prism) {
    // The whole canvas into mip 0 of the snapshot (the snapshot has a mip chain, the canvas not).
    if (auto made = c.ensure_snapshot(); !made) return made;
    if (auto settled = settle_picture(c); !settled) return settled;
    d.copy_subresource_region(c.targets.snapshot, 0, 0, 0, c.targets.canvas, 0);
    d.set_shader_resource(5, c.targets.snapshot_srv);
  }
  platform::Result<void> result;
  for (const Layer& ripple : f.ripples) {
    if (result = draw_layer(c, ripple); !result) break;
  }
  if (result && f.samples < 2) {
    result = draw_cursor(c, sprites, f.name, f.state, f.size, f.opacity, f.clip, f.pose);
  }
  if (result && f.samples >= 2) {
    // The samples are summed and laid on the canvas inside the box they touch only: the sum is
    // transparent black everywhere else, which changes no pixel of the canvas.
    const std::optional<gpu::Box> box = cursor_samples_box(c, f, sprites);
    if (box) result = settle_picture_under(c, *box);
    if (box && result) {
      d.set_render_target(c.targets.accumulation_rtv);
      result = clear_accumulation(c, *box);
    }
    const std::uint32_t n = f.samples;
    for (std::uint32_t i = 0; box && i < n && result; ++i) {
      const float lambda = float(i) / float(n - 1);
      const float w = (0.25f + 0.75f * lambda) / (0.625f * float(n));
      d.set_blend_state(c.blend_accumulate, {w, w, w, w}, 0xFFFFFFFF);
      const CursorScreenState sample = lerp_state(f.prev, f.state, lambda);
      result = draw_cursor(c, sprites, f.name, sample, f.size, f.opacity, f.clip, f.pose);
    }
    if (box && result) {
      d.set_render_target(c.targets.canvas_rtv);
      d.set_shader_resource(0, c.targets.accumulation_srv);
      d.set_vertex_shader(c.fullscreen_vs);
      d.set_pixel_shader(c.copy_ps);
      d.set_sampler(0, c.sampler);
      d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
      d.set_blend_state(c.blend_over, {0, 0, 0, 0}, 0xFFFFFFFF);
      d.set_scissor(*box);
      const std::uint64_t before = gpu::write_count(*c.targets.canvas);
      d.draw(3);
      d.set_scissor(std::nullopt);
      // A canvas draw with known pixels, as the layer draws are (the next frame may build on it).
      note_canvas_write(c, *box, before);
      d.set_shader_resource(0, nullptr);
    }
    bind_canvas_pipeline(c);
  }
  if (f.prism) d.set_shader_resource(5, nullptr);
  return result;
}

}  // namespace skylume
