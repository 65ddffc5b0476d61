#pragma once
// The typed JSON reader: a single strict pass over UTF-8 text that maps a document onto plain C++
// records, or yields one error value that says in English what is wrong and where.
//
// What it reads
// - Records, declared once (name, member, default), in both of their forms: an object whose keys
//   come in any order, or an array whose elements are the fields in declared order. Unknown keys are
//   skipped with their value (however deep it nests, the nesting counter is not touched); a key met
//   twice fails before its value is read; missing fields are settled at the closing bracket, in
//   declared order.
// - Strings, booleans, f32/f64 (any JSON number), u32/u64/i32 (integers only), lists, maps from name
//   to value, optional values (null gives none), named values (a fixed name list, with or without a
//   catch-all value), and the generic value tree `Value` (ordered members, duplicates kept).
// - Custom field readers, either working on the reader directly or on a generic value read whole
//   first ("held" values, for data whose meaning is known only once all of it has been read).
//
// Errors
// An Error is a message plus, once known, a position (line, column). Its text is the message
// followed by " at line L column C". Readers of held values return errors without a position; the
// record that holds them stamps the position at which it stops reading (past the value and the
// whitespace after it, in the array form also past the following comma, or past the record's own
// closing bracket when the value was its last entry).
//
// Nesting
// Every "[" or "{" entered to read a typed value (record, list, map, the one-key form of a named
// value, a generic value) lowers a counter that starts at the nesting limit (128); reaching 0 fails
// with "recursion limit exceeded" at that bracket. So 127 levels are read and the 128th fails.
//
// Example: declaring and reading a record
//
//   namespace app {
//   enum class Kind : std::uint8_t { Music, Voice, Other };
//   struct Point { float x = 0; float y = 0; };
//   struct Track {
//     std::string path;                        // required
//     double start = 0.0;                      // defaulted: the member initialiser is the default
//     std::optional<double> end;               // optional: null gives none; absent key gives none
//     Kind kind = Kind::Music;                 // named value, defaulted
//     std::vector<Point> points;               // list of records, defaulted
//     float gain = 0.0f;                       // read by a custom reader from a held value
//   };
//
//   // Found by argument-dependent lookup: declare them in the records' own namespace.
//   constexpr auto json_record(platform::json::tag_t<Point>) {
//     using namespace platform::json;
//     return record<Point>("struct Point", field("x", &Point::x), field("y", &Point::y));
//   }
//   constexpr auto json_names(platform::json::tag_t<Kind>) {
//     // Without the last argument an unlisted name fails with "unknown variant ...".
//     return platform::json::names<Kind>({{"music", Kind::Music}, {"voice", Kind::Voice}},
//                                        Kind::Other);
//   }
//   bool read_gain(const platform::json::Value& v, float& out, platform::json::Error& err) {
//     if (v.is_bool()) { out = v.as_bool() ? 1.0f : 0.0f; return true; }
//     err = platform::json::Error("data did not match"); // positioned by the enclosing record
//     return false;
//   }
//   constexpr auto json_record(platform::json::tag_t<Track>) {
//     using namespace platform::json;
//     return record<Track>("struct Track",
//         field("path", &Track::path),
//         field("start", &Track::start, defaulted),
//         field("end", &Track::end),
//         field("kind", &Track::kind, defaulted),
//         field("points", &Track::points, defaulted),
//         field("gain", &Track::gain, defaulted, with(read_gain)));
//   }
//   }  // namespace app
//
//   auto track = platform::json::parse<app::Track>(R"({"path": "a.wav", "end": null})");
//   // track->path == "a.wav"; on failure track.error().text() is e.g.
//   // "missing field `path` at line 1 column 2".
//
// Other extension points: specialise `platform::json::Codec<T>` (members `expecting`, `read` and,
// to be usable inside held values, `from_value`) for a type with its own reading rule, such as an
// internally tagged union read with `Reader::read_tagged`.
//
// Thread-safety: a Reader is used by one thread; every free function here may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

