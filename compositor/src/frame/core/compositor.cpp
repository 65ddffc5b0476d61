// Compositor construction, pipeline objects and release.

#include "compositor/src/frame/core/compositor.hpp"

#include <cstdio>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/annotations/text_renderer.hpp"

namespace skylume {
namespace {

platform::Result<gpu::VertexShaderPtr> vertex_shader(gpu::Device& device, std::string_view name) {
  return device.create_vertex_shader(name, shaders::source(name));
}

platform::Result<gpu::PixelShaderPtr> pixel_shader(gpu::Device& device, std::string_view name) {
  return device.create_pixel_shader(name, shaders::source(name));
}

platform::Result<gpu::BlendPtr> blend_state(gpu::Device& device, const gpu::BlendDesc& desc,
                                            const char* name) {
  auto state = device.create_blend_state(desc);
  if (state) gpu::set_name(**state, name);
  return state;
}

}  // namespace

std::uint32_t canvas_dimension(std::uint32_t requested) {
  if (requested < 3) return 2;
  if (requested == 0xFFFFFFFFu) return 0xFFFFFFFEu;  // rounding up would wrap to 0
  return (requested + 1) & ~1u;
}

platform::Result<Compositor> Compositor::create(const GpuDevice& gpu_device, std::uint32_t w,
                                                std::uint32_t h) {
  Compositor c;
  c.width = canvas_dimension(w);
  c.height = canvas_dimension(h);
  c.device = gpu_device.device;
  c.is_warp = gpu_device.is_warp;
  gpu::Device& d = c.device;

  auto targets = create_render_targets(d, c.width, c.height);
  if (!targets) return std::unexpected(targets.error());
  c.targets = std::move(*targets);

#define TRY_ASSIGN(field, expr)                                   \
  do {                                                            \
    auto made_ = (expr);                                          \
    if (!made_) return std::unexpected(std::move(made_.error())); \
    c.field = std::move(*made_);                                  \
  } while (0)

  TRY_ASSIGN(layer_vs, vertex_shader(d, "layer_vs"));
  TRY_ASSIGN(layer_ps, pixel_shader(d, "layer_ps"));
  TRY_ASSIGN(fullscreen_vs, vertex_shader(d, "fullscreen_vs"));
  TRY_ASSIGN(nv12_luma_ps, pixel_shader(d, "nv12_luma_ps"));
  TRY_ASSIGN(nv12_chroma_ps, pixel_shader(d, "nv12_chroma_ps"));

  gpu::SamplerDesc sampler;  // linear, clamp on U, V and W, LOD 0 to the largest float
  sampler.filter = gpu::Filter::min_mag_mip_linear;
  sampler.address_u = sampler.address_v = sampler.address_w = gpu::AddressMode::clamp;
  TRY_ASSIGN(sampler, d.create_sampler_state(sampler));

  gpu::BufferDesc buffer;
  buffer.byte_width = sizeof(LayerConstants);
  buffer.usage = gpu::Usage::dynamic;
  buffer.bind_flags = gpu::bind_constant_buffer;
  buffer.cpu_access = gpu::cpu_access_write;
  TRY_ASSIGN(layer_buffer, d.create_buffer(buffer));

  gpu::BlendDesc over;  // premultiplied over, colour and alpha alike
  over.enable = true;
  over.src = over.src_alpha = gpu::Blend::one;
  over.dest = over.dest_alpha = gpu::Blend::inv_src_alpha;
  over.op = over.op_alpha = gpu::BlendOp::add;
  TRY_ASSIGN(blend_over, blend_state(d, over, "blend_over"));
  TRY_ASSIGN(blend_opaque, blend_state(d, gpu::BlendDesc{}, "blend_opaque"));

  TRY_ASSIGN(copy_ps, pixel_shader(d, "copy_ps"));

  gpu::BlendDesc accumulate;  // source x blend factor + destination
  accumulate.enable = true;
  accumulate.src = accumulate.src_alpha = gpu::Blend::blend_factor;
  accumulate.dest = accumulate.dest_alpha = gpu::Blend::one;
  accumulate.op = accumulate.op_alpha = gpu::BlendOp::add;
  TRY_ASSIGN(blend_accumulate, blend_state(d, accumulate, "blend_accumulate"));
#undef TRY_ASSIGN

  // Without a text renderer the compositor still works; text annotations are then skipped.
  if (auto text = TextRenderer::create()) {
    c.text_renderer = std::move(*text);
  } else {
    std::fprintf(stderr, "[texte] init Pango/Cairo impossible, annotations texte désactivées: %s\n",
                 text.error().message().c_str());
  }
  return c;
}

Compositor::~Compositor() {
  // Release order: device references; targets and pipeline objects; cursor track; decoded-frame
  // textures; scene; text renderer and caches; mask texture; scaled NV12 set; segmentation
  // target; segmentation worker (joined) and inline segmenter; the mask slot; model input;
  // encoder staging; depth-of-field target.
  device = gpu::Device();
  targets.canvas.reset();
  targets.canvas_rtv.reset();
  targets.canvas_srv.reset();
  targets.staging.reset();
  layer_vs.reset();
  layer_ps.reset();
  fullscreen_vs.reset();
  nv12_luma_ps.reset();
  nv12_chroma_ps.reset();
  sampler.reset();
  layer_buffer.reset();
  blend_over.reset();
  blend_opaque.reset();
  targets.nv12.reset();
  targets.nv12_luma.reset();
  targets.nv12_chroma.reset();
  gaussian_ps.reset();
  copy_ps.reset();
  targets.half = {};
  blur_down_ps.reset();
  blur_up_ps.reset();
  targets.quarter = {};
  targets.eighth = {};
  targets.snapshot.reset();
  targets.snapshot_srv.reset();
  targets.accumulation.reset();
  targets.accumulation_rtv.reset();
  targets.accumulation_srv.reset();
  blend_accumulate.reset();
  targets.shadow = {};
  cursor_track.reset();
  frame_textures.clear();
  current_scene.reset();
  text_renderer.reset();
  text_textures.clear();
  annotation_images.clear();
  image_textures.clear();
  image_failures.clear();
  sprite_textures.clear();
  mask_texture.reset();
  scaled_nv12.reset();
  segmentation_target.reset();
  segmentation_worker.reset();
  segmenter.reset();
  latest_mask.reset();
  segmentation_rgb.clear();
  encoder_staging.reset();
  dof_target.reset();
  dof_levels.clear();
}

}  // namespace skylume
