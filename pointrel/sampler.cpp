#include "pointrel/sampler.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>

#include "pointrel/cursor_asset.hpp"
#include "pointrel/cursor_type.hpp"

namespace pointrel {

std::int64_t timestamp_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool write_line(SharedState& shared, std::FILE* out, std::string_view line) {
  std::lock_guard lock(shared.output_mutex);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
  return !std::ferror(out);
}

std::string ready_line(std::int64_t timestamp) {
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "{\"type\":\"ready\",\"timestampMs\":%" PRId64 "}", timestamp);
  return buffer;
}

std::string error_line(std::int64_t timestamp) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer,
                "{\"type\":\"error\",\"timestampMs\":%" PRId64 ",\"message\":\"GetCursorInfo failed\"}",
                timestamp);
  return buffer;
}

std::string handle_text(std::uint64_t handle) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIX64, handle);
  return buffer;
}

std::string sample_line(const Sample& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string line;
  line.reserve(256 + s.asset.size());
  line += "{\"type\":\"sample\",\"timestampMs\":" + std::to_string(s.timestamp);
  line += ",\"x\":" + std::to_string(s.x);
  line += ",\"y\":" + std::to_string(s.y);
  line += ",\"visible\":";
  line += flag(s.visible);
  line += ",\"handle\":";
  line += s.handle.empty() ? std::string("null") : "\"" + s.handle + "\"";
  line += ",\"cursorType\":";
  line += s.cursor_type ? "\"" + std::string(*s.cursor_type) + "\"" : std::string("null");
  line += ",\"leftButtonDown\":";
  line += flag(s.left_down);
  line += ",\"leftButtonPressed\":";
  line += flag(s.left_pressed);
  line += ",\"leftButtonReleased\":";
  line += flag(s.left_released);
  line += ",\"bounds\":";
  if (s.bounds) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "{\"x\":%ld,\"y\":%ld,\"width\":%d,\"height\":%d}", s.bounds->x,
                  s.bounds->y, s.bounds->width, s.bounds->height);
    line += buffer;
  } else {
    line += "null";
  }
  line += ",\"asset\":";
  line += s.asset.empty() ? std::string("null") : s.asset;
  line += '}';
  return line;
}

namespace {

// A cursor whose every pixel is fully transparent is how X clients hide the pointer.
bool shows_anything(const platform::desktop::CursorImage& cursor) {
  return std::any_of(cursor.argb.begin(), cursor.argb.end(), [](std::uint32_t px) { return (px >> 24) != 0; });
}

struct CurrentCursor {
  platform::desktop::CursorImage image;
  bool visible = false;
};

// Sleeps until `interval_ms` after now on the monotonic clock (absolute deadline, so an interrupted
// sleep does not restart its count).
void pause_ms(long interval_ms) {
  // More than 24 days would overflow the deadline arithmetic on nothing useful.
  const long capped = std::min<long>(interval_ms, 0x7fffffffL);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += capped / 1000;
  deadline.tv_nsec += (capped % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

void sampler_loop(platform::desktop::Desktop& desktop, SharedState& shared, const SamplerConfig& config,
                  const std::function<void()>& request_quit) {
  if (shared.stop_flag.load()) return;

  std::optional<CurrentCursor> cursor;   // the shown cursor as last read
  std::uint64_t cursor_changes_seen = 0;
  std::optional<std::uint64_t> last_captured;

  for (;;) {
    const std::int32_t presses = shared.press_count.exchange(0);
    const std::int32_t releases = shared.release_count.exchange(0);

    auto pointer = desktop.query_pointer();
    if (!pointer) {
      // The counters taken above are dropped with this pass.
      write_line(shared, config.out, error_line(timestamp_ms()));
    } else {
      // The cursor image is read again only after the server announced a change (or after a failed
      // read), so a pass costs one round trip for the pointer while the cursor stays the same.
      const std::uint64_t changes = shared.cursor_changes.load();
      if (!cursor || changes != cursor_changes_seen) {
        cursor_changes_seen = changes;
        auto image = desktop.cursor_image();
        if (image) {
          const bool visible = shows_anything(*image);
          cursor = CurrentCursor{std::move(*image), visible};
        } else {
          cursor.reset();
        }
      }

      Sample sample;
      sample.x = pointer->x;
      sample.y = pointer->y;
      sample.visible = cursor && cursor->visible;
      if (cursor) {
        sample.handle = handle_text(cursor->image.serial);
        sample.cursor_type = cursor_type_from_name(cursor->image.name);
      }
      sample.left_down = pointer->left_down;
      sample.left_pressed = presses > 0;
      sample.left_released = releases > 0;

      if (cursor && sample.visible && last_captured != cursor->image.serial) {
        std::optional<std::string_view> classification;
        sample.asset = capture_cursor_asset(cursor->image, sample.handle, classification);
        if (!sample.asset.empty() && !sample.cursor_type) sample.cursor_type = classification;
        // Also after a failed capture: it is not retried until another cursor has been shown.
        last_captured = cursor->image.serial;
      }

      if (config.window != 0) {
        if (auto rect = desktop.window_rect(config.window))
          sample.bounds = Bounds{rect->x, rect->y, rect->width, rect->height};
      }

      sample.timestamp = timestamp_ms();
      if (!write_line(shared, config.out, sample_line(sample))) {
        request_quit();
        return;
      }
    }

    pause_ms(config.interval_ms);
    if (shared.stop_flag.load()) return;
  }
}

}  // namespace pointrel
