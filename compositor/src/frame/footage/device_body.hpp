#pragma once
// The device body (laptop, phone or monitor around the screen) and its soft shadow, drawn over
// the bound target.
//
// Both are layers of mode 17, sphere-traced for every pixel they may draw: the costliest draws of
// a frame, reading nothing but their layer record. Their draws keep to the pictures of the model's
// parts (body_reach_pixels: a turned laptop's quad holds its base's whole swing, mostly empty
// canvas), and the body's opening, which it leaves transparent (body_opening_pixels), is left out.
// Where the ray meets the lid's flat front face clear of its edges (body_face_pixels), a program
// that shades the face without the trace draws the body. A body seen straight is drawn elsewhere
// by programs that leave out what its pixels' rays never come near (body_sides_pixels): the rounded
// corners' powers along its straight sides, the base or stand away from it. On the software
// rasteriser, which runs every branch of a program for every pixel, each is a fraction of the whole
// program's cost, and draws what it draws.
//
// While the record stays the same (a still camera), the body is the same picture. It is drawn
// once, inside its quad's whole-pixel box on transparent black, into a canvas-size texture kept for
// the next body, and laid over the canvas in later frames; a turned body whose record was not the
// last frame's (one that turns from frame to frame) is drawn directly, and kept from its second
// frame. The laid copy differs from a direct draw by at most one 8-bit step (the body is stored
// premultiplied in 8 bits before it is blended). A body is always drawn at its own scale and place,
// whatever was drawn before: a frame of an export shows the body a frame drawn alone shows (a
// picture of another scale, shrunk, moves its one-pixel edges and pixel-sized details).
//
// The shadow, soft over tens of pixels, is laid from a picture traced at an eighth of its scale (a
// quarter below 16 pixels of softness), kept while the camera only scales and moves it: pictures
// of a ladder of scales (steps of 2^(1/3) in pixels per model unit, the first at or above the
// frame's eighth or quarter), drawn lazily tile by tile where a frame needs them and kept while the
// shadow keeps its shape. The softness is kept in canvas pixels. Level textures let go serve later
// levels.
//
// Thread-safety: the compositor's owner thread.

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// Draws the body layer (mode 17) onto the canvas: through the kept texture when its record is the
// kept one, the last frame's, or a body seen straight; else directly. Expects the canvas pipeline
// bound and leaves it bound. Errors: a failed draw or constant upload (nothing is kept
// then); when no texture can be made the body is drawn directly.
platform::Result<void> draw_device_body(Compositor& compositor, const Layer& body);

// Draws a mode-17 layer (the body, or its shadow with a softness) onto the bound target with its
// viewport and scissor: a shadow softer than 8 pixels from its picture at a quarter or an eighth of
// its scale; a body, and a sharper shadow, directly. The pixels of `hidden` (which a later draw
// replaces whatever lies under them) are left out, and with them the tiles of a picture only they
// would read. With a layer recorder set, records it. Leaves the bound state as it found it.
platform::Result<void> draw_device_layer(Compositor& compositor, const Layer& layer, const BoxSet& hidden = {});

// The pixels of a W x H canvas, as boxes, where a body layer (mode 17 without a softness) surely
// draws transparent black: its screen opening seen from in front of it, where the program sees
// through, a cross clear of the opening's rounded corners and two pixels in, band by band of rows
// (boxes that may overlap). Draws of the body leave them out. Empty for a shadow or a camera behind
// the opening.
BoxSet body_opening_pixels(const Layer& body, std::uint32_t canvas_w, std::uint32_t canvas_h);

// The pixels of a W x H canvas, as disjoint boxes, where a body layer (mode 17 without a softness)
// is its lid's flat front face: the ray meets the plane of the opening inside the bezel, far enough
// from the outline's rounded edge, the opening and a laptop's base for the program's normal to be
// the plane's; there LayerFamily::device_body_face draws what the body's own program draws (to
// rounding) without tracing. Two pixels in once seen; empty for a shadow or a camera behind the
// plane.
BoxSet body_face_pixels(const Layer& body, std::uint32_t canvas_w, std::uint32_t canvas_h);

// The pixels of a W x H canvas, as disjoint boxes, where a body layer (mode 17 without a softness)
// seen straight is traced clear of its rounded corners: every point its program's trace and normal
// read, through the boxes of the parts it meets, lies outside 1.5 radii of the outline's corners
// and of the opening's. There LayerFamily::device_body_sides_with_part draws what the body's own
// program draws (to rounding) with straight-sided distances; `alone`, where those points also keep
// clear of a laptop's base or a monitor's stand, LayerFamily::device_body_sides does with the body
// alone. Outside `near_part` (the pixels whose rays may come near that part's box) the rays keep
// clear of the part, and LayerFamily::device_body_alone draws what the body's program draws without
// it. Two pixels in; all empty and `seen` false for a shadow, a turned body or a camera behind the
// opening's plane.
struct BodySides {
  bool seen = false;
  BoxSet alone;
  BoxSet with_part;
  BoxSet near_part;
};
BodySides body_sides_pixels(const Layer& body, std::uint32_t canvas_w, std::uint32_t canvas_h);

// The pixels of a W x H canvas (disjoint boxes) outside which a mode-17 layer draws nothing but
// transparent black: around the pictures of its parts' boxes, band by band of rows, an antialiased
// edge's pixel and a shadow's softness twice over more. The layer's quad box (inside the canvas)
// when a part lies across the camera's plane.
BoxSet body_reach_pixels(const Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h);

// Whether b is a of another scale and place: the same body or shadow seen under the same angles,
// with the scale-bound fields (camera distance, pixels per model unit, camera offsets) in one
// ratio and the pixel-sized details (opening inset, softness, the radii they enter) alike.
bool same_body_shape(const Layer& a, const Layer& b);

}  // namespace skylume
