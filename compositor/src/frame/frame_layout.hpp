#pragma once
// The per-frame layout evaluation of the frame render: from the scene (or the demo animation when
// there is none), the cursor track, the look settings, the compositing switches, the frame's times
// and the pictures' sizes, everything the passes draw from: the frame times, the effective look
// settings, the layout preset and regions, the zoom camera, the camera-full-screen weights, the
// click punch and lean, the screen placement with its corner radius and device insets, and the
// footage quad.
//
// Pure: no GPU, media or display; the same inputs give the same record. All geometry is f32; the
// speed map walks of the previous time run in f64.
//
// Thread-safety: pure apart from the cursor track's auto-focus cache (its own mutex); any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layout_regions.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "compositor/src/timeline/zoom.hpp"

namespace skylume {

// The compositing switches the layout reads (a copy of the configuration's values).
struct LayoutFeatures {
  float background_blur = 0.0f;       // blur of the screen background without a scene
  std::uint32_t motion_blur_taps = 1;  // screen and cursor motion-blur taps without a scene
  bool rounded_corners = false;
  bool drop_shadows = false;
  bool zoom_animation = false;
  bool layout_animation = false;
  bool custom_cursor = false;
};

// Everything one frame's layout is computed from. The pointers are borrowed for the call.
struct FrameLayoutInputs {
  const Scene* scene = nullptr;         // already narrowed to the active clip; null: demo layout
  const CursorTrack* track = nullptr;   // null: no cursor
  RenderParams params;                  // the look settings
  LayoutFeatures features;
  float canvas_w = 2.0f;                // canvas size, pixels
  float canvas_h = 2.0f;
  float frame_index = 0.0f;             // output frame index
  std::optional<float> source_time;     // the time slots the caller set (none: frame index / 60)
  std::optional<float> timeline_time;
  std::optional<float> cursor_time;
  float screen_w = 1.0f;                // the screen picture's size, pixels
  float screen_h = 1.0f;
  float screen_su = 1.0f;               // picture size / decoder texture size
  float screen_sv = 1.0f;
  float webcam_w = 1.0f;                // the webcam picture's size, pixels
  float webcam_h = 1.0f;
};

// Where the screen footage lies: the four corners (TL, TR, BR, BL) as (x, y) canvas fractions.
struct FootageQuad {
  std::array<float, 8> corners{};
  bool projective = false;
  bool operator==(const FootageQuad&) const = default;
};

// A value evaluated at the frame's time t and at the previous time.
template <typename T>
struct AtTimes {
  T now{};
  T prev{};
};

// The corner-radius inputs taken from the frame once (see screen_corner_radius).
struct CornerRadiusFrame {
  bool rounded_corners = false;          // the configuration's switch
  std::optional<float> roundness_frac;   // the scene's effects.roundnessFrac (with a scene)
  std::uint8_t style = 6;                // the folded frame style
  bool has_scene = false;
  float canvas_w = 2.0f;
  float canvas_h = 2.0f;
  float pixel_scale = 1.0f;              // v
  float preset_px = 0.0f;                // the preset's screen pixel value
  float look_roundness = 1.0f;           // the look settings' roundness
};

// The screen's corner radius in pixels for a w x h quad: 0 without the rounded-corners switch;
// else the base state blended toward the region state by c (c <= 0: the base state). The caller
// clamps it to [0, min(w, h) / 2].
float screen_corner_radius(const CornerRadiusFrame& frame, std::optional<float> base_frac,
                           std::optional<float> region_frac, float c, float w, float h);

// The preset row of a layout preset name (byte for byte; unknown names give the last row).
PresetLayout preset_layout_for(const std::string& preset);

// The frame's previous time: t carried to output time through the spans, one output frame
// (1/60 s) earlier, and back to source time; t - 1/60 without spans.
float previous_frame_time(std::span<const SpeedSpan> spans, float t);

// The click impact, the click ripples and the cursor's click bounce look at no more than this many
// of the newest clicks in their window, so a burst of clicks cannot make one frame's work grow
// without bound.
inline constexpr std::size_t kMaxFrameClicks = 32;

// The newest kMaxFrameClicks clicks of a span (positions cut alike).
ClickSpan newest_clicks(ClickSpan span);

// The click punch and the impulse angles (degrees, about x and y) of the clicks of the last
// 0.26 s inside the source window.
struct ClickImpact {
  float punch = 0.0f;
  std::array<float, 2> impulse{};
};

// The device frame's insets (left, top, right, bottom), fractions of the screen rectangle's width
// and height, for a folded style and the screen rectangle's pixel size.
std::array<float, 4> device_insets(std::uint8_t style, float canvas_w, float canvas_h,
                                   float screen_px_w, float screen_px_h);

// The layout of one frame.
struct FrameLayout {
  // Frame times (seconds).
  float t = 0.0f;          // source time
  float anim_time = 0.0f;  // timeline time: drives background motion
  float prev_t = 0.0f;     // one output frame earlier, in source time
  float cursor_t = 0.0f;   // the cursor's time
  RenderParams params;     // effective look settings (webcamShape from the layout region)
  bool has_scene = false;
  std::uint64_t clip_index = 0;
  std::optional<SceneClip> clip;  // the active clip, when the scene has it

  AtTimes<LayoutRegionState> regions;
  AtTimes<PresetLayout> preset;
  float motion_taps = 0.0f;
  float motion_strength = 0.0f;
  std::vector<SpeedSpan> spans;
  Bounds crop;                   // normalised crop
  float crop_w = 1.0f;           // crop size, (1, 1) unless both exceed 0.0001
  float crop_h = 1.0f;
  AtTimes<ZoomState> zoom;
  AtTimes<float> camera_fullscreen;    // eased weights
  float camera_switch_progress = -1.0f;
  AtTimes<float> webcam_size_factor;
  float webcam_aspect = 1.0f;
  float screen_scale = 1.0f;           // s
  AtTimes<CanvasRect> screen_rect;     // step 11, canvas fractions
  std::uint8_t frame_style = 6;        // folded
  std::uint8_t frame_theme = 2;        // 2 without a frame
  std::array<float, 4> insets{};       // l, t, r, b
  std::optional<float> cover_aspect;
  AtTimes<Bounds> visible_window;      // A, texture coordinates
  Bounds unzoomed_window;              // W1
  Bounds source_window;                // B
  AtTimes<std::optional<Vec2>> follow_point;
  float pixel_scale = 1.0f;            // v
  ClickImpact impact;
  float fixed_weight_smooth = 0.0f;    // s_fixed
  std::array<float, 2> lean{};         // degrees
  CornerRadiusFrame corner_frame;
  ScreenPlacement placement;
  FootageQuad footage;
};

// Evaluates the layout of one frame.
FrameLayout evaluate_frame_layout(const FrameLayoutInputs& in);

}  // namespace skylume
