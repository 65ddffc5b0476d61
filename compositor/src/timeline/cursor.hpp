#pragma once
// The cursor track of one screen recording: the samples the host wrote beside the recording
// (position, visibility, clicks, cursor shape), read from its ".cursor.json" file, and the two
// lookups every cursor computation uses (position at a time, clicks inside a time window).
//
// Thread-safety: a CursorTrack is built on one thread and then only read; its only mutable part is
// the auto-focus camera path cache, which sits behind its own mutex. Copies share that cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compositor/src/timeline/timeline_math.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// One timed position: t in seconds from the start of the recording, x and y as fractions of the
// recorded screen (0 left/top, 1 right/bottom).
struct TrackPoint {
  float t = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const TrackPoint&) const = default;
};

// A change of the cursor's visibility at time t (seconds).
struct VisibilityChange {
  float t = 0.0f;
  bool visible = true;
  bool operator==(const VisibilityChange&) const = default;
};

// A change of the cursor's shape name at time t (seconds); "arrow" is the default name.
struct CursorTypeChange {
  float t = 0.0f;
  std::string name;
  bool operator==(const CursorTypeChange&) const = default;
};

// Camera paths of the zoom regions that follow the cursor, keyed by (window start a, window end b,
// the region's unclamped scale), compared with plain float equality. At most kCapacity entries;
// inserting into a full cache evicts the oldest entry. Paths are immutable once inserted and
// shared with the readers.
// Thread-safety: any thread; the mutex is held only for a lookup or an insertion.
class CameraPathCache {
public:
  static constexpr std::size_t kCapacity = 32;
  using Path = std::shared_ptr<const std::vector<TrackPoint>>;

  // The cached path of that key, or null.
  Path find(float a, float b, float scale) const;
  // Appends an entry (no second lookup: two racing builders may both append).
  void insert(float a, float b, float scale, Path path);
  std::size_t size() const;

private:
  struct Entry {
    float a;
    float b;
    float scale;
    Path path;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

struct CursorTrack {
  // Raw positions, one per kept sample, sorted by t (stable: equal times keep file order).
  std::vector<TrackPoint> positions;
  // A lagging, distance-adaptive follow path of `positions`: same length, same times.
  std::vector<TrackPoint> follow;
  // Click times, sorted.
  std::vector<float> clicks;
  // The position at each click's time, in the order of `clicks`.
  std::vector<Vec2> click_positions;
  // Visibility changes, sorted by t; never empty, the first entry is at t = 0.
  std::vector<VisibilityChange> visibility;
  // Cursor shape name changes, sorted by t.
  std::vector<CursorTypeChange> cursor_types;
  // Shared (by reference count) camera path cache of the auto-focus zoom regions.
  std::shared_ptr<CameraPathCache> auto_focus_cache = std::make_shared<CameraPathCache>();

  // Builds a track from four lists, each already sorted by time: computes `follow` and
  // `click_positions` from `positions` and attaches a new, empty auto-focus cache.
  static CursorTrack from_parts(std::vector<TrackPoint> positions, std::vector<float> clicks,
                                std::vector<CursorTypeChange> cursor_types,
                                std::vector<VisibilityChange> visibility);
};

// The largest cursor file read: 128 MiB, well above a million-sample track (about 87 MB).
inline constexpr std::uint64_t kMaxCursorFileBytes = 134'217'728;
// The causes of a cursor file refused before it is parsed.
inline constexpr const char* kCursorFileNotRegular = "not a regular file";
inline constexpr const char* kCursorFileTooLarge = "cursor file larger than 134217728 bytes (128 MiB)";
// The cause of a cursor file whose bytes are not UTF-8.
inline constexpr const char* kCursorFileNotUtf8 = "stream did not contain valid UTF-8";
// The cause of a cursor file that is JSON but has no "samples" array (a bare array of samples, say).
inline constexpr const char* kCursorFileNoSamples = "samples[]: expected an object {\"samples\": [...]}";

// Reads a cursor track file. A UTF-8 byte-order mark at its start is skipped. Errors:
// - the file cannot be opened or read, or is not UTF-8: "lecture <path>" with the I/O failure (or
//   kCursorFileNotUtf8) as its cause; a path that is not a regular file (a FIFO, a device, a
//   directory) is refused at once with kCursorFileNotRegular, one larger than kMaxCursorFileBytes
//   (when opened, or grown past it while read) with kCursorFileTooLarge, without reading more than
//   the limit;
// - the text is not one JSON value (nesting at most 128 levels) followed by blanks: the JSON
//   reader's error, unchanged;
// - the top-level value has no "samples" array: "lecture <path>" with kCursorFileNoSamples as its
//   cause (parse_cursor_track's "samples[]" names neither the file nor the expected shape).
// Bad samples never fail the load: they are skipped or read with defaults.
// Thread-safety: any thread.
platform::Result<CursorTrack> load_cursor_track(const std::string& path);

// What the callers say, in one line, of a failed load_cursor_track(`path`) that gave `error`:
// "lecture <path>: <reason>" when the file is there but not used (not a regular file, too large,
// not UTF-8, not one JSON document, JSON without a "samples" array: a file the host did write,
// cut short by a crash or in another shape, would else leave the clip without a cursor
// unnoticed); nothing when it could not be opened or read (a recording without a cursor file).
std::optional<std::string> ignored_cursor_file_reason(const std::string& path, const platform::Error& error);

// The same reading over a text already in memory (what load_cursor_track does after reading the
// file). Errors as above, minus the I/O ones; a document without a "samples" array fails with
// "samples[]".
platform::Result<CursorTrack> parse_cursor_track(std::string_view text);

// The position on a list of points sorted by time at time t: the first point's position at or
// before its time, the last point's at or after its time, linear interpolation between (the last
// of several points sharing one time wins). Nothing for an empty list. Bisection: O(log n).
std::optional<Vec2> sample_position(std::span<const TrackPoint> points, float t);

// The clicks with a < time <= b, in time order, with their positions (views into the track).
struct ClickSpan {
  std::span<const float> times;
  std::span<const Vec2> positions;
};
ClickSpan clicks_between(const CursorTrack& track, float a, float b);

}  // namespace skylume
