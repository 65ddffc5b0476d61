// Render targets (those only some scenes use made on first use), read-back, NV12 output and the two small operations on segmentation mode and
// the decoded-frame cache.

#include <algorithm>
#include <cstring>
#include <utility>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/core/compositor.hpp"

namespace skylume {
namespace {

gpu::TextureDesc rgba_desc(std::uint32_t w, std::uint32_t h) {
  gpu::TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = gpu::Format::rgba8;
  d.usage = gpu::Usage::default_;
  d.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
  return d;
}

gpu::TextureDesc nv12_desc(std::uint32_t w, std::uint32_t h) {
  gpu::TextureDesc d = rgba_desc(w, h);
  d.format = gpu::Format::nv12;
  return d;
}

platform::Result<gpu::TexturePtr> named_texture(gpu::Device& device, const gpu::TextureDesc& desc,
                                                const char* name) {
  auto made = device.create_texture_2d(desc);
  if (made) gpu::set_name(**made, name);
  return made;
}

platform::Result<RgbaTarget> named_rgba_target(gpu::Device& device, std::uint32_t w,
                                               std::uint32_t h, const char* name) {
  auto made = create_rgba_target(device, w, h);
  if (made) {
    gpu::set_name(*made->rtv, name);
    gpu::set_name(*made->srv, name);
  }
  return made;
}

// One full-screen pass of three vertices into `target` of the given viewport size.
void fullscreen_pass(Compositor& c, const gpu::RtvPtr& target, float w, float h,
                     const gpu::PixelShaderPtr& shader) {
  gpu::Device& d = c.device;
  d.set_render_target(target);
  d.set_viewport(gpu::Viewport{0, 0, w, h, 0, 1});
  d.set_pixel_shader(shader);
  d.draw(3);
}

}  // namespace

platform::Result<RgbaTarget> create_rgba_target(gpu::Device& device, std::uint32_t w,
                                                std::uint32_t h) {
  auto texture = device.create_texture_2d(rgba_desc(w, h));
  if (!texture) return std::unexpected(texture.error());
  auto rtv = device.create_render_target_view(*texture);
  if (!rtv) return std::unexpected(rtv.error());
  auto srv = device.create_shader_resource_view(*texture);
  if (!srv) return std::unexpected(srv.error());
  // The texture reference is dropped here; the views keep the resource alive.
  return RgbaTarget{*rtv, *srv, w, h};
}

platform::Result<gpu::RtvPtr> create_rtv_with_format(gpu::Device& device,
                                                     const gpu::TexturePtr& texture,
                                                     gpu::Format format) {
  gpu::RenderTargetViewDesc desc;
  desc.format = format;
  desc.mip_slice = 0;
  return device.create_render_target_view(texture, &desc);
}

platform::Result<RenderTargets> create_render_targets(gpu::Device& d, std::uint32_t w,
                                                      std::uint32_t h) {
  RenderTargets t;  // released as a whole when a step fails
#define TRY(field, expr)                                          \
  do {                                                            \
    auto made_ = (expr);                                          \
    if (!made_) return std::unexpected(std::move(made_.error())); \
    t.field = std::move(*made_);                                  \
  } while (0)

  TRY(canvas, named_texture(d, rgba_desc(w, h), "canvas"));
  TRY(canvas_rtv, d.create_render_target_view(t.canvas));
  TRY(canvas_srv, d.create_shader_resource_view(t.canvas));

  TRY(nv12, named_texture(d, nv12_desc(w, h), "nv12"));
  TRY(nv12_luma, create_rtv_with_format(d, t.nv12, gpu::Format::r8));
  TRY(nv12_chroma, create_rtv_with_format(d, t.nv12, gpu::Format::rg8));
#undef TRY
  return t;
}

platform::Result<void> Compositor::ensure_blur_pyramid() {
  if (!targets.half.rtv || !targets.quarter.rtv || !targets.eighth.rtv) {
    const std::uint32_t hw = std::max(width / 2, 1u), hh = std::max(height / 2, 1u);
    // Made whole or not at all: a failure keeps none of the three.
    auto half = named_rgba_target(device, hw, hh, "half");
    if (!half) return std::unexpected(std::move(half.error()));
    auto quarter = named_rgba_target(device, std::max(hw / 2, 1u), std::max(hh / 2, 1u), "quarter");
    if (!quarter) return std::unexpected(std::move(quarter.error()));
    auto eighth = named_rgba_target(device, std::max(hw / 4, 1u), std::max(hh / 4, 1u), "eighth");
    if (!eighth) return std::unexpected(std::move(eighth.error()));
    targets.half = std::move(*half);
    targets.quarter = std::move(*quarter);
    targets.eighth = std::move(*eighth);
  }
  for (auto [shader, name] : {std::pair{&blur_down_ps, "blur_down_ps"}, std::pair{&blur_up_ps, "blur_up_ps"},
                              std::pair{&gaussian_ps, "gaussian_ps"}}) {
    if (*shader) continue;
    auto made = device.create_pixel_shader(name, shaders::source(name));
    if (!made) return std::unexpected(std::move(made.error()));
    *shader = std::move(*made);
  }
  return {};
}

platform::Result<void> Compositor::ensure_shadow_target() {
  if (targets.shadow.rtv) return {};
  auto made = named_rgba_target(device, width, height, "shadow");
  if (!made) return std::unexpected(std::move(made.error()));
  targets.shadow = std::move(*made);
  return {};
}

platform::Result<void> Compositor::ensure_readback_staging() {
  if (targets.staging) return {};
  gpu::TextureDesc desc = rgba_desc(width, height);
  desc.usage = gpu::Usage::staging;
  desc.bind_flags = 0;
  desc.cpu_access = gpu::cpu_access_read;
  auto made = named_texture(device, desc, "staging");
  if (!made) return std::unexpected(std::move(made.error()));
  targets.staging = std::move(*made);
  return {};
}

platform::Result<void> Compositor::ensure_accumulation() {
  if (targets.accumulation) return {};
  auto texture = named_texture(device, rgba_desc(width, height), "accumulation");
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto rtv = device.create_render_target_view(*texture);
  if (!rtv) return std::unexpected(std::move(rtv.error()));
  auto srv = device.create_shader_resource_view(*texture);
  if (!srv) return std::unexpected(std::move(srv.error()));
  targets.accumulation_rtv = std::move(*rtv);
  targets.accumulation_srv = std::move(*srv);
  targets.accumulation = std::move(*texture);
  return {};
}

platform::Result<void> Compositor::ensure_snapshot() {
  if (targets.snapshot) return {};
  gpu::TextureDesc desc = rgba_desc(width, height);
  desc.mip_levels = 0;  // the full chain
  desc.misc_flags = gpu::misc_generate_mips;
  auto texture = named_texture(device, desc, "snapshot");
  if (!texture) return std::unexpected(std::move(texture.error()));
  auto srv = device.create_shader_resource_view(*texture);
  if (!srv) return std::unexpected(std::move(srv.error()));
  targets.snapshot_srv = std::move(*srv);
  targets.snapshot = std::move(*texture);
  return {};
}

platform::Result<RgbaFrame> Compositor::read_frame_rgba() {
  if (auto made = ensure_readback_staging(); !made) return std::unexpected(std::move(made.error()));
  device.copy_resource(targets.staging, targets.canvas);
  auto mapped = device.map(targets.staging, 0, gpu::MapType::read);
  if (!mapped) return std::unexpected(mapped.error());
  RgbaFrame frame;
  frame.width = width;
  frame.height = height;
  const std::size_t row = std::size_t(width) * 4;
  // Appended row by row into reserved memory: a resize would first zero the whole frame.
  frame.pixels.reserve(row * height);
  const auto* source = static_cast<const std::uint8_t*>(mapped->data);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* line = source + std::size_t(y) * mapped->row_pitch;
    frame.pixels.insert(frame.pixels.end(), line, line + row);
  }
  device.unmap(targets.staging, 0);
  return frame;
}

