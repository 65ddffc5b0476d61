#pragma once
// Images in memory and their file encodings: PNG through libpng (encoding and decoding), JPEG
// through libjpeg-turbo (decoding).
//
// The common currency is RgbaImage: 8-bit RGBA, straight (not premultiplied) alpha, rows top first,
// no padding between rows. Encoders and decoders convert to and from it; callers that need
// premultiplied colour convert themselves.
//
// Thread-safety: every function here is safe to call from any thread (no shared state).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// ---- Decoding ---------------------------------------------------------------------------------

enum class ImageFormat : std::uint8_t { png, jpeg };

// What a decoder accepts: the header's declared size is checked against both limits before any
// pixel memory is allocated, so a hostile header cannot make the decoder allocate gigabytes.
struct DecodeLimits {
  std::uint32_t max_dimension = 16384;      // largest width or height, pixels
  std::uint64_t max_bytes = 536'870'912;    // largest width * height * 4
};

// PNG or JPEG from the leading bytes (the PNG signature; FF D8 FF), nothing otherwise.
std::optional<ImageFormat> format_from_signature(std::span<const std::uint8_t> bytes);
// PNG for .png and .apng, JPEG for .jpg, .jpeg and .jfif, letter case ignored; nothing otherwise.
std::optional<ImageFormat> format_from_extension(std::string_view path);

// Decoders to straight-alpha RGBA8: grey gets equal channels, no alpha gives 255, palettes and
// transparency chunks are expanded, 16-bit samples are scaled to 8 bits (no gamma conversion);
// an animated PNG gives its default image. Errors (texts of the decoder, English): a corrupt or
// truncated stream ("truncated PNG data", the library's own message), a declared size over the
// limits ("image of 20000x20 pixels exceeds the largest size of 16384", "image of 9000x9000
// pixels needs 324000000 bytes, over the limit of 268435456").
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// By the leading bytes; anything else fails with "unsupported image format".
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// Largest image file read, bytes.
inline constexpr std::uint64_t kMaxImageFileBytes = 268'435'456;

// Reads a file (through an 8 KiB buffer) and decodes it by its extension. A file that cannot be
// opened or read fails with the system's message ("No such file or directory"); an extension that
// names no supported format with "unsupported image format". Only regular files are read: the
// file is opened without blocking and checked through its descriptor, so a FIFO or a device
// fails at once with "not a regular file"; over kMaxImageFileBytes fails with "image file too
// large".
Result<RgbaImage> decode_image_file(const std::string& path, const DecodeLimits& limits = {});

}  // namespace platform::image
