#include "tests/support/gpu_pictures.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace skylume::test {

std::vector<std::uint8_t> flat_nv12_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                                          std::uint8_t v) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2);
  std::memset(bytes.data(), y, std::size_t{w} * h);
  for (std::size_t i = std::size_t{w} * h; i + 1 < bytes.size(); i += 2) {
    bytes[i] = u;
    bytes[i + 1] = v;
  }
  return bytes;
}

std::vector<std::uint8_t> rgba_level_bytes(gpu::Device& device, const gpu::TexturePtr& texture, std::uint32_t level) {
  gpu::TextureDesc desc = gpu::describe(*texture);
  desc.width = std::max(desc.width >> level, 1u);
  desc.height = std::max(desc.height >> level, 1u);
  desc.usage = gpu::Usage::staging;
  desc.bind_flags = 0;
  desc.cpu_access = gpu::cpu_access_read;
  desc.misc_flags = 0;
  desc.mip_levels = 1;
  auto staging = device.create_texture_2d(desc);
  if (!staging) return {};
  device.copy_subresource_region(*staging, 0, 0, 0, texture, level, nullptr);
  auto mapped = device.map(*staging, 0, gpu::MapType::read);
  if (!mapped) return {};
  std::vector<std::uint8_t> bytes(std::size_t{desc.width} * desc.height * 4);
  for (std::uint32_t y = 0; y < desc.height; ++y) {
    std::memcpy(bytes.data() + std::size_t{y} * desc.width * 4,
                static_cast<const std::uint8_t*>(mapped->data) + std::size_t{y} * mapped->row_pitch, desc.width * 4);
  }
  device.unmap(*staging, 0);
  return bytes;
}

GpuFrame nv12_picture(gpu::Device& device, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> bytes) {
  gpu::TextureDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = gpu::Format::nv12;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData data{bytes.data(), w};
  auto texture = device.create_texture_2d(desc, std::span(&data, 1));
  return GpuFrame{texture ? *texture : nullptr, 0, int(w), int(h)};
}

void make_suite_compositor(GpuDevice*& device, Compositor*& compositor, std::uint32_t w, std::uint32_t h) {
  auto made = create_d3d_device(true);
  if (!made) return;
  device = new GpuDevice(*made);
  auto c = Compositor::create(*device, w, h);
  if (c) compositor = new Compositor(std::move(*c));
}

void release_suite_compositor(GpuDevice*& device, Compositor*& compositor) {
  delete compositor;
  compositor = nullptr;
  delete device;
  device = nullptr;
}

}  // namespace skylume::test
