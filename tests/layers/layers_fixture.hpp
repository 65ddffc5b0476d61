#pragma once
// Shared pieces of the layer tests: a 64 x 64 canvas on a software device drawn with the layer
// programs, NV12 and RGBA texture makers, and CPU references of the shader's formulas.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "platform/gpu/gpu.hpp"

namespace layers_test {

using skylume::Layer;
using Rgba = std::array<float, 4>;

inline constexpr std::uint32_t kSize = 64;

// The read-back of a canvas: 8-bit premultiplied RGBA, rows top first.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = bytes.data() + (std::size_t{y} * width + x) * 4;
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  }
};

// Copies a texture (RGBA8, one mip) into a staging texture and reads it back.
Pixels read_texture(gpu::Device& device, const gpu::TexturePtr& texture);

// One device for the whole test process, its layer programs, a constant buffer, the sampler, the
// premultiplied-over blend state and a 64 x 64 RGBA target.
struct Canvas {
  gpu::Device device;
  gpu::VertexShaderPtr vs;
  skylume::LayerProgramSet programs;  // made on demand: a test compiles only what it draws
  gpu::PixelShaderPtr whole_program;  // the whole layer_ps, made at its first use
  gpu::BufferPtr constants;
  gpu::SamplerPtr sampler;
  gpu::BlendPtr over;
  gpu::TexturePtr target;
  gpu::RtvPtr rtv;

  // Null when no software device can be made (the test then skips).
  static Canvas* get();

  // Clears the target to transparent black, binds `views` from slot 0, draws the layer with the
  // program of its mode (the whole program when `whole`) and reads the target back.
  Pixels draw(const Layer& layer, const std::vector<gpu::SrvPtr>& views = {}, bool whole = false);
  // The same with the program of `family`, whatever the layer's own.
  Pixels draw_as(const Layer& layer, skylume::LayerFamily family, const std::vector<gpu::SrvPtr>& views = {});
  // The same, with more than one layer drawn over each other.
  Pixels draw_all(const std::vector<Layer>& layers, const std::vector<gpu::SrvPtr>& views = {});

private:
  // Clears the target and binds the canvas pipeline and `views`; the pixel shader is the caller's.
  void begin(const std::vector<gpu::SrvPtr>& views);
};

#define LAYERS_CANVAS_OR_SKIP(name)                                   \
  ::layers_test::Canvas* name = ::layers_test::Canvas::get();         \
  if (!name) GTEST_SKIP() << "no software EGL device on this machine"

// A layer over the whole 64 x 64 canvas, pixel coordinates equal to the canvas's.
Layer full_layer(float mode);

// NV12 textures: luma Y(x, y) and chroma (U, V)(cx, cy) from functions of the texel position.
struct Nv12 {
  gpu::TexturePtr texture;
  gpu::SrvPtr luma;
  gpu::SrvPtr chroma;
};
Nv12 make_nv12(gpu::Device& device, std::uint32_t width, std::uint32_t height,
               const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& luma,
               const std::function<std::array<std::uint8_t, 2>(std::uint32_t, std::uint32_t)>& chroma,
               gpu::Usage usage = gpu::Usage::default_, std::uint32_t slices = 1);
// An RGBA8 shader resource from straight or premultiplied bytes (the caller's choice), rows top
// first.
gpu::SrvPtr make_rgba(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint8_t>& bytes);
// An R8 shader resource.
gpu::SrvPtr make_r8(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& bytes);

// ---- CPU references of the shader's formulas --------------------------------------------------

float smooth_step(float e0, float e1, float x);
float aa_coverage(float d);
float rounded_rect_distance(float px, float py, float hx, float hy, float r);
float joined_distance(float px, float py, float hx, float hy, float r, float e);
// BT.709 limited range from 8-bit-scaled sample values (0..255, fractional for filtered samples).
std::array<float, 3> nv12_rgb(float y, float u, float v);
// Bilinear sampling with clamp of an RGBA8 image at a texture coordinate, channels 0..1.
Rgba sample_bilinear(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                     std::uint32_t height, float u, float v);
// Forward maps of a quad A, B, C, D (top-left, top-right, bottom-right, bottom-left).
using Vec2 = std::array<float, 2>;
Vec2 forward_bilinear(Vec2 t, Vec2 a, Vec2 b, Vec2 c, Vec2 d);
Vec2 forward_projective(Vec2 t, Vec2 a, Vec2 b, Vec2 c, Vec2 d);
// The inverse by Newton's method on a forward map (independent of the shader's closed forms).
std::optional<Vec2> invert_newton(Vec2 p, const std::function<Vec2(Vec2)>& forward);

void expect_near_rgba(const Rgba& got, const Rgba& want, float tolerance, const char* what);

}  // namespace layers_test
