// The paused preview against the export: for recordings stamped like screen captures, presenting
// the source time of the export's output frame n shows the frame the export shows as frame n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/export/pipeline.hpp"
#include "compositor/src/live/live.hpp"
#include "compositor/src/live/view_state.hpp"
#include "compositor/src/media/carried_timeline.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "tests/export/media_fixtures.hpp"
#include "tests/export/remux_sources.hpp"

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
  platform::Result<RgbaFrame> read_back(std::vector<std::uint8_t>) override { return RgbaFrame{}; }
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

// Exports [start, end) of `recording` under the scene `text` to `out` at the given size, 30 fps.
platform::Result<ExportMultiResult> export_clip(const fs::path& recording, double start, double end,
                                                const std::string& text, const fs::path& out,
                                                std::uint32_t width = 320, std::uint32_t height = 180) {
  ExportMultiRequest request;
  request.clips = {ExportClip{recording.string(), "", start, end, 0, false}};
  request.output_path = out.string();
  request.scene_json = text;
  request.options = ExportMultiOptions{width, height, 30.0, {}, {}};
  return run_export_multi(std::move(request));
}

// A view's services and its sources on `recording`, opened as a view opens them: the canvas makes
// the device they decode on. `plan` is the scene's first clip at 30 fps.
struct ViewSources {
  std::shared_ptr<LiveServices> services;
  std::unique_ptr<LiveCanvas> canvas;
  ActiveSources sources;
};

