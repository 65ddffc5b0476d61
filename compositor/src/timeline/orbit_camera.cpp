#include "compositor/src/timeline/orbit_camera.hpp"

#include <cmath>

namespace skylume {
namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.29578f;

float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

// Sines and cosines of a yaw and a pitch, worked out once: the fit search projects hundreds of
// points through cameras that share their angles.
struct Turn {
  float sy, cy, sx, cx;  // sin and cos of yaw, sin and cos of pitch
  Turn(float yaw, float pitch)
      : sy(std::sin(yaw)), cy(std::cos(yaw)), sx(std::sin(pitch)), cx(std::cos(pitch)) {}
};

// A camera ready to project points of the screen plane.
struct Projector {
  Turn a;
  float px, py, pz, f;
  // The camera at distance d looking at (tx, ty).
  Projector(const Turn& turn, float d, float focal, float tx, float ty)
      : a(turn), px(tx + d * turn.sy * turn.cx), py(ty - d * turn.sx), pz(d * turn.cy * turn.cx),
        f(focal) {}
  explicit Projector(const OrbitCamera& cam)
      : a(-cam.neg_yaw, -cam.neg_pitch), px(cam.x), py(cam.y), pz(cam.z), f(cam.focal) {}
  float depth(PointF p) const {
    const float dx = p.x - px, dy = p.y - py, dz = 0.0f - pz;
    return -a.sy * a.cx * dx + a.sx * dy - a.cy * a.cx * dz;
  }
  // A point with depth <= 0.001 keeps its own position.
  PointF project(PointF p) const {
    const float dx = p.x - px, dy = p.y - py, dz = 0.0f - pz;
    const float d = -a.sy * a.cx * dx + a.sx * dy - a.cy * a.cx * dz;
    if (d <= 0.001f || std::isnan(d)) return p;
    return {f * (a.cy * dx - a.sy * dz) / d, f * (a.sx * a.sy * dx + a.cx * dy + a.sx * a.cy * dz) / d};
  }
};

OrbitBox bbox_through(const Turn& turn, float w, float h, PointF offset) {
  const Projector cam(turn, 1.6f, 1.6f, offset.x, offset.y);
  const PointF corners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  OrbitBox box;
  for (int i = 0; i < 4; ++i) {
    const PointF q = cam.project(corners[i]);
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

}  // namespace

OrbitCamera orbit_camera_at(float yaw, float pitch, float d, float f, float tx, float ty) {
  const Projector p(Turn(yaw, pitch), d, f, tx, ty);
  OrbitCamera cam;
  cam.x = p.px;
  cam.y = p.py;
  cam.z = p.pz;
  cam.neg_yaw = -yaw;
  cam.neg_pitch = -pitch;
  cam.focal = f;
  return cam;
}

float orbit_point_depth(PointF p, const OrbitCamera& camera) { return Projector(camera).depth(p); }

PointF orbit_project_point(PointF p, const OrbitCamera& camera) {
  return Projector(camera).project(p);
}

OrbitBox project_bbox_orbit(float w, float h, float yaw, float pitch, PointF offset) {
  return bbox_through(Turn(yaw, pitch), w, h, offset);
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
      const Turn turn(yaw, pitch);
      PointF o{0.0f, 0.0f};
      for (int i = 0; i < 4; ++i) {
        const OrbitBox b = bbox_through(turn, wn, hn, o);
        o = {o.x + (b.xmin + b.xmax) / 2, o.y + (b.ymin + b.ymax) / 2};
      }
      const OrbitBox b = bbox_through(turn, wn, hn, o);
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
  const Turn final_turn(Y, X);
  for (int iter = 0; iter < 4; ++iter) {
    const Projector cam(final_turn, D, F, t.x, t.y);
    PointF mn{0.0f, 0.0f}, mx{0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
      const PointF q = cam.project(window[i]);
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
  const Projector cam(camera);
  const PointF corners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  for (int i = 0; i < 4; ++i) q.corners[i] = cam.project(corners[i]);
  const PointF origin{0.0f, 0.0f};
  const float depth = cam.depth(origin);
  q.centre = depth > 0.001f ? cam.project(origin) : PointF{0.0f, 0.0f};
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
