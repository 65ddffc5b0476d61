#pragma once
// Stand-in until the sampler lands: the interface only, with a plain implementation.
#include <span>

#include "platform/error/error.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {
struct SampleAxis {
  double origin = 0;
  double scale = 1;
};
struct PictureMapping {
  SampleAxis x, y;
};
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
bool picture_sampleable(const AVFrame& picture);
platform::Result<void> sample_picture(const AVFrame& picture, const PictureMapping& mapping, AVFrame& out,
                                      std::span<const PixelRect> rects);
}  // namespace skylume