platform::Result<ViewSources> open_view_sources(const fs::path& recording, const Scene& scene) {
  ViewSources view;
  view.services = make_gpu_live_services();
  auto canvas = view.services->create_canvas();
  if (!canvas) return std::unexpected(canvas.error());
  view.canvas = std::move(*canvas);
  auto screen = view.services->open_decoder(recording.string());
  if (!screen) return std::unexpected(screen.error());
  auto second = view.services->open_decoder(recording.string());
  if (!second) return std::unexpected(second.error());
  view.sources.screen = std::move(*screen);
  view.sources.second = std::move(*second);
  view.sources.plan = clip_timeline_plan(scene, 0, 30);
  return view;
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
    auto exported = export_clip(source.recording, source.start, source.end, text, out);
    ASSERT_TRUE(exported) << exported.error().text();
    const std::vector<int> export_frames = export_test::shown_frame_numbers(out, 320, 180);
    ASSERT_EQ(export_frames.size(), exported->frames);

    auto scene = parse_scene_json(text);
    ASSERT_TRUE(scene) << scene.error().text();
    auto view = open_view_sources(source.recording, *scene);
    ASSERT_TRUE(view) << view.error().text();
    ActiveSources& preview = view->sources;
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

// A cut made with `ffmpeg -ss … -c copy` at a frame that is not a key frame (its edit list hides
// the frames before it), paused: presented at its last frame's time after a seek to 1 s, the view
// shows that last frame, as the export does (it used to keep the frame it showed before).
TEST(PreviewAgainstExport, ThePausedPreviewShowsTheLastFrameAtItsTime) {
  const fs::path bframes = export_test::cached_media(
      "bframes", "mp4",
      {"-f", "lavfi", "-i", export_test::numbered_pictures(90), "-c:v", "libx264", "-crf", "8", "-bf", "2", "-pix_fmt",
       "yuv420p"});
  const fs::path keyint30 = export_test::cached_media(
      "keyint30_8s", "mp4",
      {"-f", "lavfi", "-i", export_test::numbered_pictures(240), "-c:v", "libx264", "-qp", "0", "-g", "30",
       "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
  struct Cut {
    const char* name;
    fs::path file;
    int first, last;  // the recording's frames the cut shows
  };
  const Cut cuts[] = {
      {"no B-frames", export_test::trimmed_mp4(), 45, 119},
      {"B-frames", export_test::cached_media("bframes_cut", "mp4", {"-ss", "0.5", "-i", bframes.string(), "-c", "copy"}),
       15, 89},
      {"8 s, a key frame every 30", export_test::cached_media("keyint30_cut", "mp4", {"-ss", "2.3", "-i", keyint30.string(), "-c", "copy"}),
       69, 239},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const double last = (cut.last - cut.first) / 30.0;
    auto scene = parse_scene_json(scene_json(cut.file, 0, last + 1.0 / 30, ""));
    ASSERT_TRUE(scene) << scene.error().text();
    auto view = open_view_sources(cut.file, *scene);
    ASSERT_TRUE(view) << view.error().text();
    ActiveSources& preview = view->sources;
    TimeCanvas canvas;
    for (const double t : {1.0, last, 0.0, last, last - 0.5, last}) {
      SCOPED_TRACE(testing::Message() << "t=" << t);
      auto shown = present_at(preview, canvas, FeatureConfig{}, t);
      ASSERT_TRUE(shown) << shown.error().text();
      EXPECT_TRUE(*shown);
      EXPECT_NEAR(canvas.shown, t, 0.001);
    }
  }
}

// A cut whose edit list starts between two frames (`-ss 1.01`) shows its first whole frame at 0
// and ends its video track up to a frame period after its last picture: its stream's length says
// 2.99 s where the last picture, at 2.933 s, ends at 2.967 s. The export holds that picture to the
// stream's end, so its last output frame (at 2.967 s) shows it; the paused view, presented there
// after a seek, shows it too (it used to find no frame there and keep the one shown before). The
// sources are what a recorder writes: one key frame (the encoder's default interval), sound running
// past the picture or stopping before it, either of the usual time bases.
TEST(PreviewAgainstExport, ThePausedPreviewHoldsTheLastFrameToTheStreamsEnd) {
  struct Cut {
    const char* name;
    fs::path file;
  };
  const fs::path longer_sound = export_test::cached_media(
      "one_key_longer_sound", "mp4",
      {"-f", "lavfi", "-i", export_test::numbered_pictures(120), "-f", "lavfi", "-i", "sine=f=440:d=4.5", "-c:v",
       "libx264", "-qp", "0", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  const fs::path shorter_sound = export_test::cached_media(
      "one_key_shorter_sound", "mp4",
      {"-f", "lavfi", "-i", export_test::numbered_pictures(120), "-f", "lavfi", "-i", "sine=f=440:d=3.2", "-c:v",
       "libx264", "-qp", "0", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-video_track_timescale", "30000"});
  const Cut cuts[] = {
      {"B-frames, sound longer, 1/15360",
       export_test::cached_media("one_key_longer_sound_cut", "mp4", {"-ss", "1.01", "-i", longer_sound.string(), "-c", "copy"})},
      {"no B-frames, sound shorter, 1/30000",
       export_test::cached_media("one_key_shorter_sound_cut", "mp4",
                                 {"-ss", "1.01", "-i", shorter_sound.string(), "-c", "copy"})},
  };
  constexpr int kFirst = 31, kLast = 119;  // the recording's frames the cuts show
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const std::string text = scene_json(cut.file, 0, 10, "");
    const fs::path out = export_test::temp_dir() / "preview_last_frame.mp4";
    auto exported = export_clip(cut.file, 0, 10, text, out);
    ASSERT_TRUE(exported) << exported.error().text();
    const std::vector<int> export_frames = export_test::shown_frame_numbers(out, 320, 180);
    ASSERT_EQ(export_frames.size(), 90u);
    ASSERT_EQ(export_frames.front(), kFirst);
    ASSERT_EQ(export_frames.back(), kLast);
    const double last_output = 89 / 30.0;  // past the last picture's period, before the stream's end

    auto scene = parse_scene_json(text);
    ASSERT_TRUE(scene) << scene.error().text();
    auto view = open_view_sources(cut.file, *scene);
    ASSERT_TRUE(view) << view.error().text();
    ActiveSources& preview = view->sources;
    TimeCanvas canvas;
    // The view's frame number: the cut's frames lie 1/30 s apart from its first.
    const auto shown_number = [&] { return kFirst + static_cast<int>(std::lround(canvas.shown * 30)); };
    for (const double t : {1.0, last_output, 0.0, (kLast - kFirst) / 30.0, 2.0, last_output, last_output}) {
      SCOPED_TRACE(testing::Message() << "t=" << t);
      auto shown = present_at(preview, canvas, FeatureConfig{}, t);
      ASSERT_TRUE(shown) << shown.error().text();
      EXPECT_TRUE(*shown);
      EXPECT_EQ(shown_number(), std::min(kFirst + static_cast<int>(std::lround(t * 30)), kLast));
    }
    // Past the stream's end the clip is over: the view holds the export's last frame there.
    for (const double t : {3.0, 7.5}) {
      SCOPED_TRACE(testing::Message() << "t=" << t);
      auto past = present_at(preview, canvas, FeatureConfig{}, t);
      ASSERT_TRUE(past) << past.error().text();
      EXPECT_TRUE(*past);
      EXPECT_EQ(shown_number(), kLast);
    }
  }
}

// Luma (BT.709 weights) of a picture of `channels` bytes a pixel, R, G, B first.
std::vector<double> luma_of(const std::uint8_t* pixels, std::size_t count, int channels) {
  std::vector<double> y(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels + i * channels;
    y[i] = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  }
  return y;
}

struct PictureDifference {
  double psnr = 0;         // dB over the whole luma
  double worst_block = 0;  // the largest mean absolute luma difference of an 8x8 block, in levels
};

PictureDifference difference(const std::vector<double>& a, const std::vector<double>& b, int width, int height) {
  PictureDifference d;
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = squares / static_cast<double>(a.size());
  d.psnr = mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
  for (int by = 0; by + 8 <= height; by += 8) {
    for (int bx = 0; bx + 8 <= width; bx += 8) {
      double sum = 0;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) sum += std::fabs(a[y * width + x] - b[y * width + x]);
      d.worst_block = std::max(d.worst_block, sum / 64.0);
    }
  }
  return d;
}

// Inside a 2.5x speed region while a zoom eases in, the paused preview presented at the source time
// of the export's output frame n composes the scene (here the camera) at the time the export
// composes frame n at, not at the stamp of the recorded frame it shows: the two pictures differ by
// the export's coding alone, as they do outside the region.
TEST(PreviewAgainstExport, ThePausedPreviewComposesTheExportsSceneInASpeedRegion) {
  const fs::path recording = export_test::cached_media(
      "testsrc2_720p", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
  constexpr int kWidth = 640, kHeight = 360;
  const std::string text =
      R"({"clips":[{"screenPath":")" + recording.string() +
      R"(","webcamPath":"","sourceStartSec":0,"sourceEndSec":3,"webcamOffsetSec":0,"hasAudio":false}],)"
      R"("layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
      R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,)"
      R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
      R"("background":{"kind":"color","color":"#000"},)"
      R"("zoomRegions":[{"startSec":1.8,"endSec":2.4,"scale":1.8,"focusX":0.7,"focusY":0.3}],)"
      R"("speedRegions":[{"startSec":0.5,"endSec":1.5,"speed":2.5}],)"
      R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
      R"("clipToBounds":false,"theme":"t"},"output":{"width":640,"height":360,"fps":30}})";
  const fs::path out = export_test::temp_dir() / "preview_scene_against_export.mp4";
  auto exported = export_clip(recording, 0, 3, text, out, kWidth, kHeight);
  ASSERT_TRUE(exported) << exported.error().text();

  auto scene = parse_scene_json(text);
  ASSERT_TRUE(scene) << scene.error().text();
  auto view = open_view_sources(recording, *scene);
  ASSERT_TRUE(view) << view.error().text();
  LiveCanvas& canvas = *view->canvas;
  ASSERT_TRUE(canvas.resize_targets(kWidth, kHeight));
  canvas.set_render_params(render_params_from_scene(*scene));
  canvas.set_scene(scene_for_clip(*scene, 0, 0, 3));
  ActiveSources& preview = view->sources;
  ASSERT_TRUE(preview.plan);
  // The view's features: the fullest rung without the demonstration animations.
  FeatureConfig config = feature_ladder().back();
  config.zoom_animation = false;
  config.layout_animation = false;

  const std::vector<double> starts = segment_output_starts(preview.plan->segments);
  // Frames 15 to 26 lie in the region (source 0.5 to 1.5 s), the zoom easing in over all of them;
  // frames 10 and 40 lie outside it, at the recording's speed.
  for (const std::uint64_t n : {10u, 16u, 20u, 24u, 40u}) {
    SCOPED_TRACE(testing::Message() << "frame " << n);
    std::size_t s = 0;
    std::uint64_t first = 0;
    while (first + preview.plan->segments[s].frame_count <= n) first += preview.plan->segments[s++].frame_count;
    const double t = segment_frame_time(preview.plan->segments[s], starts[s], n, 30);
    auto shown = present_at(preview, canvas, config, t);
    ASSERT_TRUE(shown && *shown) << "t=" << t;
    auto picture = canvas.read_back({});
    ASSERT_TRUE(picture) << picture.error().text();
    ASSERT_EQ(picture->width, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(picture->height, static_cast<std::uint32_t>(kHeight));
    const std::string rgb = export_test::decoded_frame_rgb(out, n);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    const PictureDifference d =
        difference(luma_of(picture->pixels.data(), kWidth * kHeight, 4),
                   luma_of(reinterpret_cast<const std::uint8_t*>(rgb.data()), kWidth * kHeight, 3), kWidth, kHeight);
    // Measured: 41-46 dB and blocks within 6.3 levels; 23-32 dB and up to 82 levels when the view
    // composed the scene at the shown frame's stamp.
    EXPECT_GE(d.psnr, 35.0);
    EXPECT_LE(d.worst_block, 10.0);
  }
}

}  // namespace

namespace {

// A paused view of a device frame during a zoom shows at t the export's frame at t whatever it
// showed before: presented at 2.0 s or 2.7 s first (the zoom's hold and its ramp out), or fresh, and
// re-rendered as a paused view settles; straight, and tilted with the screen's motion blur. It used
// to lay the body from a picture of another scale when the camera had only scaled it since the time
// shown before (blocks up to 14 levels off the export).
TEST(PreviewAgainstExport, APausedDeviceFrameViewShowsTheExportsFrameWhateverItShowedBefore) {
  const fs::path recording = export_test::cached_media(
      "testsrc2_640x360_3s", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
  constexpr int kWidth = 320, kHeight = 180;
  struct Case {
    const char* frame;
    bool tilted;
  };
  for (const Case& k : {Case{"laptop", false}, Case{"phone", true}}) {
    SCOPED_TRACE(testing::Message() << k.frame << (k.tilted ? ", tilted" : ", straight"));
    const std::string text =
        R"({"clips":[{"screenPath":")" + recording.string() +
        R"(","webcamPath":"","sourceStartSec":0,"sourceEndSec":3,"webcamOffsetSec":0,"hasAudio":false}],)"
        R"("layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
        R"("webcamMirror":false,"webcamReactiveZoom":false},)"
        R"("effects":{"padding":0.3,"blur":0,"shadow":1,"roundnessFrac":0.05,"motionBlur":)" +
        std::string(k.tilted ? "0.5" : "0") + R"(,"frame":")" + k.frame +
        R"(","frameTheme":"light","depthOfField":true},)"
        R"("background":{"kind":"color","color":"#8a9bb0"},)"
        R"("zoomRegions":[{"startSec":0.8,"endSec":2.2,"scale":1.8,"focusX":0.3,"focusY":0.4,"rotation":)" +
        std::string(k.tilted ? R"("left")" : "null") +
        R"(}],"speedRegions":[],"cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
        R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180,"fps":30}})";
    const fs::path out = export_test::temp_dir() / "paused_device_view.mp4";
    ExportMultiRequest request;
    request.clips = {ExportClip{recording.string(), "", 0, 3, 0, false}};
    request.output_path = out.string();
    request.scene_json = text;
    request.options = ExportMultiOptions{kWidth, kHeight, 30.0, {}, 20'000'000.0};
    auto exported = run_export_multi(std::move(request));
    ASSERT_TRUE(exported) << exported.error().text();

    auto scene = parse_scene_json(text);
    ASSERT_TRUE(scene) << scene.error().text();
    FeatureConfig config = feature_ladder().back();
    config.zoom_animation = false;
    config.layout_animation = false;
    // A view's canvas as the view sets it up, fresh for each history: the luma of its frame at t as
    // first drawn, then after two re-renders (as a paused view settles).
    const auto view_at = [&](const std::vector<double>& before, double t) -> std::vector<std::vector<double>> {
      auto view = open_view_sources(recording, *scene);
      EXPECT_TRUE(view) << view.error().text();
      if (!view) return {};
      LiveCanvas& canvas = *view->canvas;
      EXPECT_TRUE(canvas.resize_targets(kWidth, kHeight));
      canvas.set_render_params(render_params_from_scene(*scene));
      canvas.set_scene(scene_for_clip(*scene, 0, 0, 3));
      for (const double b : before) {
        auto shown = present_at(view->sources, canvas, config, b);
        EXPECT_TRUE(shown && *shown) << "t=" << b;
      }
      auto shown = present_at(view->sources, canvas, config, t);
      EXPECT_TRUE(shown && *shown) << "t=" << t;
      std::vector<std::vector<double>> pictures;
      for (const int settles : {0, 2}) {
        for (int i = 0; i < settles; ++i) EXPECT_TRUE(rerender_current_frame(view->sources, canvas, config));
        auto picture = canvas.read_back({});
        EXPECT_TRUE(picture) << picture.error().text();
        if (!picture) return {};
        pictures.push_back(luma_of(picture->pixels.data(), kWidth * kHeight, 4));
      }
      return pictures;
    };
    // The zoom eases in until 0.8 s and out from 2.2 s: frame 12 on its ramp in (the screen turns
    // and moves), 30 and 60 in its hold, 75 on its ramp out.
    for (const int n : {12, 30, 60, 75}) {
      SCOPED_TRACE(testing::Message() << "frame " << n);
      const std::string rgb = export_test::decoded_frame_rgb(out, n);
      ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
      const std::vector<double> exported_luma =
          luma_of(reinterpret_cast<const std::uint8_t*>(rgb.data()), kWidth * kHeight, 3);
      const double t = n / 30.0;
      const std::vector<std::vector<double>> fresh_view = view_at({}, t);
      ASSERT_EQ(fresh_view.size(), 2u);
      const std::vector<double>& fresh = fresh_view.front();
      ASSERT_EQ(fresh.size(), exported_luma.size());
      // The view reads its canvas back as RGB; the export went through NV12 and H.264 (measured:
      // blocks within 3.3 levels).
      EXPECT_LE(difference(fresh, exported_luma, kWidth, kHeight).worst_block, 6.0);
      for (const std::vector<double>& before : {std::vector<double>{2.0}, std::vector<double>{2.7},
                                                std::vector<double>{2.0, 2.7, 0.5}}) {
        SCOPED_TRACE(testing::Message() << "after " << before.front() << " (" << before.size() << " times)");
        const std::vector<std::vector<double>> pictures = view_at(before, t);
        ASSERT_EQ(pictures.size(), 2u);
        for (const std::vector<double>& shown : pictures) {
          ASSERT_EQ(shown.size(), fresh.size());
          EXPECT_LE(difference(shown, fresh, kWidth, kHeight).worst_block, 1.0);
          EXPECT_LE(difference(shown, exported_luma, kWidth, kHeight).worst_block, 6.0);
        }
      }
    }
  }
}

