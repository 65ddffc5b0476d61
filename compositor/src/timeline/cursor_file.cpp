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
#include <optional>

#include "compositor/src/timeline/cursor.hpp"
#include "platform/json/json.hpp"

namespace skylume {
namespace {

using platform::json::Value;

constexpr double kMaxTimeMs = 86'400'000.0;  // 24 hours
constexpr const char* kNoSamplesArray = "samples[]";  // parse_cursor_track's error without a list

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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, or the I/O failure's description. Only a regular file is read (opened without
// blocking, so that a FIFO is refused instead of waited on), and never more than
// kMaxCursorFileBytes of it, whatever its size said when it was opened (it may grow meanwhile).
bool read_file(const std::string& path, std::string& out, std::string& failure) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    failure = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    failure = kCursorFileNotRegular;
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCursorFileBytes) {
    failure = kCursorFileTooLarge;
    return false;
  }
  // Read straight into the text; the size is only a hint. One byte more than the limit allows
  // tells a file that grew past it.
  out.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxCursorFileBytes) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > kMaxCursorFileBytes) {
        out.clear();
        failure = kCursorFileTooLarge;
        return false;
      }
      out.resize(std::min<std::uint64_t>(out.size() * 2 + 4096, kMaxCursorFileBytes + 1));
    }
    ssize_t got = ::read(file.fd, out.data() + used, out.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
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

// What one "samples" array holds, gathered element by element in file order.
//
// Everything but the visibility list is decided by each sample alone. The visibility list starts
// with (0, initial visibility), where the initial visibility is decided by the LAST sample at
// exactly 0 ms, possibly after the others; since an entry is appended whenever the flag differs from
// the last appended one, that list is (0, initial), then the first kept sample when it differs
// from the initial visibility, then every later kept sample whose flag differs from the kept
// sample before it. So the first kept sample and the later changes are kept apart until the end.
struct SampleList {
  std::vector<TrackPoint> positions;
  std::vector<float> clicks;
  std::vector<CursorTypeChange> cursor_types;
  bool initial_visible = true;
  std::optional<VisibilityChange> first;      // the first kept sample's time and flag
  std::vector<VisibilityChange> later_changes;

  void add(const Value& s) {
    if (!s.is_object()) return;
    const Value* ms = member(s, "timeMs");
    if (!ms || !ms->is_number()) return;
    const double time_ms = ms->as_f64();
    if (time_ms == 0.0) initial_visible = visible_of(s);
    if (!(time_ms >= 0.0 && time_ms <= kMaxTimeMs)) return;

    const float t = static_cast<float>(time_ms / 1000.0);
    positions.push_back({t, number_or_zero(s, "cx"), number_or_zero(s, "cy")});

    const bool visible = visible_of(s);
    if (!first) {
      first = VisibilityChange{t, visible};
    } else {
      bool previous = later_changes.empty() ? first->visible : later_changes.back().visible;
      if (previous != visible) later_changes.push_back({t, visible});
    }

    // An invisible sample never adds a click.
    if (visible) {
      const Value* kind = member(s, "interactionType");
      if (kind && kind->is_string() && kind->as_string() == "click") clicks.push_back(t);
    }

    const Value* type = member(s, "cursorType");
    std::string_view name = type && type->is_string() && !type->as_string().empty()
                                ? std::string_view(type->as_string())
                                : std::string_view("arrow");
    if (cursor_types.empty() || cursor_types.back().name != name)
      cursor_types.push_back({t, std::string(name)});
  }

  std::vector<VisibilityChange> visibility() && {
    std::vector<VisibilityChange> out;
    out.reserve(later_changes.size() + 2);
    out.push_back({0.0f, initial_visible});
    if (first && first->visible != initial_visible) out.push_back(*first);
    out.insert(out.end(), later_changes.begin(), later_changes.end());
    return out;
  }
};

// Reads the value of "samples" at the reader's position: an array is read element by element, each
// element as a small generic value that is folded into `out` at once (the whole document is never
// held as one value tree); anything else is read whole as a generic value and gives no list.
// Syntax, nesting and error positions are exactly those of reading the whole value generically.
bool read_samples(platform::json::Reader& r, std::optional<SampleList>& out) {
  out.reset();
  if (r.peek() != '[') {
    Value ignored;
    return r.read_value(ignored);
  }
  if (!r.enter()) return false;
  SampleList list;
  bool ok = true;
  bool first = true;
  Value element;
  for (;;) {
    bool has = false;
    if (!r.next_element(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    if (!r.read_value(element)) {
      ok = false;
      break;
    }
    list.add(element);
  }
  r.leave();
  if (!r.finish_container(ok, '[')) return false;
  out = std::move(list);
  return true;
}

// The document: an object whose last "samples" member is read as above, every other value read
// generically; any other document is read generically and has no samples.
bool read_document(platform::json::Reader& r, std::optional<SampleList>& samples) {
  if (r.peek() != '{') {
    Value ignored;
    return r.read_value(ignored);
  }
  if (!r.enter()) return false;
  bool ok = true;
  bool first = true;
  Value ignored;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(first, has, key)) {
      ok = false;
      break;
    }
    if (!has) break;
    const bool is_samples = key == "samples";  // `key` may point into scratch space: compare now
    if (!r.colon()) {
      ok = false;
      break;
    }
    // A repeated key keeps its last value.
    if (is_samples ? !read_samples(r, samples) : !r.read_value(ignored)) {
      ok = false;
      break;
    }
  }
  r.leave();
  return r.finish_container(ok, '{');
}

}  // namespace

