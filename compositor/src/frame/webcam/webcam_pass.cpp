#include "compositor/src/frame/webcam/webcam_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/background/webcam_background.hpp"
#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/timeline/layout_regions.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace skylume {
namespace {

// The anchor point of a webcamAnchor text: "top..." / "bottom..." and "...left" / "...right".
std::array<float, 2> anchor_of(const Scene* scene) {
  std::array<float, 2> a{0.5f, 0.5f};
  if (!scene || !scene->layout.webcamAnchor) return a;
  const std::string& text = *scene->layout.webcamAnchor;
  if (text.ends_with("left")) a[0] = 0.0f;
  else if (text.ends_with("right")) a[0] = 1.0f;
  if (text.starts_with("top")) a[1] = 0.0f;
  else if (text.starts_with("bottom")) a[1] = 1.0f;
  return a;
}

// The radius fraction of a shape code: circle 0.5, rectangle and square 0.12, any other 0.3.
float radius_fraction(std::uint32_t shape) {
  if (shape == 1) return 0.5f;
  if (shape == 0 || shape == 2) return 0.12f;
  return 0.3f;
}

CanvasRect webcam_rect_at(const LayoutRegionState& region, const PresetLayout& preset, float base_size,
                          float size_factor, float aspect, float fullscreen, std::array<float, 2> anchor,
                          float W, float H) {
  const float k = base_size * size_factor;
  CanvasRect r;
  if (region.webcam_rect) {
    const SceneRect& R = *region.webcam_rect;
    r = {R.x + anchor[0] * R.width * (1.0f - k), R.y + anchor[1] * R.height * (1.0f - k), k * R.width,
         k * R.height};
  } else {
    const SceneRect& P = preset.webcam;
    const float m = std::fmin(k * P.width * W, k * P.height * H);
    const float pw = aspect < 1.0f ? aspect * m : m;
    const float ph = aspect < 1.0f ? m : m / aspect;
    r.w = pw / W;
    r.h = ph / H;
    r.x = P.x + P.width - r.w;
    r.y = P.y + P.height - r.h;
  }
  if (fullscreen > 0.0f) {
    r = {r.x + fullscreen * (0.0f - r.x), r.y + fullscreen * (0.0f - r.y), r.w + fullscreen * (1.0f - r.w),
         r.h + fullscreen * (1.0f - r.h)};
  }
  return r;
}

void unbind_slots(Compositor& c, bool mask_bound) {
  const gpu::SrvPtr none[2] = {nullptr, nullptr};
  c.device.set_shader_resources(0, none);
  if (mask_bound) c.device.set_shader_resource(3, nullptr);
}

}  // namespace

WebcamLook webcam_placement(const FrameLayout& L, const WebcamFrame& f) {
  const float W = f.canvas_w, H = f.canvas_h;
  const std::array<float, 2> anchor = anchor_of(f.scene);
  const float base_size = L.regions.now.webcam_rect ? 1.0f : L.params.webcamSize;

  WebcamLook look;
  WebcamPlacement& p = look.place;
  p.rect = webcam_rect_at(L.regions.now, L.preset.now, base_size, L.webcam_size_factor.now, L.webcam_aspect,
                          L.camera_fullscreen.now, anchor, W, H);
  p.prev_rect = webcam_rect_at(L.regions.prev, L.preset.prev, base_size, L.webcam_size_factor.prev,
                               L.webcam_aspect, L.camera_fullscreen.prev, anchor, W, H);
  p.size_px = {p.rect.w * W, p.rect.h * H};

  look.fade = 1.0f - smoothstep01(std::clamp(L.camera_switch_progress, 0.0f, 1.0f));
  look.shadow_ref = std::fmin(W, H);
  look.su = f.su;
  look.sv = f.sv;
  look.texture_w = f.texture_w;
  look.texture_h = f.texture_h;

  float fraction = L.regions.now.base_webcam_radius.value_or(radius_fraction(L.params.webcamShape));
  const float blend = L.regions.now.blend;
  if (blend > 0.0f) {
    float target;
    if (L.regions.now.region_webcam_radius) {
      target = *L.regions.now.region_webcam_radius;
    } else {
      const std::uint32_t code = L.regions.now.region_webcam_shape
                                     ? webcam_shape_code(*L.regions.now.region_webcam_shape)
                                     : L.params.webcamShape;
      target = radius_fraction(code);
    }
    fraction += blend * (target - fraction);
  }
  p.radius = fraction * std::fmin(p.size_px.x, p.size_px.y) * look.fade;

  // The window of the picture: the crop, narrowed about its centre to the webcam's aspect.
  const std::optional<SceneCrop> crop = f.scene ? f.scene->layout.webcamCrop : std::nullopt;
  const Bounds w = crop_pan_window(f.su, f.sv, crop, 1.0f, 0.5f, 0.5f);
  const float win_w = std::fmax(w.x1 - w.x0, 0.000001f) * f.texture_w;
  const float win_h = std::fmax(w.y1 - w.y0, 0.000001f) * f.texture_h;
  const float r = p.size_px.x / std::fmax(p.size_px.y, 0.0001f);
  float new_w = win_w, new_h = win_h;
  if (r < win_w / win_h) new_w = win_h * r;
  else new_h = win_w / r;
  const float cx = (w.x0 + w.x1) / 2.0f, cy = (w.y0 + w.y1) / 2.0f;
  const float hw = new_w / f.texture_w / 2.0f, hh = new_h / f.texture_h / 2.0f;
  p.source_window = {cx - hw, cy - hh, cx + hw, cy + hh};
  if (L.params.webcamMirror) std::swap(p.source_window[0], p.source_window[2]);
  return look;
}

