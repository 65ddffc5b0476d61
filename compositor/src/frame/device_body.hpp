#pragma once
// The device body (laptop, phone or monitor around the screen) drawn over the canvas.
//
// The body's layer is sphere-traced for every pixel of its quad, the costliest draw of a frame,
// and reads nothing but its layer record: while the record stays the same (a still camera), the
// body is the same picture. It is drawn once into a texture of its quad's whole-pixel box, on
// transparent black, and that texture is laid over the canvas in later frames. The laid copy
// differs from a direct draw by at most one 8-bit step (the body is stored premultiplied in 8
// bits before it is blended).
//
// Thread-safety: the compositor's owner thread.

#include "compositor/src/frame/compositor.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// Draws the body layer (mode 17) onto the canvas, through the kept texture when its record is the
// kept one. Expects the canvas pipeline bound and leaves it bound. Errors: a failed draw or
// constant upload (nothing is kept then); when no texture can be made the body is drawn directly.
platform::Result<void> draw_device_body(Compositor& compositor, const Layer& body);

}  // namespace skylume
