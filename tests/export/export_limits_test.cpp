// The limits of an export request: frame rate, bit rate, size against the memory it needs, and the
// output length through the speed regions; clip starts below 0.
#include "compositor/src/export/export_request.hpp"
#include "compositor/src/timeline/speed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace skylume;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

std::vector<SceneClip> one_clip(double start = 0, double end = 10) { return {SceneClip{"s.mp4", "", start, end, 0, false}}; }

// What the video check says of (fps, bitrate) on a 10 s clip at 1920x1080 with plenty of memory:
// "" when accepted.
std::string video_verdict(std::optional<double> fps, std::optional<double> bitrate) {
  auto r = check_video_export_limits(one_clip(), nullptr, 1920, 1080, fps, bitrate, 64 * kGiB);
  return r ? "" : r.error().text();
}

TEST(ExportLimits, FrameRateAndBitRateOutsideTheirRangeAreRefusedWithTheValue) {
  struct Case {
    std::optional<double> fps, bitrate;
    std::string expected;
  };
  const std::vector<Case> refused = {
      {-5, {}, "fps must be between 1 and 240 (got -5)"},
      {0, {}, "fps must be between 1 and 240 (got 0)"},
      {0.5, {}, "fps must be between 1 and 240 (got 0.5)"},
      {kNaN, {}, "fps must be between 1 and 240 (got nan)"},
      {kInf, {}, "fps must be between 1 and 240 (got inf)"},
      {241, {}, "fps must be between 1 and 240 (got 241)"},
      {1e9, {}, "fps must be between 1 and 240 (got 1000000000)"},
      {30, -1, "bitrate must be between 0 (chosen from the size) and 500000000 (got -1)"},
      {30, 500'000'001, "bitrate must be between 0 (chosen from the size) and 500000000 (got 500000001)"},
      {30, kNaN, "bitrate must be between 0 (chosen from the size) and 500000000 (got nan)"},
      {30, 4294967295.0, "bitrate must be between 0 (chosen from the size) and 500000000 (got 4294967295)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(video_verdict(c.fps, c.bitrate), c.expected);
  }

  // In range: the fraction is dropped as the integer conversion always did; 0 chooses the rate.
  auto limits = check_video_export_limits(one_clip(), nullptr, 1920, 1080, 29.97, 0, 64 * kGiB);
  ASSERT_TRUE(limits) << limits.error().text();
  EXPECT_EQ(limits->fps, 29u);
  EXPECT_EQ(limits->bitrate, 0u);
  limits = check_video_export_limits(one_clip(), nullptr, 1920, 1080, 240, 500'000'000, 64 * kGiB);
  ASSERT_TRUE(limits) << limits.error().text();
  EXPECT_EQ(limits->fps, 240u);
  EXPECT_EQ(limits->bitrate, 500'000'000u);
  limits = check_video_export_limits(one_clip(), nullptr, 1920, 1080, std::nullopt, std::nullopt, 64 * kGiB);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->fps, std::nullopt);

  // The GIF export keeps its default and reads 0 as 1; the rest of the range is the video's.
  const auto gif = [](std::optional<double> fps) {
    return check_gif_export_limits(one_clip(), nullptr, 640, 360, fps, 12, 64 * kGiB);
  };
  EXPECT_EQ(gif(std::nullopt).value(), 12u);
  EXPECT_EQ(gif(0).value(), 1u);
  EXPECT_EQ(gif(240).value(), 240u);
  for (double bad : {-5.0, kNaN, 241.0, 1e9}) {
    auto r = gif(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("gif: fps must be between 1 and 240, or 0 for 1 (got ", 0), 0u)
        << r.error().text();
  }
}

TEST(ExportLimits, SizeIsBoundedBySideAndByTheMachineMemory) {
  for (auto [w, h] : {std::pair{8194u, 2u}, {16384u, 9216u}, {100000u, 100000u}, {4294967294u, 1080u}}) {
    auto r = check_export_size(ExportJob::video, w, h, 64 * kGiB);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "export size " + std::to_string(w) + "x" + std::to_string(h) + " exceeds 8192 pixels a side");
  }
  // 8K passes where the memory allows it, and only there; without a known memory size, the side
  // limit alone applies.
  EXPECT_TRUE(check_export_size(ExportJob::video, 7680, 4320, 64 * kGiB));
  EXPECT_TRUE(check_export_size(ExportJob::gif, 8192, 8192, 64 * kGiB));
  EXPECT_TRUE(check_export_size(ExportJob::video, 7680, 4320, 0));
  auto small = check_export_size(ExportJob::video, 7680, 4320, 4 * kGiB);
  ASSERT_FALSE(small);
  const std::uint64_t needed = export_memory_bytes(ExportJob::video, 7680, 4320);
  EXPECT_GT(needed, 4 * kGiB);
  EXPECT_EQ(small.error().text(), "export size 7680x4320 needs about " +
                                      std::to_string((needed + (1 << 20) - 1) >> 20) +
                                      " MiB of memory, more than the 4096 MiB of this machine");
  // An ordinary size needs far less than any machine this runs on.
  EXPECT_LT(export_memory_bytes(ExportJob::video, 1920, 1080), 2 * kGiB);
  EXPECT_LT(export_memory_bytes(ExportJob::gif, 854, 480), kGiB);
  EXPECT_EQ(export_memory_bytes(ExportJob::video, 4294967295u, 4294967295u), UINT64_MAX);
  EXPECT_GT(machine_memory_bytes(), 0u);
}

