#pragma once
// Blur annotations: regions of the screen content hidden behind a blurred, pixelated or tinted
// copy of the canvas. A region is laid out in the screen's content rectangle, so it follows zoom,
// tilt, orbit and the screen's motion blur; in the "frame" space it is a canvas rectangle.
//
// Thread-safety: the layer builder is pure; snapshot_canvas runs on the Compositor's owner thread.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

class Compositor;

// Whether an annotation of kind "blur" with a blur record is active at t (the frame then needs the
// canvas snapshot).
bool has_active_blur(const Scene& scene, float t);

// Copies the canvas into mip 0 of the canvas snapshot and, with `mips`, regenerates the snapshot's
// mips (about 12 ms at 1920 x 1080 on the software rasteriser). The blur pass uses it only when
// told to (BlurSnapshot::whole_canvas) or when the partial fill below cannot be prepared.
void snapshot_canvas(Compositor& compositor, bool mips = true);

// What the snapshot of the blur pass needs beside the snapshot texture: one shader view and one
// render target view per level, and the level and copy shaders. Made on first use, again when the snapshot
// texture changes (a resize).
struct BlurSnapshot {
  // Copy the whole canvas and regenerate every level, as snapshot_canvas does (the reference the
  // partial snapshot is measured against).
  bool whole_canvas = false;
  gpu::TexturePtr snapshot;         // the texture the views below are of
  std::vector<gpu::SrvPtr> levels;       // level i alone
  std::vector<gpu::RtvPtr> level_rtvs;   // level i as a render target
  gpu::PixelShaderPtr level_ps;          // a level from the one above it
  gpu::PixelShaderPtr copy_ps;           // level 0 from the canvas
};

// Fills, in the canvas snapshot, only what the given mode-10 layers read: for a pixelated region
// the level-0 texels under its block centres, for a blurred one the two levels its blur amount
// selects over the region (each bilinear sample's texels with a texel to spare) and the texels of
// the levels above that those are made from (down to level 1, made from the canvas itself). Each
// level is made from the one above by the sample a linear blit takes at the texel's centre, which
// is how the driver builds a full chain, so the
// texels the regions read match the whole-canvas snapshot's (within rounding) at a fraction of the
// work. Texels outside those areas keep stale values that no region of these layers reads.
// Leaves the canvas pipeline bound (bind_canvas_pipeline). Failures to make the level views or
// the shader print one line and fall back on snapshot_canvas.
void snapshot_for_blur_layers(Compositor& compositor, std::span<const Layer> layers);

// The two snapshot levels a blur of `amount` samples between, on a canvas of W x H pixels: the
// upper floor(log2 amount) (0 below 1 or for NaN), the lower one below it, and the lower one's
// weight; both the last level, weight 0, from the last level on.
struct BlurLevels {
  int upper = 0, lower = 0;
  float fraction = 0.0f;
};
BlurLevels blur_level_pair(float amount, int W, int H);

// The views a mode-10 layer reads in slots 2 and 6: for a blurred region (fx.x above 0.5) its
// level pair's single-level views, for a pixelated one level 0 twice. None before the snapshot's
// views are made for the current snapshot texture (snapshot_for_blur_layers makes them).
std::optional<std::array<gpu::SrvPtr, 2>> blur_layer_views(const Compositor& compositor, const Layer& layer);

// The mode-10 layer of one blur annotation on a canvas of W x H pixels, or none when it covers
// nothing: no blur record, a zero canvas, a size that is 0, negative or not a number, no overlap
// with the placement's clip rectangle, no projected quad for a tilted screen, or a region that is
// not finite or wider or taller than twice the canvas.
std::optional<Layer> blur_annotation_layer(const SceneAnnotation& annotation,
                                           const ScreenPlacement& placement, float W, float H);

}  // namespace skylume
