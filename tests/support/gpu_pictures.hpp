#pragma once
// GPU test and bench helpers: decoder-like NV12 pictures made from bytes, a texture's bytes read
// back, and the software device with one compositor that a test suite shares.
//
// Thread-safety: call from the thread that owns the device (the test or bench thread). Nothing
// here asserts; callers check what they need (a null texture, a null compositor).

#include <cstdint>
#include <span>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/media/video_decoder.hpp"

namespace skylume::test {

// NV12 bytes of one colour: w x h luma y, then (w x h) / 2 bytes of interleaved chroma u, v.
std::vector<std::uint8_t> flat_nv12_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                                          std::uint8_t v);

// A w x h NV12 texture of `bytes` (luma rows of w bytes, then the interleaved chroma rows), bound
// for shader reads, as a decoder would hand it over. Its texture is null when it cannot be made.
GpuFrame nv12_picture(gpu::Device& device, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> bytes);

// The RGBA bytes of mip `level` of a 4-byte-per-texel texture, rows packed, through a staging copy;
// empty when the copy cannot be made or read.
std::vector<std::uint8_t> rgba_level_bytes(gpu::Device& device, const gpu::TexturePtr& texture, std::uint32_t level);

// Makes the software device and a w x h compositor on it into `device` and `compositor` (fresh
// objects the caller releases with release_suite_compositor). Without a software device both stay
// null; when the compositor cannot be made it stays null.
void make_suite_compositor(GpuDevice*& device, Compositor*& compositor, std::uint32_t w, std::uint32_t h);

// Deletes what make_suite_compositor made (the compositor first) and nulls both.
void release_suite_compositor(GpuDevice*& device, Compositor*& compositor);

}  // namespace skylume::test
