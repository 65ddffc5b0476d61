#include "compositor/src/timeline/speed.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {
namespace {

double sane_speed(double speed) { return std::isfinite(speed) && speed > 0.0 ? speed : 1.0; }

// Stable insertion sort by a key compared with plain less-than. A NaN key compares false both
// ways, so it never moves past its neighbours and never breaks the sort (a standard sort would
// need a strict weak order). Lists are short (tens of regions).
template <typename T, typename Key>
void stable_sort_by(std::vector<T>& items, Key key) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && key(items[j]) < key(items[j - 1])) {
      std::swap(items[j], items[j - 1]);
      --j;
    }
  }
}

std::uint64_t frames(double x) { return saturate_u64(std::ceil(x)); }

// A frame time computed from a boundary (n / fps against output_start × fps) may come out an ulp
// past a whole frame; a millionth of a frame is far above that and far below any real boundary.
constexpr double kFrameEpsilon = 1e-6;

// The source time a clip's end may lie past its last real frame (container durations are rounded
// up): its last millisecond gets no frame of its own.
constexpr double kEndSlackSeconds = 0.001;

// Places the clip's frames on the output timeline of `pieces` (source spans and speeds) as a
// whole: a piece gets the frames whose times fall in its output span.
void place_frames(std::vector<SpeedSegment>& pieces, double fps) {
  if (pieces.empty()) return;
  const std::vector<double> starts = segment_output_starts(pieces);
  const SpeedSegment& last = pieces.back();
  const std::uint64_t total =
      frames((starts.back() + ((last.source_end - last.source_start) - kEndSlackSeconds) / last.speed) * fps);
  std::uint64_t first = 0;  // the piece's first frame
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::uint64_t next =
        i + 1 == pieces.size() ? total : std::min(total, frames(starts[i + 1] * fps - kFrameEpsilon));
    pieces[i].frame_count = next > first ? next - first : 0;
    first = std::max(first, next);
  }
}

}  // namespace

std::vector<SpeedSpan> speed_map_for_clip(std::span<const SceneSpeedRegion> regions,
                                          std::uint64_t clip) {
  std::vector<SpeedSpan> spans;
  for (const auto& r : regions) {
    if (r.clipIndex && *r.clipIndex != clip) continue;
    spans.push_back({r.startSec, r.endSec, sane_speed(r.speed)});
  }
  stable_sort_by(spans, [](const SpeedSpan& s) { return s.start; });
  std::vector<SpeedSpan> kept;
  kept.reserve(spans.size());
  double prev_end = -INFINITY;
  for (SpeedSpan s : spans) {
    s.start = std::fmax(s.start, prev_end);
    if (s.start < s.end) {
      kept.push_back(s);
      prev_end = s.end;
    }
  }
  return kept;
}

double output_time_at(std::span<const SpeedSpan> spans, double t) {
  double out = t;
  for (const auto& s : spans) {
    if (s.start >= t) break;
    out -= (1.0 - 1.0 / s.speed) * (std::fmin(t, s.end) - s.start);
  }
  return out;
}

double source_time_at(std::span<const SpeedSpan> spans, double u) {
  double saved = 0.0;
  for (const auto& s : spans) {
    double out_start = s.start - saved;
    if (u <= out_start) break;
    double out_end = (s.end - s.start) / s.speed + out_start;
    if (u < out_end) return s.start + (u - out_start) * s.speed;
    saved += (1.0 - 1.0 / s.speed) * (s.end - s.start);
  }
  return saved + u;
}

std::vector<SpeedSegment> build_speed_segments(std::span<const SceneSpeedRegion> regions,
                                               double start, double end, double fps) {
  std::vector<SpeedSegment> out;
  if (!(start < end) || !(std::isfinite(fps) && fps > 0.0)) return out;
  std::vector<const SceneSpeedRegion*> overlapping;
  for (const auto& r : regions)
    if (r.startSec < end && start < r.endSec) overlapping.push_back(&r);
  stable_sort_by(overlapping, [](const SceneSpeedRegion* r) { return r->startSec; });

  double cursor = start;
  for (const SceneSpeedRegion* r : overlapping) {
    double u = std::fmax(std::fmax(r->startSec, start), cursor);
    double w = std::fmin(r->endSec, end);
    if (!(u < w)) continue;  // wholly covered by earlier regions
    if (cursor < u && u - cursor > 0.0001) out.push_back({cursor, u, 1.0});
    double speed = sane_speed(r->speed);
    if (w - u > 0.0001) out.push_back({u, w, speed});
    // Also when the gap or the piece was too short to keep: that stretch is skipped.
    cursor = w;
  }
  if (cursor < end && end - cursor > 0.0001) out.push_back({cursor, end, 1.0});
  place_frames(out, fps);
  return out;
}

