#include "compositor/src/frame/footage/depth_of_field.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/footage/screen_layers.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/media/picture_rgba.hpp"

namespace skylume {

DofSize depth_of_field_size(std::uint32_t W, std::uint32_t H) {
  DofSize s;
  s.width = std::max((W + 1) / 2, 1u);
  s.height = std::max((H + 1) / 2, 1u);
  const std::uint32_t side = std::max(s.width, s.height);
  std::uint32_t levels = 0;
  for (std::uint32_t v = side; v > 0; v >>= 1) ++levels;  // floor(log2(side)) + 1
  s.mips = std::min(levels, 5u);
  return s;
}

bool placement_is_3d(const ScreenPlacement& p) {
  return p.orbit.has_value() || std::fabs(p.tilt[0]) >= 0.01f || std::fabs(p.tilt[1]) >= 0.01f ||
         std::fabs(p.tilt[2]) >= 0.01f;
}

platform::Result<gpu::SrvPtr> prepare_depth_of_field(Compositor& c, const ScreenPlacement& p,
                                                     const FrameViews& screen, const AVFrame* picture) {
  if (!p.depth_of_field || !placement_is_3d(p)) return gpu::SrvPtr{};
  const DofSize size = depth_of_field_size(c.width, c.height);
  if (!c.dof_target || c.dof_target->width != size.width || c.dof_target->height != size.height) {
    gpu::TextureDesc desc;
    desc.width = size.width;
    desc.height = size.height;
    desc.mip_levels = size.mips;
    desc.array_size = 1;
    desc.format = gpu::Format::rgba8;
    desc.usage = gpu::Usage::default_;
    desc.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
    desc.misc_flags = gpu::misc_generate_mips;
    auto texture = c.device.create_texture_2d(desc);
    if (!texture) return std::unexpected(std::move(texture.error()));
    gpu::set_name(**texture, "depth_of_field");
    auto rtv = c.device.create_render_target_view(*texture);
    if (!rtv) return std::unexpected(std::move(rtv.error()));
    auto srv = c.device.create_shader_resource_view(*texture);
    if (!srv) return std::unexpected(std::move(srv.error()));
    OwnedTarget made;
    made.texture = std::move(*texture);
    made.rtv = std::move(*rtv);
    made.srv = std::move(*srv);
    made.width = size.width;
    made.height = size.height;
    c.dof_target = std::move(made);
  }
  const OwnedTarget& target = *c.dof_target;
  if (picture) {
    // Sampled and shrunk on the CPU and uploaded level by level: the program's pass over the whole
    // copy and the passes that make its mips cost several times more on the software rasteriser.
    const std::uint32_t levels = size.mips;
    const auto side = [](std::uint32_t n, std::uint32_t level) { return std::max(n >> level, 1u); };
    c.dof_levels.resize(levels);
    for (std::uint32_t level = 0; level < levels; ++level) {
      const std::uint32_t w = side(target.width, level), h = side(target.height, level);
      std::vector<std::uint8_t>& pixels = c.dof_levels[level];
      pixels.resize(std::size_t(w) * h * 4);
      if (level == 0) {
        if (auto sampled = resample_picture_rgba(*picture, w, h, pixels, std::size_t(w) * 4); !sampled) {
          return std::unexpected(std::move(sampled.error()));
        }
      } else {
        shrink_rgba_level(c.dof_levels[level - 1], side(target.width, level - 1), side(target.height, level - 1),
                          pixels, w, h);
      }
      c.device.update_subresource(target.texture, level, nullptr, pixels.data(), w * 4);
    }
    bind_canvas_pipeline(c);
    return target.srv;
  }
  bind_canvas_pipeline(c);
  c.device.set_shader_resource(5, nullptr);
  c.device.set_render_target(target.rtv);
  c.device.clear_render_target_view(target.rtv, {0.0f, 0.0f, 0.0f, 0.0f});
  c.device.set_viewport({0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f});
  Layer layer;
  layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.src = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.quad_px = {float(target.width), float(target.height)};
  layer.mode = 0.0f;
  layer.color = {1.0f, 1.0f, 1.0f, 1.0f};
  layer.src_prev = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.dst_prev = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.mb = {1.0f, 0.0f, 1.0f, 0.0f};
  bind_planes(c, screen);
  auto drawn = draw_layer(c, layer);
  unbind_planes(c);
  bind_canvas_pipeline(c);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  c.device.generate_mips(target.srv);
  return target.srv;
}

}  // namespace skylume
