#include "request_screen.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace sibilo {

namespace {

// cpp-httplib's bounds on a request line and on a header line, line end included.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The value of `count` hex digits at `at`, or nothing when they are not all there.
std::optional<unsigned> hex_digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Appends a code point below 0x10000 in UTF-8; a surrogate appends nothing.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0xD800 || code >= 0xE000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The pieces of `text` between `delimiter`s, each trimmed of spaces and tabs, empty ones skipped
// (how cpp-httplib splits a request line and a target).
std::vector<std::string_view> split_trimmed(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == delimiter) {
      const std::string_view piece = trim(text.substr(begin, i - begin));
      if (!piece.empty()) pieces.push_back(piece);
      begin = i + 1;
    }
  }
  return pieces;
}

// The methods whose body cpp-httplib reads before it looks for a handler.
bool body_read_before_routing(std::string_view method) {
  constexpr std::array<std::string_view, 5> kMethods = {"POST", "PUT", "PATCH", "DELETE", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// What the header lines say of the body: the first value of each header that counts.
struct BodyHeaders {
  std::optional<std::string> length;
  std::optional<std::string> transfer_encoding;
};

// The header lines of a head (everything after the request line, its blank line included), read
// as cpp-httplib reads them; nothing when the library refuses one of them.
std::optional<BodyHeaders> read_body_headers(std::string_view lines) {
  BodyHeaders found;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    // The line with its line end.
    const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    lines.remove_prefix(line.size());
    if (!line.ends_with("\r\n")) continue;  // skipped
    if (line.size() == 2) break;            // the blank line ends the head
    if (line.size() > kMaxHeaderLine) return std::nullopt;
    const std::string_view content = line.substr(0, line.size() - 2);
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = content.substr(0, colon);
    const std::string_view value = trim(content.substr(colon + 1));
    if (value.empty()) continue;  // dropped: the header is absent
    if (!found.length && equals_ignoring_case(name, "Content-Length")) found.length = percent_decoded(value);
    if (!found.transfer_encoding && equals_ignoring_case(name, "Transfer-Encoding")) {
      found.transfer_encoding = percent_decoded(value);
    }
  }
  return found;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == 'u') {
        if (const auto code = hex_digits(text, i + 2, 4)) {
          append_utf8(decoded, *code);
          i += 5;
          continue;
        }
      } else if (const auto byte = hex_digits(text, i + 1, 2)) {
        decoded += static_cast<char>(*byte);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

std::optional<std::string> routed_path(std::string_view target) {
  const std::vector<std::string_view> parts = split_trimmed(target.substr(0, target.find('#')), '?');
  if (parts.size() > 2) return std::nullopt;
  return parts.empty() ? std::string() : percent_decoded(parts.front());
}

bool waits_for_unread_body(std::string_view bytes, std::span<const BodyRoute> body_routes) {
  const size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return false;
  const size_t blank = bytes.find("\n\r\n", line_end);
  if (blank == std::string_view::npos) return false;
  const size_t body_begin = blank + 3;

  // The request line.
  if (line_end + 1 > kMaxRequestLine) return false;
  std::string_view request_line = bytes.substr(0, line_end);
  if (!request_line.ends_with('\r')) return false;
  request_line.remove_suffix(1);
  const std::vector<std::string_view> words = split_trimmed(request_line, ' ');
  if (words.size() != 3 || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) return false;
  const std::string_view method = words[0];
  if (!body_read_before_routing(method)) return false;
  const std::optional<std::string> path = routed_path(words[1]);
  if (!path) return false;

  const std::optional<BodyHeaders> headers = read_body_headers(bytes.substr(line_end + 1, body_begin - (line_end + 1)));
  if (!headers) return false;
  for (const BodyRoute& route : body_routes) {
    if (route.method == method && route.path == *path) return false;
  }
  // A decoded value may hold a NUL byte: the library reads both values as C strings, which end there.
  if (headers->transfer_encoding &&
      equals_ignoring_case(std::string_view(headers->transfer_encoding->c_str()), "chunked")) {
    return true;
  }
  if (!headers->length) return true;  // read to the connection's end
  const uint64_t declared = std::strtoull(headers->length->c_str(), nullptr, 10);
  return declared > bytes.size() - body_begin;
}

}  // namespace sibilo