WebcamLook webcam_placement_for(const Compositor& c, const FrameLayout& layout, const GpuFrame& webcam) {
  WebcamFrame f;
  f.scene = c.current_scene ? &*c.current_scene : nullptr;
  f.canvas_w = float(c.width);
  f.canvas_h = float(c.height);
  if (webcam.texture) {
    const gpu::TextureDesc& desc = gpu::describe(*webcam.texture);
    if (desc.width > 0 && desc.height > 0) {
      f.texture_w = float(desc.width);
      f.texture_h = float(desc.height);
      f.su = float(webcam.width) / f.texture_w;
      f.sv = float(webcam.height) / f.texture_h;
    }
  }
  return webcam_placement(layout, f);
}

std::optional<gpu::Box> webcam_opaque_core(const Layer& picture, std::uint32_t canvas_w, std::uint32_t canvas_h) {
  // The program's alpha is mask factor x opacity x edge coverage: the first two are exactly 1 only
  // without a person effect and at full opacity, the third only inside the shape.
  if (picture.mode != 0.0f || !(picture.fx[2] <= 0.5f) || picture.color[3] != 1.0f || !(picture.mb[3] <= 0.5f)) {
    return std::nullopt;
  }
  const double qw = picture.quad_px[0], qh = picture.quad_px[1], r = picture.radius_px;
  const double W = canvas_w, H = canvas_h;
  const double x0 = double(picture.dst[0]) * W, y0 = double(picture.dst[1]) * H;
  const double x1 = x0 + double(picture.dst[2]) * W, y1 = y0 + double(picture.dst[3]) * H;
  if (!std::isfinite(qw) || !std::isfinite(qh) || !std::isfinite(r) || !(qw > 0.0) || !(qh > 0.0) ||
      !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !(x1 > x0) ||
      !(y1 > y0)) {
    return std::nullopt;
  }
  // The inset in quad pixels: inside it every corner's offset a satisfies |a| <= re - 2 with
  // re <= 1.5 r the superellipse's radius, so the shape's distance is negative (coverage exactly 1).
  const double m = std::min(qw, qh) * 0.5;
  const double inset = r > 0.0 ? std::min(m, 1.5 * r) * (1.0 - std::sqrt(0.5)) + 2.0 : 2.0;
  const double sx = (x1 - x0) / qw, sy = (y1 - y0) / qh;
  // A further canvas pixel for the pixel centres and the snapped quad corners.
  const double l = std::ceil(x0 + inset * sx + 1.0), t = std::ceil(y0 + inset * sy + 1.0);
  const double rr = std::floor(x1 - inset * sx - 1.0), b = std::floor(y1 - inset * sy - 1.0);
  const double cl = std::max(l, 0.0), ct = std::max(t, 0.0), cr = std::min(rr, W), cb = std::min(b, H);
  if (!(cr > cl) || !(cb > ct)) return std::nullopt;
  return gpu::Box{std::uint32_t(cl), std::uint32_t(ct), std::uint32_t(cr), std::uint32_t(cb)};
}

