#pragma once
// What the cursor does at an output time: the resampled, spring-smoothed copy of a track (made
// once per track and smoothing setting), the position pulled onto nearby clicks, the opacity
// (shown flag, hiding after idling, hiding under zoom regions), the pose (a lift that bounces on
// clicks, a pitch that follows it, a roll that follows the horizontal speed), the cursor's place
// in the output frame and the layer of a click ripple.
//
// Times are f32 seconds of the source recording; positions are fractions of the recorded screen.
// Nothing here fails: missing data gives a neutral result (no position, the hidden state, no
// ripple, opacity factor 1, the rest pose).
//
// Thread-safety: pure functions of their arguments, any thread. smooth_cursor_track runs where the
// track is loaded; the rest run per frame on the compositor's thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/scene/scene.hpp"

namespace skylume {

// The resampling step of the smoothing: 1/240 s as an f32.
inline constexpr float kCursorResampleStep = 0.0041666669f;

// A smoothing that would resample more points than this (about 4.8 hours at 240 Hz) leaves the
// track unsmoothed, with one line on standard error, rather than exhausting memory on a track
// whose samples lie hours apart.
inline constexpr std::size_t kMaxResampledCursorPoints = std::size_t{1} << 22;

struct CursorPose {
  float lift = 0.35f;  // 0.35 at rest, larger lifted, down to 0 pressed
  float pitch = 0.0f;  // radians
  float roll = 0.0f;   // radians
  bool operator==(const CursorPose&) const = default;
};

// Spring stiffness k, damping c and mass m.
struct SpringConstants {
  float k = 0.0f;
  float c = 0.0f;
  float m = 0.0f;
};

// What the frame composition knows of the screen frame at the time in question.
struct CursorPlacement {
  std::array<float, 4> crop{};     // the screen's source crop x0, y0, x1, y1, source pixels
  Vec2 source_size;                // the source picture's size, pixels
  std::optional<FrameQuad> quad;   // when the screen is tilted or orbiting
  Vec2 frame_center_px;            // the frame's centre on the canvas, pixels
  Vec2 frame_size_px;              // the frame's size, pixels
  Vec2 canvas_px;                  // canvas width and height, pixels
  bool cursor_3d = false;          // the 3-D cursor switch
  CanvasRect content_rect;         // the screen's content rectangle (previous one for the
                                   // previous time of the motion blur)
};

// Where the cursor stands in the output for one time.
struct CursorScreenState {
  Vec2 point;                      // canvas fractions, or with a projection, fractions of the crop
  Vec2 frame_center_px;
  Vec2 frame_size_px;
  Vec2 canvas_px;
  std::optional<FrameQuad> projection;
  bool hidden = false;             // nothing is drawn
};

// The spring of a smoothing setting (values above 2 act as 2).
SpringConstants cursor_spring_constants(float smoothing);

// Semi-implicit Euler at 1/240 s: out[0] = values[0], then the spring pulls toward each value.
std::vector<float> spring_follow(std::span<const float> values, float k, float c, float m);

// A new track: resampled at 240 Hz and spring-smoothed per run of equal visibility (the spring
// restarts where the cursor reappears); clicks keep the unsmoothed positions. A smoothing of 0 or
// less (or NaN), or a track of fewer than 2 positions, gives a plain copy.
CursorTrack smooth_cursor_track(const CursorTrack& track, float smoothing);

// The position at t, drawn onto a click's position over the 0.25 s before it, held there 0.1 s
// after it and released over the following 0.25 s. None without positions.
std::optional<Vec2> cursor_position_at(const CursorTrack& track, float t);

// The cursor's opacity in [0, 1]: 0 when the cursor is not shown (the scene's cursor "show", or
// without a scene `custom_cursor_flag`, the configuration's custom-cursor switch), times the fade
// after 1.5 s of idling (auto_hide) and the fade under zoom regions that hide the cursor.
float cursor_opacity_at(const Scene* scene, bool custom_cursor_flag, bool auto_hide,
                        const CursorTrack& track, float t);

// The fade under zoom regions that hide the cursor (1 when none hides it).
float cursor_zoom_visibility(const Scene& scene, float t);

// The pose at t; click_bounce in 0..2 (clamped), tilt_weight in 0..1 scales pitch and roll.
CursorPose cursor_pose_at(const CursorTrack& track, float t, float click_bounce, float tilt_weight);

// Places a point given in fractions of the recorded screen; none outside the screen's crop.
std::optional<CursorScreenState> map_cursor_to_output(const CursorPlacement& placement, float x,
                                                      float y);

// The cursor's state at t, or `hidden` when the cursor is invisible, has no position or lies
// outside the crop. With snap (the 3-D cursor switch) the position is pulled onto clicks.
CursorScreenState cursor_screen_state(const CursorTrack& track, bool snap,
                                      const CursorPlacement& placement,
                                      const CursorScreenState& hidden, float t);

// The state's point in canvas fractions.
Vec2 cursor_output_point(const CursorScreenState& state);

// What the frame composition hands to the click ripples.
struct RippleInputs {
  float t = 0.0f;                       // the frame's time
  float strength = 1.0f;                // click strength, 0..2
  CursorPlacement placement;
  float radius_px = 0.0f;               // ripple radius in output pixels
  float opacity = 1.0f;                 // the cursor's opacity
  std::optional<CanvasRect> clip;       // the screen's clip rectangle, canvas fractions
};

// The layer (mode 16) of the ripple of one click at (click_t, x, y); none outside the ripple's
// 0.4 s, for a point outside the crop, without a projection, or when clipped away.
std::optional<Layer> click_ripple_layer(const RippleInputs& in, float click_t, float x, float y);

}  // namespace skylume
