#pragma once
// GIF's variable-length-code LZW for 8-bit palette indices, and the data sub-blocks that carry it.
//
// The code stream starts with a 9-bit clear code (256); codes 0..255 are the indices, 257 ends the
// data, new strings take codes from 258 on and the width grows to 12 bits. When the next free code
// has reached 4096, the coder writes a clear code at the current width and starts over at 9 bits
// (no deferred clear). Codes are packed least significant bit first.
//
// Thread-safety: an LzwCoder is used by one thread at a time; the free function is stateless.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace skylume::gif {

class LzwCoder {
public:
  LzwCoder();
  ~LzwCoder();
  LzwCoder(LzwCoder&&) noexcept;
  LzwCoder& operator=(LzwCoder&&) noexcept;

  // Replaces `out` with the packed code stream of `indices` (minimum code size 8). An empty input
  // gives the clear code and the end code, both 9 bits wide. The dictionary is kept (emptied) for
  // the next call, so a coder reused for every frame allocates once.
  void encode(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out);

private:
  // (prefix code << 8 | next index) -> (generation << 16 | code); an entry of another generation is
  // absent, so emptying the dictionary is one increment.
  std::unique_ptr<std::uint32_t[]> table_;
  std::uint32_t generation_ = 0;
  void clear_dictionary();
};

// Appends `data` as sub-blocks of at most 255 bytes, each after its length byte, then the 0x00
// block terminator.
void append_sub_blocks(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

}  // namespace skylume::gif