namespace {

bool same_layer(const Layer& a, const Layer& b) { return std::memcmp(&a, &b, sizeof(Layer)) == 0; }

// Draws the shadow alone on a transparent black canvas-size target kept in the compositor. False
// when the target cannot be made (nothing kept then).
bool keep_shadow(Compositor& c, const Layer& shadow) {
  gpu::Device& d = c.device;
  if (!c.webcam_shadow || c.webcam_shadow->width != c.width || c.webcam_shadow->height != c.height) {
    c.webcam_shadow.reset();
    gpu::TextureDesc desc;
    desc.width = c.width;
    desc.height = c.height;
    desc.format = gpu::Format::rgba8;
    desc.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
    auto texture = d.create_texture_2d(desc);
    if (!texture) return false;
    auto rtv = d.create_render_target_view(*texture);
    if (!rtv) return false;
    auto srv = d.create_shader_resource_view(*texture);
    if (!srv) return false;
    auto ps = d.create_pixel_shader("snapshot_copy_ps", shaders::source("snapshot_copy_ps"));
    if (!ps) return false;
    c.webcam_shadow = KeptShadow{shadow, c.width, c.height, std::move(*texture), std::move(*rtv), std::move(*srv),
                                 std::move(*ps)};
  }
  KeptShadow& kept = *c.webcam_shadow;
  d.set_render_target(kept.rtv);
  d.clear_render_target_view(kept.rtv, {0.0f, 0.0f, 0.0f, 0.0f});
  // Over transparent black the shadow's blend leaves its own colour: what it adds to any canvas.
  const bool drawn = draw_layer(c, shadow).has_value();
  d.set_render_target(c.targets.canvas_rtv);
  if (!drawn) {
    c.webcam_shadow.reset();
    return false;
  }
  kept.layer = shadow;
  return true;
}

}  // namespace

// The canvas blends the kept texels, which are the shadow's colour as the canvas stores it, as it
// blends the shadow drawn over it: the same pixels, for a copy's cost instead of the soft edge's
// distance at every pixel.
platform::Result<void> draw_webcam_shadow(Compositor& c, const Layer& shadow, const std::vector<gpu::Box>& boxes) {
  const bool repeats = c.last_webcam_shadow && same_layer(*c.last_webcam_shadow, shadow);
  c.last_webcam_shadow = shadow;
  const bool kept = repeats && ((c.webcam_shadow && c.webcam_shadow->width == c.width &&
                                 c.webcam_shadow->height == c.height && same_layer(c.webcam_shadow->layer, shadow)) ||
                                keep_shadow(c, shadow));
  if (!kept) {
    if (!repeats) c.webcam_shadow.reset();
    for (const gpu::Box& box : boxes) {
      c.device.set_scissor(box);
      auto drawn = draw_layer(c, shadow);
      c.device.set_scissor(std::nullopt);
      if (!drawn) return drawn;
    }
    return {};
  }
  // The picture goes under the shadow first, as draw_layer would settle it.
  for (const gpu::Box& box : boxes) {
    if (auto settled = settle_picture_under(c, box); !settled) return settled;
  }
  draw_on_canvas_boxes(c, c.webcam_shadow->copy_ps, c.webcam_shadow->srv, c.blend_over, boxes);
  c.device.set_shader_resource(0, nullptr);
  bind_canvas_pipeline(c);
  return {};
}

