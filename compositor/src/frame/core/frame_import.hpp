#pragma once
// Decoded frame import: a decoder's NV12 picture (one slice of its texture) copied into a private
// single-slice NV12 texture of the compositor, seen by the layer shader through a luma (R8) and a
// chroma (R8G8) view.
//
// Thread-safety: the compositor's owner thread.

#include <map>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

// The two views of an imported frame (each the caller's own reference).
struct FrameViews {
  gpu::SrvPtr luma;    // texY
  gpu::SrvPtr chroma;  // texUV
};

// The cache of private copies, one per decoder texture.
using FrameTextureCache = std::map<gpu::TexturePtr, FrameTextures>;

// Imports one frame: finds or makes the decoder texture's entry (made again when the texture's
// width, height or format changed), copies the frame's slice into it and returns its views.
// Errors: "frame has no D3D11 texture" (cache untouched); "frame slice <n> is outside the decoder
// texture's <count> slices" (cache untouched: a wrong index must not show a stale picture); a
// texture or view creation failure as the GPU error (the cache keeps its earlier state).
platform::Result<FrameViews> import_decoded_frame(gpu::Device& device, FrameTextureCache& cache,
                                                  const GpuFrame& frame);
// The same with the compositor's device and `frame_textures`.
platform::Result<FrameViews> import_decoded_frame(Compositor& compositor, const GpuFrame& frame);

// The picture's size over its decoder texture's (1 when the texture is missing or empty): the part
// of the texture a picture's texture coordinates span.
std::array<float, 2> source_scale(const GpuFrame& frame);

}  // namespace skylume
