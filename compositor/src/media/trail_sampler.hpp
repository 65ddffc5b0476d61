#pragma once
// The recorded picture sampled on the CPU with its motion-blur trail, straight into an NV12 frame,
// as the GPU's motion-blur program averages it.
//
// While the camera zooms or pans with motion blur on, the picture moves during the shutter: the
// GPU program averages, per output pixel, up to N bilinear samples of the picture taken along that
// motion. Inside the picture's opaque interior the export does that average here instead and
// leaves the rest to the GPU, so the sampling below is the program's: the same positions along the
// motion, the same per-pixel sample count, each sample the bilinear filter of sample_picture (8-bit
// weights, clamp-to-edge), the samples summed in fixed point and the average rounded once.
//
// Cost: a row splits into a few runs of pixels taking the same number of samples (found from the
// trail's affine geometry, checked against the counts). Each sample of a run reads the picture
// through one fixed mapping, so it goes through sample_picture's row loops: per sample position,
// a column table and source rows filtered horizontally once into a cache of its own (over the
// 16-value blocks its runs read), then, block by block, all of a run's samples blended vertically
// and summed in registers, unrounded, and averaged. The filtering and blending cost about what
// sample_picture's do per sample; the runs, tables and caches come on top (a 1080p frame zoomed
// 1.8x at 7.4 samples a pixel: about 11 times sample_picture's time). No threads inside; disjoint
// rects of one output may be sampled from several threads at once. Row loops chosen at run time
// as sample_picture's, every variant writing the scalar loops' bytes.
//
// Thread-safety: holds no state; reads `picture`, writes only inside the rects of `out`.

#include <span>

#include "compositor/src/media/picture_sampler.hpp"
#include "platform/error/error.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

// One axis of a flat picture moving during the shutter. At lambda in [0, 1] its rectangle on this
// axis (output pixels, continuous; pixel x spans [x, x+1), centre x + 0.5) is
//   pos(l) = now_pos + l * (prev_pos - now_pos),  size(l) = now_size + l * (prev_size - now_size)
// and output position p lies over luma texel coordinate
//   texel_origin + (p - pos(l)) / size(l) * texel_span
// (texel units as SampleAxis: texel centres at integers + 0.5).
struct TrailAxis {
  double now_pos = 0, now_size = 1, prev_pos = 0, prev_size = 1, texel_origin = 0, texel_span = 1;
};
struct PictureTrail {
  TrailAxis x, y;
  double strength = 0;  // s in [0, 1] (clamped): samples lie at lambda in [0, s]
  int taps = 1;         // N, the most samples a pixel takes, 1..16 (clamped)
};

// Writes the luma and chroma of `out` (AV_PIX_FMT_NV12) inside each rect (even coordinates, inside
// out's size; rects may not overlap) with the picture averaged along its trail, and nothing
// outside them. An empty rect writes nothing.
//
// For an output position p = (px, py): the trail length is trail = hypot(qx - px, qy - py) with,
// per axis, q = now_pos + (p - pos(s)) / size(s) * now_size (where the picture's point over p at
// lambda = s lies now). The position takes n samples: n = N, except that with N > 2 and
// trail + 1 < N, n = max(2, ceil(trail) + 1). Sample i of n (i = 0..n-1) lies at
// lambda_i = s * (1 - i / (n - 1)) (0 when n = 1).
// Luma of output pixel (x, y): p = (x + 0.5, y + 0.5); each sample is sample_picture's bilinear
// luma at p's texel coordinate at lambda_i; the n samples are summed in fixed point (8 fractional
// bits per filter pass, nothing rounded), divided by n and rounded to nearest (halves up) once.
// Chroma of block (i, j) (output pixels 2i..2i+1 x 2j..2j+1): p = (2i + 1, 2j + 1), n from that
// p's trail, each sample at chroma point (texel coordinate(p, lambda_i)) / 2 - 0.5 as
// sample_picture's; averaged and rounded the same way.
// With s = 0, N = 1 or a still picture (prev == now on both axes) every sample is the same and the
// bytes are sample_picture's with the lambda-0 mapping
// (origin = texel_origin - now_pos * texel_span / now_size, scale = texel_span / now_size).
//
// Errors, each with its own message and with nothing written: sample_picture's (a picture that is
// not sampleable, an output that is not NV12, a rect outside the output, upside down or with odd
// coordinates), a trail with a non-finite value or a size that is not positive, or whose mapping
// at some sample is not finite.
[[nodiscard]] platform::Result<void> sample_picture_trail(const AVFrame& picture, const PictureTrail& trail,
                                                          AVFrame& out, std::span<const PixelRect> rects);

namespace detail {

// sample_picture_trail with the row loops `kernels`, or the widest supported ones below it when the
// processor lacks them. Same contract, same errors; tests hold each variant to the scalar bytes.
[[nodiscard]] platform::Result<void> sample_picture_trail_with(SamplerKernels kernels, const AVFrame& picture,
                                                               const PictureTrail& trail, AVFrame& out,
                                                               std::span<const PixelRect> rects);

}  // namespace detail

}  // namespace skylume
