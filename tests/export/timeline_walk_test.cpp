// The export walk over generated recordings: frame counts through speed segments, shortened and
// skipped clips, the callbacks' order and the compositor's state afterwards.
#include "compositor/src/export/timeline_walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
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

// The scene of scene_text (a scene the reader must accept).
Scene scene_with_regions(const std::string& speed_regions) {
  auto parsed = parse_scene_json(scene_text(speed_regions));
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed ? std::move(*parsed) : Scene{};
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
  // 100 speed-1 regions of 10 ms: each shorter than a frame, together the whole second.
  std::string short_regions = "[";
  for (int i = 0; i < 100; ++i) {
    short_regions += fmt::format(R"({}{{"startSec":{},"endSec":{},"speed":1}})", i == 0 ? "" : ",", i / 100.0,
                                 (i + 1) / 100.0);
  }
  short_regions += "]";
  const std::vector<Case> cases = {
      {"one clip, no scene", {{screen, screen, 0, 1, 0, false}}, std::nullopt, 30, {{0, 1.0, 30}}, ""},
      {"regions shorter than a frame keep the clip's frames", {{screen, "", 0, 1, 0, false}}, short_regions, 30,
       {{0, 1.0, 30}}, ""},
      {"speed 2 halves the frames", {{screen, screen, 0, 1, 0, false}}, R"([{"startSec":0,"endSec":1,"speed":2}])",
       15, {{0, 1.0, 15}}, ""},
      {"end past the stream is shortened", {{screen, "", 0.5, 3, 0, false}}, "[]", 15, {{0, 1.0, 15}},
       "[pipeline] warning: clip #0 raccourci de 2.000s (fin demandée 3.000s, fin disponible 1.000s; "
       "screen=\"" + screen + "\")"},
      {"a clip starting at its end is skipped but counted",
       {{screen, screen, 1, 2, 0, false}, {screen, screen, 0, 0.5, 0, false}}, "[]", 15, {{1, 0.5, 15}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Scene> scene =
        c.speed_regions ? std::optional(scene_with_regions(*c.speed_regions)) : std::nullopt;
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

// Where a clip ends: a clip without a webcam of its own is bounded by its screen alone, whatever
// its webcam offset; a Matroska stream without a duration of its own is bounded by the container's;
// a file that tells no length at all ends the clip where its decoder runs out.
TEST_F(TimelineWalkTest, ClipEndsFromTheScreenTheContainerOrTheEndOfTheStream) {
  const std::string mp4 = screen_recording().string();
  const std::vector<std::string> encode = {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264",
                                           "-pix_fmt", "yuv420p"};
  const std::string mkv = export_test::cached_media("walk_screen", "mkv", encode).string();
  // Written to a pipe, the Matroska file has neither a stream nor a container duration.
  const std::string unsized = (export_test::temp_dir() / "walk_unsized.mkv").string();
  {
    std::string bytes;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), encode.begin(), encode.end());
    argv.insert(argv.end(), {"-f", "matroska", "-"});
    ASSERT_EQ(export_test::run(argv, &bytes), 0);
    std::ofstream(unsized, std::ios::binary) << bytes;
  }
  const auto shortened = [](const std::string& path, double asked) {
    return fmt::format("[pipeline] warning: clip #0 raccourci de {:.3f}s (fin demandée {:.3f}s, fin disponible "
                       "1.000s; screen=\"{}\")\n",
                       asked - 1.0, asked, path);
  };
  struct Case {
    const char* name;
    ExportClip clip;
    std::uint64_t frames;
    double end;
    std::string printed;  // the walk's whole output
  };
  const std::vector<Case> cases = {
      {"no webcam: a negative offset cuts nothing", {mp4, "", 0, 1, -1, false}, 30, 1.0, ""},
      {"no webcam: the screen itself as webcam path", {mp4, mp4, 0, 1, -0.5, false}, 30, 1.0, ""},
      {"no webcam, end past the screen", {mp4, "", 0.5, 2, -1, false}, 15, 1.0, shortened(mp4, 2)},
      {"stream without a duration: the container's", {mkv, "", 0, 2, 0, false}, 30, 1.0, shortened(mkv, 2)},
      {"no duration at all: the end of the stream", {unsized, "", 0, 2, 0, false}, 30, 1.0,
       "[pipeline] warning: clip #0: durée de flux indéterminée (screen=inconnue); la borne demandée 2.000s ne "
       "peut pas être entièrement validée\n" + shortened(unsized, 2)},
      {"no duration, asked within the stream", {unsized, "", 0.5, 0.9, 0, false}, 12, 0.9,
       "[pipeline] warning: clip #0: durée de flux indéterminée (screen=inconnue); la borne demandée 0.900s ne "
       "peut pas être entièrement validée\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderCache screens, seconds;
    std::uint64_t frames = 0;
    std::vector<ClipCall> calls;
    std::vector<SpeedSegment> segments;
    testing::internal::CaptureStderr();
    auto total = walk_export_timeline(
        std::vector<ExportClip>{c.clip}, *device_, *compositor_, FeatureConfig{}, 30, std::nullopt, screens,
        seconds,
        [&](std::uint64_t) -> platform::Result<void> {
          ++frames;
          return {};
        },
        [&](std::uint64_t k, double end, std::uint64_t n, std::span<const SpeedSegment> s) -> platform::Result<void> {
          calls.push_back({k, end, n});
          segments.assign(s.begin(), s.end());
          return {};
        });
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(total) << total.error().text();
    EXPECT_EQ(*total, c.frames);
    EXPECT_EQ(frames, c.frames);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NEAR(calls[0].end, c.end, 1e-3);  // a Matroska stream counts in milliseconds
    EXPECT_EQ(calls[0].frames, c.frames);
    // The segments handed on describe the frames shown, as the clip's audio is cut from them.
    std::uint64_t planned = 0;
    for (const SpeedSegment& s : segments) planned += s.frame_count;
    EXPECT_EQ(planned, c.frames);
    ASSERT_FALSE(segments.empty());
    EXPECT_LE(segments.back().source_end, c.end + 1e-3);
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(seconds.empty()) << "no second decoder without a webcam";
  }
}

// The frame shown at each output frame is the frame on screen at its source time, counted
// exactly, through speed regions and at several rates: the last source frame reached at it, a
// frame being reached half the shorter of its own period and the output step ahead of its time,
// and a frame lying exactly on that boundary going to the later output frame (whatever ulp the
// computed source time lands on).
TEST_F(TimelineWalkTest, EachOutputFrameShowsTheSourceFrameOfItsTime) {
  const std::string screen = screen_recording().string();  // 30 fps, 1 s
  struct Speed {
    const char* text;
    std::uint64_t num, den;
  };
  const std::vector<Speed> speeds = {{"2", 2, 1}, {"1.5", 3, 2}, {"0.5", 1, 2}, {"3", 3, 1}, {"1", 1, 1}};
  for (const std::int32_t fps : {24, 25, 30, 50, 60}) {
    for (const Speed& speed : speeds) {
      SCOPED_TRACE(std::to_string(fps) + " fps, speed " + speed.text);
      auto parsed = parse_scene_json(scene_text(std::string(R"([{"startSec":0.5,"endSec":1,"speed":)") +
                                                speed.text + "}]"));
      ASSERT_TRUE(parsed) << parsed.error().text();
      const std::optional<Scene> scene = std::move(*parsed);
      DecoderCache screens, seconds;
      std::vector<std::uint64_t> shown;  // the source frame index of every output frame
      std::vector<SpeedSegment> segments;
      testing::internal::CaptureStderr();
      auto total = walk_export_timeline(
          std::vector<ExportClip>{{screen, "", 0, 1, 0, false}}, *device_, *compositor_, FeatureConfig{}, fps,
          scene, screens, seconds,
          [&](std::uint64_t) -> platform::Result<void> {
            shown.push_back(static_cast<std::uint64_t>(std::llround(screens.at(screen).current_time_sec() * 30)));
            return {};
          },
          [&](std::uint64_t, double, std::uint64_t, std::span<const SpeedSegment> s) -> platform::Result<void> {
            segments.assign(s.begin(), s.end());
            return {};
          });
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(total) << total.error().text();
      ASSERT_EQ(segments.size(), 2u);
      // Segment 0 from 0 s at speed 1, segment 1 from 0.5 s (source frame 15) at the region's speed,
      // both on the output timeline: output frame n shows its time n / fps through them (at 25 fps
      // frame 13, 0.52 s, shows 0.5 s + 0.02 s × speed).
      // In source frames over D = 4 x den x fps: the time x, and the lead, half of min(1, step).
      std::vector<std::uint64_t> expected;
      const std::uint64_t frames = segments[0].frame_count + segments[1].frame_count;
      const std::int64_t D = 4 * static_cast<std::int64_t>(speed.den) * fps;
      for (std::uint64_t n = 0; n < frames; ++n) {
        const bool first = 2 * n < static_cast<std::uint64_t>(fps);
        const std::int64_t num = first ? 1 : static_cast<std::int64_t>(speed.num);
        const std::int64_t den = first ? 1 : static_cast<std::int64_t>(speed.den);
        const std::int64_t x = first ? 120 * static_cast<std::int64_t>(speed.den) * static_cast<std::int64_t>(n)
                                     : 15 * D + 60 * num * static_cast<std::int64_t>(speed.den) / den *
                                                    (2 * static_cast<std::int64_t>(n) - fps);
        const std::int64_t step = 120 * num * static_cast<std::int64_t>(speed.den) / den;
        const std::int64_t reach = x + std::min(D, step) / 2;
        const std::int64_t last_reached = (reach + D - 1) / D - 1;  // the last k with k D < reach
        expected.push_back(static_cast<std::uint64_t>(std::min<std::int64_t>(last_reached, 29)));
      }
      EXPECT_EQ(shown, expected);
    }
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
  EXPECT_EQ(failed.error().text(),
            "clip #0, screen \"/nonexistent/screen.mp4\": open_input: -2 (No such file or directory)");
}

// Each clip's plan is told before its first frame: what the per-clip call then says when the
// sources give every frame (a skipped clip planned without frames), and more than it says where a
// source of unknown length runs out first. An error of the plan callback ends the walk.
TEST_F(TimelineWalkTest, EachClipIsPlannedBeforeItsFrames) {
  const std::string screen = screen_recording().string();
  // Written to a pipe, the Matroska file tells no length: the walk finds its end at 1 s.
  const std::string unsized = (export_test::temp_dir() / "plan_unsized.mkv").string();
  {
    std::string bytes;
    ASSERT_EQ(export_test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f",
                                "matroska", "-"},
                               &bytes),
              0);
    std::ofstream(unsized, std::ios::binary) << bytes;
  }
  struct Call {
    std::uint64_t index;
    double end;
    std::uint64_t frames;
    std::vector<SpeedSegment> segments;
    std::uint64_t frames_before;  // output frames composed before the call
  };
  struct Case {
    const char* name;
    std::vector<ExportClip> clips;
    std::optional<std::string> speed_regions;
    std::vector<std::uint64_t> planned_frames;  // per clip, in order
    std::vector<std::uint64_t> ended_frames;    // per clip call, in order
    bool plans_kept;                            // every clip call equals its clip's plan
  };
  const std::vector<Case> cases = {
      {"a skipped clip, then one through a speed region",
       {{screen, "", 1, 2, 0, false}, {screen, "", 0, 1, 0, false}}, R"([{"startSec":0.5,"endSec":1,"speed":2}])",
       {0, 23}, {23}, true},
      {"two clips of a known length", {{screen, "", 0, 0.5, 0, false}, {screen, "", 0.5, 1, 0, false}}, std::nullopt,
       {15, 15}, {15, 15}, true},
      {"a source that runs out before its asked end", {{screen, "", 0, 0.5, 0, false}, {unsized, "", 0, 2, 0, false}},
       std::nullopt, {15, 60}, {15, 30}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Scene> scene =
        c.speed_regions ? std::optional(scene_with_regions(*c.speed_regions)) : std::nullopt;
    DecoderCache screens, seconds;
    std::uint64_t frames = 0;
    std::vector<Call> plans, ends;
    const auto record = [&](std::vector<Call>& into) {
      return [&into, &frames](std::uint64_t k, double end, std::uint64_t n,
                              std::span<const SpeedSegment> s) -> platform::Result<void> {
        into.push_back({k, end, n, std::vector<SpeedSegment>(s.begin(), s.end()), frames});
        return {};
      };
    };
    testing::internal::CaptureStderr();
    auto total = walk_export_timeline(
        c.clips, *device_, *compositor_, FeatureConfig{}, 30, scene, screens, seconds,
        [&](std::uint64_t) -> platform::Result<void> {
          ++frames;
          return {};
        },
        record(ends), preview_decoder_threads(), record(plans));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(total) << total.error().text();
    ASSERT_EQ(plans.size(), c.clips.size());
    ASSERT_EQ(ends.size(), c.ended_frames.size());
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < plans.size(); ++k) {
      EXPECT_EQ(plans[k].index, k);
      EXPECT_EQ(plans[k].frames, c.planned_frames[k]);
      EXPECT_EQ(plans[k].frames_before, before) << "planned before its frames";
      std::uint64_t in_segments = 0;
      for (const SpeedSegment& segment : plans[k].segments) in_segments += segment.frame_count;
      EXPECT_EQ(in_segments, plans[k].frames);
      // The frames the clip composed: its call's, none for a skipped clip.
      for (const Call& end : ends) {
        if (end.index == k) before += end.frames;
      }
    }
    bool kept = true;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(ends[i].frames, c.ended_frames[i]);
      const Call& plan = plans[ends[i].index];
      kept = kept && plan.end == ends[i].end && plan.frames == ends[i].frames && plan.segments == ends[i].segments;
    }
    EXPECT_EQ(kept, c.plans_kept);
  }

  DecoderCache screens, seconds;
  int frames = 0;
  auto refused = walk_export_timeline(
      std::vector<ExportClip>{{screen, "", 0, 1, 0, false}}, *device_, *compositor_, FeatureConfig{}, 30,
      std::nullopt, screens, seconds,
      [&](std::uint64_t) -> platform::Result<void> {
        ++frames;
        return {};
      },
      [](std::uint64_t, double, std::uint64_t, std::span<const SpeedSegment>) -> platform::Result<void> { return {}; },
      preview_decoder_threads(),
      [](std::uint64_t, double, std::uint64_t, std::span<const SpeedSegment>) -> platform::Result<void> {
        return platform::fail("plan refusé");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "plan refusé");
  EXPECT_EQ(frames, 0);
}

}  // namespace
