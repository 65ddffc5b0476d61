#include "compositor/src/live/view_state.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "compositor/src/scene/export_limits.hpp"

namespace skylume {

// ---- setParam -------------------------------------------------------------------------------------

namespace {

// min(1, max(0, v)), a NaN passing through as NaN.
float clamp01(float v) {
  if (std::isnan(v)) return v;
  return std::min(1.0f, std::max(0.0f, v));
}
// max(v, 0), a NaN giving 0.
float at_least_zero(float v) { return std::fmax(v, 0.0f); }

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

bool apply_number(LiveParams& p, std::string_view key, double value) {
  const float v = static_cast<float>(value);
  if (key == "backgroundBlur") p.backgroundBlur = clamp01(v);
  else if (key == "shadow") p.shadow = at_least_zero(v);
  else if (key == "roundness") p.roundness = at_least_zero(v);
  else if (key == "motionBlur") {
    double clamped = std::isnan(value) ? value : std::min(1.0, std::max(0.0, value));
    p.motionBlurTaps = saturate_u32(std::round(clamped * 15.0 + 1.0));  // half away from zero
  } else if (key == "padding") p.padding = clamp01(v);
  else if (key == "webcamSize") p.webcamSize = v > 0.05f ? v : 0.05f;
  else if (key == "cursorSize") p.cursorSize = at_least_zero(v);
  else if (key == "cursorClickBounce") p.cursorClickBounce = at_least_zero(v);
  else if (key == "cursorSmoothing") p.cursorSmoothing = clamp01(v);
  else if (key == "cursorMotionBlur") p.cursorMotionBlur = clamp01(v);
  else return false;
  return true;
}

bool apply_bool(LiveParams& p, std::string_view key, bool v) {
  if (key == "cursorShow") p.cursorShow = v;
  else if (key == "webcamMirror") p.webcamMirror = v;
  else if (key == "cursorModel3d") p.cursorModel3d = v;
  else if (key == "cursorAutoHide") p.cursorAutoHide = v;
  else return false;
  return true;
}

bool apply_text(LiveParams& p, std::string_view key, std::string_view v) {
  if (key == "webcamShape") {
    p.webcamShape = webcam_shape_code(v);
    return true;
  }
  if (key == "backgroundColor") {
    auto color = parse_background_color(v);
    if (!color) return false;
    p.backgroundColor = *color;
    return true;
  }
  return false;
}

// Length of the Unicode White_Space character that `text` starts (or, with from_end, ends) with; 0
// when it does not.
size_t white_space_prefix(std::string_view text) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  unsigned char c = u(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && text.size() >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && text.size() >= 3 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && text.size() >= 3) {
    unsigned b1 = u(1), b2 = u(2);
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && text.size() >= 3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
  // From the end: the character before the end starts at the last non-continuation byte.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    if (white_space_prefix(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits, or "+" and one digit.
std::optional<int> hex_pair(char a, char b) {
  int low = hex_digit(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return low;
  int high = hex_digit(a);
  if (high < 0) return std::nullopt;
  return high * 16 + low;
}

}  // namespace

std::optional<std::array<float, 4>> parse_background_color(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::array<float, 4> out{0, 0, 0, 1.0f};
  for (int i = 0; i < 3; ++i) {
    auto value = hex_pair(text[2 * i], text[2 * i + 1]);
    if (!value) return std::nullopt;
    out[i] = static_cast<float>(*value) / 255.0f;
  }
  return out;
}

bool apply_param(LiveParams& params, std::string_view key, const ParamValue& value) {
  if (auto* b = std::get_if<bool>(&value)) return apply_bool(params, key, *b);
  if (auto* d = std::get_if<double>(&value)) return apply_number(params, key, *d);
  return apply_text(params, key, std::get<std::string>(value));
}

// ---- Frames -----------------------------------------------------------------------------------------

void ViewShared::publish(PreviewFrame published) {
  published.generation = generation.fetch_add(1) + 1;
  std::optional<PreviewFrame> replaced;
  frame.with([&](std::optional<PreviewFrame>& slot) {
    replaced = std::move(slot);
    slot = std::move(published);
  });
  if (replaced && replaced->recycle) replaced->recycle->give(std::move(replaced->pixels));
}

std::optional<PreviewFrame> ViewShared::take_frame_newer_than(std::uint64_t seen) {
  std::optional<PreviewFrame> taken;
  frame.with([&](std::optional<PreviewFrame>& slot) {
    if (slot && slot->generation > seen) {
      taken = std::move(slot);
      slot.reset();
    }
  });
  return taken;
}

std::uint64_t generation_from_double(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

ViewSize view_size_from(std::int32_t width, std::int32_t height) {
  return ViewSize{std::max(width, 1), std::max(height, 1)};
}

// ---- Render threads --------------------------------------------------------------------------------------

namespace {

std::mutex g_main_mutex;
ViewThreadMain& thread_main_slot() {
  static ViewThreadMain main;
  return main;
}

void wait_for_stop(std::string, std::string, std::string, std::shared_ptr<ViewShared> view) {
  view->stop.wait(false);
}

struct ThreadStart {
  ViewThreadMain main;
  std::string screen, webcam, cursor;
  std::shared_ptr<ViewShared> view;
};

void* run_view_thread(void* data) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(data));
  auto view = start->view;
  std::string failure;
  try {
    start->main(std::move(start->screen), std::move(start->webcam), std::move(start->cursor), view);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "render thread failed";
  }
  if (!failure.empty()) {
    // A failure is never lost: readFrame throws it from now on.
    std::fprintf(stderr, "[live] render thread error: %s\n", failure.c_str());
    try {
      view->error.with([&](std::optional<std::string>& slot) {
        if (!slot) slot = failure;
      });
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace

void set_view_thread_main(ViewThreadMain main) {
  std::lock_guard lock(g_main_mutex);
  thread_main_slot() = std::move(main);
}

struct ViewRegistry::Entry {
  std::shared_ptr<ViewShared> shared;
  pthread_t thread{};
  bool joinable = false;

  // Dropping an entry stops its view: raise the stop flag, wait for the render thread.
  ~Entry() {
    shared->stop.exchange(true);
    shared->stop.notify_all();
    if (joinable) pthread_join(thread, nullptr);
  }
};

ViewRegistry& ViewRegistry::instance() {
  static auto* registry = new ViewRegistry();  // never released
  return *registry;
}

platform::Result<std::uint32_t> ViewRegistry::create_view(std::int32_t width, std::int32_t height,
                                                          const std::optional<std::string>& screen,
                                                          const std::optional<std::string>& webcam,
                                                          const std::optional<std::string>& cursor) {
  if (!screen) return platform::fail("create_view: screen_path is required");
  auto entry = std::make_shared<Entry>();
  entry->shared = std::make_shared<ViewShared>(view_size_from(width, height));

  auto start = std::make_unique<ThreadStart>();
  {
    std::lock_guard lock(g_main_mutex);
    start->main = thread_main_slot() ? thread_main_slot() : ViewThreadMain(wait_for_stop);
  }
  start->screen = *screen;
  start->webcam = webcam.value_or("");
  start->cursor = cursor.value_or("");
  start->view = entry->shared;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u << 20);
  int rc = pthread_create(&entry->thread, &attr, run_view_thread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return platform::fail("create_view: could not start the render thread");
  start.release();  // owned by the thread
  entry->joinable = true;

  std::uint32_t id;
  {
    std::lock_guard lock(id_mutex_);
    id = next_id_++;
  }
  std::shared_ptr<Entry> replaced;
  {
    std::lock_guard lock(views_mutex_);
    auto& slot = views_[id];
    replaced = std::move(slot);  // only after the counter wrapped; stopped outside the lock
    slot = std::move(entry);
  }
  return id;
}

void ViewRegistry::destroy_view(std::uint32_t id) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard lock(views_mutex_);
    auto it = views_.find(id);
    if (it == views_.end()) return;
    removed = std::move(it->second);
    views_.erase(it);
  }
  removed.reset();  // joins the render thread outside the lock
}

std::shared_ptr<ViewShared> ViewRegistry::find(std::uint32_t id) {
  std::lock_guard lock(views_mutex_);
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second->shared;
}

#define SKYLUME_WITH_VIEW(id)                 \
  std::lock_guard views_lock(views_mutex_);   \
  auto found = views_.find(id);               \
  if (found == views_.end()) return;          \
  ViewShared& view = *found->second->shared

void ViewRegistry::set_rect(std::uint32_t id, std::int32_t width, std::int32_t height) {
  SKYLUME_WITH_VIEW(id);
  view.size.with([&](ViewSize& size) { size = view_size_from(width, height); });
}

void ViewRegistry::set_param(std::uint32_t id, std::string_view key, const ParamValue& value) {
  SKYLUME_WITH_VIEW(id);
  view.params.with([&](LiveParams& params) {
    LiveParams changed = params;
    if (apply_param(changed, key, value)) params = changed;
  });
}

void ViewRegistry::set_scene(std::uint32_t id, std::string_view json) {
  SKYLUME_WITH_VIEW(id);
  auto scene = parse_scene_json(json);
  if (!scene) {
    std::fprintf(stderr, "[live] set_scene: JSON invalide: %s\n", scene.error().text().c_str());
    return;
  }
  // A view as large as the output draws at the output's size: a size no export accepts would fail
  // the render thread's targets at every turn, and with them the view.
  if (auto size = check_export_size(ExportJob::video, scene->output.width, scene->output.height, 0); !size) {
    std::fprintf(stderr, "[live] set_scene: %s\n", size.error().text().c_str());
    return;
  }
  view.params.with([&](LiveParams& params) {
    params.cursorShow = scene->cursor.show;
    params.cursorAutoHide = scene->cursor.autoHide;
  });
  view.scene.with([&](std::optional<Scene>& slot) {
    slot = std::move(*scene);
    view.sceneChanged.store(true);
  });
}

void ViewRegistry::set_playing(std::uint32_t id, bool playing) {
  SKYLUME_WITH_VIEW(id);
  view.playing.store(playing);
}

void ViewRegistry::present_time(std::uint32_t id, double seconds) {
  SKYLUME_WITH_VIEW(id);
  double t = std::fmax(seconds, 0.0);  // NaN gives 0
  view.presentRequest.with([&](std::optional<double>& slot) { slot = t; });
}

void ViewRegistry::set_active_clip(std::uint32_t id, ActiveClipRequest request) {
  SKYLUME_WITH_VIEW(id);
  request.sourceTimeSec = std::fmax(request.sourceTimeSec, 0.0);
  view.clipRequest.with([&](std::optional<ActiveClipRequest>& slot) { slot = std::move(request); });
}

#undef SKYLUME_WITH_VIEW

ViewRegistry::ReadOutcome ViewRegistry::read_frame(std::uint32_t id, double last_generation_seen) {
  ReadOutcome out;
  std::uint64_t seen = generation_from_double(last_generation_seen);
  std::lock_guard lock(views_mutex_);
  auto found = views_.find(id);
  if (found == views_.end()) return out;
  out.viewFound = true;
  ViewShared& view = *found->second->shared;
  view.error.with([&](std::optional<std::string>& slot) { out.error = slot; });
  if (out.error) return out;
  out.frame = view.take_frame_newer_than(seen);
  return out;
}

std::map<std::uint32_t, bool> ViewRegistry::pause_live_views() {
  std::map<std::uint32_t, bool> previous;
  std::lock_guard lock(views_mutex_);
  ++pause_depth_;
  for (auto& [id, entry] : views_) {
    const bool playing = entry->shared->playing.exchange(false);
    previous[id] = playing;
    // A view already paused by an earlier, still running export keeps the flag saved then.
    paused_flags_.try_emplace(id, playing);
  }
  return previous;
}

void ViewRegistry::resume_live_views(const std::map<std::uint32_t, bool>& /*previous*/) {
  std::lock_guard lock(views_mutex_);
  if (pause_depth_ == 0) return;
  if (--pause_depth_ != 0) return;  // another export still runs: the views stay paused
  for (auto& [id, playing] : paused_flags_) {
    auto it = views_.find(id);
    if (it != views_.end()) it->second->shared->playing.store(playing);
  }
  paused_flags_.clear();
}

void ViewRegistry::stop_all() {
  std::map<std::uint32_t, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(views_mutex_);
    all.swap(views_);
  }
  all.clear();  // each entry stops and joins its thread
}

}  // namespace skylume
