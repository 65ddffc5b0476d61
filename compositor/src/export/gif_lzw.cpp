#include "compositor/src/export/gif_lzw.hpp"

#include <algorithm>
#include <cstring>

namespace skylume::gif {

namespace {

constexpr std::uint32_t kClearCode = 256;
constexpr std::uint32_t kEndCode = 257;
constexpr std::uint32_t kFirstFree = 258;
constexpr std::uint32_t kCodeLimit = 4096;
constexpr std::size_t kTableSize = std::size_t{kCodeLimit} << 8;  // every (prefix, index) pair
constexpr std::uint32_t kGenerations = 0xFFFF;

// Least-significant-bit-first code packing.
class BitSink {
public:
  explicit BitSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t code, unsigned width) {
    bits_ |= std::uint64_t{code} << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  // The last, partly filled byte, its unused high bits zero.
  void finish() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ = 0;
    count_ = 0;
  }

private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

}  // namespace

LzwCoder::LzwCoder() : table_(new std::uint32_t[kTableSize]()) {}
LzwCoder::~LzwCoder() = default;
LzwCoder::LzwCoder(LzwCoder&&) noexcept = default;
LzwCoder& LzwCoder::operator=(LzwCoder&&) noexcept = default;

void LzwCoder::clear_dictionary() {
  if (++generation_ >= kGenerations) {
    std::memset(table_.get(), 0, kTableSize * sizeof(std::uint32_t));
    generation_ = 1;
  }
}

void LzwCoder::encode(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(indices.size() / 2 + 16);
  BitSink sink(out);
  unsigned width = 9;
  sink.put(kClearCode, width);
  if (indices.empty()) {
    sink.put(kEndCode, width);
    sink.finish();
    return;
  }
  clear_dictionary();
  std::uint32_t* const table = table_.get();
  const std::uint32_t tag = generation_ << 16;
  std::uint32_t next_free = kFirstFree;
  std::uint32_t prefix = indices[0];
  std::uint32_t current_tag = tag;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const std::uint32_t b = indices[i];
    const std::size_t key = (std::size_t{prefix} << 8) | b;
    const std::uint32_t entry = table[key];
    if ((entry & 0xFFFF0000u) == current_tag) {
      prefix = entry & 0xFFFFu;
      continue;
    }
    sink.put(prefix, width);
    if (next_free == kCodeLimit) {
      sink.put(kClearCode, width);
      clear_dictionary();
      current_tag = generation_ << 16;
      next_free = kFirstFree;
      width = 9;
    } else {
      table[key] = current_tag | next_free;
      if (next_free == (1u << width) && width < 12) ++width;
      ++next_free;
    }
    prefix = b;
  }
  sink.put(prefix, width);
  sink.put(kEndCode, width);
  sink.finish();
}

void append_sub_blocks(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  out.push_back(0x00);
}

}  // namespace skylume::gif