TEST(ExportLimits, OutputLengthCountsEveryClipAtItsSpeeds) {
  const std::string too_long = "export too long: its clips last ";
  const auto length = [](const std::vector<SceneClip>& clips, const Scene* scene) {
    auto r = check_export_length(clips, scene);
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(length(one_clip(0, 86'400), nullptr), "");
  EXPECT_EQ(length(one_clip(0, 86'401), nullptr),
            "export too long: its clips last 86401 s at their speeds, more than 86400 s (24 h)");
  EXPECT_EQ(length(one_clip(0, kInf), nullptr).rfind(too_long, 0), 0u);
  // Ranges that give nothing count nothing.
  EXPECT_EQ(length(one_clip(5, 1), nullptr), "");
  EXPECT_EQ(length(one_clip(kNaN, kNaN), nullptr), "");
  // Two halves of a day and one second more.
  std::vector<SceneClip> halves = one_clip(0, 43'200);
  halves.push_back(SceneClip{"t.mp4", "", 0, 43'201, 0, false});
  EXPECT_EQ(length(halves, nullptr).rfind(too_long, 0), 0u);

  // A slow region stretches its clip: 1 s at a billionth of the speed is 31 years; at half speed
  // 10 h of source last 20 h. A region naming another clip leaves this one alone.
  Scene scene;
  scene.speedRegions = {SceneSpeedRegion{std::nullopt, 2, 3, 1e-9}};
  EXPECT_EQ(length(one_clip(0, 10), &scene).rfind(too_long, 0), 0u);
  scene.speedRegions = {SceneSpeedRegion{0, 0, 36'000, 0.5}};
  EXPECT_EQ(length(one_clip(0, 36'000), &scene), "");
  scene.speedRegions = {SceneSpeedRegion{0, 0, 50'000, 0.5}};
  EXPECT_EQ(length(one_clip(0, 50'000), &scene).rfind(too_long, 0), 0u);
  scene.speedRegions = {SceneSpeedRegion{1, 0, 50'000, 0.5}};
  EXPECT_EQ(length(one_clip(0, 50'000), &scene), "");
  // Fast regions shorten: 40 h of source at double speed is 20 h.
  scene.speedRegions = {SceneSpeedRegion{std::nullopt, 0, 144'000, 2}};
  EXPECT_EQ(length(one_clip(0, 144'000), &scene), "");

  // Both jobs check the length after the options.
  scene.speedRegions = {SceneSpeedRegion{std::nullopt, 2, 3, 1e-9}};
  EXPECT_FALSE(check_video_export_limits(one_clip(), &scene, 640, 360, 30, 0, 64 * kGiB));
  EXPECT_FALSE(check_gif_export_limits(one_clip(), &scene, 640, 360, 12, 12, 64 * kGiB));
}

// A clip cut by many regions shorter than a frame lasts what its regions last, as the walk places
// its frames: 50,000 regions of 2 ms (a frame each when every region got its own frames) leave
// 86,000 s of source 86,000 s long, within the day, and its frames at 30 fps last as long.
TEST(ExportLimits, ShortRegionsCountTheirTimeAsTheWalkPlacesFrames) {
  Scene scene;
  for (int i = 0; i < 50'000; ++i) {
    scene.speedRegions.push_back(SceneSpeedRegion{std::nullopt, 0.004 * i, 0.004 * i + 0.002, 1});
  }
  EXPECT_TRUE(check_export_length(one_clip(0, 86'000), &scene));
  auto longer = check_export_length(one_clip(0, 86'401), &scene);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "export too long: its clips last 86401 s at their speeds, more than 86400 s (24 h)");

  scene.clips = one_clip(0, 86'000);
  std::uint64_t frames = 0;
  for (const SpeedSegment& s : clip_speed_segments(scene, 0, 30)) frames += s.frame_count;
  EXPECT_EQ(frames, 86'000u * 30);
}

TEST(ExportLimits, ClipStartsBelowZeroBecomeZero) {
  std::vector<SceneClip> clips = {SceneClip{"a", "", -3, 1, 0, false}, SceneClip{"b", "", kNaN, 1, 0, false},
                                  SceneClip{"c", "", 0.5, 1, 0, false}, SceneClip{"d", "", -0.0, 1, 0, false}};
  normalise_clip_starts(clips);
  EXPECT_EQ(clips[0].sourceStartSec, 0.0);
  EXPECT_EQ(clips[1].sourceStartSec, 0.0);
  EXPECT_EQ(clips[2].sourceStartSec, 0.5);
  EXPECT_FALSE(std::signbit(clips[3].sourceStartSec));
}

}  // namespace
