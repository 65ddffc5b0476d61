#pragma once
// What a frame can keep of the frame before it. Most frames of an edit repeat the last one but for
// the screen picture: the same backdrop under a square, opaque picture at the same place. Such a
// picture replaces every pixel it covers whatever lies under it, so
//   - the canvas needs no fresh copy of the backdrop: only the pixels the last picture touched and
//     this one does not cover go back to the backdrop;
//   - the canvas-size NV12 output needs converting only where the canvas changed.
// Both give exactly the pixels of a frame drawn in full. Pixel boxes are conservative: a picture's
// inner box holds only pixels its quad surely covers, its outer box every pixel it may touch (the
// rasteriser snaps the quad's corners to a sub-pixel grid, so a pixel centre within a small margin
// of an edge counts as uncertain).
//
// Thread-safety: pure functions; the records live in the Compositor (its owner thread).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

// The pixels a quad of the canvas covers for sure (inner) and may touch (outer), clamped to the
// canvas. Either may be empty.
struct PixelCover {
  gpu::Box inner;
  gpu::Box outer;
  bool operator==(const PixelCover&) const = default;
};

// The cover of a layer's quad (`dst`), whatever its program; none for a quad whose corners are not
// finite. Every layer draw with the layer vertex program touches only pixels of `outer`.
std::optional<PixelCover> quad_cover(const Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h);

// The cover of a layer that replaces every pixel of its quad whatever lies under it: a picture
// drawn by the square-cornered one-sample video program (mode 0 without motion samples, person
// mask or rounded corners) at full opacity (color.w exactly 1). None for any other layer, or a
// quad whose corners are not finite.
std::optional<PixelCover> opaque_cover(const Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h);

// The layer draws into the canvas while recording (Compositor::canvas_draws): how many, and the
// pixels each may touch. Compared with the canvas's write count, it tells whether anything else (a
// clear, a copy, a full-canvas pass) wrote the canvas meanwhile.
struct CanvasDraws {
  std::uint64_t draws = 0;
  BoxSet boxes;
};

// What the canvas held when the last frame ended: the backdrop and, over it, a flat picture and
// layer draws that touched only the pixels of `drawn`.
struct CanvasMemo {
  std::uint64_t canvas_writes = 0;  // the canvas's write count then (gpu::write_count)
  std::uint64_t backdrop = 0;       // the kept backdrop's generation; 0: a flat colour alone
  std::optional<SceneBackground> flat_background;  // backdrop 0: the scene's colour (none: the look's)
  std::array<float, 4> fallback{};                 // backdrop 0: the look colour
  BoxSet drawn;                     // every pixel that may differ from the backdrop
};

// Where the canvas-size NV12 output differs from the conversion of the canvas, valid while the
// canvas's write count is still `canvas_writes`: the pixels whose luma and the pixels whose chroma
// need converting again (empty sets: none).
struct CanvasDamage {
  std::uint64_t canvas_writes = 0;
  BoxSet luma;
  BoxSet chroma;
};

}  // namespace skylume
