// The export walk over generated recordings: frame counts through speed segments, shortened and
// skipped clips, the callbacks' order and the compositor's state afterwards.
#include "compositor/src/export/timeline_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_fixtures.hpp"
#include "tests/support/gpu_pictures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace skylume;

fs::path screen_recording() {
  return export_test::cached_media("walk_screen", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v",
                                    "libx264", "-pix_fmt", "yuv420p"});
}

std::string scene_text(const std::string& speed_regions) {
  return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0},"background":{"kind":"color","color":"#000"},)"
         R"("zoomRegions":[],"speedRegions":)" + speed_regions +
         R"(,"cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":160,"height":90}})";
}

class TimelineWalkTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::make_suite_compositor(device_, compositor_, 160, 90); }
  static void TearDownTestSuite() { test::release_suite_compositor(device_, compositor_); }
  void SetUp() override {
    if (!compositor_) GTEST_SKIP() << "no software device";
  }
  static GpuDevice* device_;
  static Compositor* compositor_;
};
GpuDevice* TimelineWalkTest::device_ = nullptr;
Compositor* TimelineWalkTest::compositor_ = nullptr;

struct ClipCall {
  std::uint64_t index;
  double end;
  std::uint64_t frames;
  bool operator==(const ClipCall&) const = default;
};

TEST_F(TimelineWalkTest, FramesFollowSpeedSegmentsShortenedAndSkippedClips) {
  const std::string screen = screen_recording().string();
  struct Case {
    const char* name;
    std::vector<ExportClip> clips;
    std::optional<std::string> speed_regions;  // a scene with these regions; none: no scene
    std::uint64_t frames;
    std::vector<ClipCall> calls;
    std::string warning;  // a line the walk must print
  };
  const std::vector<Case> cases = {
      {"one clip, no scene", {{screen, screen, 0, 1, 0, false}}, std::nullopt, 30, {{0, 1.0, 30}}, ""},
      {"speed 2 halves the frames", {{screen, screen, 0, 1, 0, false}}, R"([{"startSec":0,"endSec":1,"speed":2}])",
       15, {{0, 1.0, 15}}, ""},
      {"end past the stream is shortened", {{screen, "", 0.5, 3, 0, false}}, "[]", 15, {{0, 1.0, 15}},
       "[pipeline] warning: clip #0 raccourci de 2.000s (fin demandée 3.000s, fin disponible 1.000s; "
       "screen=\"" + screen + "\", webcam=\"\")"},
      {"a clip starting at its end is skipped but counted",
       {{screen, screen, 1, 2, 0, false}, {screen, screen, 0, 0.5, 0, false}}, "[]", 15, {{1, 0.5, 15}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Scene> scene;
    if (c.speed_regions) {
      auto parsed = parse_scene_json(scene_text(*c.speed_regions));
      ASSERT_TRUE(parsed) << parsed.error().text();
      scene = std::move(*parsed);
    }
    DecoderCache screens, seconds;
    std::vector<std::uint64_t> frames;
    std::vector<ClipCall> calls;
    testing::internal::CaptureStderr();
    auto total = walk_export_timeline(
        c.clips, *device_, *compositor_, FeatureConfig{}, 30, scene, screens, seconds,
        [&](std::uint64_t i) -> platform::Result<void> {
          frames.push_back(i);
          EXPECT_FLOAT_EQ(*compositor_->timeline_time, static_cast<float>(i) / 30.0f);
          return {};
        },
        [&](std::uint64_t k, double end, std::uint64_t n, std::span<const SpeedSegment>) -> platform::Result<void> {
          calls.push_back({k, end, n});
          return {};
        });
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(total) << total.error().text();
    EXPECT_EQ(*total, c.frames);
    ASSERT_EQ(frames.size(), c.frames);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i);
    ASSERT_EQ(calls.size(), c.calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].index, c.calls[i].index);
      EXPECT_NEAR(calls[i].end, c.calls[i].end, 0.01);
      EXPECT_EQ(calls[i].frames, c.calls[i].frames);
    }
    if (!c.warning.empty()) {
      EXPECT_NE(printed.find(c.warning + "\n"), std::string::npos) << printed;
    }
    EXPECT_EQ(screens.size(), 1u) << "one decoder per screen file";
    EXPECT_FALSE(compositor_->timeline_time || compositor_->source_time || compositor_->cursor_time);
  }
}

TEST_F(TimelineWalkTest, CallbackErrorsEndTheWalkAndMissingFilesFail) {
  const std::string screen = screen_recording().string();
  const std::vector<ExportClip> clips = {{screen, screen, 0, 1, 0, false}};
  DecoderCache screens, seconds;
  int frames = 0;
  auto stopped = walk_export_timeline(
      clips, *device_, *compositor_, FeatureConfig{}, 30, std::nullopt, screens, seconds,
      [&](std::uint64_t i) -> platform::Result<void> {
        ++frames;
        if (i == 3) return platform::fail("arrêt demandé");
        return {};
      },
      [&](std::uint64_t, double, std::uint64_t, std::span<const SpeedSegment>) -> platform::Result<void> {
        ADD_FAILURE() << "no clip callback after a frame error";
        return {};
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "arrêt demandé");
  EXPECT_EQ(frames, 4);

  const std::vector<ExportClip> missing = {{"/nonexistent/screen.mp4", "", 0, 1, 0, false}};
  DecoderCache s2, w2;
  auto failed = walk_export_timeline(
      missing, *device_, *compositor_, FeatureConfig{}, 30, std::nullopt, s2, w2,
      [](std::uint64_t) -> platform::Result<void> { return {}; },
      [](std::uint64_t, double, std::uint64_t, std::span<const SpeedSegment>) -> platform::Result<void> { return {}; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("open_input: ", 0), 0u) << failed.error().text();
}

}  // namespace
