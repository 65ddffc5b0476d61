#pragma once
// Images in memory and their file encodings (PNG through libpng).
//
// The common currency is RgbaImage: 8-bit RGBA, straight (not premultiplied) alpha, rows top first,
// no padding between rows. Encoders and decoders convert to and from it; callers that need
// premultiplied colour convert themselves.
//
// Thread-safety: every function here is safe to call from any thread (no shared state).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::image {

struct RgbaImage {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  // width * height * 4 bytes: R, G, B, A per pixel, rows top first, straight alpha.
  std::vector<std::uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {}

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (std::size_t{y} * width + x) * 4;
  }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * 4;
  }
};

// Encodes an image as an 8-bit RGBA PNG file held in memory.
// Fails (nothing thrown) on an empty image, a pixel buffer whose size is not width * height * 4,
// or an encoder error.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace platform::image
