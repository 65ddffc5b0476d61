// Decoded frame import into the compositor's private NV12 copies.

#include "compositor/src/frame/core/frame_import.hpp"

#include <string>

namespace skylume {

platform::Result<FrameViews> import_decoded_frame(gpu::Device& device, FrameTextureCache& cache,
                                                  const GpuFrame& frame) {
  if (!frame.texture) return platform::fail("frame has no D3D11 texture");
  const gpu::TexturePtr source = frame.texture;  // held for the whole call
  const gpu::TextureDesc& source_desc = gpu::describe(*source);
  if (frame.slice >= source_desc.array_size) {
    return platform::fail("frame slice " + std::to_string(frame.slice) +
                          " is outside the decoder texture's " +
                          std::to_string(source_desc.array_size) + " slices");
  }

  auto found = cache.find(source);
  bool reuse = false;
  if (found != cache.end()) {
    const gpu::TextureDesc& own = gpu::describe(*found->second.texture);
    reuse = own.width == source_desc.width && own.height == source_desc.height &&
            own.format == source_desc.format;
  }
  if (!reuse) {
    gpu::TextureDesc desc;
    desc.width = source_desc.width;
    desc.height = source_desc.height;
    desc.format = source_desc.format;
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.usage = gpu::Usage::default_;
    desc.bind_flags = gpu::bind_shader_resource;
    FrameTextures entry;
    auto texture = device.create_texture_2d(desc);
    if (!texture) return std::unexpected(std::move(texture.error()));
    entry.texture = std::move(*texture);
    gpu::ShaderResourceViewDesc view;
    view.most_detailed_mip = 0;
    view.mip_levels = 1;
    view.format = gpu::Format::r8;
    auto luma = device.create_shader_resource_view(entry.texture, &view);
    if (!luma) return std::unexpected(std::move(luma.error()));
    entry.luma = std::move(*luma);
    view.format = gpu::Format::rg8;
    auto chroma = device.create_shader_resource_view(entry.texture, &view);
    if (!chroma) return std::unexpected(std::move(chroma.error()));
    entry.chroma = std::move(*chroma);
    found = cache.insert_or_assign(source, std::move(entry)).first;
  }

  // The copy runs on every import: a reused entry gets this frame's picture.
  device.copy_subresource_region(found->second.texture, 0, 0, 0, source,
                                 static_cast<std::uint32_t>(frame.slice), nullptr);
  return FrameViews{found->second.luma, found->second.chroma};
}

platform::Result<FrameViews> import_decoded_frame(Compositor& compositor, const GpuFrame& frame) {
  return import_decoded_frame(compositor.device, compositor.frame_textures, frame);
}

std::array<float, 2> source_scale(const GpuFrame& frame) {
  if (!frame.texture) return {1.0f, 1.0f};
  const gpu::TextureDesc& desc = gpu::describe(*frame.texture);
  const float su = desc.width > 0 ? float(frame.width) / float(desc.width) : 1.0f;
  const float sv = desc.height > 0 ? float(frame.height) / float(desc.height) : 1.0f;
  return {su, sv};
}

}  // namespace skylume