// A paused view that gets its scene before any presentTime shows its clip's start: its first
// published frame is drawn (every pixel opaque) and is the export's first frame of the clip, at
// either start. It used to publish its blank canvas, every alpha 0.
TEST(PreviewAgainstExport, APausedViewsFirstFrameIsTheExportsFirstFrame) {
  const fs::path recording = export_test::cached_media(
      "testsrc2_640x360_3s", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
  constexpr int kWidth = 320, kHeight = 180;
  for (const double start : {0.0, 1.5}) {
    SCOPED_TRACE(testing::Message() << "clip from " << start << " s");
    const std::string text = scene_json(recording, start, 3.0, "");
    const fs::path out = export_test::temp_dir() / "paused_first_frame.mp4";
    auto exported = export_clip(recording, start, 3.0, text, out);
    ASSERT_TRUE(exported) << exported.error().text();
    const std::string rgb = export_test::decoded_frame_rgb(out, 0);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    auto scene = parse_scene_json(text);
    ASSERT_TRUE(scene) << scene.error().text();

    auto view = std::make_shared<ViewShared>(ViewSize{kWidth, kHeight});
    view->playing.store(false);
    view->scene.with([&](std::optional<Scene>& slot) {
      slot = std::move(*scene);
      view->sceneChanged.store(true);
    });
    LiveSession session(view, recording.string(), "", "", make_gpu_live_services());
    auto started = session.start();
    ASSERT_TRUE(started) << started.error().text();
    std::optional<PreviewFrame> frame;
    // Turns, not time: an idle turn sleeps a few milliseconds, so this waits seconds at most.
    for (int turn = 0; turn < 2000 && !frame; ++turn) {
      auto more = session.turn();
      ASSERT_TRUE(more) << more.error().text();
      frame = view->take_frame_newer_than(0);
    }
    ASSERT_TRUE(frame) << "no frame published";
    ASSERT_EQ(frame->width, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(frame->height, static_cast<std::uint32_t>(kHeight));
    std::size_t transparent = 0;
    for (std::size_t i = 3; i < frame->pixels.size(); i += 4) transparent += frame->pixels[i] != 255 ? 1 : 0;
    EXPECT_EQ(transparent, 0u);
    const PictureDifference d =
        difference(luma_of(frame->pixels.data(), kWidth * kHeight, 4),
                   luma_of(reinterpret_cast<const std::uint8_t*>(rgb.data()), kWidth * kHeight, 3), kWidth, kHeight);
    // The view reads its canvas back as RGB; the export went through NV12 and H.264.
    EXPECT_LE(d.worst_block, 6.0) << "PSNR " << d.psnr;
  }
}

// Holds every read-through of a file at its first packet until opened, and tells how each ended.
class ReadThroughGate {
public:
  ReadThroughGate() {
    observe_read_throughs({[this] {
                             std::unique_lock<std::mutex> hold(lock_);
                             ++packets_;
                             opened_.wait(hold, [this] { return open_; });
                           },
                           [this](bool read_to_end) {
                             std::lock_guard<std::mutex> hold(lock_);
                             ended_ = read_to_end;
                             changed_.notify_all();
                           }});
  }
  ~ReadThroughGate() {
    open();
    observe_read_throughs({});
  }
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    opened_.notify_all();
  }
  int packets() {
    std::lock_guard<std::mutex> hold(lock_);
    return packets_;
  }
  // Whether the reading read the file to its end, once it has ended.
  bool read_to_end() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return ended_.has_value(); });
    return *std::exchange(ended_, std::nullopt);
  }

