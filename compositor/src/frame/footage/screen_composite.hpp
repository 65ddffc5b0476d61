#pragma once
// The composite of a screen that moved this frame: the shadow buffer (where its shadow, bezel,
// picture and device body were drawn where they stand now) blurred along the move onto the canvas,
// flat (a rectangle's move) or tilted (a projective or bilinear quad's), with the depth of field of
// a tilted one; and the pixels where a sample reads the video itself, the drawn layer alone, or
// surely the opaque picture.
//
// Reads: the shadow buffer (slot 2), the screen picture's planes (slots 0 and 1) where a sample
// reads the video, the depth-of-field source (slot 5), the compositor's left-out interior. Writes:
// the canvas, around the left-out interior; leaves the scissor and slots as it found them.
//
// Thread-safety: the compositor's owner thread; the layer builder and pixel finders are pure.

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

// Whether the projected screen moved this frame: it is then drawn through the shadow buffer, its
// shadow and bezel with it.
bool screen_moves(const Compositor& compositor, const ScreenPlacement& placement);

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

// Draws the composite of the moving screen onto the canvas: its layer (moving_rect_composite, set
// to the tilted quads when Q is given), by the program reading only the drawn layer where every
// sample lands on the canvas. `video`: the flat screen's interior read from the video.
platform::Result<void> draw_screen_composite(Compositor& compositor, const ScreenPlacement& placement,
                                             const std::optional<FrameQuad>& Q, const FrameViews& screen,
                                             const gpu::SrvPtr& dof, float W, float H,
                                             const std::optional<MovingVideoBoxes>& video);

}  // namespace skylume
