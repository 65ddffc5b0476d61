#pragma once
// Where the screen frame stands in one output frame, and the quadrilaterals it is drawn through.
//
// The screen recording is drawn as a rectangle that may be tilted in 3-D (a fixed rotation plus
// small offsets), seen by an orbiting camera (orbit_camera.hpp), carried by a device body
// (device_mesh.hpp) and blurred along its motion between the previous and the current output
// frame. The frame composition describes each frame's placement once (`ScreenPlacement`); the
// functions here turn it into quads in pixels (`FrameQuad`), map unit-square points through them,
// decide whether the placement moved and fill the constants of the tilted-screen layer.
//
// Units: pixels have y pointing down, and a quad's corners are relative to the centre of the
// placed frame, listed top-left, top-right, bottom-right, bottom-left. Canvas rectangles are
// (x, y, w, h) in fractions of the canvas. Angles are degrees unless a name says radians.
// Everything is computed in 32-bit floats except the projective mapping (64-bit).
//
// Thread-safety: every function here is pure and may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

// A point or size in pixels (x right, y down); the timeline's two-float value.
using PointF = Vec2;

// A rectangle in canvas fractions: x, y, width, height, y down.
struct CanvasRect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  bool operator==(const CanvasRect&) const = default;
};

// What the compositor knows of an orbit rotation at one time (filled from the zoom state).
struct OrbitTilt {
  float centre_x = 0.5f;  // orbit window centre, fractions 0..1
  float centre_y = 0.5f;
  float raw_x = 0.5f;     // where the orbit points, fractions 0..1
  float raw_y = 0.5f;
  float weight = 0.0f;    // orbit weight (0 = no orbit)
  float zoom_scale = 1.0f;
};

// A perspective camera looking at the screen plane (z = 0, frame centre at the origin, x right,
// y down), pixel units.
struct OrbitCamera {
  float x = 0.0f, y = 0.0f, z = 0.0f;  // position
  float neg_yaw = 0.0f;                 // radians: minus yaw
  float neg_pitch = 0.0f;               // radians: minus pitch
  float focal = 0.0f;                   // focal length F, pixels
};

// The layout slot that the screen is clipped to (present only when the layout covers the slot).
struct ScreenClip {
  CanvasRect rect;
  float radius = 0.0f;      // corner radius of the slot, pixels
  std::uint8_t flags = 0;   // bit 0: window frame style; a radius handed to a shader is negated
};

// The webcam's part of a placement.
struct WebcamPlacement {
  CanvasRect rect;                         // at t, after the camera-full-screen blend
  CanvasRect prev_rect;                    // at the previous time
  PointF size_px;                          // the webcam's pixel size
  std::array<float, 4> source_window{};    // x0, y0, x1, y1
  float radius = 0.0f;                     // corner radius
};

// Where the screen frame, its previous-frame position and the webcam stand in one output frame.
// Built once per frame by the frame composition and handed to every pass.
struct ScreenPlacement {
  std::optional<std::string> preset;        // a copy of the layout's preset
  std::optional<OrbitTilt> orbit;           // present while an orbit rotation applies
  float orbit_push = 0.0f;                  // click punch
  std::optional<OrbitTilt> prev_orbit;      // the orbit of the previous output frame
  float prev_orbit_push = 0.0f;
  std::optional<ScreenClip> clip_rect;
  std::array<float, 4> source_window{};     // x0, y0, x1, y1 in the screen texture's coordinates
  PointF focus;                             // fractions of the source window
  CanvasRect content_rect;                  // where the whole source window is drawn
  CanvasRect prev_content_rect;             // content_rect of the previous output frame
  CanvasRect frame_rect;                    // the layout slot's screen rectangle
  WebcamPlacement webcam;
  std::array<float, 4> bezel{};             // device margins l, t, r, b (fractions of the screen)
  float bezel_radius = 0.0f;                // the device frame's outer corner radius
  std::uint8_t device_style = 6;            // frame style code; window-light/dark folded to 0
  std::uint8_t device_theme = 2;            // frame theme code; 2 when no device frame is drawn
  float motion_taps = 0.0f;                 // 2 or more: the screen is motion-blurred
  float motion_strength = 0.0f;             // above 0.001: motion blur
  float t = 0.0f;                           // seconds
  float anim_time = 0.0f;                   // seconds
  std::array<float, 3> tilt{};              // degrees about x, y, z
  std::array<float, 3> tilt_offset{};       // degrees, added after the fit
  std::array<float, 3> prev_tilt{};         // tilt of the previous output frame
  float screen_scale = 1.0f;
  float screen_radius_px = 0.0f;
  float pixel_scale = 1.0f;
  bool depth_of_field = false;
};

