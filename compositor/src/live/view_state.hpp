#pragma once
// The state a preview view shares between the JavaScript thread and its render thread, and the
// process-wide registry of views.
//
// Lock order: the registry's views mutex first, then at most one of a view's slot mutexes at a time.
// The render thread never takes the views mutex. The id counter's mutex is always taken alone.
//
// Nothing here touches Node: the JavaScript functions convert their arguments and call these.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compositor/src/frame/frame_layout.hpp"  // FootageQuad: where the footage lies in a frame
#include "compositor/src/live/pixel_buffers.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/scene/scene.hpp"

namespace skylume {

// A value guarded by its own mutex. A holder that fails (throws) while holding the slot leaves it
// abandoned: from then on readers see nothing and writers store nothing, and no one fails for it.
template <typename T>
class Slot {
public:
  explicit Slot(T initial = T{}) : value_(std::move(initial)) {}

  // Runs f(value) under the lock; false (and f not run) when the slot is abandoned.
  template <typename F>
  bool with(F&& f) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    try {
      f(value_);
    } catch (...) {
      abandoned_ = true;
      throw;
    }
    return true;
  }

private:
  std::mutex mutex_;
  bool abandoned_ = false;
  T value_;
};

// The look settings of one preview view, written by setParam (and setScene for two of them).
struct LiveParams {
  std::array<float, 4> backgroundColor{0.1f, 0.11f, 0.14f, 1.0f};
  float backgroundBlur = 0.0f;
  float shadow = 1.0f;
  float roundness = 1.0f;
  std::uint32_t motionBlurTaps = 8;  // key "motionBlur"; 1 to 16
  float padding = 0.0f;
  float webcamSize = 1.0f;
  std::uint32_t webcamShape = 3;     // 0 rectangle, 1 circle, 2 square, 3 other
  float cursorSize = 1.0f;
  float cursorClickBounce = 1.0f;
  float cursorSmoothing = 0.0f;
  float cursorMotionBlur = 0.0f;
  bool webcamMirror = false;
  bool cursorShow = true;
  bool cursorModel3d = false;
  bool cursorAutoHide = false;
};

// The value of one setParam call.
using ParamValue = std::variant<bool, double, std::string>;

// Applies one setParam key and value to `params`; returns whether anything was recognised and stored.
// Unknown keys, values of another type than the key takes and colour texts that do not parse change
// nothing.
bool apply_param(LiveParams& params, std::string_view key, const ParamValue& value);

// "#FF8000", "ff8000", "+f+f+f", ... -> straight RGBA with alpha 1; nullopt when the text does not parse.
std::optional<std::array<float, 4>> parse_background_color(std::string_view text);

// A pending clip switch, taken whole by the render thread.
struct ActiveClipRequest {
  std::string screenPath;
  std::string webcamPath;
  double webcamOffsetSec = 0.0;
  std::uint32_t clipIndex = 0;
  double sourceTimeSec = 0.0;  // never negative
};

// One published frame: RGBA rows, top row first, width * 4 bytes per row.
struct PreviewFrame {
  std::vector<std::uint8_t> pixels;
  std::uint64_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<FootageQuad> footage;
  // Where `pixels` go back once nobody reads them (none: they are simply freed).
  std::shared_ptr<PixelBufferPool> recycle;
};

struct ViewSize {
  std::int32_t width = 1;
  std::int32_t height = 1;
};

// Shared by the registry entry and the render thread; freed with its last reference.
struct ViewShared {
  Slot<std::optional<std::string>> error;
  Slot<std::optional<ActiveClipRequest>> clipRequest;
  Slot<std::optional<Scene>> scene;
  Slot<std::optional<double>> presentRequest;
  Slot<std::optional<PreviewFrame>> frame;
  std::atomic<std::uint64_t> generation{0};
  Slot<ViewSize> size;
  Slot<LiveParams> params;
  std::atomic<bool> sceneChanged{false};  // set under the scene slot's mutex
  std::atomic<bool> playing{true};
  std::atomic<bool> stop{false};          // raised once; waiters are woken (stop.wait)
  // The pixel buffers of this view's frames, filled by the render thread and given back by the
  // frame slot (a frame replaced untaken) and by the JavaScript Buffers of readFrame.
  const std::shared_ptr<PixelBufferPool> pixelBuffers = std::make_shared<PixelBufferPool>();