std::vector<double> segment_output_starts(std::span<const SpeedSegment> segments) {
  std::vector<double> starts;
  starts.reserve(segments.size());
  double at = 0.0;
  for (const SpeedSegment& s : segments) {
    starts.push_back(at);
    at += (s.source_end - s.source_start) / s.speed;
  }
  return starts;
}

double clip_output_seconds(std::span<const SpeedSegment> segments) {
  // Added in segment_output_starts' order, so the sum is its last start plus the last length.
  double seconds = 0.0;
  for (const SpeedSegment& s : segments) seconds += (s.source_end - s.source_start) / s.speed;
  return seconds;
}

double segment_frame_time(const SpeedSegment& segment, double output_start, std::uint64_t n, double fps) {
  const double into = static_cast<double>(n) / fps - output_start;
  return segment.source_start + std::fmax(into, 0.0) * segment.speed;
}

std::vector<std::uint64_t> segment_output_samples(std::span<const SpeedSegment> segments, double fps,
                                                  double rate) {
  std::vector<std::uint64_t> samples(segments.size(), 0);
  if (!(std::isfinite(fps) && fps > 0.0)) return samples;
  const std::vector<double> starts = segment_output_starts(segments);
  std::uint64_t frames_total = 0;
  for (const SpeedSegment& s : segments) frames_total = add_sat(frames_total, s.frame_count);
  const double end = static_cast<double>(frames_total) / fps;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::uint64_t from = round_u64(starts[i] * rate);
    const std::uint64_t to = round_u64((i + 1 < segments.size() ? starts[i + 1] : end) * rate);
    samples[i] = to > from ? to - from : 0;
  }
  return samples;
}

std::vector<SpeedSegment> clip_speed_segments(const Scene& scene, std::uint64_t k, double fps) {
  if (k >= scene.clips.size()) return {};  // not a clip of this scene
  std::vector<SceneSpeedRegion> regions;
  for (const auto& r : scene.speedRegions)
    if (!r.clipIndex || *r.clipIndex == k) regions.push_back(r);
  const SceneClip& clip = scene.clips[k];
  return build_speed_segments(regions, clip.sourceStartSec, clip.sourceEndSec, fps);
}

std::optional<ClipTimelinePlan> clip_timeline_plan(const Scene& scene, std::uint64_t k,
                                                   double fps) {
  if (!(std::isfinite(fps) && fps > 0.0) || k >= scene.clips.size()) return std::nullopt;
  ClipTimelinePlan plan;
  for (std::uint64_t i = 0; i < k; ++i)
    for (const auto& s : clip_speed_segments(scene, i, fps))
      plan.start_frame = add_sat(plan.start_frame, s.frame_count);
  plan.segments = clip_speed_segments(scene, k, fps);
  plan.fps = fps;
  return plan;
}

double plan_timeline_time(const ClipTimelinePlan& plan, double t) {
  std::uint64_t through = 0;  // the clip's frames up to the segment
  double output_start = 0.0;  // the segment's start on the clip's output (segment_output_starts)
  for (const auto& s : plan.segments) {
    through = add_sat(through, s.frame_count);
    if (s.source_end > t) {
      const double at = (output_start + std::fmax(t - s.source_start, 0.0) / s.speed) * plan.fps;
      return (static_cast<double>(plan.start_frame) + std::fmin(at, static_cast<double>(through))) / plan.fps;
    }
    output_start += (s.source_end - s.source_start) / s.speed;
  }
  return static_cast<double>(add_sat(plan.start_frame, through)) / plan.fps;
}

SceneTimes scene_times_at(const ClipTimelinePlan* plan, double t) {
  SceneTimes times;
  times.source = static_cast<float>(t);
  if (plan) times.timeline = static_cast<float>(plan_timeline_time(*plan, t));
  return times;
}

}  // namespace skylume
