#include "compositor/src/orbit_camera.hpp"

#include <cmath>

namespace skylume {
namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.29578f;

float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

}  // namespace

OrbitCamera orbit_camera_at(float yaw, float pitch, float d, float f, float tx, float ty) {
  OrbitCamera cam;
  cam.x = tx + d * std::sin(yaw) * std::cos(pitch);
  cam.y = ty - d * std::sin(pitch);
  cam.z = d * std::cos(yaw) * std::cos(pitch);
  cam.neg_yaw = -yaw;
  cam.neg_pitch = -pitch;
  cam.focal = f;
  return cam;
}

float orbit_point_depth(PointF p, const OrbitCamera& camera) {
  const float Y = -camera.neg_yaw, X = -camera.neg_pitch;
  const float dx = p.x - camera.x, dy = p.y - camera.y, dz = 0.0f - camera.z;
  return -std::sin(Y) * std::cos(X) * dx + std::sin(X) * dy - std::cos(Y) * std::cos(X) * dz;
}

PointF orbit_project_point(PointF p, const OrbitCamera& camera) {
  const float Y = -camera.neg_yaw, X = -camera.neg_pitch;
  const float sy = std::sin(Y), cy = std::cos(Y), sx = std::sin(X), cx = std::cos(X);
  const float dx = p.x - camera.x, dy = p.y - camera.y, dz = 0.0f - camera.z;
  const float depth = -sy * cx * dx + sx * dy - cy * cx * dz;
  if (depth <= 0.001f || std::isnan(depth)) return p;
  return {camera.focal * (cy * dx - sy * dz) / depth,
          camera.focal * (sx * sy * dx + cx * dy + sx * cy * dz) / depth};
}

OrbitBox project_bbox_orbit(float w, float h, float yaw, float pitch, PointF offset) {
  const OrbitCamera cam = orbit_camera_at(yaw, pitch, 1.6f, 1.6f, offset.x, offset.y);
  const PointF corners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  OrbitBox box;
  for (int i = 0; i < 4; ++i) {
    const PointF q = orbit_project_point(corners[i], cam);
    if (i == 0) {
      box = {q.x, q.x, q.y, q.y};
    } else {
      box.xmin = std::fmin(box.xmin, q.x);
      box.xmax = std::fmax(box.xmax, q.x);
      box.ymin = std::fmin(box.ymin, q.y);
      box.ymax = std::fmax(box.ymax, q.y);
    }
  }
  return box;
}

OrbitCamera tilt_by_focus(float w, float h, const OrbitTilt& orbit, float push) {
  const float strength = clamp01(orbit.weight);
  const float m = std::fmax(std::fmin(w, h), 0.001f);
  const float wn = w / m, hn = h / m;

  // The nine extreme orbit positions bound how far the frame must shrink to stay on the canvas.
  float k = 1.0f;
  const float steps[3] = {0.0f, 0.5f, 1.0f};
  for (float u : steps) {
    for (float v : steps) {
      const float yaw = (2 * ((u - 0.5f) * strength + 0.5f) - 1) * 22.0f * kDegToRad;
      const float pitch = ((1 - 2 * ((v - 0.5f) * strength + 0.5f)) * 12 + 4 * strength) * kDegToRad;
      PointF o{0.0f, 0.0f};
      for (int i = 0; i < 4; ++i) {
        const OrbitBox b = project_bbox_orbit(wn, hn, yaw, pitch, o);
        o = {o.x + (b.xmin + b.xmax) / 2, o.y + (b.ymin + b.ymax) / 2};
      }
      const OrbitBox b = project_bbox_orbit(wn, hn, yaw, pitch, o);
      const float kx = (wn / 2) / std::fmax(std::fabs(b.xmin), std::fabs(b.xmax));
      const float ky = (hn / 2) / std::fmax(std::fabs(b.ymin), std::fabs(b.ymax));
      k = std::fmin(k, std::fmin(kx, ky));
    }
  }

  const float s = std::fmax(orbit.zoom_scale, 1.0f);
  const float margin = std::fmax(0.5f - 0.5f / s, 0.0f);
  float anchor_a = 0.5f, anchor_b = 0.5f;
  if (margin > 0.0001f) {
    anchor_a = clamp01((orbit.centre_x - (0.5f - margin)) / (2 * margin));
    anchor_b = clamp01((orbit.centre_y - (0.5f - margin)) / (2 * margin));
  }

  const float D = 1.6f * m / std::sqrt(s);
  float fit = k < 1.0f ? 0.995f * k : 1.0f;
  fit = fit + (1 - fit) * std::fmin(std::fmax(s - 1, 0.0f), 1.0f);
  const float F = D * fit;

  const float Y = (2 * orbit.raw_x - 1) * 22.0f * kDegToRad;
  const float X = ((1 - 2 * orbit.raw_y) * 12 + 4 * strength) * kDegToRad;

  // Solve for the target that keeps the zoomed view window where the anchors put it.
  const PointF hv{w / (2 * s), h / (2 * s)};
  PointF t{(orbit.centre_x - 0.5f) * w, (orbit.centre_y - 0.5f) * h};
  const PointF window[4] = {{t.x - hv.x, t.y - hv.y},
                            {t.x + hv.x, t.y - hv.y},
                            {t.x + hv.x, t.y + hv.y},
                            {t.x - hv.x, t.y + hv.y}};
  for (int iter = 0; iter < 4; ++iter) {
    const OrbitCamera cam = orbit_camera_at(Y, X, D, F, t.x, t.y);
    PointF mn{0.0f, 0.0f}, mx{0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
      const PointF q = orbit_project_point(window[i], cam);
      if (i == 0) {
        mn = mx = q;
      } else {
        mn = {std::fmin(mn.x, q.x), std::fmin(mn.y, q.y)};
        mx = {std::fmax(mx.x, q.x), std::fmax(mx.y, q.y)};
      }
    }
    const PointF lo{mn.x + hv.x * fit, mn.y + hv.y * fit};
    const PointF hi{mx.x - hv.x * fit, mx.y - hv.y * fit};
    t = {t.x + (lo.x + (hi.x - lo.x) * anchor_a) / fit, t.y + (lo.y + (hi.y - lo.y) * anchor_b) / fit};
  }

  const float Dp = D * (1 - 0.04f * strength * push);
  return orbit_camera_at(Y, X, Dp, F, t.x, t.y);
}

FrameQuad orbit_frame_quad(const OrbitCamera& camera, float w, float h) {
  FrameQuad q;
  const PointF corners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  for (int i = 0; i < 4; ++i) q.corners[i] = orbit_project_point(corners[i], camera);
  const PointF origin{0.0f, 0.0f};
  const float depth = orbit_point_depth(origin, camera);
  q.centre = depth > 0.001f ? orbit_project_point(origin, camera) : PointF{0.0f, 0.0f};
  q.fit_scale = camera.focal / depth;
  const float Y = -camera.neg_yaw, X = -camera.neg_pitch;
  q.depth_slope = {std::cos(X) * std::sin(Y), -std::sin(X)};
  q.angles = {-X * kRadToDeg, -Y * kRadToDeg, 0.0f};
  q.camera_distance = camera.focal;
  q.projective = true;
  q.orbit = true;
  return q;
}

}  // namespace skylume
