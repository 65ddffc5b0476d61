#include "compositor/src/frame/deferred_picture.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compositor/src/frame/compositor.hpp"
#include "compositor/src/frame/layer_constants.hpp"
#include "compositor/src/media/picture_sampler.hpp"

namespace skylume {

std::optional<DirectPicture> plan_direct_picture(const Layer& layer, const gpu::Box& interior, float canvas_w,
                                                 float canvas_h, float tex_w, float tex_h) {
  // Inward to even coordinates: the chroma of every 2 x 2 block inside comes from the CPU alone.
  const gpu::Box even{(interior.left + 1) & ~1u, (interior.top + 1) & ~1u, interior.right & ~1u,
                      interior.bottom & ~1u};
  if (even.right <= even.left || even.bottom <= even.top) return std::nullopt;
  // The vertex program spans dst with src: at canvas pixel position p (from the canvas's left
  // edge) the texture coordinate is src.x + (p - X0) / (X1 - X0) * (src.z - src.x).
  const double x0 = double(layer.dst[0]) * canvas_w, x1 = double(layer.dst[0] + layer.dst[2]) * canvas_w;
  const double y0 = double(layer.dst[1]) * canvas_h, y1 = double(layer.dst[1] + layer.dst[3]) * canvas_h;
  DirectPicture d;
  d.x_scale = (double(layer.src[2]) - layer.src[0]) * tex_w / (x1 - x0);
  d.x_origin = double(layer.src[0]) * tex_w - x0 * d.x_scale;
  d.y_scale = (double(layer.src[3]) - layer.src[1]) * tex_h / (y1 - y0);
  d.y_origin = double(layer.src[1]) * tex_h - y0 * d.y_scale;
  if (!std::isfinite(d.x_scale + d.x_origin + d.y_scale + d.y_origin)) return std::nullopt;
  d.boxes = {even};
  return d;
}

platform::Result<void> sample_direct_picture(const DirectPicture& direct, const AVFrame& picture, AVFrame& out) {
  const PictureMapping mapping{{direct.x_origin, direct.x_scale}, {direct.y_origin, direct.y_scale}};
  std::vector<PixelRect> rects;
  rects.reserve(direct.boxes.size());
  for (const gpu::Box& box : direct.boxes) {
    rects.push_back({int(box.left), int(box.top), int(box.right), int(box.bottom)});
  }
  if (direct.trail) return sample_picture_trail(picture, *direct.trail, out, rects);
  return sample_picture(picture, mapping, out, rects);
}

platform::Result<void> settle_picture_under(Compositor& c, const gpu::Box& box) {
  if (!c.deferred_picture || c.deferred_picture->settling || c.deferred_picture->owed.empty()) return {};
  DeferredPicture& deferred = *c.deferred_picture;
  const gpu::Box even = box_to_even(box, c.width, c.height);
  BoxSet parts;
  for (const gpu::Box& owed : deferred.owed) {
    if (const auto part = box_intersection(owed, even)) parts.push_back(*part);
  }
  if (parts.empty()) return {};

  gpu::Device& d = c.device;
  auto program = c.layer_programs.program_for(d, deferred.layer);
  if (!program) {
    if (!deferred.failure) deferred.failure = program.error();
    return std::unexpected(std::move(program.error()));
  }
  deferred.settling = true;
  const gpu::BoundState saved = d.bound_state();
  platform::Result<void> drawn = upload_layer_constants(c, deferred.layer);
  if (drawn) {
    d.set_render_target(c.targets.canvas_rtv);
    d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
    d.set_vertex_shader(c.layer_vs);
    d.set_pixel_shader(*program);
    d.set_sampler(0, c.sampler);
    d.set_topology(gpu::Topology::triangle_strip);
    d.set_blend_state(c.blend_over, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
    const gpu::SrvPtr planes[3] = {deferred.luma, deferred.chroma, deferred.image};
    d.set_shader_resources(0, planes);
    for (const gpu::Box& part : parts) {
      d.set_scissor(part);
      const std::uint64_t before = gpu::write_count(*c.targets.canvas);
      d.draw(4);
      if (c.canvas_draws && gpu::write_count(*c.targets.canvas) == before + 1) {
        ++c.canvas_draws->draws;
        add_box(c.canvas_draws->boxes, part);
      }
    }
    deferred.owed = boxes_without(deferred.owed, {even});
  }
  d.restore_state(saved);
  deferred.settling = false;
  if (!drawn && !deferred.failure) deferred.failure = drawn.error();
  return drawn;
}

platform::Result<void> settle_picture(Compositor& c) {
  return settle_picture_under(c, gpu::Box{0, 0, c.width, c.height});
}

platform::Result<void> settle_picture_under_layer(Compositor& c, const Layer& layer) {
  if (!c.deferred_picture || c.deferred_picture->settling || c.deferred_picture->owed.empty()) return {};
  const gpu::BoundState bound = c.device.bound_state();
  if (bound.targets[0] != c.targets.canvas_rtv) return {};
  const auto cover = quad_cover(layer, c.width, c.height);
  gpu::Box box = cover ? cover->outer : gpu::Box{0, 0, c.width, c.height};
  if (bound.scissor) {
    const auto inside = box_intersection(box, *bound.scissor);
    if (!inside) return {};
    box = *inside;
  }
  return settle_picture_under(c, box);
}

}  // namespace skylume
