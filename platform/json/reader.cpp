// The reader: one pass over the text, no backtracking. Each function leaves the read position just
// past what it consumed; the first fault records the error and every caller returns false at once.
//
// Positions: an error "at" a byte counts that byte in its column (fail_at, which also gives the
// end of the text when the reader is there); an error "after" something stands just before the
// given pointer (fail_after).

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/json/json.hpp"

namespace platform::json {

struct Reader::Number {
  enum Kind { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Skips the bytes of a string that need no attention (printable ASCII other than '"' and '\'),
// eight at a time, then byte by byte.
inline const char* scan_plain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    std::uint64_t quote = x ^ (ones * '"');
    std::uint64_t slash = x ^ (ones * '\\');
    std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                            ((x - ones * 0x20) & ~x) | x;
    if (special & highs) break;
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 with `bad` at the first byte
// that breaks it; `bad == end` when the text ends inside the sequence.
std::size_t utf8_sequence(const char* p, const char* end, const char*& bad) {
  const unsigned char c0 = static_cast<unsigned char>(p[0]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    bad = p;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (p + k >= end) {
      bad = end;
      return 0;
    }
    const unsigned char c = static_cast<unsigned char>(p[k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = p + k;
      return 0;
    }
  }
  return len;
}

constexpr const char* control_message = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

Reader::Reader(std::string_view text, unsigned nesting_limit)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      depth_(static_cast<int>(nesting_limit > 0x7fffffffu ? 0x7fffffffu : nesting_limit)) {}

// ---- Errors and positions ---------------------------------------------------------------------

Position Reader::position_of(std::size_t offset) const {
  Position pos{1, 0};
  const char* line_start = begin_;
  const char* stop = begin_ + offset;
  for (const char* q = begin_; q < stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(stop - q));
    if (!nl) break;
    ++pos.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  pos.column = static_cast<std::size_t>(stop - line_start);
  return pos;
}

bool Reader::fail(Error error) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(error);
  }
  return false;
}

bool Reader::fail_at(const char* where, std::string message) {
  const char* past = where < end_ ? where + 1 : end_;
  return fail(Error(std::move(message), position_of(static_cast<std::size_t>(past - begin_))));
}

bool Reader::fail_after(const char* where, std::string message) {
  return fail(Error(std::move(message), position_of(static_cast<std::size_t>(where - begin_))));
}

bool Reader::stamp(bool ok) {
  if (!ok && failed_ && !error_.has_position()) error_.set_position(position_of(offset()));
  return ok;
}

bool Reader::fail_eof_value() { return fail_at(p_, "EOF while parsing a value"); }

int Reader::peek() {
  while (p_ < end_ && is_space(*p_)) ++p_;
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::finish() {
  if (peek() >= 0) return fail_at(p_, "trailing characters");
  return true;
}

// ---- Containers -------------------------------------------------------------------------------

bool Reader::enter() {
  if (depth_ <= 1) return fail_at(p_, "recursion limit exceeded");
  --depth_;
  ++p_;
  return true;
}

bool Reader::next_element(bool& first, bool& has) {
  int c = peek();
  if (c < 0) return fail_at(p_, "EOF while parsing a list");
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_at(p_, "expected `,` or `]`");
  ++p_;
  int d = peek();
  if (d == ']') return fail_at(p_, "trailing comma");
  if (d < 0) return fail_at(p_, "EOF while parsing a value");
  has = true;
  return true;
}

bool Reader::next_key(bool& first, bool& has, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c < 0) {
    return fail_at(p_, "EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return fail_at(p_, "expected `,` or `}`");
  }
  if (c == '"') {
    ++p_;
    has = true;
    return parse_string(key);
  }
  if (c == '}') return fail_at(p_, "trailing comma");
  if (c < 0) return fail_at(p_, "EOF while parsing a value");
  return fail_at(p_, "key must be a string");
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_at(p_, "EOF while parsing an object");
  return fail_at(p_, "expected `:`");
}

// After the last element the array must close; on a failed read (report false) this still moves
// over what it would have read, so that a positionless error stands where the list stopped.
bool Reader::end_seq(bool report) {
  int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    int d = peek();
    if (!report) return false;
    return fail_at(p_, d == ']' ? "trailing comma" : "trailing characters");
  }
  if (!report) return false;
  if (c < 0) return fail_at(p_, "EOF while parsing a list");
  return fail_at(p_, "trailing characters");
}

bool Reader::end_map(bool report) {
  int c = peek();
  if (c == '}') {
    ++p_;
    return true;
  }
  if (!report) return false;
  if (c == ',') return fail_at(p_, "trailing comma");
  if (c < 0) return fail_at(p_, "EOF while parsing an object");
  return fail_at(p_, "trailing characters");
}

bool Reader::finish_container(bool ok, char open) {
  if (ok) return open == '[' ? end_seq(true) : end_map(true);
  if (failed_ && !error_.has_position()) {
    if (open == '[')
      end_seq(false);
    else
      end_map(false);
    error_.set_position(position_of(offset()));
  }
  return false;
}

// ---- Literals, strings, numbers ---------------------------------------------------------------

bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_after(p_, "EOF while parsing a value");
    if (*p_++ != *rest) return fail_after(p_, "expected ident");
  }
  return true;
}

bool Reader::decode_hex(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_after(p_, "EOF while parsing a string");
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(*p_++);
    if (v < 0) return fail_after(p_, "invalid escape");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (p_ == end_) return fail_after(p_, "EOF while parsing a string");
  switch (*p_++) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_after(p_, "invalid escape");
  }
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_after(p_, "lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (p_ == end_) return fail_after(p_, "EOF while parsing a string");
    if (*p_++ != expected) return fail_after(p_, "unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_after(p_, "lone leading surrogate in hex escape");
  push_utf8(out, 0x10000u + ((static_cast<std::uint32_t>(n) - 0xD800u) << 10) + (n2 - 0xDC00u));
  return true;
}

bool Reader::parse_string(std::string_view& out) {
  const char* start = p_;
  bool copied = false;
  for (;;) {
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return fail_after(p_, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copied) {
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!copied) scratch_.clear();
      copied = true;
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape(scratch_)) return false;
      start = p_;
      continue;
    }
    if (c >= 0x80) {
      if (!step_utf8()) return false;
      continue;
    }
    return fail_at(p_, control_message);
  }
}

