#pragma once
// The 256-colour palette of a GIF frame (median cut) and the mapping of RGBA pixels onto it.
//
// Alpha plays no part: every pixel is taken as its R, G and B bytes. Both mappings search all 256
// entries and keep the lowest index among equal distances, so entries that repeat an earlier one
// are never chosen. Results depend on nothing but the arguments: the same frame and palette always
// give the same indices.
//
// Thread-safety: stateless functions; the buffers passed in belong to the caller. The dithered
// mapping of a large frame runs on threads of its own and returns when they have finished.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace skylume::gif {

// 256 entries of R, G, B.
using Palette = std::array<std::uint8_t, 768>;

// The median-cut palette of `rgba` (4 bytes per pixel):
//  - the distinct colours, with their pixel counts, in order of first appearance, form one box;
//  - while there are fewer than 256 boxes, the box with the largest channel range (the first of
//    equal ones, boxes of one colour never) is split on its widest channel (ties: red, then green,
//    then blue) where the running pixel count of its colours, stably sorted on that channel, first
//    reaches half of the box's count; the lower and then the upper half go to the end of the list;
//  - entry m is the count-weighted mean colour of box m, or of box 0 beyond the last box.
// An empty frame gives an all-zero palette.
Palette build_median_cut_palette(std::span<const std::uint8_t> rgba);

// Nearest entry by integer squared distance, for every pixel of `rgba`, into `indices`
// (one byte per pixel; both spans describe the same number of pixels).
void map_nearest(std::span<const std::uint8_t> rgba, const Palette& palette, std::span<std::uint8_t> indices);

// Floyd–Steinberg error diffusion, rows top to bottom, each left to right, in single precision:
// a pixel's value plus the error carried to it is clamped to [0, 255], matched to the nearest entry
// by float squared distance ((dR² + dG²) + dB²), and its error spread 7/16 right, 1/16 below right,
// 3/16 below left and 5/16 below. `errors` is the caller's scratch buffer of at least
// floyd_steinberg_error_floats(width) floats; the part the mapping uses is cleared here first: no
// error carries over from one frame to the next. Runs on the caller's thread.
void map_floyd_steinberg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const Palette& palette, std::span<std::uint8_t> indices, std::span<float> errors);

// The size of map_floyd_steinberg's error buffer: the row being mapped and the row below, 3 × width
// floats each.
constexpr std::size_t floyd_steinberg_error_floats(std::uint32_t width) { return std::size_t{6} * width; }

}  // namespace skylume::gif