private:
  std::mutex lock_;
  std::condition_variable opened_, changed_;
  bool open_ = false;
  int packets_ = 0;
  std::optional<bool> ended_;
};

// An MPEG-TS is read through (its key frames found on its carried clock) beside the view's first
// frame: a view paused at 0 shows its first frame while the reading is held at its first packet
// (it used to wait for the whole reading, minutes on a file of GBs), and once the view is gone
// the reading stops unfinished (it used to read on to the file's end). A view that seeks waits for
// the reading, which then reads the file to its end. (A view that waited at 0 would wait here for
// ever: the test's time limit reports it.)
TEST(PreviewAgainstExport, APausedViewAtItsStartDoesNotWaitForTheReadThrough) {
  // A copy of its own: read-throughs are kept per file for the process.
  const fs::path file = export_test::temp_dir() / "read_through.ts";
  fs::copy_file(export_test::marked_capture("marked_a", 0, 2, "mpegts"), file, fs::copy_options::overwrite_existing);
  auto scene = parse_scene_json(scene_json(file, 0, 2, ""));
  ASSERT_TRUE(scene) << scene.error().text();
  ReadThroughGate gate;
  TimeCanvas canvas;
  {
    auto view = open_view_sources(file, *scene);
    ASSERT_TRUE(view) << view.error().text();
    auto shown = present_at(view->sources, canvas, FeatureConfig{}, 0.0);
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_TRUE(*shown);
    EXPECT_EQ(canvas.shown, 0.0);
    EXPECT_LE(gate.packets(), 1);  // both decoders share one reading, held at its first packet
  }
  gate.open();
  EXPECT_FALSE(gate.read_to_end());

  auto view = open_view_sources(file, *scene);
  ASSERT_TRUE(view) << view.error().text();
  auto shown = present_at(view->sources, canvas, FeatureConfig{}, 1.5);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_NEAR(canvas.shown, 1.5, 1e-6);
  EXPECT_TRUE(gate.read_to_end());
}

}  // namespace
