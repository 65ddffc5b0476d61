#include "compositor/src/timeline/speed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace skylume {
namespace {

SceneSpeedRegion region(double start, double end, double speed,
                        std::optional<std::uint64_t> clip = std::nullopt) {
  SceneSpeedRegion r;
  r.clipIndex = clip;
  r.startSec = start;
  r.endSec = end;
  r.speed = speed;
  return r;
}

using Segments = std::vector<SpeedSegment>;

TEST(BuildSpeedSegments, WorkedTables) {
  struct Case {
    const char* name;
    std::vector<SceneSpeedRegion> regions;
    double start, end, fps;
    Segments want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"no regions", {}, 0, 10, 30, {{0, 10, 1.0, 300}}},
      {"one region", {region(2, 4, 2)}, 0, 10, 30, {{0, 2, 1, 60}, {2, 4, 2, 30}, {4, 10, 1, 180}}},
      {"overlap starts where the earlier ended",
       {region(3, 5, 0.5), region(2, 4, 2)},
       1, 10, 30,
       {{1, 2, 1, 30}, {2, 4, 2, 30}, {4, 5, 0.5, 60}, {5, 10, 1, 150}}},
      // Frame 60 (2 s on the output) falls in the piece's output span [2, 2.00025).
      {"piece under 1 ms holds the frame at its start",
       {region(2, 2.0005, 2)},
       0, 3, 30,
       {{0, 2, 1, 60}, {2, 2.0005, 2, 1}, {2.0005, 3, 1, 29}}},
      {"piece under 1 ms between frames has none",
       {region(2.01, 2.0105, 2)},
       0, 3, 30,
       {{0, 2.01, 1, 61}, {2.01, 2.0105, 2, 0}, {2.0105, 3, 1, 29}}},
      {"whole range fast", {region(0, 1, 4)}, 0, 1, 60, {{0, 1, 4, 15}}},
      {"tiny gap skipped",
       {region(0, 1, 2), region(1.00005, 2, 2)},
       0, 2, 30,
       {{0, 1, 2, 15}, {1.00005, 2, 2, 15}}},
      {"gap just over the cut kept, holding the frame at its start",
       {region(0, 1, 2), region(1.00012, 2, 2)},
       0, 2, 30,
       {{0, 1, 2, 15}, {1, 1.00012, 1, 1}, {1.00012, 2, 2, 14}}},
      {"tiny tail skipped", {region(0, 0.99995, 2)}, 0, 1, 30, {{0, 0.99995, 2, 15}}},
      {"bad speeds still split", {region(1, 2, 0), region(3, 4, -1), region(5, 6, nan)},
       0, 7, 10,
       {{0, 1, 1, 10}, {1, 2, 1, 10}, {2, 3, 1, 10}, {3, 4, 1, 10}, {4, 5, 1, 10}, {5, 6, 1, 10},
        {6, 7, 1, 10}}},
      {"infinite speed", {region(0, 1, INFINITY)}, 0, 1, 10, {{0, 1, 1, 10}}},
      {"covered region adds nothing", {region(0, 5, 2), region(1, 4, 3)}, 0, 5, 10,
       {{0, 5, 2, 25}}},
      {"regions outside ignored", {region(-3, 0, 2), region(10, 12, 2)}, 0, 10, 1, {{0, 10, 1, 10}}},
      {"empty range", {region(0, 1, 2)}, 5, 5, 30, {}},
      {"reversed range", {}, 5, 4, 30, {}},
      {"zero fps", {}, 0, 1, 0, {}},
      {"negative fps", {}, 0, 1, -30, {}},
      {"nan fps", {}, 0, 1, nan, {}},
      {"infinite fps", {}, 0, 1, INFINITY, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_speed_segments(c.regions, c.start, c.end, c.fps), c.want);
  }
}

