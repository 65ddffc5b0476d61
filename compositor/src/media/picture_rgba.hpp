#pragma once
// The recorded picture resampled on the CPU into an RGBA image, as the picture program draws a
// still video layer over a whole target.
//
// A tilted screen's depth of field reads a half-size RGBA copy of the picture (with mips). Drawn by
// the GPU, that copy is a full-target pass of the picture program on the software rasteriser every
// frame, and its mips another few passes; sampled here from the decoded frame and shrunk level by
// level it costs a fraction of that, and is uploaded instead.
// The sampling is the program's: the texture-coordinate mapping of a layer whose source window is
// the whole picture, the bilinear filter (texel centres, clamp-to-edge, weights rounded to 8 bits
// as the GPU's filter rounds them), the limited-range BT.709 conversion of its NV12 read, and the
// float result rounded to 8 bits. It agrees with the GPU's copy to a few steps (the rasteriser
// works texture coordinates out at its own precision), which the blur it feeds cannot show.
//
// Cost: column and row tables once per call; each source row a copy reads is filtered once by the
// picture sampler's horizontal pass (its vector loops), and the rows' blend and the colour
// conversion run four pixels at a time; a level's texels two at a time. A copy of 256 K pixels or
// more (a 1080p output's 960 x 540) is sampled in row bands of 128 K pixels or more on up to four
// threads for the call (row_bands.hpp), with the same result; the mips are shrunk on the calling
// thread. Measured here on a 1080p picture: the 960 x 540 copy 1.3-1.7 ms (18 ms with the plain
// per-pixel loop it replaced, whose bytes it writes), its first mip 0.6 ms (2.0).
//
// Thread-safety: holds no state; reads `picture`, writes only `rgba`.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

// Writes a width x height RGBA image (rows of `row_pitch` bytes, at least width * 4, into `rgba`
// of at least row_pitch * height bytes) of the whole `picture` (as picture_sampleable accepts),
// opaque. Output pixel (x, y) reads, on each axis, the picture's luma at texel coordinate
// (x + 0.5) / width * picture_width - 0.5 (texel centres at integers) and its chroma plane (half
// size, rounded up) at (x + 0.5) / width * chroma_width - 0.5, each bilinearly between the two
// nearest texels with indices clamped to the plane and the weight rounded to 8 bits; with
// y' = 255 Y - 16, u = 255 U - 128, v = 255 V - 128 (Y, U, V the filtered values in [0, 1]):
//   R = y' / 219 + 0.00703035761 v
//   G = y' / 219 - 0.000836160732 u - 0.00208973233 v
//   B = y' / 219 + 0.00828392897 u
// each clamped to [0, 1] and stored as round(255 c); alpha 255.
// Errors, with nothing written: a picture sample_picture cannot read, an empty size, a pitch
// shorter than a row or an image too small for the size.
[[nodiscard]] platform::Result<void> resample_picture_rgba(const AVFrame& picture, std::uint32_t width,
                                                           std::uint32_t height, std::span<std::uint8_t> rgba,
                                                           std::size_t row_pitch);

// Writes the next mip level `to` (to_width x to_height, rows of to_width * 4 bytes) of an RGBA
// level `from` (width x height, rows of width * 4 bytes), as the GPU makes a texture's mips: each
// texel the bilinear filter of `from` at its centre ((x + 0.5) / to_width * width - 0.5 on each
// axis, texel centres at integers, indices clamped, weights rounded to 8 bits), each channel
// rounded to nearest once; halving an even side averages texel pairs. The caller sizes both spans
// (width * height * 4 and to_width * to_height * 4 bytes at least); sizes are not zero.
void shrink_rgba_level(std::span<const std::uint8_t> from, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> to, std::uint32_t to_width, std::uint32_t to_height);

}  // namespace skylume
