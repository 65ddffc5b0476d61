// LZW coding and sub-blocks, read back by the independent decoder (gif_decode.py).
#include "compositor/src/export/gif_lzw.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/gif/gif_support.hpp"

namespace {

using skylume::gif::append_sub_blocks;
using skylume::gif::LzwCoder;

std::vector<std::uint8_t> random_indices(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The image-data field as a frame carries it: minimum code size 8, sub-blocks, terminator.
std::vector<std::uint8_t> image_data(const std::vector<std::uint8_t>& packed) {
  std::vector<std::uint8_t> field = {8};
  append_sub_blocks(packed, field);
  return field;
}

// A pattern whose packed code stream is an exact multiple of 255 bytes (found by lengthening it).
std::vector<std::uint8_t> exact_sub_block_multiple(LzwCoder& coder) {
  std::vector<std::uint8_t> packed;
  for (std::size_t n = 600;; ++n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7) % 251);
    coder.encode(v, packed);
    if (packed.size() % 255 == 0) return v;
  }
}

TEST(GifLzw, RoundTripsThroughAnIndependentDecoder) {
  LzwCoder coder;  // one coder for every case: the dictionary must come back empty each time
  struct Case {
    const char* name;
    std::vector<std::uint8_t> indices;
    std::vector<std::uint32_t> codes;  // the whole code stream when given
  };
  const std::vector<Case> cases = {
      // 70000 random indices take about 60000 codes: the dictionary fills and is cleared many times.
      {"random, past several dictionary resets", random_indices(70000, 1), {}},
      {"a long run of one index (ever longer strings)", std::vector<std::uint8_t>(200000, 7), {}},
      {"LZW data an exact multiple of 255 bytes", exact_sub_block_multiple(coder), {}},
      {"one index", {42}, {256, 42, 257}},
      {"a repeated index", {1, 1, 1, 1}, {256, 1, 258, 1, 257}},
      {"two alternating indices", {3, 5, 3, 5, 3, 5}, {256, 3, 5, 258, 258, 257}},
      {"no index", {}, {256, 257}},
  };
  std::vector<std::uint8_t> packed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coder.encode(c.indices, packed);
    std::vector<std::uint8_t> decoded;
    auto summary = gif_test::decode_lzw_field(image_data(packed), &decoded);
    ASSERT_TRUE(summary);
    EXPECT_EQ(decoded, c.indices);
    EXPECT_EQ(gif_test::u64(*summary, "payload"), packed.size());
    EXPECT_EQ(gif_test::u64(*summary, "blocks"), (packed.size() + 254) / 255);
    if (!c.codes.empty()) {
      std::vector<std::uint32_t> codes;
      for (const auto& code : summary->find("codes")->as_array()) codes.push_back(code.as_unsigned());
      EXPECT_EQ(codes, c.codes);
    }
    // Every clear after the first comes when the dictionary is full (next free code 4096), at
    // 12 bits: the coder clears as soon as it cannot assign a code, never later.
    for (const auto& clear : summary->find("clears")->as_array()) {
      EXPECT_EQ(gif_test::u64(clear, "next"), 4096u);
      EXPECT_EQ(gif_test::u64(clear, "width"), 12u);
    }
    const std::size_t clears = summary->find("clears")->as_array().size();
    if (c.indices.size() == 70000) {
      EXPECT_GE(clears, 10u);
    }
  }
  // The exact multiple ends with a full sub-block directly followed by the terminator.
  coder.encode(cases[2].indices, packed);
  const auto field = image_data(packed);
  ASSERT_EQ(packed.size() % 255, 0u);
  EXPECT_EQ(field[field.size() - 2 - 255], 255);
  EXPECT_EQ(field.back(), 0x00);
}

TEST(GifLzw, EmptyInputIsClearAndEndAtNineBits) {
  LzwCoder coder;
  std::vector<std::uint8_t> packed;
  coder.encode({}, packed);
  // 256 then 257, nine bits each, least significant bit first.
  EXPECT_EQ(packed, (std::vector<std::uint8_t>{0x00, 0x03, 0x02}));
  std::vector<std::uint8_t> blocks;
  append_sub_blocks(packed, blocks);
  EXPECT_EQ(blocks, (std::vector<std::uint8_t>{3, 0x00, 0x03, 0x02, 0x00}));
}

}  // namespace
