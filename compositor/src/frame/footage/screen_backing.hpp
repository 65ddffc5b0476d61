#pragma once
// What lies under the recorded screen: its drop shadow, its window bezel or device glass, and where
// a device body seen straight meets its picture (the ring drawn again over it).
//
// Reads: the screen placement and the look's shadow strength; the layers read no texture (a
// device body's shadow is the body's own layer, softened). Writes: the bound target (the canvas
// under a screen that does not move, else the shadow buffer), through draw_layer and the device
// body's draws.
//
// Thread-safety: the compositor's owner thread; shadow_look and straight_body_opening are pure.

#include <array>
#include <cstdint>
#include <optional>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/geometry/pixel_boxes.hpp"
#include "compositor/src/frame/geometry/plane.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// The shadow's offset (pixels), blur radius b (pixels) and alpha for a placement.
struct ShadowLook {
  std::array<float, 2> offset{};
  float blur = 0.0f;
  float alpha = 0.0f;
};
ShadowLook shadow_look(const ScreenPlacement& placement, float look_shadow);

// Where a device body seen straight (no turn, no camera offset) is surely transparent, in canvas
// pixels (continuous): its opening's inside, a pixel and a half in, as a cross clear of the
// opening's rounded corners (a wide and a tall box, either none when too thin). The picture shows
// there whatever the body. None for a placement without such a body (also a tilted or clipped one).
struct BodyOpening {
  std::optional<PlaneBox> wide;
  std::optional<PlaneBox> tall;
};
std::optional<BodyOpening> straight_body_opening(const ScreenPlacement& placement, float canvas_w, float canvas_h);

// The pixels where the device body of a screen that does not move meets its picture, when the
// body is seen straight (no turn, no camera offset: its opening, transparent, is then the picture's
// rectangle a little inset): the picture's whole-pixel box less the opening's transparent inside
// (a cross clear of its rounded corners), a pixel and a half in. Such a body is drawn with the
// backdrop, and again over the picture in these boxes only: elsewhere the picture and the body share
// no pixel, so the order does not matter, and under the ring the body drawn first is covered by the
// opaque picture or by the body again. None for any other screen.
std::optional<BoxSet> body_ring(const Compositor& compositor, const ScreenPlacement& placement);

// What lies under a screen that does not move: its shadow (when `shadows`), its window bezel or
// device glass, and a device body that body_ring gives, drawn on the canvas. These layers read no
// texture. `hidden`: pixels the screen's picture, drawn later, replaces whatever lies under them
// (tilted_picture_cover), which a device's shadow leaves out.
platform::Result<void> draw_screen_backing(Compositor& compositor, const ScreenPlacement& placement,
                                           bool shadows, const BoxSet& hidden = {});

}  // namespace skylume
