#pragma once
// The depth-of-field source of a three-dimensional screen: a half-size, mip-mapped copy of its
// picture, prepared before the canvas is cleared, that the tilted picture and the composite blur
// by their distance from the focus plane.
//
// Reads: the screen placement, the screen picture's planes or the decoded frame itself. Writes: the
// compositor's depth-of-field target (made or remade at its size) and its mips; leaves the canvas
// pipeline bound.
//
// Thread-safety: the compositor's owner thread; depth_of_field_size and placement_is_3d are pure.

#include <cstdint>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// The depth-of-field source's size and mip count for a W x H canvas: ceil(W / 2) x ceil(H / 2)
// (each at least 1) with min(floor(log2(max side)) + 1, 5) mips.
struct DofSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t mips = 1;
  bool operator==(const DofSize&) const = default;
};
DofSize depth_of_field_size(std::uint32_t canvas_w, std::uint32_t canvas_h);

// Whether the screen is three-dimensional this frame: an orbit, or a tilt angle of 0.01 degree
// or more.
bool placement_is_3d(const ScreenPlacement& placement);

// Prepares the depth-of-field source (a half-size, mip-mapped copy of the screen picture) when
// the placement asks for depth of field and is three-dimensional; returns its view for this frame,
// or null when none is needed. `picture`, when given, is the decoded frame the views show, of the
// views' texture size: the copy and its mips are then made from it on the CPU
// (media/picture_rgba.hpp) and uploaded, else the picture program draws it and the GPU its mips.
// A failed creation returns the GPU error (the previous source stays), a picture the CPU cannot
// read its error. Leaves the canvas pipeline bound.
platform::Result<gpu::SrvPtr> prepare_depth_of_field(Compositor& compositor,
                                                     const ScreenPlacement& placement,
                                                     const FrameViews& screen, const AVFrame* picture = nullptr);

}  // namespace skylume