// Steps over the multi-byte UTF-8 character at p_; a malformed one fails at its bad byte, one cut
// off by the end of the text as an unterminated string.
bool Reader::step_utf8() {
  const char* bad = nullptr;
  const std::size_t len = utf8_sequence(p_, end_, bad);
  if (len == 0) {
    p_ = bad;
    if (bad == end_) return fail_after(p_, "EOF while parsing a string");
    return fail_at(p_, "invalid unicode code point");
  }
  p_ += len;
  return true;
}

// A string of a skipped value: checked like any other, but escapes are only consumed (a lone
// surrogate escape is well-formed JSON).
bool Reader::skip_string() {
  for (;;) {
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return fail_after(p_, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return fail_after(p_, "EOF while parsing a string");
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t n;
          if (!decode_hex(n)) return false;
          break;
        }
        default: return fail_after(p_, "invalid escape");
      }
      continue;
    }
    if (c >= 0x80) {
      if (!step_utf8()) return false;
      continue;
    }
    return fail_at(p_, control_message);
  }
}

bool Reader::parse_number(Number& out, bool skipping) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  const char* digits = p_;
  if (p_ == end_) return skipping ? fail_after(p_, "invalid number") : fail_after(p_, "EOF while parsing a value");
  char c = *p_++;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_at(p_, "invalid number");
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_after(p_, "invalid number");
  }
  const char* integer_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* fraction = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == fraction) {
      if (p_ == end_ && !skipping) return fail_at(p_, "EOF while parsing a value");
      return fail_at(p_, "invalid number");
    }
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return skipping ? fail_after(p_, "invalid number") : fail_after(p_, "EOF while parsing a value");
    if (!is_digit(*p_++)) return fail_after(p_, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (skipping) return true;

  if (!is_float && integer_end - digits <= 20) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (const char* q = digits; q < integer_end; ++q) {
      const std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = Number::Unsigned;
        out.u = v;
        return true;
      }
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Negative;
        out.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(v);
        return true;
      }
      // -0 and negatives beyond i64 are floats.
    }
  }
  out.kind = Number::Float;
  auto res = std::from_chars(start, p_, out.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal magnitude of the first significant digit.
    long long exponent = 0;
    const char* e = integer_end;
    while (e < p_ && *e != 'e' && *e != 'E') ++e;
    if (e < p_) {
      const char* q = e + 1;
      bool exp_negative = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q < p_; ++q) {
        if (exponent < 100000000) exponent = exponent * 10 + (*q - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    const char* q = digits;
    while (q < integer_end && *q == '0') ++q;
    long long magnitude;
    if (q < integer_end) {
      magnitude = exponent + (integer_end - q);
    } else {
      const char* f = integer_end < p_ && *integer_end == '.' ? integer_end + 1 : integer_end;
      const char* g = f;
      while (g < e && *g == '0') ++g;
      magnitude = exponent - (g - f);
    }
    if (magnitude > 0) return fail_after(p_, "number out of range");
    out.f = negative ? -0.0 : 0.0;
  }
  return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c == '-' || is_digit(static_cast<char>(c))) return parse_number(out);
  return fail_invalid_type(expected);
}

