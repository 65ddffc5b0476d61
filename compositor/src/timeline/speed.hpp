#pragma once
// Speed regions: a clip's source time mapped to output time and back, and a clip cut into pieces
// of constant speed with a whole number of output frames each.
//
// All times are seconds in 64-bit floats. Every function is pure; nothing reports an error: bad
// speeds count as 1.0, empty ranges and invalid frame rates give empty lists.
// Thread-safety: pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/scene/scene.hpp"

namespace skylume {

// A stretch of source time [start, end) played at `speed` (finite and > 0).
struct SpeedSpan {
  double start = 0.0;
  double end = 0.0;
  double speed = 1.0;
  bool operator==(const SpeedSpan&) const = default;
};

// A piece of a clip's source range [source_start, source_end) played at `speed` (1.0 in the gaps
// between regions) over `frame_count` output frames. Output frame i of the piece shows source time
// source_start + i × speed / fps.
struct SpeedSegment {
  double source_start = 0.0;
  double source_end = 0.0;
  double speed = 1.0;
  std::uint64_t frame_count = 0;
  bool operator==(const SpeedSegment&) const = default;
};

// A clip's segments, the output frame index of its first frame (the frames of all earlier clips)
// and the frame rate the plan was made for.
struct ClipTimelinePlan {
  std::vector<SpeedSegment> segments;
  std::uint64_t start_frame = 0;
  double fps = 0.0;
  bool operator==(const ClipTimelinePlan&) const = default;
};

// The spans of clip `clip`: the regions whose clipIndex is absent or equal to it, sorted by start
// (stable), each start pushed to the previous kept span's end; empty spans are dropped.
std::vector<SpeedSpan> speed_map_for_clip(std::span<const SceneSpeedRegion> regions,
                                          std::uint64_t clip);

// Source seconds to output seconds through the spans (t itself with no spans).
double output_time_at(std::span<const SpeedSpan> spans, double t);
// Output seconds to source seconds: the inverse of output_time_at.
double source_time_at(std::span<const SpeedSpan> spans, double u);

// The segments that cover the source range [start, end) at `fps`: the overlapping regions in
// start order, speed-1 segments in the gaps; pieces of 1e-4 s or less are skipped. Each segment
// gets ceil((length - 0.001) / speed × fps) frames, saturated to u64. Empty when not
// start < end or fps is not finite and > 0.
std::vector<SpeedSegment> build_speed_segments(std::span<const SceneSpeedRegion> regions,
                                               double start, double end, double fps);

// The segments of clip k of the scene: the speed regions whose clipIndex is absent or k, over the
// clip's [sourceStartSec, sourceEndSec). Empty when k is not a clip index.
std::vector<SpeedSegment> clip_speed_segments(const Scene& scene, std::uint64_t k, double fps);

// The plan of clip k, or nothing when fps is not finite and > 0 or k is not a clip index.
// start_frame sums (saturating) the frame counts of clips 0 .. k-1.
std::optional<ClipTimelinePlan> clip_timeline_plan(const Scene& scene, std::uint64_t k, double fps);

// The output time (seconds on the whole timeline) of source time t of the planned clip:
// (start frame + frames of the earlier segments + min(max(t - segment start, 0) / speed × fps,
// segment frames)) / fps for the first segment whose source end lies above t; past the last
// segment, (start frame + all frames) / fps. Used for the compositor's timeline time.
double plan_timeline_time(const ClipTimelinePlan& plan, double t);

}  // namespace skylume
