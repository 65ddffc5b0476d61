#pragma once
// The webcam on the canvas: where it stands in a frame (its rectangle at the frame's time and one
// output frame earlier, pixel size, corner radius, the fade that retires its shadow and rounding as
// it grows to full screen, and the window of the webcam picture it shows), and the pass that draws
// it late in the frame as a rounded picture-in-picture with a soft shadow, the person cut out or
// its surroundings blurred or replaced when a segmentation mask exists.
//
// Thread-safety: webcam_placement is pure (any thread); draw_webcam runs on the compositor's owner
// thread. Nothing here fails the frame except a layer that cannot be uploaded or compiled.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/frame/frame_layout.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// What the webcam's placement is computed from besides the frame's layout.
struct WebcamFrame {
  const Scene* scene = nullptr;   // the narrowed scene (null: no crop, anchor or effect)
  float canvas_w = 2.0f;          // pixels
  float canvas_h = 2.0f;
  float su = 1.0f;                // the webcam picture's size over its decoder texture's
  float sv = 1.0f;
  float texture_w = 1.0f;         // the decoder texture's size, pixels
  float texture_h = 1.0f;
};

// The webcam part of a frame's placement, with the fade f (1: shadow and rounding in full; 0: the
// webcam fills the canvas) and the shadow reference min(W, H) in pixels.
struct WebcamLook {
  WebcamPlacement place;
  float fade = 1.0f;
  float shadow_ref = 2.0f;
  float su = 1.0f;  // the picture's extent in its texture (the mask is sampled over it)
  float sv = 1.0f;
  float texture_w = 1.0f;  // the decoder texture's size, pixels (WebcamFrame's)
  float texture_h = 1.0f;
};

// The webcam's rectangles, pixel size, radius, fade and source window for a frame. With webcamMirror
// the window's left and right coordinates are exchanged.
WebcamLook webcam_placement(const FrameLayout& layout, const WebcamFrame& frame);

// The same for the compositor's scene and canvas and a webcam picture.
WebcamLook webcam_placement_for(const Compositor& compositor, const FrameLayout& layout, const GpuFrame& webcam);

// Draws the webcam (step after the cursor): its shadow (when `shadows`, the fade is above 0, the
// preset is neither "dual-frame" nor "vertical-stack", and the webcam is not cut out by a mask),
// the "custom" effect's background, then the picture with the person-effect code and the mask at
// texMask when the compositor holds one. Expects the canvas pipeline and leaves it bound, with the
// picture and mask slots emptied.
platform::Result<void> draw_webcam(Compositor& compositor, const FrameLayout& layout, const WebcamLook& look,
                                   bool shadows, const FrameViews& webcam);

// The canvas pixels that a picture layer of draw_webcam (mode 0) covers at full opacity whatever
// lies under it: the quad's box inset past its rounded corners (a corner of radius r is at most a
// 1.5 r superellipse, which holds the circle of that radius) with a margin of a few pixels for
// the distance's rounding and the rasteriser's snapping. None when the picture may be
// translucent anywhere (a person mask applied, an opacity under 1, the joined shape), for another
// mode or quad values that are not finite and positive, or when no pixel is sure.
std::optional<gpu::Box> webcam_opaque_core(const Layer& picture, std::uint32_t canvas_w, std::uint32_t canvas_h);

// Draws draw_webcam's shadow layer over the canvas pixels of `boxes` (the rest lies under the
// picture), with the canvas pipeline, and leaves it bound. From the frame after it first repeats,
// a shadow is drawn once alone on a kept canvas-size target and then laid over the canvas texel
// for pixel: the pixels of the shadow drawn in full. Errors: a layer that cannot be uploaded or
// compiled.
platform::Result<void> draw_webcam_shadow(Compositor& compositor, const Layer& shadow,
                                          const std::vector<gpu::Box>& boxes);

// Draws draw_webcam's picture layer (its textures bound) with the canvas pipeline: a rounded one
// with an opaque middle in pieces, the middle by the square-cornered program (the rounded edge's
// distance costs more than the picture on the software rasteriser) and the rest around it by the
// layer's own; every pixel once, so the pixels are those of a single draw. When the compositor's
// owner writes pictures or trails and the webcam's decoded picture is at hand
// (Compositor::webcam_picture, of a decoder texture of `texture_size` pixels), a middle of one flat
// sample is sampled on the CPU instead, inward to even coordinates, and written into the canvas
// (deferred_picture.hpp: write_picture_on_canvas), as the screen's interior is.
platform::Result<void> draw_webcam_picture(Compositor& compositor, const Layer& picture,
                                           std::array<float, 2> texture_size = {0.0f, 0.0f});

}  // namespace skylume
