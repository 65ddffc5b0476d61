// Error texts, the generic value tree and the conversions from held values.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/json.hpp"

namespace platform::json {

// ---- Error value ------------------------------------------------------------------------------

std::string Error::text() const {
  if (!position_) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(position_->line);
  out += " column ";
  out += std::to_string(position_->column);
  return out;
}

namespace {

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

Error missing_field(std::string_view name) { return Error(cat({"missing field ", quoted(name)})); }

Error duplicate_field(std::string_view name) { return Error(cat({"duplicate field ", quoted(name)})); }

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error(cat({"invalid length ", std::to_string(count), ", expected ", expected}));
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(cat({"invalid type: ", found, ", expected ", expected}));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(cat({"invalid value: ", found, ", expected ", expected}));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  std::string out = cat({"unknown variant ", quoted(name)});
  if (accepted.empty()) {
    out += ", there are no variants";
    return Error(std::move(out));
  }
  out += ", expected ";
  if (accepted.size() == 1) {
    out += quoted(accepted[0]);
  } else if (accepted.size() == 2) {
    out += quoted(accepted[0]);
    out += " or ";
    out += quoted(accepted[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i) out += ", ";
      out += quoted(accepted[i]);
    }
  }
  return Error(std::move(out));
}

std::string length_text(std::string_view type_text, std::size_t field_count) {
  return cat({type_text, " with ", std::to_string(field_count), field_count == 1 ? " element" : " elements"});
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence") : std::to_string(count) + " elements in sequence";
}

std::string elements_in_map(std::size_t count) {
  return count == 1 ? std::string("1 element in map") : std::to_string(count) + " elements in map";
}

// ---- Found values -----------------------------------------------------------------------------

// Shortest digits that read back to the same double, laid out as the error texts show floats:
// plain decimals with ".0" after whole values up to 16 digits, scientific ("1e300", "1.5e-7")
// beyond.
std::string describe_float(double v) {
  std::string out = "floating point `";
  if (std::isnan(v)) {
    out += "NaN`";
    return out;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf`" : "-inf`";
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp10 = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  out += '`';
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::Negative: return "integer `" + std::to_string(v.as_negative()) + "`";
    case Value::Kind::Float: return describe_float(v.as_f64());
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// ---- Value ------------------------------------------------------------------------------------

double Value::as_f64() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(number_.u);
    case Kind::Negative: return static_cast<double>(number_.i);
    case Kind::Float: return number_.f;
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return number_.b == other.number_.b;
    case Kind::Unsigned: return number_.u == other.number_.u;
    case Kind::Negative: return number_.i == other.number_.i;
    case Kind::Float: return number_.f == other.number_.f;
    case Kind::String: return string_ == other.string_;
    case Kind::Array: return items_ == other.items_;
    case Kind::Object: return members_ == other.members_;
  }
  return false;
}

// ---- Conversions from held values -------------------------------------------------------------

namespace detail {

std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}

// A 64-bit float narrowed to 32 bits, rounding to nearest; beyond the 32-bit range it becomes an
// infinity of its sign (the halfway point above the largest float rounds up to infinity).
float narrow_f32(double d) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? inf : -inf;
  return static_cast<float>(d);
}

bool f32_from_value(const Value& v, float& out, Error& err) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: out = static_cast<float>(v.as_unsigned()); return true;
    case Value::Kind::Negative: out = static_cast<float>(v.as_negative()); return true;
    case Value::Kind::Float: out = narrow_f32(v.as_f64()); return true;
    default: err = invalid_type(describe(v), "f32"); return false;
  }
}

bool f64_from_value(const Value& v, double& out, Error& err) {
  if (v.is_number()) {
    out = v.as_f64();
    return true;
  }
  err = invalid_type(describe(v), "f64");
  return false;
}

namespace {
template <class I>
bool integer_from_value(const Value& v, I& out, Error& err, std::string_view expected) {
  if (v.kind() == Value::Kind::Unsigned) {
    if (v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(v.as_unsigned());
      return true;
    }
    err = invalid_value(describe(v), expected);
    return false;
  }
  if (v.kind() == Value::Kind::Negative) {
    if constexpr (std::is_signed_v<I>) {
      if (v.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(v.as_negative());
        return true;
      }
    }
    err = invalid_value(describe(v), expected);
    return false;
  }
  err = invalid_type(describe(v), expected);
  return false;
}
}  // namespace

bool u32_from_value(const Value& v, std::uint32_t& out, Error& err) { return integer_from_value(v, out, err, "u32"); }
bool u64_from_value(const Value& v, std::uint64_t& out, Error& err) { return integer_from_value(v, out, err, "usize"); }
bool i32_from_value(const Value& v, std::int32_t& out, Error& err) { return integer_from_value(v, out, err, "i32"); }

bool bool_from_value(const Value& v, bool& out, Error& err) {
  if (v.is_bool()) {
    out = v.as_bool();
    return true;
  }
  err = invalid_type(describe(v), "a boolean");
  return false;
}

bool string_from_value(const Value& v, std::string& out, Error& err) {
  if (v.is_string()) {
    out = v.as_string();
    return true;
  }
  err = invalid_type(describe(v), "a string");
  return false;
}

}  // namespace detail

bool name_index_from_value(const Value& v, std::span<const std::string_view> names, bool has_catch_all,
                           std::size_t& index, Error& err) {
  auto lookup = [&](std::string_view name) {
    index = detail::find_name(names, name);
    if (index == names.size() && !has_catch_all) {
      err = unknown_variant(name, names);
      return false;
    }
    return true;
  };
  if (v.is_string()) return lookup(v.as_string());
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) {
      err = invalid_value("map", "map with a single key");
      return false;
    }
    if (!lookup(members[0].key)) return false;
    const Value& unit = members[0].value;
    if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
    err = invalid_type(describe(unit), "unit");
    return false;
  }
  err = invalid_type(describe(v), "string or map");
  return false;
}

}  // namespace platform::json
