#pragma once
// Pointer, cursor and window queries on the X11 desktop.
//
// Two kinds of connection, each owned and used by one thread:
//   - Desktop: synchronous queries (pointer position and buttons, the shown cursor's image, a
//     window's rectangle). Every call is one or a few round trips.
//   - DesktopEvents: raw pointer-button events and cursor-change notices from the root window, read
//     by the owner's loop (run) until another thread calls stop.
// X protocol errors of a query are trapped and returned as errors, never fatal. Losing the
// connection to the X server is fatal: the process prints "X connection lost" on standard error and
// exits with status 1 (Xlib cannot go on after it).
//
// The X11 headers stay in the implementation; nothing here names an Xlib type.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::desktop {

struct PointerState {
  int x = 0;  // screen position, pixels from the top-left of the root window
  int y = 0;
  bool left_down = false;  // the first (left) button is held
};

// The cursor the server shows now, as XFixes reports it.
struct CursorImage {
  // Identity of the cursor shape: equal serials mean the same cursor object. Never 0 for a real
  // cursor.
  std::uint64_t serial = 0;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  int hotspot_x = 0;  // pixels from the top-left corner of the image
  int hotspot_y = 0;
  // width * height pixels, rows top first, each 0xAARRGGBB with premultiplied colour.
  std::vector<std::uint32_t> argb;
  // The cursor's name (for a themed cursor the name it was loaded by, e.g. "left_ptr"), empty when
  // the cursor was made without one.
  std::string name;
};

// A window's outer rectangle (border included) in root-window coordinates.
struct WindowRect {
  long x = 0;
  long y = 0;
  int width = 0;
  int height = 0;
};

class Desktop {
public:
  // Connects to the display named by $DISPLAY. Fails when there is no display or it lacks the
  // XFixes extension (version 2 or later, for cursor names).
  static Result<Desktop> open();

  Desktop(Desktop&&) noexcept;
  Desktop& operator=(Desktop&&) noexcept;
  ~Desktop();

  // Pointer position and left-button state. Thread-safety: owner thread only (as for every member).
  Result<PointerState> query_pointer();

  // The image, hotspot, serial and name of the cursor shown now.
  Result<CursorImage> cursor_image();

  // The rectangle of a viewable window (mapped, and all its ancestors mapped). Nothing for 0, an id
  // that names no window, or a window that is unmapped (a minimised window is unmapped).
  std::optional<WindowRect> window_rect(std::uint64_t window);

  struct Impl;

private:
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class DesktopEvents {
public:
  struct Handlers {
    // A pointer button went down or up anywhere on the screen; the number is the physical button
    // (1 is the left button of a right-handed mouse). Raw events: pointer grabs do not hide them.
    std::function<void(int button)> on_button_press;
    std::function<void(int button)> on_button_release;
    // The shown cursor changed (another cursor object is displayed).
    std::function<void()> on_cursor_change;
  };

  // Connects to $DISPLAY and subscribes to raw button events (XInput 2.1 or later) and cursor
  // changes (XFixes) on the root window. The subscription is in effect when this returns.
  static Result<DesktopEvents> open();

  DesktopEvents(DesktopEvents&&) noexcept;
  DesktopEvents& operator=(DesktopEvents&&) noexcept;
  ~DesktopEvents();

  // Dispatches events to the handlers until stop() is called. Returns an error when the
  // connection is closed by the server. Thread-safety: owner thread only.
  Result<void> run(const Handlers& handlers);

  // Makes run() return (soon, or at once when it is next called). Thread-safety: any thread.
  void stop();

  struct Impl;

private:
  explicit DesktopEvents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
