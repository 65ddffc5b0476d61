// PNG encoding through libpng's simplified API, which reports errors through the png_image
// record instead of longjmp, so no C++ frame is ever jumped over.

#include <png.h>

#include <string>

#include "platform/image/image.hpp"

namespace platform::image {

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return fail("PNG encoding: the image is empty");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return fail("PNG encoding: the pixel buffer does not match the image size");
  if (image.width > 0x7fffffffu / 4) return fail("PNG encoding: the image is too wide");

  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.width;
  desc.height = image.height;
  desc.format = PNG_FORMAT_RGBA;
  const png_int_32 stride = static_cast<png_int_32>(image.width * 4);

  // First pass measures, second pass writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&desc, nullptr, &size, 0, image.pixels.data(), stride, nullptr)) {
    std::string reason = desc.message;
    png_image_free(&desc);
    return fail("PNG encoding: " + reason);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, image.pixels.data(), stride, nullptr)) {
    std::string reason = desc.message;
    png_image_free(&desc);
    return fail("PNG encoding: " + reason);
  }
  out.resize(size);
  return out;
}

}  // namespace platform::image
