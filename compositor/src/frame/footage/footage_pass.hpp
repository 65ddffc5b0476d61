#pragma once
// The recorded screen on the canvas, the footage pass of the frame render: what lies under it (its
// drop shadow, the window bezel or device glass: screen_backing.hpp), the picture itself (flat or
// tilted in 3-D: screen_picture.hpp), the device body (device_body.hpp), and, when the screen moved
// this frame, all of them drawn into the shadow buffer and composited onto the canvas with the
// move's motion blur and the depth of field (screen_composite.hpp); and the depth-of-field source
// prepared before the canvas is cleared (depth_of_field.hpp).
//
// Reads: the screen placement, the screen picture's planes, the depth-of-field source. Writes: the
// canvas and, for a moving screen, the shadow buffer; the canvas-size luma target when asked.
//
// Thread-safety: the compositor's owner thread.

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/frame/footage/depth_of_field.hpp"
#include "compositor/src/frame/footage/screen_backing.hpp"
#include "compositor/src/frame/footage/screen_composite.hpp"
#include "compositor/src/frame/footage/screen_picture.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "platform/error/error.hpp"

namespace skylume {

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
