#include "compositor/src/frame/background/background_pass.hpp"

#include <cmath>
#include <iostream>
#include <string>

#include "compositor/src/timeline/color.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/background/webcam_background.hpp"

namespace skylume {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;

float motion_speed(BackgroundMotion motion) {
  switch (motion) {
    case BackgroundMotion::Drift: return 1.0f;
    case BackgroundMotion::Aurora: return 2.0f;
    case BackgroundMotion::Waves: return 3.0f;
    case BackgroundMotion::None: break;
  }
  return 0.0f;
}

// Time modulo 120 s, made non-negative.
float wrapped_time(float t) {
  float m = std::fmod(t, 120.0f);
  if (m < 0.0f) m += 120.0f;
  return m;
}

Layer flat_colour(const std::array<float, 4>& colour) {
  Layer layer;
  layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.mode = 1.0f;
  layer.color = colour;
  return layer;
}

// The canvas is cleared to opaque black just before the background: a flat colour drawn over it
// gives (rgb·a, 1) at every pixel, which a clear of the canvas gives at once instead of shading
// each of its pixels.
platform::Result<void> fill_canvas(Compositor& c, const std::array<float, 4>& colour) {
  const float a = colour[3];
  c.device.clear_render_target_view(c.targets.canvas_rtv,
                                    {colour[0] * a, colour[1] * a, colour[2] * a, 1.0f});
  return {};
}

}  // namespace

std::optional<BlurPlan> blur_plan(float intensity) {
  if (!(intensity > 0.001f)) return std::nullopt;
  const float x = std::fmin(intensity, 1.0f) * 35.2f;
  BlurPlan plan;
  plan.levels = x <= 4.0f ? 1 : (x <= 12.0f ? 2 : 3);
  plan.offset = x / float(1 << plan.levels);
  return plan;
}

void blur_canvas(Compositor& c, float intensity) {
  const auto plan = blur_plan(intensity);
  if (!plan) return;
  struct Level {
    const gpu::RtvPtr* rtv;
    const gpu::SrvPtr* srv;
    std::uint32_t w, h;
  };
  const RenderTargets& t = c.targets;
  const Level levels[4] = {
      {&t.canvas_rtv, &t.canvas_srv, c.width, c.height},
      {&t.half.rtv, &t.half.srv, t.half.width, t.half.height},
      {&t.quarter.rtv, &t.quarter.srv, t.quarter.width, t.quarter.height},
      {&t.eighth.rtv, &t.eighth.srv, t.eighth.width, t.eighth.height},
  };
  const int n = plan->levels;
  auto params = [&](const Level& from) {
    return std::array<float, 4>{1.0f / float(std::max(from.w, 1u)), 1.0f / float(std::max(from.h, 1u)),
                                plan->offset, 0.0f};
  };
  for (int i = 0; i < n; ++i) {
    blur_pass(c, *levels[i + 1].rtv, *levels[i].srv, c.blur_down_ps, levels[i + 1].w,
              levels[i + 1].h, params(levels[i]));
  }
  for (int i = n; i >= 1; --i) {
    blur_pass(c, *levels[i - 1].rtv, *levels[i].srv, c.blur_up_ps, levels[i - 1].w,
              levels[i - 1].h, params(levels[i]));
  }
}

platform::Result<void> draw_background(Compositor& c, const BackgroundInputs& in) {
  auto drawn = draw_background_as_asked(c, in);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return {};
}

platform::Result<bool> draw_background_as_asked(Compositor& c, const BackgroundInputs& in) {
  auto as_asked = [](platform::Result<void> r) -> platform::Result<bool> {
    if (!r) return std::unexpected(std::move(r.error()));
    return true;
  };
  const std::array<float, 4>& fallback = c.render_params.background;
  const float W = float(c.width);
  const float H = float(c.height);
  if (!in.background) {
    if (in.background_blur > 0.0f && in.screen) {
      // The screen picture, 12 % larger than the canvas, blurred and veiled.
      Layer screen;
      screen.dst = {-0.06f, -0.06f, 1.12f, 1.12f};
      screen.src = {0.0f, 0.0f, in.su, in.sv};
      screen.quad_px = {W, H};
      screen.mode = 0.0f;
      screen.color = {1.0f, 1.0f, 1.0f, 1.0f};
      const gpu::SrvPtr planes[2] = {in.screen->luma, in.screen->chroma};
      c.device.set_shader_resources(0, planes);
      auto drawn = draw_layer(c, screen);
      const gpu::SrvPtr none[2] = {nullptr, nullptr};
      c.device.set_shader_resources(0, none);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      if (auto made = c.ensure_blur_pyramid(); !made) return std::unexpected(std::move(made.error()));
      blur_canvas(c, in.background_blur);
      bind_canvas_pipeline(c);
      return as_asked(draw_layer(c, flat_colour({0.0f, 0.0f, 0.0f, 0.35f})));
    }
    return as_asked(fill_canvas(c, fallback));
  }
  if (const auto* colour = in.background->color()) {
    return as_asked(fill_canvas(c, parse_color(colour->color).value_or(fallback)));
  }
  if (const auto* gradient = in.background->gradient()) {
    const float theta = gradient->angleDeg * kDegreesToRadians;
    Layer layer = build_gradient_stops(gradient->stops, gradient->offsets, fallback);
    layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
    const float speed = motion_speed(gradient->motion);
    const bool moving = speed > 0.0f;
    layer.fx = {std::sin(theta), -std::cos(theta), moving ? wrapped_time(in.anim_time) : 0.0f, speed};
    layer.mb = {moving ? W / H : 0.0f, 0.0f, 0.0f, 0.0f};
    return as_asked(draw_layer(c, layer));
  }
  const auto* image = in.background->image();
  bool repeated = false;
  auto drawn = draw_image_layer(c, image->path, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f}, 0.0f, W / H,
                                image->motion, in.anim_time, &repeated);
  if (drawn) return true;
  // Told once: the cache remembers the failure until the file changes.
  if (!repeated) std::cerr << "[compositor] wallpaper image \"" + image->path + "\" : " + drawn.error().text() + "\n";
  auto filled = fill_canvas(c, fallback);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return false;
}

}  // namespace skylume
