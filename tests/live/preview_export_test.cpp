// The paused preview against the export: for recordings stamped like screen captures, presenting
// the source time of the export's output frame n shows the frame the export shows as frame n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "compositor/src/export/pipeline.hpp"
#include "compositor/src/live/live.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "tests/export/media_fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;

// A canvas that draws nothing and remembers the time of the screen frame it was asked to draw.
class TimeCanvas final : public LiveCanvas {
public:
  double shown = -1;
  void set_render_params(const RenderParams&) override {}
  void set_scene(std::optional<Scene>) override {}
  void set_cursor_track(std::optional<CursorTrack>) override {}
  void set_times(std::optional<float>, std::optional<float>, std::optional<float>) override {}
  platform::Result<void> render(SourceDecoder& screen, SourceDecoder&, float, const FeatureConfig&) override {
    shown = screen.current_time_sec();
    return {};
  }
  std::pair<std::uint32_t, std::uint32_t> target_size() const override { return {320, 180}; }
  platform::Result<void> resize_targets(std::uint32_t, std::uint32_t) override { return {}; }
  platform::Result<RgbaFrame> read_back() override { return RgbaFrame{}; }
  std::optional<FootageQuad> footage() const override { return std::nullopt; }
  void clear_frame_texture_cache() override {}
};

// The number of the frame stamped nearest `t` (within a millisecond), else -1.
int frame_at(const std::vector<double>& stamps, double t) {
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    if (std::fabs(stamps[k] - t) <= 0.001) return static_cast<int>(k);
  }
  return -1;
}

std::string scene_json(const fs::path& recording, double start, double end, const std::string& regions) {
  return R"({"clips":[{"screenPath":")" + recording.string() + R"(","webcamPath":"","sourceStartSec":)" +
         std::to_string(start) + R"(,"sourceEndSec":)" + std::to_string(end) +
         R"(,"webcamOffsetSec":0,"hasAudio":false}],)"
         R"("layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
         R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],"speedRegions":[)" + regions +
         R"(],"cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180,"fps":30}})";
}

TEST(PreviewAgainstExport, ThePausedPreviewShowsTheExportsFrameN) {
  const std::string jitter = "N/30+0.004*sin(N*7.3)";
  struct Source {
    const char* name;
    fs::path recording;
    double start, end;
    std::string regions;
    int every_frame = 0;  // when set: the clip shows frames 0 to every_frame - 1, once each
  };
  const std::vector<Source> sources = {
      {"jittered, 90 kHz", export_test::numbered_recording("jittered", 120, jitter, "mp4"), 0, 1.5, ""},
      {"jittered, milliseconds", export_test::numbered_recording("jittered", 120, jitter, "mkv"), 0, 1.5, ""},
      {"variable rate", export_test::numbered_recording(
           "variable_rate", 60,
           "if(lt(N,20),N/30,if(lt(N,31),1+(N-20)*0.04,if(eq(N,31),4.318,6.318+(N-32)/30)))", "mp4"),
       4.2, 7.0, ""},
      {"29.97 fps", export_test::numbered_recording("ntsc", 120, "N*1001/30000", "mp4"), 0.5, 2.0, ""},
      {"jittered, 2x and 0.5x regions", export_test::numbered_recording("jittered", 120, jitter, "mp4"), 0, 3.5,
       R"({"startSec":0.5,"endSec":1.5,"speed":2},{"startSec":2,"endSec":2.5,"speed":0.5})"},
      // Stamps from 1.4 s on (an MPEG-TS copy, the sound's priming before the first picture): times
      // count from the first picture.
      {"late start",
       export_test::late_start_copy(export_test::numbered_recording(
           "late_clicks", 180, "N/30", "mp4", "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,1),0.01)':s=48000:d=6")),
       0, 3, "", 90},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string text = scene_json(source.recording, source.start, source.end, source.regions);
    const fs::path out = export_test::temp_dir() / "preview_against_export.mp4";
    ExportMultiRequest request;
    request.clips = {ExportClip{source.recording.string(), "", source.start, source.end, 0, false}};
    request.output_path = out.string();
    request.scene_json = text;
    request.options = ExportMultiOptions{320, 180, 30.0, {}, {}};
    auto exported = run_export_multi(std::move(request));
    ASSERT_TRUE(exported) << exported.error().text();
    const std::vector<int> export_frames = export_test::shown_frame_numbers(out, 320, 180);
    ASSERT_EQ(export_frames.size(), exported->frames);

    auto scene = parse_scene_json(text);
    ASSERT_TRUE(scene) << scene.error().text();
    // The view's services, as a view opens its sources: the canvas makes the device they decode on.
    auto services = make_gpu_live_services();
    auto view_canvas = services->create_canvas();
    ASSERT_TRUE(view_canvas) << view_canvas.error().text();
    ActiveSources preview;
    auto screen = services->open_decoder(source.recording.string());
    auto second = services->open_decoder(source.recording.string());
    ASSERT_TRUE(screen && second);
    preview.screen = std::move(*screen);
    preview.second = std::move(*second);
    preview.plan = clip_timeline_plan(*scene, 0, 30);
    ASSERT_TRUE(preview.plan);
    const std::vector<double> starts = segment_output_starts(preview.plan->segments);
    // The frames' times on the recording's time: from its first picture.
    std::vector<double> stamps = export_test::frame_stamps(source.recording);
    ASSERT_FALSE(stamps.empty());
    const double first = stamps.front();
    for (double& stamp : stamps) stamp -= first;
    TimeCanvas canvas;
    std::vector<int> preview_frames;
    std::uint64_t n = 0;
    for (std::size_t s = 0; s < preview.plan->segments.size(); ++s) {
      for (std::uint64_t i = 0; i < preview.plan->segments[s].frame_count; ++i, ++n) {
        const double t = segment_frame_time(preview.plan->segments[s], starts[s], n, 30);
        auto shown = present_at(preview, canvas, FeatureConfig{}, t);
        ASSERT_TRUE(shown && *shown) << "t=" << t;
        preview_frames.push_back(frame_at(stamps, canvas.shown));
      }
    }
    EXPECT_EQ(preview_frames, export_frames);
    if (source.every_frame > 0) {
      std::vector<int> every(static_cast<std::size_t>(source.every_frame));
      for (std::size_t k = 0; k < every.size(); ++k) every[k] = static_cast<int>(k);
      EXPECT_EQ(preview_frames, every);
      EXPECT_EQ(export_frames, every);
    }
  }
}

}  // namespace
