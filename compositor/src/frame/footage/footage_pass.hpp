#pragma once
// The recorded screen on the canvas: its drop shadow, the window bezel or device glass, the
// picture itself (flat, tilted in 3-D or projected), the device body, and, when the screen moved
// through a projection this frame, the composite of the offscreen screen layer with its motion
// blur and depth of field; and the depth-of-field source prepared before the canvas is cleared.
//
// Thread-safety: the compositor's owner thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/frame/geometry/plane.hpp"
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

// The shadow's offset (pixels), blur radius b (pixels) and alpha for a placement.
struct ShadowLook {
  std::array<float, 2> offset{};
  float blur = 0.0f;
  float alpha = 0.0f;
};
ShadowLook shadow_look(const ScreenPlacement& placement, float look_shadow);

// Whether the projected screen moved this frame: it is then drawn through the shadow buffer, its
// shadow and bezel with it.
bool screen_moves(const Compositor& compositor, const ScreenPlacement& placement);

// The picture layer that draw_screen draws straight onto the canvas for a flat screen that does
// not move (before the device body, if any); none for a projected or moving screen, or one that
// its clip rectangle hides.
std::optional<Layer> flat_picture_on_canvas(const Compositor& compositor, const ScreenPlacement& placement);

// The pixels a flat screen that moves with its motion blur replaces whatever lies under them: the
// blur's composite reads only the opaque inside of the drawn picture there at every sample (the
// picture's interior, a pixel in from it, where it stands now and where the oldest sample finds
// it), so it is opaque. As boxes that may overlap: first those of the interior's rows (a rounded
// picture's between its corner boxes), then a rounded picture's columns between them; inside a
// device body seen straight, which moves with the picture, only where its opening lets the picture
// show (straight_body_opening). Empty when the screen does not move through the shadow buffer, is
// tilted, has another device body or no such pixels in its rows.
BoxSet moving_picture_pixels(const Compositor& compositor, const ScreenPlacement& placement);

// Where the composite of a flat screen that moves through the shadow buffer reads the video
// itself: its opaque picture's interior where it stands now (on the canvas or beyond it), a pixel
// further in. `band`: the quad a pixel in, a rounded one without the rows of its corner boxes;
// `columns`: a rounded picture's columns between its corner boxes, a pixel in from its top and
// bottom edges (none for a square picture or columns thinner than 8 pixels). Inside a device body
// seen straight, both are cut to its opening's cross (the band to its wide box, the columns, or the
// quad, to its tall one). None for a screen that does not move, is tilted, has another device body,
// a picture without an opaque interior on the canvas (picture_interior) or a band thinner than 8
// pixels. The shadow buffer holds nothing a pixel further in from either.
struct MovingVideoBoxes {
  PlaneBox band;
  std::optional<PlaneBox> columns;
};
std::optional<MovingVideoBoxes> moving_video_boxes(const Compositor& compositor, const ScreenPlacement& placement);

// The composite (mode 18) of a flat screen that moves: the canvas-size layer that blurs the shadow
// buffer's picture along its move. With `video` (canvas pixels inside the picture where it stands
// now), samples that land in its band or columns read the video itself, not the shadow buffer.
Layer moving_rect_composite(const ScreenPlacement& placement, float canvas_w, float canvas_h,
                            const std::optional<MovingVideoBoxes>& video);

// The canvas pixels of a width x height canvas where every sample of a moving rectangle's composite
// (moving_rect_composite) reads the drawn layer: the composite names no interior read from the video
// and its samples there all land on the canvas, two pixels to spare. The program reading only the
// drawn layer (LayerFamily::screen_motion_blur_buffer) draws them as the layer's own does. None for
// another layer or when there are none.
std::optional<gpu::Box> composite_samples_on_canvas(const Layer& composite, std::uint32_t width, std::uint32_t height);

