#pragma once
// PNG bytes the image tests feed the decoders: a whole image of one colour, and a header alone
// that declares any size (to reach the size limits without allocating the pixels).

#include <array>
#include <cstdint>
#include <vector>

namespace test_support {

// A w x h PNG (8-bit RGBA, straight alpha) whose every pixel is `rgba`.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba);

// A PNG signature and an IHDR chunk (8-bit RGBA, with its CRC) declaring w x h, and nothing after
// it: no pixel data, no end chunk.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h);

}  // namespace test_support
