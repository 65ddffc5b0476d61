#include "compositor/src/timeline/color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {
namespace {

// Unicode White_Space, the set that trimming removes from both ends of a text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at s[i]; returns its length (0 when it is not a valid sequence).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  out = v;
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = decode_utf8(s, 0, c);
    if (n == 0 || !is_white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t c;
    std::size_t n = decode_utf8(s, start, c);
    if (n != s.size() - start || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The trimmed inner text of "name(...)" (name in any ASCII letter case, "(" right after it,
// ")" at the end), or nothing when the text is not that function or its inner text is empty.
std::optional<std::string_view> strip_color_function(std::string_view text, std::string_view name) {
  if (text.size() <= name.size()) return std::nullopt;
  if (!equals_ignore_ascii_case(text.substr(0, name.size()), name)) return std::nullopt;
  if (text[name.size()] != '(' || text.back() != ')') return std::nullopt;
  std::string_view inner = trim(text.substr(name.size() + 1, text.size() - name.size() - 2));
  if (inner.empty()) return std::nullopt;
  return inner;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number: optional sign, digits with an optional fraction (not both
// sides empty), optional exponent; or inf, infinity, nan in any letter case. Nothing else.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_ascii_case(s, "inf") || equals_ignore_ascii_case(s, "infinity"))
    return negative ? -INFINITY : INFINITY;
  if (equals_ignore_ascii_case(s, "nan")) return std::nan("");
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on range errors: an exponent that underflows reads
    // as zero and one that overflows as infinity, as a correctly rounded reader gives them.
    value = negative_exponent ? 0.0 : INFINITY;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<Color> parse_functional(std::string_view inner) {
  std::array<float, 4> parts{0, 0, 0, 1};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = inner.find(',', pos);
    std::string_view part =
        trim(inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (count == 4) return std::nullopt;  // five parts or more
    auto value = parse_decimal(part);
    if (!value) return std::nullopt;
    parts[count++] = static_cast<float>(*value);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (count != 3 && count != 4) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (!std::isfinite(parts[i]) || parts[i] < 0.0f || parts[i] > 255.0f) return std::nullopt;
  float alpha = count == 4 ? parts[3] : 1.0f;
  if (!std::isfinite(alpha) || alpha < 0.0f || alpha > 1.0f) return std::nullopt;
  return Color{parts[0] / 255.0f, parts[1] / 255.0f, parts[2] / 255.0f, alpha};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair of the six-character hex form: two hex digits, or "+" and one hex digit.
int hex_pair(char a, char b) {
  int hb = hex_value(b);
  if (hb < 0) return -1;
  if (a == '+') return hb;
  int ha = hex_value(a);
  return ha < 0 ? -1 : ha * 16 + hb;
}

std::optional<Color> parse_hex(std::string_view s) {
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  int r, g, b;
  if (s.size() == 3) {
    r = hex_value(s[0]);
    g = hex_value(s[1]);
    b = hex_value(s[2]);
    if (r < 0 || g < 0 || b < 0) return std::nullopt;
    r *= 17, g *= 17, b *= 17;
  } else if (s.size() == 6) {
    r = hex_pair(s[0], s[1]);
    g = hex_pair(s[2], s[3]);
    b = hex_pair(s[4], s[5]);
    if (r < 0 || g < 0 || b < 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return Color{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
               static_cast<float>(b) / 255.0f, 1.0f};
}

}  // namespace

std::optional<Color> parse_color(std::string_view text) {
  std::string_view s = trim(text);
  if (equals_ignore_ascii_case(s, "transparent")) return Color{0, 0, 0, 0};
  for (std::string_view name : {std::string_view("rgba"), std::string_view("rgb")}) {
    // A matching name decides: a bad inner text is no colour, not a hex colour.
    if (auto inner = strip_color_function(s, name)) return parse_functional(*inner);
  }
  return parse_hex(s);
}

std::array<GradientStop, 4> gradient_stops(std::span<const std::string> stops,
                                           std::span<const float> offsets, const Color& fallback) {
  const std::size_t n = stops.size();
  std::vector<GradientStop> list;
  list.reserve(std::max<std::size_t>(n, 4));
  float running = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    auto color = parse_color(stops[j]);
    if (!color) continue;
    float offset;
    if (offsets.size() == n) {
      float given = offsets[j];
      if (!std::isfinite(given)) {
        offset = running;
      } else {
        offset = std::max(clampf(given, 0.0f, 1.0f), running);
        running = offset;
      }
    } else {
      float spread = n <= 1 ? 0.0f : static_cast<float>(j) / static_cast<float>(n - 1);
      offset = std::max(clampf(spread, 0.0f, 1.0f), running);
      running = offset;
    }
    const Color& c = *color;
    list.push_back({c[0] * c[3], c[1] * c[3], c[2] * c[3], offset});
  }
  if (list.empty()) list.push_back({fallback[0], fallback[1], fallback[2], 0.0f});

  // Thin to four stops: drop the interior stop closest to its neighbours' interpolation.
  while (list.size() > 4) {
    auto deviation_at = [&](std::size_t k) {
      const GradientStop& p = list[k - 1];
      const GradientStop& c = list[k];
      const GradientStop& nx = list[k + 1];
      float span = nx[3] - p[3];
      if (!(span > 1e-6f)) return 0.0f;
      float t = (c[3] - p[3]) / span;
      float r = p[0] + t * (nx[0] - p[0]);
      float g = p[1] + t * (nx[1] - p[1]);
      float b = p[2] + t * (nx[2] - p[2]);
      return std::fabs(c[2] - b) + (std::fabs(c[1] - g) + std::fabs(c[0] - r));
    };
    std::size_t best = 1;
    float best_deviation = deviation_at(1);
    for (std::size_t k = 2; k + 1 < list.size(); ++k) {
      float deviation = deviation_at(k);
      if (deviation < best_deviation) {  // equal deviations: the lowest index stays chosen
        best = k;
        best_deviation = deviation;
      }
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
  }
  while (list.size() < 4) list.push_back(list.back());
  return {list[0], list[1], list[2], list[3]};
}

Layer build_gradient_stops(std::span<const std::string> stops, std::span<const float> offsets,
                           const Color& fallback) {
  auto s = gradient_stops(stops, offsets, fallback);
  Layer layer{};
  layer.mode = 5.0f;
  layer.color = s[0];
  layer.src_prev = s[1];
  layer.dst_prev = s[2];
  layer.src = s[3];
  return layer;
}

bool is_data_url(std::string_view text) {
  constexpr std::string_view prefix = "data:";
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) return false;
  std::size_t comma = text.find(',', prefix.size());
  if (comma == std::string_view::npos) return false;
  std::string_view header = text.substr(prefix.size(), comma - prefix.size());
  return header.find("base64") != std::string_view::npos;
}

std::optional<std::vector<std::uint8_t>> decode_data_url(std::string_view text) {
  if (!is_data_url(text)) return std::nullopt;
  std::string_view payload = text.substr(text.find(',') + 1);
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : payload) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else continue;  // "=" fill, white space and anything else outside the alphabet
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace skylume
