#pragma once
// Speed regions: a clip's source time mapped to output time and back, and a clip cut into pieces
// of constant speed with a whole number of output frames each.
//
// The pieces lie end to end on the clip's output timeline, each lasting its source length over its
// speed, and the clip's frames are placed on that timeline as a whole, one every 1 / fps seconds:
// a piece holds the frames whose times fall in it. A piece shorter than a frame adds its time, not
// a frame, so a clip cut into many short pieces lasts what its pieces last.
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
// between regions) over `frame_count` output frames. A clip's pieces lie end to end on its output
// timeline (seconds from the clip's first frame), each from its segment_output_starts entry for its
// source length over its speed. Output frame n of the clip (from 0) lies in the piece whose span
// holds n / fps and shows segment_frame_time of it.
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
// start order, speed-1 segments in the gaps; pieces of 1e-4 s or less are skipped (their source
// time is not played). The clip gets ceil(L × fps) frames, L being clip_output_seconds less the
// last segment's last millisecond of source (over its speed), and a segment the frames n whose
// time n / fps lies in its output span; counts and frame indices saturate to u64. Empty when not
// start < end or fps is not finite and > 0.
std::vector<SpeedSegment> build_speed_segments(std::span<const SceneSpeedRegion> regions,
                                               double start, double end, double fps);

// Where each of a clip's segments starts on the clip's output timeline: the earlier segments'
// source lengths over their speeds, added in order.
std::vector<double> segment_output_starts(std::span<const SpeedSegment> segments);

// What a clip's segments last on the output before frames are counted: their source lengths over
// their speeds (0 without segments). The clip's frames last this within a frame.
double clip_output_seconds(std::span<const SpeedSegment> segments);

// The source time output frame n of the clip (counted from the clip's first frame) shows, n being
// a frame of `segment`, which starts at `output_start` on the clip's output:
// source_start + (n / fps - output_start) × speed, not before source_start.
double segment_frame_time(const SpeedSegment& segment, double output_start, std::uint64_t n, double fps);

// The samples at `rate` per second each segment lasts on the output: from its output start to the
// next one's, the last one to the end of the clip's last frame (the segments' frames over fps),
// each end rounded to a sample (0 for a segment whose end is not after its start; all 0 when fps is
// not finite and > 0). They add up to round(frames / fps × rate), the clip's length, and each
// segment's sound lies under its frames without changing its tempo beyond the last frame's
// rounding.
std::vector<std::uint64_t> segment_output_samples(std::span<const SpeedSegment> segments, double fps,
                                                  double rate);

// The segments of clip k of the scene: the speed regions whose clipIndex is absent or k, over the
// clip's [sourceStartSec, sourceEndSec). Empty when k is not a clip index.
std::vector<SpeedSegment> clip_speed_segments(const Scene& scene, std::uint64_t k, double fps);

// The plan of clip k, or nothing when fps is not finite and > 0 or k is not a clip index.
// start_frame sums (saturating) the frame counts of clips 0 .. k-1.
std::optional<ClipTimelinePlan> clip_timeline_plan(const Scene& scene, std::uint64_t k, double fps);

// The output time (seconds on the whole timeline) of source time t of the planned clip:
// (start frame + min((segment's output start + max(t - segment start, 0) / speed) × fps, frames
// of the segments up to this one)) / fps for the first segment whose source end lies above t; past the
// last segment, (start frame + all frames) / fps. Used for the compositor's timeline time: at the
// source time of an output frame (segment_frame_time) it gives that frame's index over fps.
double plan_timeline_time(const ClipTimelinePlan& plan, double t);

// The times a frame's scene (camera, layouts, cursor, annotations) is evaluated at when the frame
// stands for source time t of the planned clip: t itself, whichever recorded frame the pick shows
// there (its stamp may lie up to half a frame away), and, with a plan, the timeline time
// plan_timeline_time gives for t. The export composes its output frame n at that frame's source
// time (segment_frame_time), and a paused view presented at the same time composes the same scene.
struct SceneTimes {
  float source = 0.0f;  // also the cursor's time
  std::optional<float> timeline;
};
SceneTimes scene_times_at(const ClipTimelinePlan* plan, double t);

}  // namespace skylume
