#pragma once
// The constant record of one quad draw of the layer shaders.
//
// Every quad the compositor draws (backgrounds, the screen and webcam videos, device bodies,
// shadows, annotations, text, cursors, click ripples) is one Layer uploaded into constant buffer 0
// and drawn as a strip of four vertices. The record is eleven 16-byte registers of 32-bit floats,
// laid out as a std140 uniform block (and as a Direct3D constant buffer): no field crosses a
// 16-byte boundary. The CPU writes exactly this layout; the shaders declare the same block.
//
// `mode` selects the pixel shader's branch; each drawing module fills every field of the layers it
// draws, and fields it does not name stay 0.

#include <array>
#include <cstddef>

namespace skylume {

struct Layer {
  std::array<float, 4> dst{};       // x, y, w, h of the quad on the canvas, fractions, y down
  std::array<float, 4> src{};       // texture rectangle u0, v0, u1, v1 (per mode)
  std::array<float, 2> quad_px{};   // the quad's width and height in canvas pixels
  float radius_px = 0;              // corner radius in pixels
  float mode = 0;                   // branch selector, a whole number stored as a float
  std::array<float, 4> color{};     // colour and opacity (per mode)
  std::array<float, 4> fx{};        // per-mode parameters
  std::array<float, 4> src_prev{};  // per mode: previous texture rectangle, a corner pair, a stop
  std::array<float, 4> dst_prev{};  // per mode: previous destination rectangle, sizes, a stop
  std::array<float, 4> mb{};        // per mode: motion-blur taps and strength, flags
  std::array<float, 4> trail_a{};   // per mode: previous corners A and B
  std::array<float, 4> trail_b{};   // per mode: previous corners C and D
  std::array<float, 4> trail_mb{};  // per mode: motion blur and focus plane of the projected screen
};

static_assert(sizeof(Layer) == 176, "Layer must be eleven 16-byte registers");
static_assert(offsetof(Layer, dst) == 0);
static_assert(offsetof(Layer, src) == 16);
static_assert(offsetof(Layer, quad_px) == 32);
static_assert(offsetof(Layer, radius_px) == 40);
static_assert(offsetof(Layer, mode) == 44);
static_assert(offsetof(Layer, color) == 48);
static_assert(offsetof(Layer, fx) == 64);
static_assert(offsetof(Layer, src_prev) == 80);
static_assert(offsetof(Layer, dst_prev) == 96);
static_assert(offsetof(Layer, mb) == 112);
static_assert(offsetof(Layer, trail_a) == 128);
static_assert(offsetof(Layer, trail_b) == 144);
static_assert(offsetof(Layer, trail_mb) == 160);

}  // namespace skylume
