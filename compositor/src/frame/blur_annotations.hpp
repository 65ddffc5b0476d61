#pragma once
// Blur annotations: regions of the screen content hidden behind a blurred, pixelated or tinted
// copy of the canvas. A region is laid out in the screen's content rectangle, so it follows zoom,
// tilt, orbit and the screen's motion blur; in the "frame" space it is a canvas rectangle.
//
// Thread-safety: the layer builder is pure; snapshot_canvas runs on the Compositor's owner thread.

#include <optional>

#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layer.hpp"

namespace skylume {

class Compositor;

// Whether an annotation of kind "blur" with a blur record is active at t (the frame then needs the
// canvas snapshot).
bool has_active_blur(const Scene& scene, float t);

// Whether one of those blurs blurs (style "blur") rather than pixelates: only blurring reads the
// snapshot's smaller mips.
bool has_active_smooth_blur(const Scene& scene, float t);

// Copies the canvas into mip 0 of the canvas snapshot and, with `mips`, regenerates the snapshot's
// mips (about 12 ms at 1920 x 1080 on the software rasteriser); every blur of the frame samples
// this copy.
void snapshot_canvas(Compositor& compositor, bool mips = true);

// The mode-10 layer of one blur annotation on a canvas of W x H pixels, or none when it covers
// nothing: no blur record, a zero canvas, a size that is 0, negative or not a number, no overlap
// with the placement's clip rectangle, no projected quad for a tilted screen, or a region that is
// not finite or wider or taller than twice the canvas.
std::optional<Layer> blur_annotation_layer(const SceneAnnotation& annotation,
                                           const ScreenPlacement& placement, float W, float H);

}  // namespace skylume
