#pragma once
// The orbit camera: a perspective camera that swings sideways (yaw) and up or down (pitch) around
// the screen plane toward where the orbit window points, while keeping the zoomed view window on
// the canvas.
//
// Camera model, for yaw Y and pitch X at distance D looking at the target T = (tx, ty, 0): the
// camera sits at C = (tx + D sin Y cos X, ty - D sin X, D cos Y cos X). A point P of the plane is
// projected with d = P - C:
//   depth = -sin Y cos X dx + sin X dy - cos Y cos X dz
//   x'    = F (cos Y dx - sin Y dz) / depth
//   y'    = F (sin X sin Y dx + cos X dy + sin X cos Y dz) / depth
// and a point with depth <= 0.001 keeps its own (x, y). The target projects to (0, 0); with
// Y = X = 0 and F = D a point of the plane keeps its coordinates. All in 32-bit floats.
//
// Thread-safety: pure functions, any thread.

#include "compositor/src/timeline/frame_geometry.hpp"

namespace skylume {

// Bounding box of a projected rectangle.
struct OrbitBox {
  float xmin = 0.0f, xmax = 0.0f, ymin = 0.0f, ymax = 0.0f;
};

// The camera for yaw and pitch (radians) at distance d and focal length f looking at (tx, ty).
OrbitCamera orbit_camera_at(float yaw, float pitch, float d, float f, float tx, float ty);

// Projects one point of the screen plane through the camera.
PointF orbit_project_point(PointF p, const OrbitCamera& camera);

// Depth of a point of the screen plane in front of the camera.
float orbit_point_depth(PointF p, const OrbitCamera& camera);

// The box of the rectangle (+-w/2, +-h/2) seen by the camera with D = F = 1.6 looking at the
// offset (units where the frame's shorter side is 1). yaw and pitch in radians.
OrbitBox project_bbox_orbit(float w, float h, float yaw, float pitch, PointF offset);

// The orbit camera for a w x h frame (pixels): shrinks the frame so that the extreme orbit
// positions stay on the canvas, brings the camera closer as the zoom grows, and solves for the
// target that keeps the zoomed view window in place. `push` is the click punch.
OrbitCamera tilt_by_focus(float w, float h, const OrbitTilt& orbit, float push);

// The frame's quad (projective, orbit) seen through the camera.
FrameQuad orbit_frame_quad(const OrbitCamera& camera, float w, float h);

}  // namespace skylume
