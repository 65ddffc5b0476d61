#pragma once
// RGBA pixels to limited-range BT.709 NV12 on the CPU, as the GPU's conversion passes compute them
// (nv12_luma_ps: each pixel's own luma; nv12_chroma_ps: Cb and Cr of each 2 x 2 block's average
// colour), each value rounded to the nearest byte: within one level of the GPU's output.
//
// Thread-safety: pure; disjoint outputs may be written from several threads.

#include <cstdint>

namespace skylume {

// One plane-pair destination and its source: `width` x `height` RGBA pixels (both even, alpha
// ignored) whose rows start `rgba_pitch` bytes apart, into `height` luma rows `luma_pitch` apart and
// `height / 2` rows of Cb Cr pairs `chroma_pitch` apart.
struct Nv12Conversion {
  const std::uint8_t* rgba = nullptr;
  std::uint32_t rgba_pitch = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t* luma = nullptr;
  std::uint32_t luma_pitch = 0;
  std::uint8_t* chroma = nullptr;
  std::uint32_t chroma_pitch = 0;
};

// Nothing for an odd or zero size.
void rgba_to_nv12(const Nv12Conversion& conversion);

}  // namespace skylume