#include "platform/error/error.hpp"
#endif

namespace platform::json {

inline constexpr unsigned default_nesting_limit = 128;

// ---- Error value ------------------------------------------------------------------------------

struct Position {
  std::size_t line = 0;    // 1 plus the number of line feeds before the position
  std::size_t column = 0;  // bytes from the start of that line up to the position
  bool operator==(const Position&) const = default;
};

class Error {
public:
  Error() = default;
  // An error without a position yet (the enclosing reader stamps it).
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), position_(at) {}

  const std::string& message() const { return message_; }
  bool has_position() const { return position_.has_value(); }
  Position position() const { return position_.value_or(Position{}); }
  void set_position(Position at) { position_ = at; }

  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;

#if defined(__cpp_lib_expected)
  // The project's error value: the text as its message, no causes.
  platform::Error to_error() const { return platform::Error(text()); }
  operator platform::Error() const { return to_error(); }
#endif

private:
  std::string message_;
  std::optional<Position> position_;
};

// The six record-level error forms (without position). `expected` is the expectation text.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_length(std::size_t count, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted);

// "<type text> with N elements" ("element" for 1): the expectation of a too-short array form.
std::string length_text(std::string_view type_text, std::size_t field_count);
// "1 element in sequence" / "N elements in sequence" (and the same "in map").
std::string elements_in_sequence(std::size_t count);
std::string elements_in_map(std::size_t count);

// ---- Generic value tree -----------------------------------------------------------------------

// One JSON value held whole. Numbers keep their class: an integer without fraction or exponent
// that fits u64 is Unsigned; a negative one that fits i64 is Negative; everything else (fractions,
// exponents, -0, integers too large) is Float. Object members keep text order and duplicates.
class Value {
public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value null();
  static Value boolean(bool v);
  static Value unsigned_integer(std::uint64_t v);
  static Value negative_integer(std::int64_t v);
  static Value floating(double v);
  static Value string(std::string v);
  static Value array();  // empty
  static Value array(Array v);
  static Value object();  // empty
  static Value object(Object v);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ >= Kind::Unsigned && kind_ <= Kind::Float; }
  bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Negative; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; each requires the matching kind (a value of another kind gives false, 0 or an
  // empty string, list or object).
  bool as_bool() const { return kind_ == Kind::Bool && number_.b; }
  std::uint64_t as_unsigned() const { return kind_ == Kind::Unsigned ? number_.u : 0; }
  std::int64_t as_negative() const { return kind_ == Kind::Negative ? number_.i : 0; }
  // Any number as a 64-bit float (integers rounded to nearest); 0 for other kinds.
  double as_f64() const;
  const std::string& as_string() const { return string_; }
  std::string& as_string() { return string_; }
  const Array& as_array() const { return items_; }
  Array& as_array() { return items_; }
  const Object& as_object() const { return members_; }
  Object& as_object() { return members_; }

  // The value of the LAST member named `key` of an object (a repeated key keeps its last value),
  // or nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

private:
  Kind kind_ = Kind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } number_{};
  std::string string_;
  Array items_;
  Object members_;  // Member is complete before any function that builds or destroys one
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::Bool;
  out.number_.b = v;
  return out;
}
inline Value Value::unsigned_integer(std::uint64_t v) {
  Value out;
  out.kind_ = Kind::Unsigned;
  out.number_.u = v;
  return out;
}
inline Value Value::negative_integer(std::int64_t v) {
  Value out;
  out.kind_ = Kind::Negative;
  out.number_.i = v;
  return out;
}
inline Value Value::floating(double v) {
  Value out;
  out.kind_ = Kind::Float;
  out.number_.f = v;
  return out;
}
inline Value Value::string(std::string v) {
  Value out;
  out.kind_ = Kind::String;
  out.string_ = std::move(v);
  return out;
}
inline Value Value::array() { return array(Array()); }
inline Value Value::object() { return object(Object()); }
inline Value Value::array(Array v) {
  Value out;
  out.kind_ = Kind::Array;
  out.items_ = std::move(v);
  return out;
}
inline Value Value::object(Object v) {
  Value out;
  out.kind_ = Kind::Object;
  out.members_ = std::move(v);
  return out;
}