// The frames of a clip lie on its output timeline as a whole: regions shorter than a frame add
// their time, not a frame each, and every frame shows the source time of its place.
TEST(BuildSpeedSegments, ShortRegionsAddTheirTimeNotAFrame) {
  struct Case {
    const char* name;
    std::size_t regions;
    double length, speed, gap;  // each region's source length and speed, the source between two
    double fps;
    std::uint64_t frames;
    double output_seconds;
  };
  const Case cases[] = {
      {"1,000 speed-1 regions of 10 ms", 1000, 0.01, 1, 0, 30, 300, 10},
      {"1,000 speed-1 regions of 10 ms at 24 fps", 1000, 0.01, 1, 0, 24, 240, 10},
      {"50,000 regions of 2 ms with 2 ms gaps", 50000, 0.002, 1, 0.002, 30, 6000, 200},
      {"500 regions of 10 ms at speed 2 between 10 ms gaps", 500, 0.01, 2, 0.01, 60, 450, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SceneSpeedRegion> regions;
    for (std::size_t i = 0; i < c.regions; ++i) {
      const double start = static_cast<double>(i) * (c.length + c.gap);
      regions.push_back(region(start, start + c.length, c.speed));
    }
    const double end = static_cast<double>(c.regions) * (c.length + c.gap);
    const Segments segments = build_speed_segments(regions, 0, end, c.fps);
    std::uint64_t frames = 0;
    for (const auto& s : segments) frames += s.frame_count;
    EXPECT_EQ(frames, c.frames);
    EXPECT_NEAR(clip_output_seconds(segments), c.output_seconds, 1e-6);

    // Frame n shows the source time of n / fps on the output; the plan agrees with the walk.
    const std::vector<double> starts = segment_output_starts(segments);
    const std::vector<SpeedSpan> spans = speed_map_for_clip(regions, 0);
    const ClipTimelinePlan plan{segments, 7, c.fps};
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      for (std::uint64_t k = 0; k < segments[i].frame_count; ++k, ++n) {
        const double t = segment_frame_time(segments[i], starts[i], n, c.fps);
        if (n % 50 != 0) continue;  // both checks walk every segment: a sample of the frames
        ASSERT_NEAR(t, source_time_at(spans, static_cast<double>(n) / c.fps), 1e-9) << "frame " << n;
        ASSERT_NEAR(plan_timeline_time(plan, t), static_cast<double>(7 + n) / c.fps, 1e-9) << "frame " << n;
      }
    }

    // The sound of each segment lasts its time on the output (no tempo change), and the clip's
    // sound lasts its frames.
    const std::vector<std::uint64_t> samples = segment_output_samples(segments, c.fps, 48000);
    ASSERT_EQ(samples.size(), segments.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      const double own = (segments[i].source_end - segments[i].source_start) / segments[i].speed * 48000;
      EXPECT_NEAR(static_cast<double>(samples[i]), own, 1.0) << "segment " << i;
    }
    for (const std::uint64_t n_samples : samples) total += n_samples;
    EXPECT_EQ(total, static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) / c.fps * 48000)));
  }
}

TEST(BuildSpeedSegments, FrameCountsSaturate) {
  // A tiny positive speed asks for more frames than a u64 holds.
  auto segments = build_speed_segments(std::vector{region(0, 10, 1e-300)}, 0, 10, 60);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].frame_count, std::numeric_limits<std::uint64_t>::max());
}

Scene scene_with_clips(std::vector<std::pair<double, double>> ranges,
                       std::vector<SceneSpeedRegion> regions) {
  Scene s;
  for (auto [a, b] : ranges) {
    SceneClip c;
    c.sourceStartSec = a;
    c.sourceEndSec = b;
    s.clips.push_back(c);
  }
  s.speedRegions = std::move(regions);
  return s;
}

TEST(ClipTimelinePlan, SumsEarlierClipsAtTheSameRate) {
  Scene s = scene_with_clips({{0, 10}, {5, 8}, {0, 4}},
                             {region(2, 4, 2, 0), region(5, 6, 0.5), region(1, 2, 4, 2)});
  auto p0 = clip_timeline_plan(s, 0, 30);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->start_frame, 0u);
  EXPECT_EQ(p0->fps, 30);
  // Clip 0: region 0 (its own) and region 1 (no clip index).
  EXPECT_EQ(p0->segments, (Segments{{0, 2, 1, 60}, {2, 4, 2, 30}, {4, 5, 1, 30}, {5, 6, 0.5, 60},
                                    {6, 10, 1, 120}}));
  auto p2 = clip_timeline_plan(s, 2, 30);
  ASSERT_TRUE(p2);
  // Clip 1 over [5, 8): (5, 6, 0.5) gives 60 frames, then 60 frames at speed 1.
  EXPECT_EQ(p2->start_frame, 300u + 120u);
  EXPECT_EQ(p2->segments, (Segments{{0, 1, 1, 30}, {1, 2, 4, 8}, {2, 4, 1, 60}}));
}

TEST(ClipTimelinePlan, NoPlanForBadRateOrIndex) {
  Scene s = scene_with_clips({{0, 1}}, {});
  EXPECT_FALSE(clip_timeline_plan(s, 1, 30));
  EXPECT_FALSE(clip_timeline_plan(s, 0, 0));
  EXPECT_FALSE(clip_timeline_plan(s, 0, std::nan("")));
  EXPECT_FALSE(clip_timeline_plan(s, 0, INFINITY));
  EXPECT_TRUE(clip_timeline_plan(s, 0, 24));
  EXPECT_TRUE(clip_speed_segments(s, 7, 30).empty());  // not a clip: nothing, no fault
}

