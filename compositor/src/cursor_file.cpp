// Reading of the cursor track file written beside a screen recording.
//
// The file is one JSON document: {"samples": [{"timeMs": 0, "visible": true, "cx": 0.5,
// "cy": 0.5, "interactionType": "click", "cursorType": "arrow"}, ...]}. Other keys are ignored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "compositor/src/cursor.hpp"
#include "platform/json/json.hpp"

namespace skylume {
namespace {

using platform::json::Value;

constexpr double kMaxTimeMs = 86'400'000.0;  // 24 hours

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The whole file, or the I/O failure's description.
bool read_file(const std::string& path, std::string& out, std::string& failure) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<std::size_t>(st.st_size);
  // Read straight into the text; the size is only a hint (the file may change while read).
  out.resize(expected + 1);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t got = ::read(fd, out.data() + used, out.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  ::close(fd);
  return true;
}

const Value* member(const Value& object, std::string_view key) { return object.find(key); }

bool visible_of(const Value& sample) {
  const Value* v = member(sample, "visible");
  return v && v->is_bool() ? v->as_bool() : true;
}

float number_or_zero(const Value& sample, std::string_view key) {
  const Value* v = member(sample, key);
  return v && v->is_number() ? static_cast<float>(v->as_f64()) : 0.0f;
}

template <typename T>
void sort_by_time(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.t < b.t; });
}

}  // namespace

platform::Result<CursorTrack> parse_cursor_track(std::string_view text) {
  auto doc = platform::json::parse_value(text, platform::json::default_nesting_limit);
  if (!doc) return platform::fail(doc.error().to_error());
  const Value* samples = doc->is_object() ? member(*doc, "samples") : nullptr;
  if (!samples || !samples->is_array()) return platform::fail("samples[]");
  const auto& list = samples->as_array();

  // Initial visibility: the last sample at exactly 0 ms decides.
  bool initial = true;
  for (const Value& s : list) {
    if (!s.is_object()) continue;
    const Value* ms = member(s, "timeMs");
    if (ms && ms->is_number() && ms->as_f64() == 0.0) initial = visible_of(s);
  }

  std::vector<TrackPoint> positions;
  std::vector<float> clicks;
  std::vector<CursorTypeChange> cursor_types;
  std::vector<VisibilityChange> visibility{{0.0f, initial}};
  positions.reserve(list.size());
  for (const Value& s : list) {
    if (!s.is_object()) continue;
    const Value* ms = member(s, "timeMs");
    if (!ms || !ms->is_number()) continue;
    double time_ms = ms->as_f64();
    if (!(time_ms >= 0.0 && time_ms <= kMaxTimeMs)) continue;
    const float t = static_cast<float>(time_ms / 1000.0);
    positions.push_back({t, number_or_zero(s, "cx"), number_or_zero(s, "cy")});

    // Change detection compares with the entry appended last, in file order.
    const bool visible = visible_of(s);
    if (visibility.empty() || visibility.back().visible != visible) visibility.push_back({t, visible});

    if (visible) {
      const Value* kind = member(s, "interactionType");
      if (kind && kind->is_string() && kind->as_string() == "click") clicks.push_back(t);
    }

    const Value* type = member(s, "cursorType");
    std::string_view name =
        type && type->is_string() && !type->as_string().empty() ? std::string_view(type->as_string())
                                                                : std::string_view("arrow");
    if (cursor_types.empty() || cursor_types.back().name != name)
      cursor_types.push_back({t, std::string(name)});
  }

  // Samples written out of order end up sorted; equal times keep file order.
  sort_by_time(positions);
  std::stable_sort(clicks.begin(), clicks.end());
  sort_by_time(cursor_types);
  sort_by_time(visibility);
  return CursorTrack::from_parts(std::move(positions), std::move(clicks), std::move(cursor_types),
                                 std::move(visibility));
}

platform::Result<CursorTrack> load_cursor_track(const std::string& path) {
  std::string text;
  std::string failure;
  if (!read_file(path, text, failure)) return platform::fail(platform::Error(failure).context("lecture " + path));
  if (!is_utf8(text))
    return platform::fail(
        platform::Error("stream did not contain valid UTF-8").context("lecture " + path));
  return parse_cursor_track(text);
}

}  // namespace skylume
