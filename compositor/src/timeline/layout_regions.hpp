#pragma once
// Layout regions blended over the base layout, the trapezoid ramp weight of timed regions, crops,
// zoomed windows inside a crop, aspect fitting and the built-in demo layout animation.
//
// All pure computation in 32-bit floats; nothing is reported: invalid crops become the full frame,
// invalid pans the centre, invalid zooms the crop itself, invalid aspects the rectangle's own.
// Thread-safety: pure functions, callable from any thread.

#include <optional>
#include <span>
#include <string>

#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"

namespace skylume {

// A normalised rectangle (x0, y0, x1, y1) in fractions of a source frame, or a window in pixels.
struct Bounds {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 1.0f;
  float y1 = 1.0f;
  bool operator==(const Bounds&) const = default;
};

// The layout at a time: the winning layout region blended over the base layout.
struct LayoutRegionState {
  std::optional<std::string> region_webcam_shape;  // the winner's webcamShape
  std::optional<std::string> webcam_shape;         // the same, once blend >= 0.5
  std::optional<float> base_screen_radius;
  std::optional<float> region_screen_radius;
  std::optional<float> base_webcam_radius;
  std::optional<float> region_webcam_radius;
  std::optional<SceneRect> screen_rect;
  std::optional<SceneRect> webcam_rect;
  float blend = 0.0f;                              // 0..1
  bool screen_cover = false;
  bool operator==(const LayoutRegionState&) const = default;
};

// A layout preset as the compositor takes it: pan point, zoom, screen rectangle and its pixel
// value (corner radius at full roundness), webcam rectangle and its pixel value.
struct PresetLayout {
  float pan_x = 0.5f;
  float pan_y = 0.5f;
  float zoom = 1.0f;
  SceneRect screen;
  float screen_px = 0.0f;
  SceneRect webcam;
  float webcam_px = 0.0f;
  bool operator==(const PresetLayout&) const = default;
};

// Trapezoid weight of a region [start, end) at source time t (0 outside the open interval), its
// ramps capped at half the region's output length, measured in output time through the spans.
float region_ramp_weight(double start, double end, float ramp_in, float ramp_out, float t,
                         std::span<const SpeedSpan> spans);

// The strongest layout region at t (ramps of 0.6 s; the first wins ties) blended over the base
// layout with smoothstep. No scene: the empty state.
LayoutRegionState pick_timed_region(const Scene* scene, float t, std::span<const SpeedSpan> spans);

// A crop clamped into the frame; absent, non-finite or empty crops give (0, 0, 1, 1).
Bounds normalize_crop(const std::optional<SceneCrop>& crop);

// The window of the crop divided by the zoom, centred on the pan point (fractions of the crop) and
// kept inside the crop; in source pixels of a W × H source.
Bounds crop_pan_window(float width, float height, const std::optional<SceneCrop>& crop, float zoom,
                       float pan_x, float pan_y);

// The largest rectangle of the target aspect (width / height in pixels) inside `rect`, centred on
// it, or with `follow` centred on the point as far as the rectangle allows. No aspect: `rect`.
Bounds fit_crop_to_aspect(std::optional<float> aspect, float source_width, float source_height,
                          const Bounds& rect, bool follow, float point_x, float point_y);

// The two values of the demo animation at a frame index (60 frames per second): the zoom factor
// (up to 1.8 at 3 s and back to 1 at 6 s, when the zoom animation is on) and the layout pulse
// (0 to 1 over [2, 2.5] s, 1 until 4 s, back to 0 over [4, 4.5] s, when the layout animation is on).
struct DemoAnimation {
  float zoom = 1.0f;
  float pulse = 0.0f;
  bool operator==(const DemoAnimation&) const = default;
};
DemoAnimation demo_animation_values(float frame, bool zoom_animation, bool layout_animation);

// The demo animation shown without a scene, at 60 frames per second: a zoom up to 1.8 and back
// over 6 s, and a layout pulse between 2 s and 4.5 s. Fills `out`; true once 2 s are reached.
bool demo_layout_animation(float frame, bool zoom_animation, bool layout_animation,
                           PresetLayout& out);

}  // namespace skylume