TEST(ClipTimelinePlan, StartFrameSaturates) {
  Scene s = scene_with_clips({{0, 10}, {0, 10}, {0, 1}}, {region(0, 10, 1e-300, 0), region(0, 10, 1e-300, 1)});
  auto p = clip_timeline_plan(s, 2, 60);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start_frame, std::numeric_limits<std::uint64_t>::max());
}

TEST(PlanTimelineTime, CarriesSourceTimeThroughSegments) {
  ClipTimelinePlan plan{{{0, 2, 1, 60}, {2, 4, 2, 30}, {4, 10, 1, 180}}, 100, 30};
  EXPECT_DOUBLE_EQ(plan_timeline_time(plan, 1), (100 + 30) / 30.0);
  EXPECT_DOUBLE_EQ(plan_timeline_time(plan, 3), (100 + 60 + 15) / 30.0);
  EXPECT_DOUBLE_EQ(plan_timeline_time(plan, 4), (100 + 90) / 30.0);
  EXPECT_DOUBLE_EQ(plan_timeline_time(plan, -5), 100 / 30.0);  // before the first segment
  EXPECT_DOUBLE_EQ(plan_timeline_time(plan, 20), (100 + 270) / 30.0);
  // A piece whose frames were rounded down caps the position at its frame count.
  ClipTimelinePlan short_piece{{{2, 2.0005, 2, 0}, {2.0005, 3, 1, 30}}, 0, 30};
  EXPECT_DOUBLE_EQ(plan_timeline_time(short_piece, 2.0004), 0.0);
}

TEST(SpeedMap, SanitisesSortsAndCuts) {
  std::vector<SceneSpeedRegion> regions{region(3, 8, 0.5), region(0, 5, 2), region(1, 4, 3),
                                        region(9, 10, -2), region(20, 30, 5, 1)};
  auto spans = speed_map_for_clip(regions, 0);
  EXPECT_EQ(spans, (std::vector<SpeedSpan>{{0, 5, 2}, {5, 8, 0.5}, {9, 10, 1}}));
  auto clip1 = speed_map_for_clip(regions, 1);
  EXPECT_EQ(clip1.back(), (SpeedSpan{20, 30, 5}));
  // An empty or reversed region is dropped.
  EXPECT_TRUE(speed_map_for_clip(std::vector{region(4, 4, 2), region(5, 3, 2)}, 0).empty());
}

TEST(SpeedMap, TimeConversions) {
  std::vector<SpeedSpan> one{{2, 4, 2}};
  EXPECT_DOUBLE_EQ(output_time_at(one, 6), 5);
  EXPECT_DOUBLE_EQ(output_time_at(one, 3), 2.5);
  EXPECT_DOUBLE_EQ(output_time_at(one, 1), 1);
  EXPECT_DOUBLE_EQ(source_time_at(one, 5), 6);
  EXPECT_DOUBLE_EQ(source_time_at(one, 2.5), 3);
  EXPECT_DOUBLE_EQ(source_time_at(one, 1), 1);
  EXPECT_DOUBLE_EQ(output_time_at({}, 7.5), 7.5);
  EXPECT_DOUBLE_EQ(source_time_at({}, 7.5), 7.5);
  std::vector<SpeedSpan> slow{{1, 2, 0.5}};
  EXPECT_DOUBLE_EQ(output_time_at(slow, 3), 4);
  EXPECT_DOUBLE_EQ(source_time_at(slow, 4), 3);
}

TEST(SpeedMap, OutputAndSourceTimesConvertBackAndForth) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> pos(0, 100), len(0.01, 10), speed(0.1, 8), any(-5, 120);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<SceneSpeedRegion> regions;
    int n = trial % 6;
    for (int i = 0; i < n; ++i) {
      double a = pos(rng);
      regions.push_back(region(a, a + len(rng), speed(rng)));
    }
    auto spans = speed_map_for_clip(regions, 0);
    for (int k = 0; k < 20; ++k) {
      double t = any(rng);
      double u = output_time_at(spans, t);
      EXPECT_NEAR(source_time_at(spans, u), t, 1e-9) << "trial " << trial << " t " << t;
      EXPECT_NEAR(output_time_at(spans, source_time_at(spans, t)), t, 1e-9);
    }
  }
}

}  // namespace
}  // namespace skylume
