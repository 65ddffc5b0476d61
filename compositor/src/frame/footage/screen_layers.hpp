#pragma once
// The layer records of the recorded screen that the footage passes share: the rectangle its frame
// is centred on, its title bar, the inputs of a tilted quad, the flat picture and the tilted one,
// the corners of a quad layer, the pieces a rounded picture is drawn in, and the binding of the
// screen picture's planes.
//
// Pure but for the binding (the compositor's owner thread).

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

// The rectangle the outer frame and the subrectangle quads are centred on: the clip rectangle when
// the screen has one, else its content rectangle.
const CanvasRect& frame_area(const ScreenPlacement& placement);

// A rectangle's centre in canvas pixels on a W x H canvas.
PointF centre_px(const CanvasRect& rect, float W, float H);

// By how much a window frame's top inset exceeds its side inset, pixels (0 for other styles).
float title_bar_px(const ScreenPlacement& placement, float W, float H);

// The inputs of the tilted quad layer of the screen (tilt_quad_perspective): with `dof` its depth
// of field, with `with_clip` cut by the clip rectangle when there is one.
TiltLayerInputs tilt_inputs(const ScreenPlacement& placement, float W, float H, bool dof, bool with_clip);

// The picture of a flat screen: the content rectangle (cut by the clip rectangle), sampling the
// source window, its motion samples from the move (one when `moved`, as the shadow buffer blurs it,
// or when it stands still); none when the clip leaves nothing of it.
std::optional<Layer> flat_layer(const ScreenPlacement& placement, bool moved, float W, float H);

// The picture of a tilted screen through its quad Q; when `moved`, where it stands now, without its
// own trail (the composite blurs it along the move).
Layer tilted_picture_layer(const ScreenPlacement& placement, const FrameQuad& Q, bool moved, bool dof, float W,
                           float H);

// The corners of a quad layer, A, B, C, D from the top left (fx, src_prev).
std::array<Point2, 4> quad_corners(const Layer& layer);

// The pixel grid of a rounded picture drawn in pieces: its box and the side k of the corner boxes
// that hold the rounded edge. None when the layer is drawn whole (no radius, another program, a
// quad too small for a square cross between its corners, or corners that are not finite).
struct PictureTiles {
  double x0, y0, x1, y1, k;
};
std::optional<PictureTiles> picture_tiles(const Layer& layer, float W, float H);

// Binds the screen picture's luma and chroma views to slots 0 and 1, and unbinds them.
void bind_planes(Compositor& compositor, const FrameViews& screen);
void unbind_planes(Compositor& compositor);

}  // namespace skylume
