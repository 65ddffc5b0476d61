#pragma once
// One cursor draw: the built-in cursor (a dot and a ring drawn by the shader), a scene sprite
// (flat, or through the screen's projection when the screen is tilted), or the sculpted 3-D
// cursor shaded from the sprite's distance field, optionally in a sculpted theme.
//
// Thread-safety: the compositor's owner thread; draws on the render target and blend state the
// caller bound.

#include <array>
#include <map>
#include <optional>
#include <string>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// The sprite for a cursor type name: that name's entry, else "arrow", else none (exact bytes).
const SceneCursorSprite* choose_cursor_sprite(const std::map<std::string, SceneCursorSprite>& sprites,
                                              const std::optional<std::string>& name);

// The layers of the three looks (pure). `clip` is the canvas rectangle outside which nothing is
// drawn; sizes are output pixels.
Layer builtin_cursor_layer(const CursorScreenState& state, float size, float opacity,
                           const std::array<float, 4>& clip, float canvas_w, float canvas_h);
// A sprite of tw x th pixels with its hotspot (fractions of the sprite) on the cursor point: mode
// 7 without a projection, mode 13 through the projection.
Layer sprite_cursor_layer(const CursorScreenState& state, float tw, float th, float hotspot_x,
                          float hotspot_y, float size, float opacity,
                          const std::array<float, 4>& clip, float canvas_w, float canvas_h);

// What the sculpted cursor is made of: the field's (or the theme's) shape parameters.
struct SculptParams {
  std::array<float, 2> aspect{1.0f, 1.0f};
  std::array<float, 2> hotspot{0.0f, 0.0f};
  float top = 1.0f;
  std::array<float, 2> shape{0.0f, 0.19f};
  std::uint32_t theme = 0;  // style index: 0 the sprite's outline, 1..10 a sculpted theme
};
// The sculpted card's layer (mode 15) over the screen box of the card and its shadow; none when
// the state has no projection, the size is not positive, or a point lies at or behind the camera.
std::optional<Layer> sculpted_cursor_layer(const CursorScreenState& state, const SculptParams& params,
                                           float size, float opacity, const CursorPose& pose,
                                           const std::array<float, 4>& clip);

// Draws the cursor with at most one quad. The sprite texture and distance field come from the
// compositor's caches (cursor_sprites); a sprite that cannot be read draws the built-in cursor,
// a field that cannot be built the plain sprite. Sizes, opacity and pose that are not finite draw
// nothing. Errors: a failed constant upload or program creation.
platform::Result<void> draw_cursor(Compositor& compositor,
                                   const std::map<std::string, SceneCursorSprite>& sprites,
                                   const std::optional<std::string>& name,
                                   const CursorScreenState& state, float size, float opacity,
                                   const std::array<float, 4>& clip,
                                   const std::optional<CursorPose>& pose);

}  // namespace skylume
