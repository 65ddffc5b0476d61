#pragma once
// Scripted stand-ins for the live loop's services: decoders over lists of frame times, a canvas
// that records what it was asked to draw, a clock that only moves when the loop sleeps (or the
// test says so), and captured standard error lines.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compositor/src/live/live.hpp"

namespace live_test {

using namespace skylume;

// A recording as the fake decoders see it.
struct FakeMedia {
  std::vector<double> times;           // frame times in seconds
  std::optional<double> average_fps;   // avg_frame_rate, when known
  double time_base = 0;                // seconds per tick; 0: unknown
  bool fail_peek = false;              // peek_next_time_sec fails ("peek: boom")
  bool fail_seek = false;              // seek_to fails ("seek_to: boom")

  // n frames at fps from 0.
  static FakeMedia frames(int n, double fps);
};

class FakeDecoder final : public SourceDecoder {
public:
  FakeDecoder(std::string path, std::shared_ptr<const FakeMedia> media)
      : path_(std::move(path)), media_(std::move(media)) {}
  platform::Result<bool> seek_to(double t, double step) override;
  platform::Result<PeekResult> peek_next_time_sec() override;
  platform::Result<void> commit_peek() override;
  bool current_frame_valid() override { return current_ >= 0; }
  double current_time_sec() const override { return current_ >= 0 ? media_->times[current_] : 0.0; }
  std::optional<double> average_frame_rate() const override { return media_->average_fps; }
  double frame_rate() const override { return media_->average_fps.value_or(30.0); }
  double pick_lead(double step) const override { return frame_pick_lead(frame_rate(), step); }
  // The last frame's end, as a recording's own length tells it.
  std::optional<double> end_sec() const override {
    if (media_->times.empty()) return std::nullopt;
    return media_->times.back() + 1.0 / frame_rate();
  }

  const std::string& path() const { return path_; }
  int seeks = 0;

private:
  std::string path_;
  std::shared_ptr<const FakeMedia> media_;
  int current_ = -1;
  bool ended_ = false;  // the stream ended: nothing until the next seek
};

struct RenderCall {
  std::string screen_path;
  std::string second_path;
  double screen_time = 0;
  double second_time = 0;
  float frame_index = 0;
  std::optional<float> source_time, cursor_time, timeline_time;
};

class FakeCanvas final : public LiveCanvas {
public:
  void set_render_params(const RenderParams& p) override { params = p; }
  void set_scene(std::optional<Scene> s) override {
    scene = std::move(s);
    ++scene_sets;
  }
  void set_cursor_track(std::optional<CursorTrack> t) override {
    cursor = std::move(t);
    ++cursor_sets;
  }
  void set_times(std::optional<float> c, std::optional<float> s, std::optional<float> t) override {
    cursor_time = c;
    source_time = s;
    timeline_time = t;
  }
  platform::Result<void> render(SourceDecoder& screen, SourceDecoder& second, float index,
                                const FeatureConfig& config) override;
  std::pair<std::uint32_t, std::uint32_t> target_size() const override { return size; }
  platform::Result<void> resize_targets(std::uint32_t w, std::uint32_t h) override {
    size = {w, h};
    resizes.push_back(size);
    renders_at_resize = renders.size();
    return {};
  }
  platform::Result<RgbaFrame> read_back(std::vector<std::uint8_t> into) override;
  std::optional<FootageQuad> footage() const override { return std::nullopt; }
  void clear_frame_texture_cache() override { ++cache_clears; }

  std::pair<std::uint32_t, std::uint32_t> size{1920, 1080};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resizes;
  RenderParams params;
  std::optional<Scene> scene;
  int scene_sets = 0;
  std::optional<CursorTrack> cursor;
  int cursor_sets = 0;
  std::optional<float> cursor_time, source_time, timeline_time;
  std::vector<RenderCall> renders;
  FeatureConfig last_config;
  int cache_clears = 0;
  bool fail_render = false;
  bool fail_read_back = false;
  // Read-backs of targets that nothing was drawn on since they were made (a blank canvas).
  std::size_t renders_at_resize = 0;
  int blank_read_backs = 0;
};

class FakeServices final : public LiveServices {
public:
  enum class SpawnMode { inline_, deferred, refuse };

  platform::Result<std::unique_ptr<SourceDecoder>> open_decoder(const std::string& path) override;
  platform::Result<CursorTrack> load_cursor_track(const std::string& path) override;
  void print(std::string_view line) override;
  LiveInstant now() override { return clock; }
  void sleep(LiveClock::duration d) override {
    clock += d;
    sleeps.push_back(d);
  }
  bool clipswitch_timing() override { return timing; }
  bool spawn(std::function<void()> body) override;
  platform::Result<std::unique_ptr<LiveCanvas>> create_canvas() override;

  // Setup.
  void add_media(const std::string& path, FakeMedia media);
  void add_cursor(const std::string& path, int samples);
  void advance(LiveClock::duration d) { clock += d; }
  // Runs the deferred prefetch bodies (in order), on this thread.
  void run_deferred();

  std::vector<std::string> lines_snapshot();
  int opens_of(const std::string& path);

  LiveInstant clock{std::chrono::seconds(1000)};
  std::vector<LiveClock::duration> sleeps;
  bool timing = false;
  SpawnMode spawn_mode = SpawnMode::inline_;
  std::string canvas_error;  // create_canvas fails with this text when set
  FakeCanvas* canvas = nullptr;

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const FakeMedia>> media_;
  std::map<std::string, int> cursors_;
  std::map<std::string, int> opens_;
  std::vector<std::string> lines_;
  std::deque<std::function<void()>> deferred_;
};

// A scene with the given clips (screen, webcam, start, end, offset) and output size.
struct ClipDesc {
  std::string screen;
  std::string webcam;
  double start = 0;
  double end = 1;
  double offset = 0;
};
Scene make_scene(const std::vector<ClipDesc>& clips, std::uint32_t width = 1920, std::uint32_t height = 1080);

// A view and a session on fake services.
struct Harness {
  explicit Harness(std::string screen = "a.mp4", std::string webcam = "", std::string cursor = "");
  // Starts the session (the media must have been added).
  void start();
  // One turn, which must succeed; false when the stop flag ended it.
  bool turn();
  // Turns until the clock has moved by `d` (each idle turn sleeps).
  void run_for(LiveClock::duration d);
  void set_scene(Scene scene);
  void set_size(int w, int h);
  void set_playing(bool on) { view->playing.store(on); }
  void present(double t);
  void request_clip(std::string screen, std::string webcam, double offset, std::uint32_t index, double t);
  // Takes the newest published frame (nullopt when none since the last take).
  std::optional<PreviewFrame> take_frame();

  std::shared_ptr<ViewShared> view;
  std::shared_ptr<FakeServices> services;
  std::unique_ptr<LiveSession> session;
  std::string screen, webcam, cursor;
  std::uint64_t seen = 0;
};

}  // namespace live_test
