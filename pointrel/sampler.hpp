#pragma once
// The sampling side of pointrel: the JSON lines it writes and the loop that writes them.
//
// Threads: the main thread runs the desktop event loop (button and cursor-change events feed the
// counters below) and writes the "ready" line; the sampler thread runs sampler_loop. Every line is
// written whole, with its line end and a flush, under output_mutex.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace pointrel {

struct SharedState {
  std::mutex output_mutex;                      // held while one line is written and flushed
  std::atomic<std::int32_t> press_count{0};     // left presses since the sampler last took them
  std::atomic<std::int32_t> release_count{0};   // left releases likewise
  std::atomic<std::uint64_t> cursor_changes{0}; // cursor-change notices so far
  std::atomic<bool> stop_flag{false};           // set by the main thread when its loop has ended
};

// Milliseconds since 1970-01-01 UTC, truncated.
std::int64_t timestamp_ms();

// One whole line, a line end and a flush under output_mutex. Returns false when the stream is in a
// failed state afterwards (the reader has gone).
bool write_line(SharedState& shared, std::FILE* out, std::string_view line);

std::string ready_line(std::int64_t timestamp);
std::string error_line(std::int64_t timestamp);

struct Bounds {
  long x = 0, y = 0;
  int width = 0, height = 0;
};

struct Sample {
  std::int64_t timestamp = 0;
  int x = 0, y = 0;
  bool visible = false;
  std::string handle;                          // "0x..." text, empty when there is no cursor
  std::optional<std::string_view> cursor_type;
  bool left_down = false, left_pressed = false, left_released = false;
  std::optional<Bounds> bounds;
  std::string asset;                           // asset object text, empty for null
};

// {"type":"sample","timestampMs":..,"x":..,"y":..,"visible":..,"handle":..,"cursorType":..,
//  "leftButtonDown":..,"leftButtonPressed":..,"leftButtonReleased":..,"bounds":..,"asset":..}
std::string sample_line(const Sample& sample);

// The text of a cursor handle: "0x" and upper-case hexadecimal without leading zeros.
std::string handle_text(std::uint64_t handle);

struct SamplerConfig {
  long interval_ms = 1;     // pause after each pass
  std::uint64_t window = 0; // window whose rectangle is reported, 0 for none
  std::FILE* out = stdout;
};

// Samples until a "sample" line leaves `out` failed (then calls request_quit and returns) or, after
// a pause, stop_flag is found set. Thread-safety: runs on the sampler thread, which owns `desktop`.
void sampler_loop(platform::desktop::Desktop& desktop, SharedState& shared, const SamplerConfig& config,
                  const std::function<void()>& request_quit);

}  // namespace pointrel
