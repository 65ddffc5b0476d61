#pragma once
// Builds RIFF/WAVE files byte by byte, so that tests can make well-formed and broken uploads alike.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sibilo::test {

inline void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A chunk: identifier, payload and, when set, a declared size other than the payload's.
inline std::string chunk(const std::string& id, const std::string& payload,
                         std::optional<uint32_t> declared = std::nullopt, bool pad = true) {
  std::string out = id;
  put_u32(out, declared.value_or(static_cast<uint32_t>(payload.size())));
  out += payload;
  if (pad && payload.size() % 2 == 1) out += '\0';
  return out;
}

inline std::string fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                               const std::string& extension = "") {
  std::string p;
  put_u16(p, tag);
  put_u16(p, channels);
  put_u32(p, rate);
  put_u32(p, rate * channels * bits / 8);
  put_u16(p, static_cast<uint16_t>(channels * bits / 8));
  put_u16(p, bits);
  return p + extension;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string p;
  for (int16_t s : samples) put_u16(p, static_cast<uint16_t>(s));
  return p;
}

inline std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  put_u32(out, static_cast<uint32_t>(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

// A plain PCM16 file.
inline std::string wav(uint32_t rate, uint16_t channels, const std::vector<int16_t>& interleaved) {
  return riff(chunk("fmt ", fmt_payload(1, channels, rate, 16)) + chunk("data", pcm16(interleaved)));
}

}  // namespace sibilo::test