namespace {

// The opaque middle of the webcam's picture written on the CPU, when its owner writes pictures or
// trails and the decoded picture is at hand: the box written, inward to even coordinates; none
// when the middle is left to the GPU. `square` is the picture with square corners.
platform::Result<std::optional<gpu::Box>> write_middle_on_cpu(Compositor& c, const Layer& square,
                                                              const gpu::Box& core, std::array<float, 2> texture_size) {
  if (!(c.direct_pictures || c.trails_on_canvas) || !c.webcam_picture || !picture_as_uploaded(*c.webcam_picture)) {
    return std::optional<gpu::Box>();
  }
  // The decoder texture holds the picture, an odd size rounded up to even.
  const float tex_w = texture_size[0], tex_h = texture_size[1];
  if (!(tex_w >= float(c.webcam_picture->width)) || !(tex_w <= float(c.webcam_picture->width) + 1.0f) ||
      !(tex_h >= float(c.webcam_picture->height)) || !(tex_h <= float(c.webcam_picture->height) + 1.0f)) {
    return std::optional<gpu::Box>();
  }
  const LayerFamily family = layer_family(square);
  if (family != LayerFamily::video_square && family != LayerFamily::video_plain) return std::optional<gpu::Box>();
  const std::optional<DirectPicture> plan = plan_direct_picture(square, core, float(c.width), float(c.height), tex_w, tex_h);
  // A mirrored picture samples its rows backwards; one upside down is left to the GPU.
  if (!plan || !(plan->y_scale > 0.0)) return std::optional<gpu::Box>();
  const gpu::Box even = plan->boxes.front();
  // The screen's pixels owed there are replaced.
  if (c.deferred_picture) c.deferred_picture->owed = boxes_without(c.deferred_picture->owed, {even});
  const PictureMapping mapping{{plan->x_origin, plan->x_scale}, {plan->y_origin, plan->y_scale}};
  if (auto written = write_picture_on_canvas(c, *c.webcam_picture, mapping, even); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<gpu::Box>(even);
}

// Below draw_webcam.
std::optional<gpu::Box> opaque_middle(const Compositor& c, const Layer& picture);
platform::Result<std::optional<gpu::Box>> middle_on_cpu(Compositor& c, const Layer& picture,
                                                        std::array<float, 2> texture_size);
platform::Result<void> draw_picture_around(Compositor& c, const Layer& picture, const std::optional<gpu::Box>& written);
}  // namespace

platform::Result<void> draw_webcam(Compositor& c, const FrameLayout& layout, const WebcamLook& look,
                                   bool shadows, const FrameViews& webcam) {
  const float W = float(c.width), H = float(c.height);
  const WebcamPlacement& p = look.place;
  const CanvasRect& r = p.rect;
  const Scene* scene = c.current_scene ? &*c.current_scene : nullptr;
  const SceneWebcamEffect* effect = scene && scene->webcamEffect ? &*scene->webcamEffect : nullptr;
  const bool has_mask = c.mask_texture.has_value();
  const std::string preset = scene ? scene->layout.preset : std::string();

  // 1. The person effect's code (the custom background itself is drawn after the shadow).
  float code = 0.0f, amount = 0.0f;
  if (effect && has_mask) {
    const float intensity = std::fmin(1.0f, std::fmax(effect->blurIntensity, 0.0f));
    if (effect->mode == "blur") {
      code = 2.0f;
      amount = intensity;
    } else if (effect->mode == "custom") {
      code = 1.0f;
    } else if (effect->mode == "transparent") {
      code = 1.0f;
      amount = intensity;
    }
  }
  // The picture, drawn last.
  Layer layer;
  layer.dst = {r.x, r.y, r.w, r.h};
  layer.src = p.source_window;
  layer.quad_px = {p.size_px.x, p.size_px.y};
  layer.radius_px = p.radius;
  layer.mode = 0.0f;
  layer.color = {0.0f, 0.0f, 0.0f, 1.0f};
  layer.fx = {look.su, look.sv, code, amount};
  layer.src_prev = p.source_window;
  layer.dst_prev = {p.prev_rect.x, p.prev_rect.y, p.prev_rect.w, p.prev_rect.h};
  // A picture that stands where it stood is one sample at every pixel whatever the blur asks (every
  // tap would read the same place): one sample keeps the one-sample programs.
  const bool still = p.prev_rect.x == r.x && p.prev_rect.y == r.y && p.prev_rect.w == r.w && p.prev_rect.h == r.h;
  layer.mb = {still ? 1.0f : layout.motion_taps, layout.motion_strength, 1.0f, 0.0f};
  // The middle written on the CPU first when it can be: beside the screen's pixels the shadow settles
  // next, in one wait for the rasteriser (the shadow is drawn around the middle).
  auto written = middle_on_cpu(c, layer, {look.texture_w, look.texture_h});
  if (!written) return std::unexpected(std::move(written.error()));
  // 2. Soft shadow.
  const bool cut_out = effect && effect->mode == "transparent" && has_mask;
  if (look.fade > 0.0f && shadows && preset != "dual-frame" && preset != "vertical-stack" && !cut_out) {
    const float bl = look.shadow_ref * 0.02962963f;  // 32 / 1080
    const float o = look.shadow_ref * 0.011111111f;  // 12 / 1080
    Layer shadow;
    shadow.dst = {r.x - bl / W, r.y - bl / H + o / H, r.w + 2.0f * bl / W, r.h + 2.0f * bl / H};
    shadow.quad_px = {p.size_px.x + 2.0f * bl, p.size_px.y + 2.0f * bl};
    shadow.radius_px = p.radius;
    shadow.mode = 2.0f;
    shadow.color = {0.0f, 0.0f, 0.0f, 0.35f * look.fade};
    shadow.fx = {bl, 0.0f, 0.0f, 0.0f};
    shadow.mb = {0.0f, 1.0f, 1.0f, 0.0f};
    // Under the picture's opaque middle the shadow never shows: it is drawn around it only (a
    // circle's middle is half its box, and the shadow's soft edge costs the most per pixel).
    const std::optional<gpu::Box> core = webcam_opaque_core(layer, c.width, c.height);
    const std::optional<PixelCover> cover = quad_cover(shadow, c.width, c.height);
    std::vector<gpu::Box> boxes;
    if (cover && core) {
      const BoxList around = box_difference(cover->outer, *core);
      boxes.assign(around.boxes.begin(), around.boxes.begin() + around.count);
    } else {
      boxes = {cover ? cover->outer : gpu::Box{0, 0, c.width, c.height}};
    }
    if (auto drawn = draw_webcam_shadow(c, shadow, boxes); !drawn) return drawn;
  } else {
    c.last_webcam_shadow.reset();
    c.webcam_shadow.reset();
  }

  // 3. Person effect: only once a mask exists (before it the webcam is drawn plain).
  if (effect && has_mask && effect->mode == "custom") {
    draw_webcam_background(c, effect->background, {r.x, r.y, r.w, r.h}, {p.size_px.x, p.size_px.y}, p.radius);
  }
  if (has_mask) c.device.set_shader_resource(3, c.mask_texture->view);

  // 4. The picture.
  const gpu::SrvPtr planes[2] = {webcam.luma, webcam.chroma};
  c.device.set_shader_resources(0, planes);
  auto drawn = draw_picture_around(c, layer, *written);
  unbind_slots(c, has_mask);
  return drawn;
}

namespace {

// The webcam's opaque middle where it has one (webcam_opaque_core of a rounded picture).
std::optional<gpu::Box> opaque_middle(const Compositor& c, const Layer& picture) {
  return picture.radius_px > 0.0f ? webcam_opaque_core(picture, c.width, c.height) : std::nullopt;
}

// Writes the middle on the CPU when it can (write_middle_on_cpu): the box written, or none.
platform::Result<std::optional<gpu::Box>> middle_on_cpu(Compositor& c, const Layer& picture,
                                                        std::array<float, 2> texture_size) {
  const std::optional<gpu::Box> core = opaque_middle(c, picture);
  if (!core || !quad_cover(picture, c.width, c.height)) return std::optional<gpu::Box>();
  Layer square = picture;
  square.radius_px = 0.0f;
  return write_middle_on_cpu(c, square, *core, texture_size);
}

// draw_webcam_picture with the middle already written on the CPU (`written`, if it was).
platform::Result<void> draw_picture_around(Compositor& c, const Layer& picture, const std::optional<gpu::Box>& written) {
  const std::optional<gpu::Box> core = opaque_middle(c, picture);
  const std::optional<PixelCover> cover = core ? quad_cover(picture, c.width, c.height) : std::nullopt;
  if (!cover) return draw_layer(c, picture);
  // The middle's coverage is exactly 1, which the square-cornered program gives too.
  Layer square = picture;
  square.radius_px = 0.0f;
  gpu::Box middle = *core;
  if (written) {
    middle = *written;
  } else {
    c.device.set_scissor(*core);
    auto drawn = draw_layer(c, square);
    c.device.set_scissor(std::nullopt);
    if (!drawn) return drawn;
  }
  platform::Result<void> drawn;
  const BoxList around = box_difference(cover->outer, middle);
  for (std::uint32_t i = 0; i < around.count; ++i) {
    c.device.set_scissor(around.boxes[i]);
    drawn = draw_layer(c, picture);
    c.device.set_scissor(std::nullopt);
    if (!drawn) return drawn;
  }
  return {};
}

}  // namespace

platform::Result<void> draw_webcam_picture(Compositor& c, const Layer& picture, std::array<float, 2> texture_size) {
  auto written = middle_on_cpu(c, picture, texture_size);
  if (!written) return std::unexpected(std::move(written.error()));
  return draw_picture_around(c, picture, *written);
}

}  // namespace skylume
