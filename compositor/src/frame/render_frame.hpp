#pragma once
// The frame render: one output frame composed into the compositor's canvas from the decoded
// screen and webcam pictures, the scene (or the demo layout without one), the cursor track, the
// frame times and the look settings, pass by pass: depth-of-field source, background, screen
// shadow, bezel, footage and device body, blur annotations, cursor state, click ripples, cursor,
// webcam, other annotations.
//
// Thread-safety: every function here runs on the thread that owns the Compositor.

#include <optional>
#include <span>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/frame/frame_layout.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// Composes one output frame into the canvas. `frame_index` is the output frame index (times
// fall back to it / 60 when the caller set no frame times). On success the canvas holds the
// frame, `last_footage` where the screen landed, and the canvas pipeline is left bound.
// Errors: a failed import of either picture (nothing drawn), a failed depth-of-field source
// creation, a failed constant upload; the canvas keeps what had been drawn.
// A frame whose screen is a square, opaque picture may build on the canvas the last frame left
// (the backdrop around the picture kept, or drawn only where the picture leaves it visible), and
// records where the canvas changed for the next NV12 conversion (canvas_reuse.hpp): the pixels
// are those of a frame drawn in full.
platform::Result<void> render_frame(Compositor& compositor, const GpuFrame& screen,
                                    const GpuFrame& webcam, float frame_index,
                                    const FeatureConfig& config);

// The layout of the frame that render_frame would draw for these pictures and the compositor's
// current state (scene, track, times, look settings); no GPU work.
FrameLayout frame_layout_for(const Compositor& compositor, const GpuFrame& screen,
                             const GpuFrame& webcam, float frame_index, const FeatureConfig& config);

// The configuration's switches as the layout evaluation reads them.
LayoutFeatures layout_features(const FeatureConfig& config);

// Binds the canvas render target alone, the canvas viewport (depth 0 to 1), the layer shaders,
// the sampler at slot 0, the triangle strip and premultiplied-over blending.
void bind_canvas_pipeline(Compositor& compositor);

// Draws `shader` (reading `view` at slot 0) over the canvas inside each of `boxes` with `blend`: a
// triangle over the whole canvas scissored to the box, each a canvas draw with its box
// (note_canvas_write). The canvas target and viewport, the full-canvas vertex program and those
// bindings are left bound, the scissor off.
void draw_on_canvas_boxes(Compositor& compositor, const gpu::PixelShaderPtr& shader, const gpu::SrvPtr& view,
                          const gpu::BlendPtr& blend, std::span<const gpu::Box> boxes);

// Replaces the cursor track (none: the frames have no cursor). Cannot fail.
void set_cursor_track(Compositor& compositor, std::optional<CursorTrack> track);

}  // namespace skylume