// How a value is shown as the "found" part of invalid-type and invalid-value errors: "null",
// "boolean `true`", "integer `-1`", "floating point `1.0`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// ---- Declarations: records and named values ---------------------------------------------------

template <class T>
struct tag_t {};
template <class T>
inline constexpr tag_t<T> tag{};

// Field option: absent key (object form) or missing element (array form) keeps the member's
// initial value, i.e. the value of a default-constructed record.
struct Defaulted {};
inline constexpr Defaulted defaulted{};

class Reader;

// Field option: a custom reader working on the reader itself (must follow the reading rules:
// skip whitespace, fail through Reader::fail...).
template <class M>
struct DirectReader {
  bool (*fn)(Reader&, M&);
};
// Field option: a custom reader of a held value: the field's value is read whole as a generic
// Value (nesting counted), then converted; an error it returns is positioned by the record.
template <class M>
struct HeldReader {
  bool (*fn)(const Value&, M&, Error&);
};
template <class M>
constexpr DirectReader<M> with(bool (*fn)(Reader&, M&)) { return {fn}; }
template <class M>
constexpr HeldReader<M> with(bool (*fn)(const Value&, M&, Error&)) { return {fn}; }

struct NoCustom {};

template <class T, class M, class Custom = NoCustom>
struct Field {
  std::string_view name;
  M T::*member;
  bool has_default = false;
  Custom custom{};
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) { return {name, member, false, {}}; }
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Defaulted) {
  return {name, member, true, {}};
}
template <class T, class M, class C>
  requires(!std::is_same_v<C, Defaulted>)
constexpr Field<T, M, C> field(std::string_view name, M T::*member, C custom) {
  return {name, member, false, custom};
}
template <class T, class M, class C>
constexpr Field<T, M, C> field(std::string_view name, M T::*member, Defaulted, C custom) {
  return {name, member, true, custom};
}

template <class T, class... F>
struct RecordSpec {
  std::string_view type_text;  // "struct Name": the expectation when the value is of a wrong kind
  std::tuple<F...> fields;     // declared order = element order of the array form
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr RecordSpec<T, F...> record(std::string_view type_text, F... fields) {
  return {type_text, std::tuple<F...>(fields...)};
}

template <class E, std::size_t N>
struct NameList {
  std::array<std::pair<std::string_view, E>, N> entries;  // in declared order
  bool has_catch_all = false;
  E catch_all{};
};

template <class E, std::size_t N>
constexpr NameList<E, N> names(const std::pair<std::string_view, E> (&list)[N]) {
  NameList<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out.entries[i] = list[i];
  return out;
}
template <class E, std::size_t N>
constexpr NameList<E, N> names(const std::pair<std::string_view, E> (&list)[N], E catch_all) {
  NameList<E, N> out = names<E, N>(list);
  out.has_catch_all = true;
  out.catch_all = catch_all;
  return out;
}

template <class T>
concept DeclaredRecord = requires { json_record(tag<T>); };
template <class T>
concept DeclaredNames = requires { json_names(tag<T>); };

// How a type is read. Specialise for custom types: `static constexpr std::string_view expecting`,
// `static bool read(Reader&, T&)` and, for use inside held values,
// `static bool from_value(const Value&, T&, Error&)` (the built-in containers and records also
// accept a non-const Value, from which they move strings: see take_from_value).
template <class T>
struct Codec;

// ---- The reader -------------------------------------------------------------------------------

class Reader {
public:
  explicit Reader(std::string_view text, unsigned nesting_limit = default_nesting_limit);

  // Reads one value of type T at the current position (whitespace first).
  template <class T>
  bool read(T& out);

