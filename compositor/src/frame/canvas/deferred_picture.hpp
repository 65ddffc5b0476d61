#pragma once
// The screen picture's interior written on the CPU. A video export encodes the canvas converted to
// NV12; the opaque interior of a flat picture (an axis-aligned quad sampling the recording) need not
// be drawn on the canvas at all when the export samples the decoded picture straight into the
// encoder's frame there (media/picture_sampler.hpp), with the mapping and the bilinear filter of the
// picture program. On a software rasteriser that per-pixel work is most of a frame's cost; the CPU
// sampler does it several times cheaper.
//
// The GPU still draws the picture's rim (anti-aliased edges, rounded corners), and its interior
// wherever something else is drawn over it or reads it: every such draw first settles the picture
// under its pixels (settle_picture_under, called by draw_layer and by the passes that write or read
// the canvas by other means), so overlays blend over the picture as in a frame drawn in full. What
// is still owed when the frame ends is the export's to write (DirectPicture::boxes): the canvas and
// the canvas-size NV12 output hold stale pixels there, which the canvas memo and the NV12 damage
// account for (render_frame, Compositor::convert_to_nv12).
//
// Thread-safety: the compositor's owner thread.

#include <optional>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/media/trail_sampler.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

class Compositor;

// The part of a frame's picture the export writes, and how its pixels sample the picture.
struct DirectPicture {
  // On each axis, output position p (pixels, continuous; pixel x spans [x, x + 1)) lies over the
  // picture's luma texel coordinate origin + p * scale (texel i spans [i, i + 1)): the mapping of
  // the picture layer's quad and texture window.
  double x_origin = 0, x_scale = 1;
  double y_origin = 0, y_scale = 1;
  BoxSet boxes;  // disjoint boxes of even coordinates: the output pixels the export writes
  // A picture moving with its motion blur: its pixels are the average along this trail (the
  // mapping above is then unused).
  std::optional<PictureTrail> trail;
};

// The picture owed to the canvas while the frame's other layers are drawn.
struct DeferredPicture {
  Layer layer;         // the picture's layer with square corners
  gpu::SrvPtr luma;    // its planes (the imported frame's views)
  gpu::SrvPtr chroma;
  BoxSet owed;         // disjoint boxes of even coordinates not drawn on the canvas yet
  bool settling = false;
  std::optional<platform::Error> failure;  // the first settling that failed (render_frame returns it)
  // A picture moving with its blur: settling averages the owed pixels along this trail on the CPU
  // (from Compositor::screen_picture), as the export does, and writes their colours into the canvas
  // (each pixel with its 2 x 2 block's chroma); layer, luma and chroma are unused.
  std::optional<PictureTrail> trail;
  // A flat picture its owner samples (DirectPicture's mapping): settling samples the owed pixels on
  // the CPU the same way and writes their colours into the canvas, for far less than the picture
  // program costs on a software rasteriser.
  std::optional<PictureMapping> sampled;
};

// The CPU's part of a flat picture `layer` (mode 0 with `dst` on a canvas_w x canvas_h canvas and
// `src` over a texture of tex_w x tex_h texels) whose opaque interior is `interior`: that box shrunk
// to even coordinates, with the layer's mapping. None when no even box remains or the mapping is
// not finite.
std::optional<DirectPicture> plan_direct_picture(const Layer& layer, const gpu::Box& interior, float canvas_w,
                                                 float canvas_h, float tex_w, float tex_h);

// Samples `picture` (the decoded frame the picture layer shows) into the boxes of `direct` in `out`
// (an NV12 frame of the canvas size), along its trail when it has one: the sampler's errors
// (media/picture_sampler.hpp, media/trail_sampler.hpp).
platform::Result<void> sample_direct_picture(const DirectPicture& direct, const AVFrame& picture, AVFrame& out);

// Draws the deferred picture on the canvas where it is still owed inside `box` grown to even
// coordinates (sampled on the CPU and written into it, for a trail or a sampled picture), and owes
// those pixels no more; every binding of the device is as it was after.
// Nothing without a deferred picture, while it is being drawn, or outside the owed pixels. The
// draws count as canvas draws (Compositor::canvas_draws) with the boxes they fill. A failure is
// also kept in the deferred picture, for the passes that return nothing.
platform::Result<void> settle_picture_under(Compositor& c, const gpu::Box& box);
// The same for the whole canvas (a pass that reads or covers all of it).
platform::Result<void> settle_picture(Compositor& c);
// Writes `picture` sampled through `mapping` (sample_picture's) into the canvas over `part` (even
// coordinates inside the canvas), each pixel with its 2 x 2 block's chroma, opaque: a flat opaque
// picture drawn on the CPU, as the deferred picture is settled. Counts as a canvas draw with its
// box. Errors: the sampler's.
platform::Result<void> write_picture_on_canvas(Compositor& c, const AVFrame& picture, const PictureMapping& mapping,
                                               const gpu::Box& part);
// settle_picture_under the pixels a layer drawn now may touch, when the canvas is the bound
// target (draw_layer calls it before every draw). The pixels an opaque picture surely replaces
// (opaque_cover's inner box, inward to even coordinates) are no longer owed and are not settled.
platform::Result<void> settle_picture_under_layer(Compositor& c, const Layer& layer);

}  // namespace skylume