bool Reader::fail_invalid_type(std::string_view expected) {
  const char c = p_ < end_ ? *p_ : '\0';
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_at(p_, "expected value");
      Number n;
      if (!parse_number(n)) return false;
      if (n.kind == Number::Unsigned)
        found = "integer `" + std::to_string(n.u) + "`";
      else if (n.kind == Number::Negative)
        found = "integer `" + std::to_string(n.i) + "`";
      else
        found = describe_float(n.f);
    }
  }
  return stamp(fail(invalid_type(found, expected)));
}

// ---- Primitive readers ------------------------------------------------------------------------

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c == 't') {
    ++p_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_string(std::string& out) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c != '"') return fail_invalid_type("a string");
  ++p_;
  std::string_view s;
  if (!parse_string(s)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  // Integers round straight to the nearest 32-bit float (no detour through 64 bits).
  switch (n.kind) {
    case Number::Unsigned: out = static_cast<float>(n.u); break;
    case Number::Negative: out = static_cast<float>(n.i); break;
    case Number::Float: out = detail::narrow_f32(n.f); break;
  }
  return true;
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Negative: out = static_cast<double>(n.i); break;
    case Number::Float: out = n.f; break;
  }
  return true;
}

namespace {
template <class I>
bool integer_in_range(std::uint64_t u, std::int64_t i, bool negative, I& out) {
  if (!negative) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(u);
    return true;
  }
  if constexpr (std::is_signed_v<I>) {
    if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return false;
    out = static_cast<I>(i);
    return true;
  }
  return false;
}
}  // namespace

#define SKYLUME_JSON_INTEGER_READER(fn, type, text)                                            \
  bool Reader::fn(type& out) {                                                                 \
    Number n;                                                                                  \
    if (!read_number(n, text)) return false;                                                   \
    if (n.kind == Number::Float) return stamp(fail(invalid_type(describe_float(n.f), text)));  \
    if (integer_in_range(n.u, n.i, n.kind == Number::Negative, out)) return true;              \
    std::string found = "integer `" +                                                          \
                        (n.kind == Number::Negative ? std::to_string(n.i) : std::to_string(n.u)) + \
                        "`";                                                                   \
    return stamp(fail(invalid_value(found, text)));                                            \
  }
SKYLUME_JSON_INTEGER_READER(read_u32, std::uint32_t, "u32")
SKYLUME_JSON_INTEGER_READER(read_u64, std::uint64_t, "usize")
SKYLUME_JSON_INTEGER_READER(read_i32, std::int32_t, "i32")
#undef SKYLUME_JSON_INTEGER_READER

bool Reader::read_null(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++p_;
  was_null = true;
  return parse_ident("ull");
}

// ---- Generic values ---------------------------------------------------------------------------

bool Reader::read_value(Value& out) { return stamp(read_value_inner(out)); }

bool Reader::read_value_inner(Value& out) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  switch (c) {
    case 'n':
      ++p_;
      out = Value::null();
      return parse_ident("ull");
    case 't':
      ++p_;
      out = Value::boolean(true);
      return parse_ident("rue");
    case 'f':
      ++p_;
      out = Value::boolean(false);
      return parse_ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string(s)) return false;
      out = Value::string(std::string(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      Value::Array items;
      bool ok = true;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!next_element(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        items.emplace_back();
        if (!read_value_inner(items.back())) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_container(ok, '[')) return false;
      out = Value::array(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      Value::Object members;
      bool ok = true;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(first, has, key)) {
          ok = false;
          break;
        }
        if (!has) break;
        members.push_back(Value::Member{std::string(key), Value()});
        if (!colon() || !read_value_inner(members.back().value)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_container(ok, '{')) return false;
      out = Value::object(std::move(members));
      return true;
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return fail_at(p_, "expected value");
      Number n;
      if (!parse_number(n)) return false;
      if (n.kind == Number::Unsigned)
        out = Value::unsigned_integer(n.u);
      else if (n.kind == Number::Negative)
        out = Value::negative_integer(n.i);
      else
        out = Value::floating(n.f);
      return true;
    }
  }
}