  // Primitive readers, each one rule of the format. All return false after recording the error.
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_value(Value& out);  // generic value: syntax and nesting only
  bool skip_value();            // any well-formed value, nesting not counted

  // Optional prefix: consumes a `null` and sets was_null, or leaves the reader before the value.
  bool read_null(bool& was_null);

  // A named value at the reader: a string, or an object with one key (the name) whose value is
  // null. `index` is the name's index, or names.size() for the catch-all.
  bool read_name_index(std::span<const std::string_view> names, bool has_catch_all,
                       std::size_t& index);

  // An internally tagged value: an object whose entry `tag_key` (anywhere in it) names the variant,
  // or an array whose first element is that name. The other entries (an Object) or elements (an
  // Array) are returned in `held`, read as generic values. The name must be one of `names`
  // (else "unknown variant"; a non-string gives the expectation "variant identifier"); any other
  // JSON kind fails with the expectation `expecting`.
  bool read_tagged_index(std::string_view tag_key, std::string_view expecting,
                         std::span<const std::string_view> names, std::size_t& index, Value& held);
  template <class E>
    requires DeclaredNames<E>
  bool read_tagged(std::string_view tag_key, std::string_view expecting, E& tag, Value& held);

  // After the document: only whitespace may remain ("trailing characters").
  bool finish();

  // Records the first error and returns false. An error without a position is stamped later by
  // the enclosing container, or by finish_container / stamp.
  bool fail(Error error);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // ---- Building blocks of the container readers (records, lists, maps) ----
  // The next byte after whitespace, or -1 at the end of the text.
  int peek();
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  Position position_of(std::size_t offset) const;
  // "EOF while parsing a value" at the end.
  bool fail_eof_value();
  // The value at the reader is of the wrong kind: reads a scalar whole (its own syntax errors win)
  // and fails with the invalid-type error for `expected`; before "[" or "{" the error stands before
  // the bracket; a byte that starts no value gives "expected value".
  bool fail_invalid_type(std::string_view expected);
  // At "[" or "{": lowers the nesting counter (failing at the bracket when it reaches 0) and
  // consumes the bracket. leave() raises the counter again.
  bool enter();
  void leave() { ++depth_; }
  // Array element: has = whether another element follows ("," handled, "trailing comma").
  bool next_element(bool& first, bool& has);
  // Object key (string keys only): has = whether another entry follows; `key` has the escapes
  // resolved and stays valid until the next string is read.
  bool next_key(bool& first, bool& has, std::string_view& key);
  // The ":" after a key.
  bool colon();
  // Closes a container entered with `enter`: on success checks the closing bracket
  // ('[': "]", or "trailing comma"/"trailing characters"/EOF; '{': "}"); on failure stamps an
  // error without position at the place where the container stops reading.
  bool finish_container(bool ok, char open);
  // Stamps a positionless error at the current offset (scalar readers).
  bool stamp(bool ok);

private:
  bool end_seq(bool report);
  bool end_map(bool report);
  bool fail_at(const char* where, std::string message);     // column counts the byte at `where`
  bool fail_after(const char* where, std::string message);  // position just before `where`
  bool parse_ident(const char* rest);
  bool parse_string(std::string_view& out);  // after the opening quote
  bool skip_string();                        // after the opening quote
  bool parse_escape(std::string& scratch);
  bool step_utf8();                          // over one multi-byte character inside a string
  bool decode_hex(std::uint16_t& out);
  struct Number;
  // At '-' or a digit. `skipping`: syntax only (no range check), as for skipped values.
  bool parse_number(Number& out, bool skipping = false);
  bool read_number(Number& out, std::string_view expected);
  bool read_value_inner(Value& out);
  bool read_unit();
  bool read_variant_name(std::span<const std::string_view> names, bool has_catch_all,
                         std::size_t& index);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

// ---- Conversions from held values -------------------------------------------------------------

// Errors from these have no position (the caller's record stamps it).
bool name_index_from_value(const Value& v, std::span<const std::string_view> names,
                           bool has_catch_all, std::size_t& index, Error& err);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct NamesOf {
  static constexpr auto list = json_names(tag<T>);
  static constexpr std::size_t size = list.entries.size();
  static constexpr std::array<std::string_view, size> strings = [] {
    std::array<std::string_view, size> out{};
    for (std::size_t i = 0; i < size; ++i) out[i] = list.entries[i].first;
    return out;
  }();
  static T at(std::size_t index) { return index < size ? list.entries[index].second : list.catch_all; }
};

template <class T>
struct RecordOf {
  static constexpr auto spec = json_record(tag<T>);
  static constexpr std::size_t size = decltype(spec)::size;
  static constexpr std::array<std::string_view, size> names = [] {
    std::array<std::string_view, size> out{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((out[i++] = f.name), ...);
    }, spec.fields);
    return out;
  }();
  static constexpr std::array<bool, size> defaults = [] {
    std::array<bool, size> out{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((out[i++] = f.has_default), ...);
    }, spec.fields);
    return out;
  }();
};

