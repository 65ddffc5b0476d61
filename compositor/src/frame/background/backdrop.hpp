#pragma once
// The backdrop of a frame: everything drawn on the cleared canvas before the screen picture, that
// is the background and, when the screen does not move through the shadow buffer this frame, its
// drop shadow and window bezel or device glass.
//
// Most frames of an edit repeat the backdrop of the frame before: a still background under a
// screen that stays where it is. The backdrop is then kept as a copy of the canvas and copied
// back instead of drawn again. What the backdrop draws is known before drawing it: the background
// record (or the look colour), the canvas size, and the layer records of the shadow and bezel,
// which read no texture. The copy is used only when all of them are those of the copy, so a frame
// with the copy has exactly the pixels of a frame drawn in full. Never kept: a moving background
// (it depends on the time), the blurred screen behind the demo layout (it depends on the picture)
// and an image background that failed (the next frame tries the file again).
//
// Thread-safety: the compositor's owner thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/frame/background/background_pass.hpp"
#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// What draw_backdrop left on the canvas.
struct BackdropDrawn {
  // The canvas holds a backdrop that a later frame may find again: the kept copy's generation, or
  // 0 with `flat` set for a flat colour alone; neither when the backdrop is not kept.
  std::uint64_t kept = 0;
  bool flat = false;
  // The canvas was not drawn again: it still held the last frame, and only the pixels drawn over
  // its backdrop outside this frame's interior went back to the backdrop.
  bool reused = false;
};

// Clears the canvas to opaque black and draws the backdrop on it, with the canvas pipeline bound,
// and leaves it bound. The clear is left out where the backdrop replaces every pixel anyway (the
// kept copy, a flat colour alone): a full-canvas clear costs as much as a copy on the software
// rasteriser. The shadow and bezel are part of it unless the screen moves through the shadow
// buffer this frame (screen_moves: draw_screen then draws them itself). Errors are those of the
// background pass and of the layer draws; nothing is kept after an error.
//
// `last` is what the canvas held when the last frame ended (none: unknown) and `interior` the
// pixels this frame's picture will replace whatever lies under them, as disjoint boxes
// (picture_interior: the inner box of a square opaque picture, or the middle band of a rounded one
// and its rows between the corners; empty: no such pixels). Under them nothing needs drawing:
//   - a picture whose interior fills the canvas leaves the backdrop out altogether;
//   - the kept copy goes back only around `interior`;
//   - when the backdrop is the one `last` names, only the pixels `last` drew over it outside
//     `interior` are drawn again, from the kept copy or by the flat colour's clear;
//   - a backdrop that changes from frame to frame (a moving background, or a shadow that differs
//     from the last frame's: a zooming or sliding screen) is drawn only around `interior`,
//     through scissor rectangles, and not kept.
// A backdrop is kept only when its shadow and bezel are those of the frame before.
platform::Result<BackdropDrawn> draw_backdrop(Compositor& compositor, const BackgroundInputs& background,
                                              const ScreenPlacement& placement, bool shadows,
                                              const CanvasMemo* last, const BoxSet& interior);

}  // namespace skylume