platform::Result<gpu::TexturePtr> Compositor::convert_to_nv12(std::uint32_t out_w,
                                                              std::uint32_t out_h) {
  gpu::Device& d = device;
  d.set_blend_state(blend_opaque, {0, 0, 0, 0}, 0xFFFFFFFF);
  d.set_vertex_shader(fullscreen_vs);
  d.set_sampler(0, sampler);
  d.set_topology(gpu::Topology::triangle_list);

  if (out_w == width && out_h == height) {
    // Only where the canvas changed since the last conversion (and, for luma, was not written with
    // the picture): each output pixel reads its own canvas pixel (luma) or 2 x 2 block (chroma),
    // so the others hold their values.
    const std::uint64_t writes = gpu::write_count(*targets.canvas);
    const BoxSet all{gpu::Box{0, 0, width, height}};
    const bool damage_holds = canvas_damage && canvas_damage->canvas_writes == writes;
    // Where the owner writes the picture itself the output keeps stale pixels, converted again
    // by a later conversion that needs them (they stay damaged).
    const BoxSet no_boxes;
    const BoxSet& left_out = direct_picture ? direct_picture->boxes : no_boxes;
    const BoxSet luma_boxes = boxes_without(damage_holds ? canvas_damage->luma : all, left_out);
    const BoxSet chroma_boxes = boxes_without(damage_holds ? canvas_damage->chroma : all, left_out);
    // Overlapping boxes convert some pixels twice, to the same values.
    if (!luma_boxes.empty()) {
      d.set_render_target(targets.nv12_luma);
      d.set_shader_resource(0, targets.canvas_srv);
      for (const gpu::Box& box : luma_boxes) {
        d.set_scissor(box);
        fullscreen_pass(*this, targets.nv12_luma, float(width), float(height), nv12_luma_ps);
      }
    }
    if (!chroma_boxes.empty()) {
      d.set_render_target(targets.nv12_chroma);
      d.set_shader_resource(0, targets.canvas_srv);
      for (const gpu::Box& box : chroma_boxes) {
        const gpu::Box even = box_to_even(box, width, height);
        d.set_scissor(gpu::Box{even.left / 2, even.top / 2, even.right / 2, even.bottom / 2});
        fullscreen_pass(*this, targets.nv12_chroma, float(width) * 0.5f, float(height) * 0.5f, nv12_chroma_ps);
      }
    }
    d.set_scissor(std::nullopt);
    d.set_shader_resource(0, nullptr);
    canvas_damage = CanvasDamage{writes, left_out, left_out};
    return targets.nv12;
  }

  if (!scaled_nv12 || scaled_nv12->width != out_w || scaled_nv12->height != out_h) {
    ScaledNv12Targets set;
    auto rgba = named_rgba_target(d, out_w, out_h, "scaled");
    if (!rgba) return std::unexpected(rgba.error());
    set.rgba_rtv = rgba->rtv;
    set.rgba_srv = rgba->srv;
    auto nv12 = named_texture(d, nv12_desc(out_w, out_h), "scaled_nv12");
    if (!nv12) return std::unexpected(nv12.error());
    set.nv12 = *nv12;
    auto luma = create_rtv_with_format(d, set.nv12, gpu::Format::r8);
    if (!luma) return std::unexpected(luma.error());
    set.luma = *luma;
    auto chroma = create_rtv_with_format(d, set.nv12, gpu::Format::rg8);
    if (!chroma) return std::unexpected(chroma.error());
    set.chroma = *chroma;
    set.width = out_w;
    set.height = out_h;
    scaled_nv12 = std::move(set);  // only now is the old set released
  }
  const ScaledNv12Targets& set = *scaled_nv12;

  // Scale: one bilinear pass through the linear clamp sampler.
  d.set_render_target(set.rgba_rtv);
  d.set_shader_resource(0, targets.canvas_srv);
  fullscreen_pass(*this, set.rgba_rtv, float(out_w), float(out_h), copy_ps);
  d.set_shader_resource(0, nullptr);
  // Luma, then chroma at half size in whole pixels.
  d.set_render_target(set.luma);
  d.set_shader_resource(0, set.rgba_srv);
  fullscreen_pass(*this, set.luma, float(out_w), float(out_h), nv12_luma_ps);
  fullscreen_pass(*this, set.chroma, float(out_w / 2), float(out_h / 2), nv12_chroma_ps);
  d.set_shader_resource(0, nullptr);
  return set.nv12;
}

platform::Result<void> Compositor::resize_targets(std::uint32_t w, std::uint32_t h) {
  auto made = create_render_targets(device, w, h);
  if (!made) return std::unexpected(made.error());
  targets = std::move(*made);
  width = w;
  height = h;
  scaled_nv12.reset();  // the targets made on first use went with the old set
  canvas_memo.reset();
  canvas_damage.reset();
  return {};
}

void Compositor::set_synchronous_segmentation(bool on) {
  if (on == synchronous_segmentation) return;
  synchronous_segmentation = on;
  segmentation_worker.reset();  // its release stops and joins the thread
  segmenter.reset();
  std::lock_guard lock(latest_mask->mutex);
  latest_mask->mask.reset();
}

void Compositor::clear_frame_texture_cache() {
  // std::map keeps no capacity to preserve; releasing the entries is what matters.
  frame_textures.clear();
}

}  // namespace skylume
