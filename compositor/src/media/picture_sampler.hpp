#pragma once
// The recorded screen picture sampled on the CPU straight into an NV12 frame, the way the GPU's
// bilinear texture filter samples it.
//
// The export writes the picture's opaque interior into the encoder's frame here and leaves the rim
// and the parts under overlays to the GPU; the two meet without a seam only if both read the same
// texels with the same weights. So the mapping below is the shader's texture-coordinate mapping,
// and the filter is the GPU's: separable bilinear between the two nearest texel centres, indices
// clamped to the picture (clamp-to-edge), each weight rounded to 8 bits (w = round(f * 256)), the
// result rounded to nearest once at the end.
//
// Cost: each needed source row is filtered horizontally once into a small row cache (an enlarged
// picture shares source rows between output rows), then rows are blended vertically; the column
// tables are made per rect and call. No threads inside; a caller that splits a frame into rects
// may sample disjoint rects of one output from several threads at once. The row loops run with the
// widest vector instructions the processor has (chosen at run time; the build targets baseline
// x86-64), and every variant writes the same bytes as the portable scalar loops.
//
// Thread-safety: holds no state; reads `picture`, writes only inside the rects of `out`.

#include <span>

#include "platform/error/error.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

// One axis of the mapping from output pixels to the picture: the output position p (pixels,
// continuous; pixel x has its centre at x + 0.5) lies over the picture's luma texel coordinate
// origin + p * scale, in texel units whose texel centres sit at integers + 0.5 (so the GPU's
// normalised texture coordinate is (origin + p * scale) / picture_width for luma).
struct SampleAxis {
  double origin = 0;
  double scale = 1;
};
struct PictureMapping {
  SampleAxis x, y;
};

// A box of output pixels [left, right) x [top, bottom).
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Whether sample_picture can read `picture`: 8-bit 4:2:0 planar or semi-planar
// (AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12) with a positive size and its planes
// present.
bool picture_sampleable(const AVFrame& picture);

// Whether the CPU may stand in for the GPU's reads of the decoded `picture`: sampleable, and its
// samples the values its decoder uploads into the NV12 texture the GPU reads. A full-range picture
// (AV_PIX_FMT_YUVJ420P) is not: the upload's scaler moves it into the limited range the programs
// expect, so its own bytes written straight into a frame would show brighter, darker and more
// saturated than the GPU's, with a seam where they meet.
bool picture_as_uploaded(const AVFrame& picture);

// Writes the luma and chroma of `out` (AV_PIX_FMT_NV12) inside each rect (even coordinates, inside
// out's size; rects may not overlap) with the picture sampled bilinearly through `mapping`, and
// nothing outside them. An empty rect (left == right or top == bottom) writes nothing.
//
// Luma of output pixel (x, y): the picture's luma at texel coordinate (origin + (x + 0.5) * scale)
// on each axis, i.e. with texel centres at integers the sample point is
// t = origin + (x + 0.5) * scale - 0.5: bilinear between texels floor(t) and floor(t) + 1, indices
// clamped to the picture (clamp-to-edge).
// Chroma sample (i, j) of the NV12 plane covers output pixels 2i..2i+1 x 2j..2j+1: the picture's
// chroma plane (half size, rounded up) sampled bilinearly at the block's centre p = 2i + 1
// (resp. 2j + 1), whose chroma texel coordinate is (origin + p * scale) / 2 - 0.5 with chroma texel
// centres at integers; clamped likewise.
// Weights are 8-bit fixed point as a GPU's texture filter uses (w = round(f * 256)), results
// rounded to nearest (halves up).
//
// Errors, each with its own message and with nothing written: a picture that is not sampleable,
// an output that is not NV12 (or has no size or planes), a mapping with a non-finite origin or
// scale, a rect outside the output, upside down, or with odd coordinates.
[[nodiscard]] platform::Result<void> sample_picture(const AVFrame& picture, const PictureMapping& mapping,
                                                    AVFrame& out, std::span<const PixelRect> rects);

namespace detail {

// The row loops sample_picture can run, from the portable scalar ones up. sample_picture takes the
// widest the processor runs; the others stay reachable so that tests can hold each variant to the
// scalar loops' bytes.
enum class SamplerKernels {
  scalar,  // plain C++, any processor
  ssse3,   // 16-byte byte shuffles
  avx2,    // 32-byte shuffles and blends
};

// Whether this processor (and this build) runs `kernels`.
bool sampler_kernels_supported(SamplerKernels kernels);

// sample_picture with the row loops `kernels`, or the widest supported ones below it when the
// processor lacks them. Same contract, same errors.
[[nodiscard]] platform::Result<void> sample_picture_with(SamplerKernels kernels, const AVFrame& picture,
                                                         const PictureMapping& mapping, AVFrame& out,
                                                         std::span<const PixelRect> rects);

}  // namespace detail

}  // namespace skylume
