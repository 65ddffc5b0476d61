#pragma once
// The signed distance field of a cursor sprite's silhouette, which the sculpted cursor is shaded
// from: the exact squared Euclidean distance transform of a mask, the field of a sprite at four
// samples per pixel (negative inside, in units of the sprite's longer side, box-smoothed), and its
// conversion to 16-bit floats for an R16F texture.
//
// Pure CPU work: no GPU, any thread. The field's memory grows with 16 x the sprite's pixel count,
// so the builder refuses a grid over a caller-given side before allocating anything.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/image/image.hpp"

namespace skylume {

// The lower envelope of parabolas: out[q] = min over p of (q - p)^2 + f[p]. Inputs of +inf add no
// parabola; all +inf gives all +inf. `v` holds f.size() indices and `z` f.size() + 1 boundaries
// (work arrays owned by the caller so that one allocation serves every row).
void distance_transform_1d(std::span<const double> f, std::span<double> out, std::span<int> v,
                           std::span<double> z);

// For every cell of a width x height mask (row-major, non-zero = set), the squared distance in
// cells to the nearest set cell; +inf everywhere when none is set. Columns first, then rows.
std::vector<double> distance_transform(std::span<const std::uint8_t> mask, std::uint32_t width,
                                       std::uint32_t height);

// A sprite's distance field: 4w x 4h values (w, h the sprite's size, each at least 1), rows top
// first, and the first row holding an inside sample over the grid height (1 when none is inside).
struct SpriteField {
  std::uint32_t width = 0;   // 4 w
  std::uint32_t height = 0;  // 4 h
  std::vector<float> values;
  float top = 1.0f;
  std::array<float, 2> aspect{1.0f, 1.0f};  // (w, h) / max(w, h)
};

// Builds the field of an RGBA sprite (alpha >= 0.5 of the bilinearly sampled alpha is inside).
// Fails, before allocating the grid, when 4w or 4h exceeds `max_side` ("champ de distance de
// <W>x<H> au-delà de la limite de <max_side>") or the image's pixel buffer is not w x h x 4 bytes.
platform::Result<SpriteField> build_sprite_field(const platform::image::RgbaImage& sprite,
                                                 std::uint32_t max_side);

// IEEE half floats by truncation: below 2^-14 in magnitude a signed zero, 65536 or more infinity,
// otherwise the top 10 mantissa bits; NaN stays NaN.
std::uint16_t half_from_float_truncated(float value);

}  // namespace skylume
