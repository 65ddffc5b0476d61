#pragma once
// Drawing steps of the frame render built on the layer and pass shaders: the picture layer of an
// image background, the webcam's replacement background and one pass of the canvas blur pyramid.
//
// Thread-safety: the compositor's owner thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

// The texture rectangle (left, top, right, bottom in fractions of the picture) that crops a
// picture of aspect `image_aspect` to fill a quad of aspect `target_aspect` (cover fit).
std::array<float, 4> cover_crop(float image_aspect, float target_aspect);

// Draws the image named by `text` (path or data URL, through the compositor's image cache) as one
// mode-6 Layer: cover crop to `target_aspect`, motion code (drift 1, aurora 2, waves 3, none 0)
// with the time modulo 120 s (made non-negative), the view bound at slot 2. Expects the canvas
// pipeline to be bound. A cache error is returned unchanged and nothing is drawn; `*repeated`
// (when given) tells a failure the cache remembered from an earlier lookup, already reported.
platform::Result<void> draw_image_layer(Compositor& compositor, std::string_view text,
                                        const std::array<float, 4>& dst,
                                        const std::array<float, 2>& quad_px, float radius_px,
                                        float target_aspect, BackgroundMotion motion, float time,
                                        bool* repeated = nullptr);

// Fills the webcam's rounded rectangle with the "custom" effect's background: none gives opaque
// black (mode 1); a colour its parsed value, black when it does not parse (mode 1); a gradient its
// stops, static (mode 5, direction from angleDeg); an image cover-fitted without motion (mode 6).
// A failed image prints "[compositor] fond webcam \"<path>\" : <error text>" on standard error and
// draws black instead. Expects the canvas pipeline and leaves it bound.
void draw_webcam_background(Compositor& compositor, const std::optional<SceneBackground>& background,
                            const std::array<float, 4>& dst, const std::array<float, 2>& quad_px,
                            float radius_px);

// One step of the blur pyramid: a full-screen triangle from `source` into `target` with the given
// pass shader (blur_down_ps or blur_up_ps) and `fx` as the Layer's only non-zero field, opaque.
// Leaves the pass state bound (the caller binds the canvas pipeline again) with slot 0 emptied.
void blur_pass(Compositor& compositor, const gpu::RtvPtr& target, const gpu::SrvPtr& source,
               const gpu::PixelShaderPtr& shader, std::uint32_t target_width,
               std::uint32_t target_height, const std::array<float, 4>& fx);

}  // namespace skylume