  explicit ViewShared(ViewSize initial) : size(initial) {}

  // Render thread: publishes a frame (the next generation), replacing one nobody took (its pixels
  // go back to their pool).
  void publish(PreviewFrame frame);
  // Moves the newest frame out when its generation is greater than `seen`.
  std::optional<PreviewFrame> take_frame_newer_than(std::uint64_t seen);
};

// The body of a view's render thread: (screen path, webcam path or "", cursor path or "", view).
// It must return when the stop flag is raised and keep its failure text in the error slot.
using ViewThreadMain = std::function<void(std::string, std::string, std::string, std::shared_ptr<ViewShared>)>;

// Installs the render thread's body used by later create_view calls. Until one is installed, a view's
// thread only waits for its stop flag.
void set_view_thread_main(ViewThreadMain main);

// The rectangle of createView and setRect: size (max(w, 1), max(h, 1)).
ViewSize view_size_from(std::int32_t width, std::int32_t height);

class ViewRegistry {
public:
  // The process-wide registry, made on first use and never released.
  static ViewRegistry& instance();

  // Starts a view; fails with "create_view: screen_path is required" without a screen path.
  platform::Result<std::uint32_t> create_view(std::int32_t width, std::int32_t height,
                                              const std::optional<std::string>& screen,
                                              const std::optional<std::string>& webcam,
                                              const std::optional<std::string>& cursor);
  // Stops the view and waits for its render thread; nothing for an unknown id.
  void destroy_view(std::uint32_t id);
  void set_rect(std::uint32_t id, std::int32_t width, std::int32_t height);
  void set_param(std::uint32_t id, std::string_view key, const ParamValue& value);
  // Parses under the views lock; an unreadable text, or an output size that no export accepts
  // (check_export_size), is printed and the previous scene stays.
  void set_scene(std::uint32_t id, std::string_view json);
  void set_playing(std::uint32_t id, bool playing);
  void present_time(std::uint32_t id, double seconds);
  void set_active_clip(std::uint32_t id, ActiveClipRequest request);

  // What readFrame finds: no view; the render thread's error; or a frame (maybe none).
  struct ReadOutcome {
    bool viewFound = false;
    std::optional<std::string> error;
    std::optional<PreviewFrame> frame;
  };
  ReadOutcome read_frame(std::uint32_t id, double last_generation_seen);

  // Export jobs: clear the playing flag of every view, and later restore what it was. Pauses nest
  // (overlapping exports): the first flag seen of each view is saved, and only the resume that
  // ends the last pause restores the saved flags, to the views still registered. pause returns the
  // flags this call saw; resume takes that back and ends one pause (a resume without a pause does
  // nothing).
  std::map<std::uint32_t, bool> pause_live_views();
  void resume_live_views(const std::map<std::uint32_t, bool>& previous);

  // Stops and joins every view (process exit).
  void stop_all();

  // The view's shared state, for tests.
  std::shared_ptr<ViewShared> find(std::uint32_t id);

private:
  struct Entry;
  ViewRegistry() = default;

  std::mutex views_mutex_;
  std::map<std::uint32_t, std::shared_ptr<Entry>> views_;
  std::uint32_t pause_depth_ = 0;                 // under views_mutex_
  std::map<std::uint32_t, bool> paused_flags_;    // under views_mutex_: first flag seen per view
  std::mutex id_mutex_;
  std::uint32_t next_id_ = 1;
};

// The last generation a caller saw, as readFrame reads it: NaN and values <= 0 give 0, values at or
// above 2^64 give 2^64 - 1, others are truncated.
std::uint64_t generation_from_double(double value);

}  // namespace skylume