std::size_t find_name(std::span<const std::string_view> names, std::string_view key);

template <class F, class T>
bool read_field(Reader& r, T& obj, const F& f) {
  auto& m = obj.*(f.member);
  using M = std::remove_reference_t<decltype(m)>;
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.custom)>, NoCustom>) {
    return Codec<M>::read(r, m);
  } else if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.custom)>, DirectReader<M>>) {
    return f.custom.fn(r, m);
  } else {
    Value held;
    if (!r.read_value(held)) return false;
    Error err;
    if (!f.custom.fn(held, m, err)) return r.fail(std::move(err));
    return true;
  }
}

template <class V, class F, class T>
bool field_from_value(V& v, T& obj, const F& f, Error& err) {
  auto& m = obj.*(f.member);
  using M = std::remove_reference_t<decltype(m)>;
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.custom)>, NoCustom>) {
    return Codec<M>::from_value(v, m, err);
  } else if constexpr (std::is_same_v<std::remove_cv_t<decltype(f.custom)>, HeldReader<M>>) {
    return f.custom.fn(v, m, err);
  } else {
    static_assert(sizeof(F) == 0, "a field with a direct reader cannot be read from a held value");
    return false;
  }
}

// Field I of record T: read at the reader / converted from a value / settled when absent.
template <class T, std::size_t I>
bool read_field_at(Reader& r, T& obj) {
  return read_field(r, obj, std::get<I>(RecordOf<T>::spec.fields));
}
template <class T, class V, std::size_t I>
bool field_from_value_at(V& v, T& obj, Error& err) {
  return field_from_value(v, obj, std::get<I>(RecordOf<T>::spec.fields), err);
}
// Object form, key absent: default, none for an optional member, else the missing-field error.
template <class T, std::size_t I>
bool settle_absent_at(T& obj, Error& err) {
  const auto& f = std::get<I>(RecordOf<T>::spec.fields);
  if (f.has_default) return true;
  using M = std::remove_cvref_t<decltype(obj.*(f.member))>;
  if constexpr (is_optional<M>::value) {
    (obj.*(f.member)).reset();
    return true;
  } else {
    err = missing_field(f.name);
    return false;
  }
}

template <class T, std::size_t... I>
constexpr auto read_table(std::index_sequence<I...>) {
  return std::array<bool (*)(Reader&, T&), sizeof...(I)>{&read_field_at<T, I>...};
}
template <class T, class V, std::size_t... I>
constexpr auto from_value_table(std::index_sequence<I...>) {
  return std::array<bool (*)(V&, T&, Error&), sizeof...(I)>{&field_from_value_at<T, V, I>...};
}
template <class T, std::size_t... I>
constexpr auto absent_table(std::index_sequence<I...>) {
  return std::array<bool (*)(T&, Error&), sizeof...(I)>{&settle_absent_at<T, I>...};
}