// A placed frame's quadrilateral in pixels around the frame centre.
struct FrameQuad {
  std::array<PointF, 4> corners{};      // TL, TR, BR, BL, pixels relative to the frame centre
  PointF depth_slope;                   // z of the rotated x axis and y axis
  PointF centre;                        // where the projected frame centre lands (orbit only)
  float fit_scale = 1.0f;               // tilt: the fit; orbit: focal length / depth at the centre
  std::array<float, 3> angles{};        // degrees (orbit: minus pitch, minus yaw, 0)
  float camera_distance = 0.0f;         // pixels (tilt: 1.6 x shorter side; orbit: focal length)
  bool projective = false;              // map points by the homography, not bilinearly
  bool orbit = false;                   // the quad comes from the orbit camera
};

// The previous frame's quad, for motion blur: corners relative to the current frame's centre.
struct PrevFrameQuad {
  std::array<PointF, 4> corners{};
  float motion_taps = 0.0f;
  float motion_strength = 0.0f;
};

// The four corners of a frame subrectangle mapped through the placement.
struct PlacedQuad {
  std::array<PointF, 4> corners{};
  float scale = 1.0f;
  float projective = 0.0f;  // 1.0 or 0
};

// The clip handed to the tilted-screen layer.
struct LayerClip {
  CanvasRect rect;
  float value = 0.0f;       // a radius value
  std::uint8_t flags = 0;   // 2 = no clip; bit 0 = negate the value
};

// Maps the unit-square point (u, v) into the quad: bilinearly, or through the square-to-quad
// homography (evaluated in 64-bit floats) when the quad is projective. A degenerate projective
// quad (its homography has no inverse) is mapped bilinearly.
PointF map_point_in_quad(const FrameQuad& quad, float u, float v);
PointF map_point_in_quad(const std::array<PointF, 4>& corners, bool projective, float u, float v);

// Largest |x| and largest |y| of the quad's corners (never below 0).
PointF quad_half_extent(const FrameQuad& quad);

// A w x h rectangle scaled by s, rotated about z, y and x by the angles (degrees) and seen in
// perspective from distance d (d <= 0: orthographic). None when a corner lies at or behind the
// camera.
std::optional<std::array<PointF, 4>> rotate_project_rect(const std::array<float, 3>& angles, float w,
                                                         float h, float s, float d);

// The tilted frame of a w x h picture, shrunk until its projection fits the w x h box (at most
// eight refinements), then turned by `tilt_offset` without refitting.
FrameQuad fit_tilted_quad(float w, float h, const std::array<float, 3>& angles,
                          const std::array<float, 3>& tilt_offset);

// The screen quad of a w x h frame: the orbit quad, the tilted quad, or none when the frame is
// flat.
std::optional<FrameQuad> project_frame_quad(const ScreenPlacement& placement, float w, float h);

// The previous frame's quad for motion blur, or none when the screen is flat or not blurred.
std::optional<PrevFrameQuad> tilted_frame_quad(const ScreenPlacement& placement, float canvas_w,
                                               float canvas_h);

// Whether the screen moved between the previous and this output frame (only asked when the
// screen is motion-blurred and unclipped).
bool placement_changed(const ScreenPlacement& placement, float canvas_w, float canvas_h);

// The part of b inside a (b itself when it lies inside a); none when it is empty.
std::optional<CanvasRect> intersect_rect(const CanvasRect& a, const CanvasRect& b);

// The frame rectangle grown by the margins (fractions of the frame: left, top, right, bottom)
// and mapped through the placement's quad (or a flat quad); pixels relative to the frame centre.
PlacedQuad placed_subrect_quad(const ScreenPlacement& placement, float left, float top, float right,
                               float bottom, float canvas_w, float canvas_h);

// With a quad, (map_point_in_quad(quad, u, v) + offset) / divisor; without, (u, v) unchanged.
PointF map_point_through_placement(PointF uv, PointF offset, PointF divisor,
                                   const std::optional<FrameQuad>& quad);

// Inputs of the tilted-screen layer.
struct TiltLayerInputs {
  PointF size;                             // the content's size, pixels
  PointF centre;                           // the content's centre on the canvas, pixels
  std::array<float, 4> source_rect{};      // the source window, copied to src
  PointF focus;                            // fractions of the visible screen
  float radius = 0.0f;                     // corner radius, pixels
  float title_bar = 0.0f;                  // window frames: top inset beyond the side inset, px
  bool depth_of_field = false;             // the depth-of-field source is ready for this frame
  PointF canvas;                           // W, H
  std::optional<LayerClip> clip;
  std::optional<PrevFrameQuad> prev;
};

// Fills the layer (mode 8) that draws the screen through a tilted or orbit quad.
void tilt_quad_perspective(Layer& layer, const FrameQuad& quad, const TiltLayerInputs& in);

}  // namespace skylume
