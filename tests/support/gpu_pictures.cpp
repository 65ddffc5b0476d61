#include "tests/support/gpu_pictures.hpp"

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
