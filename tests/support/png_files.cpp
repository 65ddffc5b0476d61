#include "tests/support/png_files.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "platform/image/image.hpp"

namespace test_support {

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  platform::image::RgbaImage image(w, h);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    std::copy(rgba.begin(), rgba.end(), image.pixels.begin() + std::ptrdiff_t(i));
  }
  auto png = platform::image::encode_png(image);
  if (!png) std::abort();  // only a broken encoder fails on a plain image
  return std::move(*png);
}

std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  std::vector<std::uint8_t> chunk{'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(v >> s));
  }
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  const uLong crc = crc32(0, chunk.data(), uInt(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(crc >> s));
  return out;
}

}  // namespace test_support
