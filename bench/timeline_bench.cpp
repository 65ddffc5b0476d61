// Timeline evaluation: loading a one-hour 120 Hz cursor track file (about 40 MB) against parsing the
// same text with nlohmann-json alone, and evaluating the zoom camera and the layout regions of a
// scene with 50 regions of each kind at one time.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/timeline/layout_regions.hpp"
#include "compositor/src/timeline/regions.hpp"

namespace {

using namespace skylume;

// A cursor track file of one hour at 120 Hz, written once per process.
const std::string& hour_track_path() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("skylume-bench-" + std::to_string(::getpid()) + ".cursor.json"))
                        .string();
    std::ofstream out(p, std::ios::binary);
    out << "{\"samples\":[\n";
    const int n = 3600 * 120;
    char line[256];
    for (int i = 0; i < n; ++i) {
      double t = i * (1000.0 / 120.0);
      double x = 0.5 + 0.4 * std::sin(i * 0.001), y = 0.5 + 0.4 * std::cos(i * 0.0013);
      const char* kind = i % 600 == 0 ? "click" : "move";
      const char* type = (i / 5000) % 2 ? "text" : "arrow";
      std::snprintf(line, sizeof line,
                    "{\"timeMs\":%.3f,\"visible\":true,\"cx\":%.6f,\"cy\":%.6f,"
                    "\"interactionType\":\"%s\",\"cursorType\":\"%s\"}%s\n",
                    t, x, y, kind, type, i + 1 < n ? "," : "");
      out << line;
    }
    out << "]}\n";
    return p;
  }();
  return path;
}

struct RemoveTrackAtExit {
  ~RemoveTrackAtExit() {
    std::error_code ec;
    std::filesystem::remove(hour_track_path(), ec);
  }
};

void BM_LoadHourTrack(benchmark::State& state) {
  const std::string& path = hour_track_path();
  static RemoveTrackAtExit cleanup;
  std::size_t positions = 0;
  for (auto _ : state) {
    auto track = load_cursor_track(path);
    if (!track) state.SkipWithError(track.error().text().c_str());
    positions = track ? track->positions.size() : 0;
    benchmark::DoNotOptimize(track);
  }
  state.counters["positions"] = static_cast<double>(positions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_LoadHourTrack)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peer: only reading the file and parsing it into nlohmann-json's value tree.
void BM_PeerNlohmannParse(benchmark::State& state) {
  const std::string& path = hour_track_path();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = nlohmann::json::parse(ss.str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_PeerNlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(3);

Scene scene_with_regions(int count) {
  Scene s;
  s.layout.screenRect = SceneRect{0.05f, 0.05f, 0.9f, 0.9f};
  s.layout.webcamRect = SceneRect{0.8f, 0.7f, 0.15f, 0.25f};
  for (int i = 0; i < count; ++i) {
    SceneZoomRegion z;
    z.startSec = i * 10.0;
    z.endSec = i * 10.0 + 4.0 + (i % 3);
    z.scale = 1.5f + 0.1f * static_cast<float>(i % 5);
    z.focusX = 0.3f;
    z.focusY = 0.6f;
    if (i % 4 == 1) z.rotation = "left";
    if (i % 4 == 2) z.rotation = "orbit";
    if (i % 5 == 0) z.focusMode = "auto";
    s.zoomRegions.push_back(z);
    SceneLayoutRegion l;
    l.startSec = i * 10.0 + 2.0;
    l.endSec = i * 10.0 + 6.0;
    l.layout.screenRect = SceneRect{0, 0, 0.6f, 1};
    l.layout.webcamShape = "circle";
    s.layoutRegions.push_back(l);
    SceneSpeedRegion sp;
    sp.startSec = i * 10.0 + 7.0;
    sp.endSec = i * 10.0 + 8.0;
    sp.speed = 2.0;
    s.speedRegions.push_back(sp);
  }
  return s;
}

void BM_ZoomAndLayoutAtOneTime(benchmark::State& state) {
  const Scene scene = scene_with_regions(50);
  std::vector<TrackPoint> pts;
  for (int i = 0; i < 600 * 120; ++i)
    pts.push_back({i / 120.0f, 0.5f + 0.3f * std::sin(i * 0.01f), 0.5f});
  const CursorTrack track = CursorTrack::from_parts(pts, {}, {}, {{0, true}});
  ZoomCursorContext ctx;
  ctx.track = &track;
  const float t = 251.0f;  // inside the 26th zoom and layout regions
  // Build the auto-focus paths once, as the first frame of a region does.
  {
    auto spans = speed_map_for_clip(scene.speedRegions, 0);
    for (const auto& z : scene.zoomRegions) auto_focus_at(z, static_cast<float>(z.startSec), &track, spans);
  }
  for (auto _ : state) {
    auto spans = speed_map_for_clip(scene.speedRegions, scene.activeClipIndex);
    ZoomState z = zoom_state_at(scene.zoomRegions, t, &track, ctx, spans);
    LayoutRegionState l = pick_timed_region(&scene, t, spans);
    benchmark::DoNotOptimize(z);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ZoomAndLayoutAtOneTime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