template <class T>
bool read_record_object(Reader& r, T& obj) {
  using R = RecordOf<T>;
  static constexpr auto readers = read_table<T>(std::make_index_sequence<R::size>{});
  std::array<bool, R::size> seen{};
  bool first = true;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(first, has, key)) return false;
    if (!has) break;
    std::size_t i = find_name(R::names, key);
    if (i == R::size) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[i]) return r.fail(duplicate_field(R::names[i]));
    seen[i] = true;
    if (!r.colon() || !readers[i](r, obj)) return false;
  }
  static constexpr auto absent = absent_table<T>(std::make_index_sequence<R::size>{});
  for (std::size_t i = 0; i < R::size; ++i) {
    Error err;
    if (!seen[i] && !absent[i](obj, err)) return r.fail(std::move(err));
  }
  return true;
}

template <class T>
bool read_record_array(Reader& r, T& obj) {
  using R = RecordOf<T>;
  static constexpr auto readers = read_table<T>(std::make_index_sequence<R::size>{});
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < R::size; ++i) {
    bool has = false;
    if (!ended) {
      if (!r.next_element(first, has)) return false;
      ended = !has;
    }
    if (ended) {
      if (R::defaults[i]) continue;
      return r.fail(invalid_length(i, length_text(R::spec.type_text, R::size)));
    }
    if (!readers[i](r, obj)) return false;
  }
  return true;
}

template <class T>
bool read_record(Reader& r, T& obj) {
  int c = r.peek();
  if (c < 0) return r.fail_eof_value();
  if (c != '[' && c != '{') return r.fail_invalid_type(RecordOf<T>::spec.type_text);
  if (!r.enter()) return false;
  bool ok = c == '[' ? read_record_array(r, obj) : read_record_object(r, obj);
  r.leave();
  return r.finish_container(ok, static_cast<char>(c));
}

// V is `const Value` (copy) or `Value` (take: strings are moved out of the held value).
template <class V, class T>
bool record_from_value(V& v, T& obj, Error& err) {
  using R = RecordOf<T>;
  static constexpr auto convert = from_value_table<T, V>(std::make_index_sequence<R::size>{});
  if (v.is_object()) {
    std::array<bool, R::size> seen{};
    for (auto& m : v.as_object()) {
      std::size_t i = find_name(R::names, m.key);
      if (i == R::size) continue;
      if (seen[i]) {
        err = duplicate_field(R::names[i]);
        return false;
      }
      seen[i] = true;
      if (!convert[i](m.value, obj, err)) return false;
    }
    static constexpr auto absent = absent_table<T>(std::make_index_sequence<R::size>{});
    for (std::size_t i = 0; i < R::size; ++i)
      if (!seen[i] && !absent[i](obj, err)) return false;
    return true;
  }
  if (v.is_array()) {
    auto& items = v.as_array();
    for (std::size_t i = 0; i < R::size; ++i) {
      if (i >= items.size()) {
        if (R::defaults[i]) continue;
        err = invalid_length(i, length_text(R::spec.type_text, R::size));
        return false;
      }
      if (!convert[i](items[i], obj, err)) return false;
    }
    if (items.size() > R::size) {
      err = invalid_length(items.size(), elements_in_sequence(R::size));
      return false;
    }
    return true;
  }
  err = invalid_type(describe(v), R::spec.type_text);
  return false;
}

float narrow_f32(double d);  // nearest 32-bit float; beyond its range an infinity of the sign
bool f32_from_value(const Value& v, float& out, Error& err);
bool f64_from_value(const Value& v, double& out, Error& err);
bool u32_from_value(const Value& v, std::uint32_t& out, Error& err);
bool u64_from_value(const Value& v, std::uint64_t& out, Error& err);
bool i32_from_value(const Value& v, std::int32_t& out, Error& err);
bool bool_from_value(const Value& v, bool& out, Error& err);
bool string_from_value(const Value& v, std::string& out, Error& err);

}  // namespace detail

