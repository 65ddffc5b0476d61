#pragma once
// The screen's picture on the bound target: flat (a rounded one in pieces, its square cross by the
// cheaper program, an opaque one's NV12 luma written beside it) or tilted through its quad (inside
// its edges by the program without their distances), and the pixels either surely replaces.
//
// Reads: the screen picture's luma and chroma views (slots 0 and 1), the depth-of-field source
// (slot 5) for a tilted picture with depth of field, the compositor's left-out interior
// (picture_left_out). Writes: the bound target (the canvas or the shadow buffer) and, when asked,
// the canvas-size luma target; leaves the bound pipeline, scissor and slots as it found them.
//
// Thread-safety: the compositor's owner thread; the pixel finders are pure.

#include <array>
#include <cstdint>
#include <optional>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/frame/geometry/plane.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// Draws a mode-0 picture layer (draw_layer) onto the bound target of the canvas size. A rounded
// layer that takes one sample and no person mask is drawn in pieces with scissor rectangles: its
// four corner boxes by its own program, the cross between them by the square-cornered one. The
// software rasteriser runs a program's every line for every pixel, and the rounded edge costs more
// than the picture itself; away from the corners its coverage is exactly 1, which the square
// program gives too, and every pixel is drawn once, so the pixels are those of a single draw.
// With `luma`, the pieces drawn by the square program, when it is opaque (opaque_cover of the
// layer without its radius), also write their luma onto it (the canvas-size NV12 output's luma),
// as the NV12 conversion would: every pixel of picture_interior's box among them.
platform::Result<void> draw_picture_layer(Compositor& compositor, const Layer& layer,
                                          const gpu::RtvPtr& luma = nullptr);

// The pixels of a width x height canvas that a picture layer drawn by draw_picture_layer surely
// replaces, whatever lies under them: an opaque square picture's inner box; for an opaque rounded
// one drawn in pieces, the inner box's band between its top and bottom corner boxes. None for any
// other layer (a translucent or masked picture, motion samples, a tilted quad) or an empty box.
std::optional<gpu::Box> picture_interior(const Layer& layer, std::uint32_t width, std::uint32_t height);

// The other pixels a rounded picture drawn in pieces surely replaces: its square-drawn rows beside
// picture_interior's band, between its corner boxes (inside the opaque cover of the layer without
// its radius). None for any other layer.
BoxSet picture_interior_strips(const Layer& layer, std::uint32_t width, std::uint32_t height);

// The picture layer that draw_screen draws straight onto the canvas for a flat screen that does
// not move (before the device body, if any); none for a projected or moving screen, or one that
// its clip rectangle hides.
std::optional<Layer> flat_picture_on_canvas(const Compositor& compositor, const ScreenPlacement& placement);

// The pixels of a width x height target (drawn with its viewport) where a tilted picture through a
// projective or a bilinear quad (mode 8, LayerFamily::tilted_video_projective, tilted_video_bilinear
// or their still variants) draws anything, as disjoint boxes: `inside`, inside its rounded edges and
// its quad's by more than their antialiased band, two pixels to spare, where the program without
// the edges' distances (tilted_inside_family) draws it exactly; `edges`, the rest. None for another
// layer or a quad it cannot place.
struct TiltedPicturePixels {
  BoxSet inside;
  BoxSet edges;
};
std::optional<TiltedPicturePixels> tilted_picture_pixels(const Layer& picture, std::uint32_t width, std::uint32_t height);

// The pixels of the canvas that a tilted screen's picture replaces whatever lies under them, where
// it stands now (tilted_picture_pixels' inside), as disjoint boxes; empty for a flat screen or a
// quad it cannot place.
BoxSet tilted_picture_cover(const Compositor& compositor, const ScreenPlacement& placement);

// Draws the screen's picture: flat (flat_layer) by draw_picture_layer, or through its quad Q. When
// `moved`, the picture that the composite blurs along the move, where it stands now. `dof` is the
// depth-of-field source (or null), `luma` as for draw_picture_layer.
platform::Result<void> draw_screen_picture(Compositor& compositor, const ScreenPlacement& placement,
                                           const std::optional<FrameQuad>& Q, bool moved, const FrameViews& screen,
                                           const gpu::SrvPtr& dof, float W, float H, const gpu::RtvPtr& luma);

}  // namespace skylume