platform::Result<CursorTrack> parse_cursor_track(std::string_view text) {
  platform::json::Reader r(text, platform::json::default_nesting_limit);
  std::optional<SampleList> samples;
  if (!(read_document(r, samples) && r.finish())) {
    r.stamp(false);
    return platform::fail(r.take_error().to_error());
  }
  if (!samples) return platform::fail(kNoSamplesArray);

  SampleList& list = *samples;
  // Samples written out of order end up sorted; equal times keep file order. The change lists were
  // built in file order, so after sorting they may hold neighbours with equal values.
  std::vector<VisibilityChange> visibility = std::move(list).visibility();
  sort_by_time(list.positions);
  std::stable_sort(list.clicks.begin(), list.clicks.end());
  sort_by_time(list.cursor_types);
  sort_by_time(visibility);
  return CursorTrack::from_parts(std::move(list.positions), std::move(list.clicks),
                                 std::move(list.cursor_types), std::move(visibility));
}

std::optional<std::string> ignored_cursor_file_reason(const std::string& path, const platform::Error& error) {
  const std::string context = "lecture " + path;
  // The reader's errors carry no context: the file was read, its text is not a cursor document.
  if (error.message() != context) return context + ": " + error.text();
  const auto& causes = error.causes();
  const bool refused = causes.size() == 1 && (causes[0] == kCursorFileNotRegular || causes[0] == kCursorFileTooLarge ||
                                              causes[0] == kCursorFileNotUtf8 || causes[0] == kCursorFileNoSamples);
  if (!refused) return std::nullopt;
  return error.text();
}

platform::Result<CursorTrack> load_cursor_track(const std::string& path) {
  std::string text;
  std::string failure;
  if (!read_file(path, text, failure)) return platform::fail(platform::Error(failure).context("lecture " + path));
  if (!is_utf8(text)) return platform::fail(platform::Error(kCursorFileNotUtf8).context("lecture " + path));
  // Some editors and tools begin UTF-8 text with a byte-order mark; it is no part of the document.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const std::string_view document = std::string_view(text).starts_with(kByteOrderMark)
                                        ? std::string_view(text).substr(kByteOrderMark.size())
                                        : std::string_view(text);
  auto track = parse_cursor_track(document);
  if (!track && track.error().causes().empty() && track.error().message() == kNoSamplesArray)
    return platform::fail(platform::Error(kCursorFileNoSamples).context("lecture " + path));
  return track;
}

}  // namespace skylume
