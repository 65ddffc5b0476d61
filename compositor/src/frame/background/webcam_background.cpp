// Image layers, the webcam background and the blur pyramid pass.

#include "compositor/src/frame/background/webcam_background.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "compositor/src/timeline/color.hpp"
#include "compositor/src/frame/core/image_textures.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"

namespace skylume {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;

float motion_code(BackgroundMotion motion) {
  switch (motion) {
    case BackgroundMotion::Drift:
      return 1.0f;
    case BackgroundMotion::Aurora:
      return 2.0f;
    case BackgroundMotion::Waves:
      return 3.0f;
    case BackgroundMotion::None:
      break;
  }
  return 0.0f;
}

Layer solid_layer(const std::array<float, 4>& dst, const std::array<float, 2>& quad_px,
                  float radius_px, const Color& color) {
  Layer layer;
  layer.dst = dst;
  layer.quad_px = quad_px;
  layer.radius_px = radius_px;
  layer.mode = 1;
  layer.color = color;
  return layer;
}

constexpr Color kBlack{0, 0, 0, 1};

}  // namespace

std::array<float, 4> cover_crop(float image_aspect, float target_aspect) {
  if (image_aspect > target_aspect) {
    const float c = (1.0f - target_aspect / image_aspect) * 0.5f;
    return {c, 0.0f, 1.0f - c, 1.0f};
  }
  const float c = (1.0f - image_aspect / target_aspect) * 0.5f;
  return {0.0f, c, 1.0f, 1.0f - c};
}

platform::Result<void> draw_image_layer(Compositor& compositor, std::string_view text,
                                        const std::array<float, 4>& dst,
                                        const std::array<float, 2>& quad_px, float radius_px,
                                        float target_aspect, BackgroundMotion motion, float time,
                                        bool* repeated) {
  auto image = image_texture_cache(compositor, text, kWallpaperImage, repeated);
  if (!image) return std::unexpected(std::move(image.error()));
  const float aspect = float(image->width) / float(image->height);

  Layer layer;
  layer.dst = dst;
  layer.src = cover_crop(aspect, target_aspect);
  layer.quad_px = quad_px;
  layer.radius_px = radius_px;
  layer.mode = 6;
  const float code = motion_code(motion);
  if (code > 0.0f) {
    float t = std::fmod(time, 120.0f);
    if (t < 0.0f) t += 120.0f;
    layer.fx = {0.0f, 0.0f, t, code};
    layer.mb = {target_aspect, 0.0f, 0.0f, 0.0f};
  }
  compositor.device.set_shader_resource(2, image->view);
  (void)draw_layer(compositor, layer);
  return {};
}

void draw_webcam_background(Compositor& compositor, const std::optional<SceneBackground>& background,
                            const std::array<float, 4>& dst, const std::array<float, 2>& quad_px,
                            float radius_px) {
  if (!background) {
    (void)draw_layer(compositor, solid_layer(dst, quad_px, radius_px, kBlack));
    return;
  }
  if (const auto* color = background->color()) {
    (void)draw_layer(compositor,
               solid_layer(dst, quad_px, radius_px, parse_color(color->color).value_or(kBlack)));
    return;
  }
  if (const auto* gradient = background->gradient()) {
    // The webcam's gradient is static: its motion is not applied here.
    const float a = gradient->angleDeg * kDegreesToRadians;
    Layer layer = build_gradient_stops(gradient->stops, gradient->offsets, kBlack);
    layer.dst = dst;
    layer.quad_px = quad_px;
    layer.radius_px = radius_px;
    layer.mode = 5;
    layer.fx = {std::sin(a), -std::cos(a), 0.0f, 0.0f};
    (void)draw_layer(compositor, layer);
    return;
  }
  const auto* image = background->image();
  const float aspect = quad_px[1] > 0.0f ? quad_px[0] / quad_px[1] : 1.0f;
  bool repeated = false;
  auto drawn = draw_image_layer(compositor, image->path, dst, quad_px, radius_px, aspect,
                                BackgroundMotion::None, 0.0f, &repeated);
  if (!drawn) {
    if (!repeated) {  // told once: the cache remembers the failure until the file changes
      const std::string line = "[compositor] fond webcam \"" + image->path + "\" : " +
                               drawn.error().text() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    (void)draw_layer(compositor, solid_layer(dst, quad_px, radius_px, kBlack));
  }
}

void blur_pass(Compositor& compositor, const gpu::RtvPtr& target, const gpu::SrvPtr& source,
               const gpu::PixelShaderPtr& shader, std::uint32_t target_width,
               std::uint32_t target_height, const std::array<float, 4>& fx) {
  gpu::Device& device = compositor.device;
  device.set_blend_state(compositor.blend_opaque, {1, 1, 1, 1}, 0xFFFFFFFF);
  device.set_render_target(target);
  device.set_shader_resource(0, source);
  device.set_vertex_shader(compositor.fullscreen_vs);
  device.set_pixel_shader(shader);
  device.set_sampler(0, compositor.sampler);
  device.set_viewport({0.0f, 0.0f, float(target_width), float(target_height), 0.0f, 1.0f});
  Layer layer;
  layer.fx = fx;
  if (upload_layer_constants(compositor, layer)) device.draw(3);
  device.set_shader_resource(0, nullptr);
}

}  // namespace skylume