// ---- Codecs of the built-in types -------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static bool from_value(const Value& v, bool& out, Error& e) { return detail::bool_from_value(v, out, e); }
};
template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  template <class V>
  static bool from_value(V& v, std::string& out, Error& e) {
    if constexpr (!std::is_const_v<V>) {
      if (v.is_string()) {
        out = std::move(v.as_string());
        return true;
      }
    }
    return detail::string_from_value(v, out, e);
  }
};
template <>
struct Codec<float> {
  static constexpr std::string_view expecting = "f32";
  static bool read(Reader& r, float& out) { return r.read_f32(out); }
  static bool from_value(const Value& v, float& out, Error& e) { return detail::f32_from_value(v, out, e); }
};
template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static bool from_value(const Value& v, double& out, Error& e) { return detail::f64_from_value(v, out, e); }
};
template <>
struct Codec<std::uint32_t> {
  static constexpr std::string_view expecting = "u32";
  static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
  static bool from_value(const Value& v, std::uint32_t& out, Error& e) {
    return detail::u32_from_value(v, out, e);
  }
};
template <>
struct Codec<std::uint64_t> {
  static constexpr std::string_view expecting = "usize";
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static bool from_value(const Value& v, std::uint64_t& out, Error& e) {
    return detail::u64_from_value(v, out, e);
  }
};
template <>
struct Codec<std::int32_t> {
  static constexpr std::string_view expecting = "i32";
  static bool read(Reader& r, std::int32_t& out) { return r.read_i32(out); }
  static bool from_value(const Value& v, std::int32_t& out, Error& e) {
    return detail::i32_from_value(v, out, e);
  }
};
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  template <class V>
  static bool from_value(V& v, Value& out, Error&) {
    if constexpr (std::is_const_v<V>)
      out = v;
    else
      out = std::move(v);
    return true;
  }
};

// Optional: null gives none, anything else the inner type.
template <class E>
struct Codec<std::optional<E>> {
  static bool read(Reader& r, std::optional<E>& out) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<E>::read(r, *out);
  }
  template <class V>
  static bool from_value(V& v, std::optional<E>& out, Error& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<E>::from_value(v, *out, e);
  }
};

