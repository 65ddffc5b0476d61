#include "compositor/src/media/av_check.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "compositor/src/media/local_input.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace skylume {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;  // a byte that never starts a sequence
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = s[i + k];
      const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // the maximal valid prefix counts as one bad sequence
    }
    i += k;
  }
  return out;
}

std::string av_error_text(int status) {
  if (status == kNotRegularFile) return "not a regular file";  // the engine's own status
  std::array<char, 256> buffer{};  // zero-filled
  (void)av_strerror(status, buffer.data(), buffer.size());
  const std::size_t len = strnlen(buffer.data(), buffer.size());
  return utf8_lossy(std::string_view(buffer.data(), len));
}

platform::Result<void> av_check(int status, std::string_view step) {
  if (status >= 0) return {};
  return platform::fail(fmt::format("{}: {} ({})", step, status, av_error_text(status)));
}

}  // namespace skylume
