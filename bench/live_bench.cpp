// The live preview loop at 1280 x 720 on this machine's device, on two 10 s 720p30 H.264 clips
// (made with ffmpeg on first run, a key frame every second):
// - the sustained rate of published frames while one clip plays with a scene (1280 x 720 view);
// - the median clip-switch time for a pool hit and for a fresh open, as the "[clipswitch] " line
//   measures it (from the request's handling to the pool update), on a paused view.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/live/live.hpp"

#include "bench/support.hpp"

namespace {

using namespace skylume;
using namespace std::chrono_literals;

std::string clip(const char* name, const char* source) {
  return bench::cached_ffmpeg_output(std::string("skylume-bench-live-") + name + ".mp4",
                                     {"-f", "lavfi", "-i", std::string(source) + "=s=1280x720:r=30:d=10", "-c:v",
                                      "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p"})
      .string();
}

// The real services, with the clip-switch timing on and its lines collected.
class TimedServices final : public LiveServices {
public:
  platform::Result<std::unique_ptr<SourceDecoder>> open_decoder(const std::string& path) override {
    return inner_->open_decoder(path);
  }
  platform::Result<CursorTrack> load_cursor_track(const std::string& path) override {
    return inner_->load_cursor_track(path);
  }
  void print(std::string_view line) override {
    if (line.starts_with("[clipswitch] ")) {
      // "[clipswitch] <15-character label> <ms>ms (...)"
      std::lock_guard lock(mutex_);
      labels_.emplace_back(line.substr(13, 15));
      ms_.push_back(std::strtod(std::string(line.substr(29)).c_str(), nullptr));
      return;
    }
    if (!line.starts_with("[live] cursor:")) inner_->print(line);
  }
  LiveInstant now() override { return inner_->now(); }
  void sleep(LiveClock::duration d) override { inner_->sleep(d); }
  bool clipswitch_timing() override { return true; }
  bool spawn(std::function<void()> body) override { return inner_->spawn(std::move(body)); }
  platform::Result<std::unique_ptr<LiveCanvas>> create_canvas() override { return inner_->create_canvas(); }

  std::size_t switches() {
    std::lock_guard lock(mutex_);
    return ms_.size();
  }
  std::pair<std::string, double> last() {
    std::lock_guard lock(mutex_);
    return {labels_.back(), ms_.back()};
  }

private:
  std::shared_ptr<LiveServices> inner_ = make_gpu_live_services();
  std::mutex mutex_;
  std::vector<std::string> labels_;
  std::vector<double> ms_;
};

Scene scene_of(const std::vector<std::string>& clips) {
  Scene scene;
  for (const auto& path : clips) {
    SceneClip c;
    c.screenPath = path;
    c.sourceEndSec = 10;
    scene.clips.push_back(c);
  }
  scene.output.width = 1280;
  scene.output.height = 720;
  return scene;
}

// A view's render thread on the timed services, stopped and joined at the end.
struct View {
  explicit View(const std::string& screen, bool playing) {
    shared->playing.store(playing);
    thread = std::thread([this, screen] {
      auto r = run_live_session(shared, screen, "", "", services);
      if (!r) std::fprintf(stderr, "live session: %s\n", r.error().text().c_str());
    });
  }
  ~View() {
    shared->stop.store(true);
    thread.join();
  }
  void set_scene(Scene scene) {
    shared->scene.with([&](std::optional<Scene>& slot) {
      slot = std::move(scene);
      shared->sceneChanged.store(true);
    });
  }
  bool wait_generation(std::uint64_t above) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (shared->generation.load() <= above) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<ViewShared> shared = std::make_shared<ViewShared>(ViewSize{1280, 720});
  std::shared_ptr<TimedServices> services = std::make_shared<TimedServices>();
  std::thread thread;
};

void BM_PlayingPublishedFps(benchmark::State& state) {
  const std::string a = clip("a", "testsrc2");
  View view(a, true);
  view.set_scene(scene_of({a}));
  if (!view.wait_generation(0)) {
    state.SkipWithError("no frame");
    return;
  }
  std::uint64_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto g0 = view.shared->generation.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += view.shared->generation.load() - g0;
    seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["published_fps"] = double(frames) / seconds;
}
BENCHMARK(BM_PlayingPublishedFps)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Switches on a paused view. Pool hits alternate between two clips; fresh opens ask for a new
// webcam offset every time, which no pooled entry has.
void switch_times(benchmark::State& state, bool pool_hit) {
  const std::string a = clip("a", "testsrc2"), b = clip("b", "smptehdbars");
  View view(a, false);
  view.set_scene(scene_of({a, b}));
  if (!view.wait_generation(0)) {
    state.SkipWithError("no frame");
    return;
  }
  std::vector<double> ms;
  int n = 0;
  auto request = [&](const std::string& path, double offset, double t) {
    const auto before = view.services->switches();
    view.shared->clipRequest.with([&](std::optional<ActiveClipRequest>& slot) {
      slot = ActiveClipRequest{path, "", offset, 0, t};
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (view.services->switches() == before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100us);
    return view.services->last();
  };
  if (pool_hit) request(b, 0, 1.0);  // leaves a in the pool
  for (auto _ : state) {
    ++n;
    const double t = 1.0 + (n % 7);
    auto [label, took] = pool_hit ? request(n % 2 ? a : b, 0, t) : request(b, 0.001 * n, t);
    if (label != (pool_hit ? "POOL_HIT reseek" : "OPEN     fresh ")) {
      state.SkipWithError(("unexpected switch: " + label).c_str());
      return;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

void BM_ClipSwitchPoolHit(benchmark::State& state) { switch_times(state, true); }
void BM_ClipSwitchFreshOpen(benchmark::State& state) { switch_times(state, false); }
BENCHMARK(BM_ClipSwitchPoolHit)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipSwitchFreshOpen)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