// The same for the composite of a tilted screen moving through a projective or a bilinear quad
// (LayerFamily::screen_motion_blur_projective or _bilinear): where every sample, at every lambda its
// sample counts may take, reads a point of the canvas, two pixels to spare; the program reading
// only the drawn layer (screen_motion_blur_projective_buffer or _bilinear_buffer) draws them as the
// layer's own does. Through a bilinear quad, only where the sample's point of the picture lies on
// it (the picture's own rectangle seen inside the canvas), a box found conservatively.
std::optional<gpu::Box> tilted_composite_samples_on_canvas(const Layer& composite, std::uint32_t width,
                                                           std::uint32_t height);

// The pixels of a width x height canvas where a sample of that composite may read the video: a
// point of the picture whose place now lies beyond the canvas (the layer's own program reads it
// from the video; elsewhere a sample reads the drawn layer or nothing, as the program reading only
// the drawn layer does). Empty when the picture stands inside the canvas now; else the pixels within
// two of every quad the picture takes along its trail, and through a bilinear quad only those near
// the canvas edges the picture crosses (a point of it moves no farther than its farthest corner).
// None for another layer, or quads not convex.
std::optional<BoxSet> tilted_composite_video_reach(const Layer& composite, std::uint32_t width, std::uint32_t height);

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

// Where a device body seen straight (no turn, no camera offset) is surely transparent, in canvas
// pixels (continuous): its opening's inside, a pixel and a half in, as a cross clear of the
// opening's rounded corners (a wide and a tall box, either none when too thin). The picture shows
// there whatever the body. None for a placement without such a body (also a tilted or clipped one).
struct BodyOpening {
  std::optional<PlaneBox> wide;
  std::optional<PlaneBox> tall;
};
std::optional<BodyOpening> straight_body_opening(const ScreenPlacement& placement, float canvas_w, float canvas_h);

// The pixels where the device body of a screen that does not move meets its picture, when the
// body is seen straight (no turn, no camera offset: its opening, transparent, is then the picture's
// rectangle a little inset): the picture's whole-pixel box less the opening's transparent inside
// (a cross clear of its rounded corners), a pixel and a half in. Such a body is drawn with the
// backdrop, and again over the picture in these boxes only: elsewhere the picture and the body share
// no pixel, so the order does not matter, and under the ring the body drawn first is covered by the
// opaque picture or by the body again. None for any other screen.
std::optional<BoxSet> body_ring(const Compositor& compositor, const ScreenPlacement& placement);

// What lies under a screen that does not move: its shadow (when `shadows`), its window bezel or
// device glass, and a device body that body_ring gives, drawn on the canvas. These layers read no
// texture. `hidden`: pixels the screen's picture, drawn later, replaces whatever lies under them
// (tilted_picture_cover), which a device's shadow leaves out.
platform::Result<void> draw_screen_backing(Compositor& compositor, const ScreenPlacement& placement,
                                           bool shadows, const BoxSet& hidden = {});

// The pixels of the canvas that a tilted screen's picture replaces whatever lies under them, where
// it stands now (tilted_picture_pixels' inside), as disjoint boxes; empty for a flat screen or a
// quad it cannot place.
BoxSet tilted_picture_cover(const Compositor& compositor, const ScreenPlacement& placement);

// Draws the screen's picture and device body; when the projected screen moved (screen_moves),
// through the shadow buffer together with its shadow (when `shadows`) and bezel or glass. A
// screen that does not move has those on the canvas already (draw_backdrop). Expects the canvas
// pipeline and leaves it bound. `dof` is the view from prepare_depth_of_field (or null). With
// `luma` (an R8 target of the canvas size), a picture that flat_picture_on_canvas gives and that
// opaque_cover accepts also writes the NV12 luma of each of its pixels there, as the canvas
// conversion would compute it.
platform::Result<void> draw_screen(Compositor& compositor, const ScreenPlacement& placement,
                                   bool shadows, const FrameViews& screen, const gpu::SrvPtr& dof,
                                   const gpu::RtvPtr& luma = nullptr);

}  // namespace skylume
