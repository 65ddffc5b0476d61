#include "request_screen.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace sibilo {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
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

// The words of the request line, split at spaces as cpp-httplib splits it (empty words skipped,
// each trimmed of spaces and tabs).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t begin = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      const std::string_view word = trim(line.substr(begin, i - begin));
      if (!word.empty()) words.push_back(word);
      begin = i + 1;
    }
  }
  return words;
}

// The methods whose body cpp-httplib reads before it looks for a handler.
bool body_read_before_routing(std::string_view method) {
  constexpr std::array<std::string_view, 5> kMethods = {"POST", "PUT", "PATCH", "DELETE", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

}  // namespace

std::string routed_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size()) {
      if (path[i + 1] == 'u') {
        if (const auto code = hex_digits(path, i + 2, 4)) {
          // Only ASCII can match a route; a longer code point becomes a byte that matches none.
          decoded += *code < 0x80 ? static_cast<char>(*code) : '\x80';
          i += 5;
          continue;
        }
      } else if (const auto byte = hex_digits(path, i + 1, 2)) {
        decoded += static_cast<char>(*byte);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  return decoded;
}

bool waits_for_unread_body(std::string_view bytes, std::span<const BodyRoute> body_routes) {
  const size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return false;
  const size_t blank = bytes.find("\n\r\n", line_end);
  if (blank == std::string_view::npos) return false;
  const size_t body_begin = blank + 3;

  std::string_view request_line = bytes.substr(0, line_end);
  if (!request_line.ends_with('\r')) return false;
  request_line.remove_suffix(1);
  const std::vector<std::string_view> words = words_of(request_line);
  if (words.size() != 3 || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) return false;
  const std::string_view method = words[0];
  if (!body_read_before_routing(method)) return false;
  const std::string path = routed_path(words[1]);
  for (const BodyRoute& route : body_routes) {
    if (route.method == method && route.path == path) return false;
  }

  std::optional<std::string_view> length;
  std::optional<std::string_view> transfer_encoding;
  std::string_view headers = bytes.substr(line_end + 1, blank + 1 - (line_end + 1));
  while (!headers.empty()) {
    const size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    if (!line.ends_with('\r')) continue;
    line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!length && equals_ignoring_case(name, "Content-Length")) length = value;
    if (!transfer_encoding && equals_ignoring_case(name, "Transfer-Encoding")) transfer_encoding = value;
  }
  if (transfer_encoding && equals_ignoring_case(*transfer_encoding, "chunked")) return true;
  if (!length) return true;  // read to the connection's end
  const uint64_t declared = std::strtoull(std::string(*length).c_str(), nullptr, 10);
  return declared > bytes.size() - body_begin;
}

}  // namespace sibilo
