#pragma once
// The canvas-size NV12 output converted on the CPU. On a software rasteriser the GPU's conversion
// passes cost several times what the CPU pays for the same pixels (media/rgba_to_nv12.hpp): an
// owner that encodes every frame at the canvas size reads the changed parts of the canvas back as
// RGBA and converts them into an NV12 image kept between frames, instead of converting on the GPU
// and reading NV12 back. Its bytes are within one level of Compositor::convert_to_nv12's.
//
// Thread-safety: the compositor's owner thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "platform/error/error.hpp"

namespace skylume {

class Compositor;

// The NV12 output of a canvas: `height` luma rows and `height / 2` rows of Cb Cr pairs, each
// `width` bytes.
struct CanvasNv12 {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
  std::vector<std::uint8_t> rgba;  // the read-back of the part being converted
  // Where this output differs from the conversion of the canvas (render_frame notes the changes).
  std::optional<CanvasDamage> damage;
};

// Brings the compositor's CPU NV12 output up to date with its canvas: converted again where its
// damage says it differs (everywhere when the damage no longer holds or the size changed), but for
// the boxes the owner writes itself (`direct_picture`), which stay damaged, as convert_to_nv12
// leaves them in its own output. Errors: the canvas's read-back.
platform::Result<const CanvasNv12*> canvas_nv12_on_cpu(Compositor& compositor);

}  // namespace skylume
