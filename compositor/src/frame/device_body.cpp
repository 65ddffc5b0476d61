#include "compositor/src/frame/device_body.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compositor/src/frame/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"

namespace skylume {
namespace {

struct PixelBox {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width() const { return std::uint32_t(x1 - x0); }
  std::uint32_t height() const { return std::uint32_t(y1 - y0); }
};

// The whole pixels the layer's quad touches, inside the canvas (empty when it misses it).
PixelBox pixel_box(const Layer& layer, std::uint32_t w, std::uint32_t h) {
  const double W = w, H = h;
  auto clamp_to = [](double v, double hi) {
    if (!(v > 0.0)) return 0.0;  // NaN too
    return std::min(v, hi);
  };
  PixelBox box;
  box.x0 = std::int32_t(clamp_to(std::floor(double(layer.dst[0]) * W), W));
  box.y0 = std::int32_t(clamp_to(std::floor(double(layer.dst[1]) * H), H));
  box.x1 = std::int32_t(clamp_to(std::ceil(double(layer.dst[0] + layer.dst[2]) * W), W));
  box.y1 = std::int32_t(clamp_to(std::ceil(double(layer.dst[1] + layer.dst[3]) * H), H));
  box.x1 = std::max(box.x1, box.x0);
  box.y1 = std::max(box.y1, box.y0);
  return box;
}

bool holds(const Compositor& c, const Layer& body) {
  const auto& kept = c.device_body_cache;
  return kept && kept->canvas_width == c.width && kept->canvas_height == c.height &&
         std::memcmp(&kept->layer, &body, sizeof(Layer)) == 0;  // bit for bit: what the shader reads
}

// Draws the body into a new texture of its box; none when the texture cannot be made.
platform::Result<std::optional<DeviceBodyCache>> draw_into_texture(Compositor& c, const Layer& body,
                                                                   const PixelBox& box) {
  gpu::Device& d = c.device;
  gpu::TextureDesc desc;
  desc.width = box.width();
  desc.height = box.height();
  desc.format = gpu::Format::rgba8;
  desc.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
  auto texture = d.create_texture_2d(desc);
  if (!texture) return std::optional<DeviceBodyCache>{};
  auto rtv = d.create_render_target_view(*texture);
  auto srv = d.create_shader_resource_view(*texture);
  if (!rtv || !srv) return std::optional<DeviceBodyCache>{};

  d.set_render_target(*rtv);
  d.clear_render_target_view(*rtv, {0.0f, 0.0f, 0.0f, 0.0f});
  // The canvas viewport moved by the box's corner: every pixel of the texture is shaded with the
  // inputs of the canvas pixel it stands for.
  d.set_viewport({-float(box.x0), -float(box.y0), float(c.width), float(c.height), 0.0f, 1.0f});
  auto drawn = draw_layer(c, body);
  bind_canvas_pipeline(c);
  if (!drawn) return std::unexpected(std::move(drawn.error()));

  DeviceBodyCache kept;
  kept.layer = body;
  kept.canvas_width = c.width;
  kept.canvas_height = c.height;
  kept.x = box.x0;
  kept.y = box.y0;
  kept.width = box.width();
  kept.height = box.height();
  kept.srv = std::move(*srv);
  return std::optional<DeviceBodyCache>{std::move(kept)};
}

// Lays the kept body over the canvas: its texels land on whole pixels, so sampling is exact.
void lay_over_canvas(Compositor& c, const DeviceBodyCache& kept) {
  gpu::Device& d = c.device;
  // A failure is kept for render_frame.
  (void)settle_picture_under(c, gpu::Box{std::uint32_t(std::max(kept.x, 0)), std::uint32_t(std::max(kept.y, 0)),
                                         std::uint32_t(std::clamp<std::int64_t>(std::int64_t(kept.x) + kept.width, 0, c.width)),
                                         std::uint32_t(std::clamp<std::int64_t>(std::int64_t(kept.y) + kept.height, 0, c.height))});
  d.set_render_target(c.targets.canvas_rtv);
  d.set_viewport({float(kept.x), float(kept.y), float(kept.width), float(kept.height), 0.0f, 1.0f});
  d.set_vertex_shader(c.fullscreen_vs);
  d.set_pixel_shader(c.copy_ps);
  d.set_shader_resource(0, kept.srv);
  d.set_topology(gpu::Topology::triangle_list);
  d.set_blend_state(c.blend_over, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
  d.draw(3);
  d.set_shader_resource(0, nullptr);
  bind_canvas_pipeline(c);
}

}  // namespace

platform::Result<void> draw_device_body(Compositor& c, const Layer& body) {
  if (holds(c, body)) {
    lay_over_canvas(c, *c.device_body_cache);
    return {};
  }
  c.device_body_cache.reset();
  const PixelBox box = pixel_box(body, c.width, c.height);
  if (box.width() == 0 || box.height() == 0) return {};  // wholly outside the canvas
  auto kept = draw_into_texture(c, body, box);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return draw_layer(c, body);
  c.device_body_cache = std::move(**kept);
  lay_over_canvas(c, *c.device_body_cache);
  return {};
}

}  // namespace skylume
