#pragma once
// The background of every frame, drawn first on the cleared canvas: the scene's colour, gradient
// or image (with its slow motion), or without a scene a blurred, enlarged copy of the screen under
// a dark veil or the look settings' flat colour; and the in-place pyramid blur of the canvas.
//
// Thread-safety: the compositor's owner thread.

#include <array>
#include <optional>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// How blur_canvas blurs for an intensity: the number of pyramid levels below the canvas (1 to 3)
// and the sample offset; none when the intensity is 0.001 or less (or NaN).
struct BlurPlan {
  int levels = 0;
  float offset = 0.0f;
  bool operator==(const BlurPlan&) const = default;
};
std::optional<BlurPlan> blur_plan(float intensity);

// Blurs the canvas in place: down through the pyramid levels, then back up to the canvas. Leaves
// the blur pipeline bound (the caller binds the canvas pipeline again).
void blur_canvas(Compositor& compositor, float intensity);

// What the background pass draws from.
struct BackgroundInputs {
  const SceneBackground* background = nullptr;  // the scene's; null without a scene
  float background_blur = 0.0f;                 // the configuration's (no scene)
  float anim_time = 0.0f;                       // animation time, seconds
  const FrameViews* screen = nullptr;           // the imported screen picture
  float su = 1.0f;                              // its source scale
  float sv = 1.0f;
};

// The background pass (the canvas pipeline bound and the canvas cleared). A background image that
// cannot be drawn prints "[compositor] wallpaper image \"<path>\" : <error>" and shows the look
// settings' colour. A failed constant upload is returned.
platform::Result<void> draw_background(Compositor& compositor, const BackgroundInputs& in);
// The same, telling whether the background drew as asked (false when a background image failed
// and the look colour stands in for it).
platform::Result<bool> draw_background_as_asked(Compositor& compositor, const BackgroundInputs& in);

}  // namespace skylume