// Skips one well-formed value without building anything and without touching the nesting counter:
// the open brackets are kept on a stack of their own, so any depth is fine.
bool Reader::skip_value() {
  std::string stack;    // brackets enclosing `enclosing`
  char enclosing = 0;   // the innermost open bracket, when a value inside it was just started
  for (;;) {
    int c = peek();
    if (c < 0) return fail_at(p_, "EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': ++p_; if (!parse_ident("ull")) return false; break;
      case 't': ++p_; if (!parse_ident("rue")) return false; break;
      case 'f': ++p_; if (!parse_ident("alse")) return false; break;
      case '"': ++p_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return fail_at(p_, "expected value");
        Number n;
        if (!parse_number(n, true)) return false;
      }
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return fail_at(p_, frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) return fail_at(p_, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      ++p_;
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      int d = peek();
      if (d < 0) return fail_at(p_, "EOF while parsing an object");
      if (d != '"') return fail_at(p_, "key must be a string");
      ++p_;
      if (!skip_string()) return false;
      d = peek();
      if (d < 0) return fail_at(p_, "EOF while parsing an object");
      if (d != ':') return fail_at(p_, "expected `:`");
      ++p_;
    }
    enclosing = frame;
  }
}

// ---- Named values -----------------------------------------------------------------------------

bool Reader::read_variant_name(std::span<const std::string_view> names, bool has_catch_all,
                               std::size_t& index) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c != '"') return fail_invalid_type("variant identifier");
  ++p_;
  std::string_view s;
  if (!parse_string(s)) return false;
  index = detail::find_name(names, s);
  if (index == names.size() && !has_catch_all) return stamp(fail(unknown_variant(s, names)));
  return true;
}

bool Reader::read_unit() {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c != 'n') return fail_invalid_type("unit");
  ++p_;
  return parse_ident("ull");
}

bool Reader::read_name_index(std::span<const std::string_view> names, bool has_catch_all,
                             std::size_t& index) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c == '"') return read_variant_name(names, has_catch_all, index);
  if (c != '{') return fail_at(p_, "expected value");
  // The one-key form: {"name": null}.
  if (!enter()) return false;
  int d = peek();
  if (d < 0) return fail_eof_value();
  if (d == '}') return fail_at(p_, "expected value");
  if (d != '"') return fail_at(p_, "key must be a string");
  if (!read_variant_name(names, has_catch_all, index) || !colon() || !read_unit()) return false;
  leave();
  d = peek();
  if (d == '}') {
    ++p_;
    return true;
  }
  if (d < 0) return fail_at(p_, "EOF while parsing an object");
  return fail_at(p_, "expected value");
}

bool Reader::read_tagged_index(std::string_view tag_key, std::string_view expecting,
                               std::span<const std::string_view> names, std::size_t& index,
                               Value& held) {
  int c = peek();
  if (c < 0) return fail_eof_value();
  if (c != '{' && c != '[') return fail_invalid_type(expecting);
  if (!enter()) return false;
  bool ok = true;
  bool first = true;
  if (c == '{') {
    Value::Object members;
    bool seen = false;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!next_key(first, has, key)) {
        ok = false;
        break;
      }
      if (!has) {
        if (!seen) ok = fail(missing_field(tag_key));
        break;
      }
      if (key == tag_key) {
        if (seen) {
          ok = fail(duplicate_field(tag_key));
          break;
        }
        seen = true;
        if (!colon() || !read_variant_name(names, false, index)) {
          ok = false;
          break;
        }
        continue;
      }
      members.push_back(Value::Member{std::string(key), Value()});
      if (!colon() || !read_value_inner(members.back().value)) {
        ok = false;
        break;
      }
    }
    held = Value::object(std::move(members));
  } else {
    Value::Array items;
    bool has = false;
    if (!next_element(first, has)) {
      ok = false;
    } else if (!has) {
      ok = fail(missing_field(tag_key));
    } else if (!read_variant_name(names, false, index)) {
      ok = false;
    } else {
      for (;;) {
        if (!next_element(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        items.emplace_back();
        if (!read_value_inner(items.back())) {
          ok = false;
          break;
        }
      }
    }
    held = Value::array(std::move(items));
  }
  leave();
  return finish_container(ok, static_cast<char>(c));
}

// ---- Whole documents --------------------------------------------------------------------------

bool parse_value(std::string_view text, Value& out, Error& err, unsigned nesting_limit) {
  Reader r(text, nesting_limit);
  if (r.read_value(out) && r.finish()) return true;
  r.stamp(false);
  err = r.take_error();
  return false;
}

}  // namespace platform::json