// List: a JSON array, each element read with the element's reader.
template <class E>
struct Codec<std::vector<E>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(Reader& r, std::vector<E>& out) {
    int c = r.peek();
    if (c < 0) return r.fail_eof_value();
    if (c != '[') return r.fail_invalid_type(expecting);
    if (!r.enter()) return false;
    bool ok = true;
    bool first = true;
    for (;;) {
      bool has = false;
      if (!r.next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      E item{};
      if (!Codec<E>::read(r, item)) {
        ok = false;
        break;
      }
      out.push_back(std::move(item));
    }
    r.leave();
    return r.finish_container(ok, '[');
  }
  template <class V>
  static bool from_value(V& v, std::vector<E>& out, Error& e) {
    if (!v.is_array()) {
      e = invalid_type(describe(v), expecting);
      return false;
    }
    out.clear();
    out.reserve(v.as_array().size());
    for (auto& item : v.as_array()) {
      E x{};
      if (!Codec<E>::from_value(item, x, e)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }
};

// Map from name to value: a JSON object; a repeated name replaces the earlier value.
template <class MapType>
struct MapCodec {
  using E = typename MapType::mapped_type;
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, MapType& out) {
    int c = r.peek();
    if (c < 0) return r.fail_eof_value();
    if (c != '{') return r.fail_invalid_type(expecting);
    if (!r.enter()) return false;
    bool ok = true;
    bool first = true;
    for (;;) {
      bool has = false;
      std::string_view key_view;
      if (!r.next_key(first, has, key_view)) {
        ok = false;
        break;
      }
      if (!has) break;
      std::string key(key_view);
      E item{};
      if (!r.colon() || !Codec<E>::read(r, item)) {
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(key), std::move(item));
    }
    r.leave();
    return r.finish_container(ok, '{');
  }
  template <class V>
  static bool from_value(V& v, MapType& out, Error& e) {
    if (!v.is_object()) {
      e = invalid_type(describe(v), expecting);
      return false;
    }
    out.clear();
    for (auto& m : v.as_object()) {
      E x{};
      if (!Codec<E>::from_value(m.value, x, e)) return false;
      out.insert_or_assign(m.key, std::move(x));
    }
    return true;
  }
};
template <class E>
struct Codec<std::map<std::string, E>> : MapCodec<std::map<std::string, E>> {};
template <class E>
struct Codec<std::unordered_map<std::string, E>> : MapCodec<std::unordered_map<std::string, E>> {};

// Records declared with json_record.
template <class T>
  requires DeclaredRecord<T>
struct Codec<T> {
  static constexpr std::string_view expecting = detail::RecordOf<T>::spec.type_text;
  static bool read(Reader& r, T& out) { return detail::read_record(r, out); }
  template <class V>
  static bool from_value(V& v, T& out, Error& e) {
    return detail::record_from_value(v, out, e);
  }
};

// Named values declared with json_names.
template <class T>
  requires DeclaredNames<T>
struct Codec<T> {
  static constexpr std::string_view expecting = "variant identifier";
  static bool read(Reader& r, T& out) {
    using N = detail::NamesOf<T>;
    std::size_t index = 0;
    if (!r.read_name_index(N::strings, N::list.has_catch_all, index)) return false;
    out = N::at(index);
    return true;
  }
  static bool from_value(const Value& v, T& out, Error& e) {
    using N = detail::NamesOf<T>;
    std::size_t index = 0;
    if (!name_index_from_value(v, N::strings, N::list.has_catch_all, index, e)) return false;
    out = N::at(index);
    return true;
  }
};

template <class T>
bool Reader::read(T& out) {
  return Codec<T>::read(*this, out);
}

template <class E>
  requires DeclaredNames<E>
bool Reader::read_tagged(std::string_view tag_key, std::string_view expecting, E& tag, Value& held) {
  using N = detail::NamesOf<E>;
  std::size_t index = 0;
  if (!read_tagged_index(tag_key, expecting, N::strings, index, held)) return false;
  tag = N::at(index);
  return true;
}

// ---- Whole documents --------------------------------------------------------------------------

// Reads the whole text as one T (only whitespace may follow). On failure `err` holds the error.
template <class T>
bool parse(std::string_view text, T& out, Error& err, unsigned nesting_limit = default_nesting_limit) {
  Reader r(text, nesting_limit);
  if (r.read(out) && r.finish()) return true;
  r.stamp(false);
  err = r.take_error();
  return false;
}
bool parse_value(std::string_view text, Value& out, Error& err,
                 unsigned nesting_limit = default_nesting_limit);

// Converts a held value into T with the same rules (errors without position).
template <class T>
bool from_value(const Value& v, T& out, Error& err) {
  return Codec<T>::from_value(v, out, err);
}
// The same, moving strings and generic values out of `v` instead of copying them (for held values
// that are no longer needed, such as a large data URL). `v` is left valid but unspecified.
template <class T>
bool take_from_value(Value& v, T& out, Error& err) {
  return Codec<T>::from_value(v, out, err);
}

#if defined(__cpp_lib_expected)
template <class T>
std::expected<T, Error> parse(std::string_view text, unsigned nesting_limit = default_nesting_limit) {
  T out{};
  Error err;
  if (!parse(text, out, err, nesting_limit)) return std::unexpected(std::move(err));
  return out;
}
inline std::expected<Value, Error> parse_value(std::string_view text,
                                               unsigned nesting_limit = default_nesting_limit) {
  Value out;
  Error err;
  if (!parse_value(text, out, err, nesting_limit)) return std::unexpected(std::move(err));
  return out;
}
template <class T>
std::expected<T, Error> from_value(const Value& v) {
  T out{};
  Error err;
  if (!from_value(v, out, err)) return std::unexpected(std::move(err));
  return out;
}
#endif

}  // namespace platform::json
