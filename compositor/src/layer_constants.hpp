#pragma once
// The Layer constant record on its way to the GPU, and the dispatch of `mode` onto the branches
// and programs of the layer pixel shader.
//
// layer_ps is one source with every branch. Compiled whole, a cold compile on the software
// rasteriser takes about two seconds, so the canvas pass may instead use one program per mode
// family (the same source with LAYER_FAMILY defined): each family compiles in under a second and
// draws exactly what the whole program draws for its modes.
//
// Thread-safety: the functions that take a device or a Compositor run on the device's owner
// thread; the pure helpers are callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "compositor/src/layer.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

class Compositor;

// The branch of layer_ps that a mode value selects, by the shader's own comparison chain
// (half-integer thresholds, first match wins): above 17.5 gives 18, 16.5 gives 17, ... 3.5 gives
// 4; above 1.5 gives 2 (the soft rectangle of modes 2 and 3); below 0.5 gives 0; anything else
// (NaN included) gives 1.
int layer_branch(float mode);

// Program families of layer_ps. `all` is the whole shader; the others compile only their
// branches (other modes draw transparent black in them). The families after `screen_motion_blur`
// are reserved for the cursor, annotation, device-model and sculpted-cursor branches.
enum class LayerFamily : std::uint8_t {
  all = 0,
  video = 1,               // 0
  flat = 2,                // 1, 2, 3, 5, 6, 7
  projected = 3,           // 8, 12, 14
  screen_motion_blur = 4,  // 18
  cursor_annotation = 5,   // 4, 9, 10, 11, 13, 16
  device_model = 6,        // 17
  sculpted_cursor = 7,     // 15
};
inline constexpr std::size_t kLayerFamilyCount = 8;

// The family whose program draws a mode value's branch.
LayerFamily layer_family(float mode);
// Whether layer_ps has branches of that family yet (families without any are not compiled).
bool layer_family_has_branches(LayerFamily family);
// The embedded layer_ps text compiled as one family (LAYER_FAMILY defined after #version).
std::string layer_ps_source(LayerFamily family);

// The layer shaders: the vertex shader and one pixel-shader program per family that has branches
// (entry `all` empty unless asked for).
struct LayerPrograms {
  gpu::VertexShaderPtr vs;
  std::array<gpu::PixelShaderPtr, kLayerFamilyCount> ps{};
};
// Creates layer_vs and the family programs (and the whole program when `with_all`). Owner thread.
// A creation error is returned unchanged.
platform::Result<LayerPrograms> create_layer_programs(gpu::Device& device, bool with_all = false);
// The program that draws `mode`: its family's, else the whole program (null when neither exists).
const gpu::PixelShaderPtr& layer_program_for(const LayerPrograms& programs, float mode);

// Maps the dynamic constant buffer with write-discard, copies the 176-byte record, unmaps it and
// binds it as constant buffer 0 of the vertex and pixel stages. A failed map is returned (nothing
// is bound then, so the caller must not draw with the stale record).
platform::Result<void> upload_layer_constants(gpu::Device& device, const gpu::BufferPtr& buffer,
                                              const Layer& layer);
// The same with the compositor's device and `layer_buffer`.
platform::Result<void> upload_layer_constants(Compositor& compositor, const Layer& layer);

}  // namespace skylume
