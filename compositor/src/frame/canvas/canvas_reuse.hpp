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

// Pixel boxes that may overlap.
using BoxSet = std::vector<gpu::Box>;

// The layer draws into the canvas while recording (Compositor::canvas_draws): how many, and the
// pixels each may touch. Compared with the canvas's write count, it tells whether anything else (a
// clear, a copy, a full-canvas pass) wrote the canvas meanwhile.
struct CanvasDraws {
  std::uint64_t draws = 0;
  BoxSet boxes;
};

// Adds a box to a set, left out when a box of the set holds it; a set grown past a few dozen boxes
// becomes the one box that holds them all.
void add_box(BoxSet& set, const gpu::Box& box);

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

// Up to four boxes (see box_difference).
struct BoxList {
  std::array<gpu::Box, 4> boxes{};
  std::uint32_t count = 0;
};

bool box_empty(const gpu::Box& box);
// The smallest box holding every box of the list (empty for none).
gpu::Box box_bounds(const BoxList& list);
// The pixels both boxes hold; none when they share none.
std::optional<gpu::Box> box_intersection(const gpu::Box& a, const gpu::Box& b);
// The smallest box holding both (an empty box holds nothing).
gpu::Box box_union(const gpu::Box& a, const gpu::Box& b);
// Whether `inner` holds every pixel of `outer` (an empty `outer` is always held).
bool box_contains(const gpu::Box& inner, const gpu::Box& outer);
// The pixels of `a` outside `b`, as up to four disjoint boxes (rows above and below `b`, then the
// columns left and right of it); empty boxes are left out.
BoxList box_difference(const gpu::Box& a, const gpu::Box& b);
// The pixels of `boxes` outside every box of `removed`, as boxes (overlapping as `boxes` do).
BoxSet boxes_without(const BoxSet& boxes, const BoxSet& removed);
// The pixels of `boxes` inside `box` (overlapping as `boxes` do).
BoxSet boxes_inside(const BoxSet& boxes, const gpu::Box& box);
// Adds the pixels of `box` that no box of `set` holds, so that a set of disjoint boxes stays one.
void add_apart(BoxSet& set, const gpu::Box& box);
// The box grown outward to even coordinates and clamped to width x height (the 2 x 2 blocks of
// NV12 chroma that it touches).
gpu::Box box_to_even(const gpu::Box& box, std::uint32_t width, std::uint32_t height);
// The box shrunk inward to even coordinates (the 2 x 2 blocks of NV12 chroma wholly inside it);
// none when no block is.
std::optional<gpu::Box> box_inside_even(const gpu::Box& box);

}  // namespace skylume
