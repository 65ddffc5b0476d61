#pragma once
// Zoom regions evaluated at a source time: where the camera looks, how far it is zoomed, how
// strongly the zoom applies and which rotation is blended in. Regions that follow each other
// within 1.5 s of output time are chained: the camera glides from one to the next.
//
// Region times are source seconds; ramps and transition windows are measured in output time
// through the clip's speed spans. Evaluation is in 32-bit floats.
// Thread-safety: pure apart from the auto-focus cache of the track (see autofocus.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

// A region's 3-D rotation: none, a fixed rotation (angles in degrees about the x axis (pitch), the
// y axis (yaw) and the z axis (roll)), or the animated orbit.
struct RotationPreset {
  enum class Tag : std::uint8_t { None = 0, Fixed = 1, Orbit = 2 };
  Tag tag = Tag::None;
  std::array<float, 3> angles{};  // only for Fixed
  bool operator==(const RotationPreset&) const = default;
};

// A glide from region `from` to region `to` (indices in the scene's zoom region list) over the
// output-time window [window_start, window_end] (window_start = the output time of from's end).
struct ZoomTransition {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  float window_start = 0.0f;
  float window_end = 0.0f;
  bool operator==(const ZoomTransition&) const = default;
};

// The zoom camera at one time. The neutral state is the default value.
struct ZoomState {
  Vec2 focus{0.5f, 0.5f};                      // the screen point the zoomed view centres on
  // (centre x, centre y, raw x, raw y) the orbit aims at, already eased toward 0.5 by orbit_weight.
  std::array<float, 4> orbit_window{0.5f, 0.5f, 0.5f, 0.5f};
  float scale = 1.0f;                          // magnification, 1 = none
  float weight = 0.0f;                         // how fully the zoom applies, 0..1
  std::array<float, 3> fixed_angles{};         // degrees, already multiplied by the weights
  float fixed_weight = 0.0f;
  float orbit_weight = 0.0f;
  bool operator==(const ZoomState&) const = default;
};

// What the cursor-following orbit window needs: the clip's crop (normalised x0, y0, x1, y1), the
// track, and the clip's source range (-inf / +inf when the scene has no active clip).
struct ZoomCursorContext {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 1.0f;
  float y1 = 1.0f;
  const CursorTrack* track = nullptr;
  float clip_start = -INFINITY;
  float clip_end = INFINITY;
};

// "left" and "iso": fixed (-12, -18, -2); "right": fixed (-12, 18, 2); "orbit": orbit; exact,
// case-sensitive; anything else and absence: none.
RotationPreset parse_rotation_preset(const std::optional<std::string>& rotation);

// The CSS-style curve cubic-bezier(x1, y1, x2, 1) at progress p (clamped to [0, 1]).
float cubic_bezier_ease(float x1, float y1, float x2, float p);

// How fully one region applies at source time t (0..1): ramps of ln(max(scale, 1)) × 0.55 + 0.6
// output seconds on both sides; an underTrim region is 1 exactly on [start, end).
float zoom_region_weight(const SceneZoomRegion& region, float t, std::span<const SpeedSpan> spans);

// The chained neighbours among the regions without underTrim, in start order.
std::vector<ZoomTransition> zoom_transitions(std::span<const SceneZoomRegion> regions,
                                             std::span<const SpeedSpan> spans);

// The orbit window of a fixed focus at a scale: (centre kept inside the screen, raw focus).
std::array<float, 4> zoom_window_for_focus(Vec2 focus, float scale);

// The orbit window that looks slightly ahead of the cursor around time t.
std::array<float, 4> zoom_window_for_cursor(const ZoomCursorContext& cursor, float t, float scale);

// The camera at source time t.
ZoomState zoom_state_at(std::span<const SceneZoomRegion> regions, float t, const CursorTrack* track,
                        const ZoomCursorContext& cursor, std::span<const SpeedSpan> spans);

}  // namespace skylume
