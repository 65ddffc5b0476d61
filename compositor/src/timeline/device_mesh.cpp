#include "compositor/src/timeline/device_mesh.hpp"

#include <cmath>

namespace skylume {
namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.14159265f;

using Vec3 = std::array<float, 3>;

// Everything the body's layer is built from, in model units (R = pixels / reference size).
struct DeviceModel {
  PointF sz;                  // screen size, pixels
  float D = 0.0f;             // camera distance of the screen quad, pixels
  float fs = 1.0f;            // the quad's fit scale
  std::array<float, 3> a{};   // the quad's angles, radians
  PointF c;                   // the quad's projected centre
  float Rf = 0.0f;            // reference size, pixels per model unit
  float S = 0.0f;             // fs * Rf
  PointF hv;                  // the screen's half size
  float L = 0.0f, T = 0.0f, Rr = 0.0f, Bb = 0.0f;  // bezel
  float thickness = 0.0f;
  float theta = 0.0f;         // the laptop deck's opening angle
  PointF aux;
  float r1 = 0.0f, r2 = 0.0f;
  PointF origin;              // centre of the clip or content rectangle, pixels
  std::vector<Vec3> vertices;
};

void add_box(std::vector<Vec3>& out, float x0, float x1, float y0, float y1, float z0, float z1) {
  for (float x : {x0, x1}) {
    for (float y : {y0, y1}) {
      for (float z : {z0, z1}) out.push_back({x, y, z});
    }
  }
}

std::optional<DeviceModel> build_model(const ScreenPlacement& p, float W, float H) {
  const int style = p.device_style;
  if (p.device_theme == 2 || (style != 1 && style != 2 && style != 3)) return std::nullopt;
  const CanvasRect& area = p.clip_rect ? p.clip_rect->rect : p.content_rect;
  DeviceModel m;
  m.sz = {area.w * W, area.h * H};
  if (!(m.sz.x > 1.0f) || !(m.sz.y > 1.0f)) return std::nullopt;

  std::optional<FrameQuad> q;
  if (!p.clip_rect) q = project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H);
  const float min_side = std::fmin(m.sz.x, m.sz.y);
  if (q) {
    m.D = q->camera_distance > 1.0f ? q->camera_distance : 1.6f * min_side;
    m.fs = q->fit_scale;
    m.a = {q->angles[0] * kDegToRad, q->angles[1] * kDegToRad, q->angles[2] * kDegToRad};
    m.c = q->centre;
  } else {
    m.D = 1.6f * min_side;
    m.fs = 1.0f;
    m.a = {0.0f, 0.0f, 0.0f};
    m.c = {0.0f, 0.0f};
  }

  const float Wc = std::fmax(W, 1.0f), Hc = std::fmax(H, 1.0f);
  m.Rf = std::fmin(Wc, Hc) * std::fmax(m.sz.x / Wc, m.sz.y / Hc);
  m.S = m.fs * m.Rf;
  if (!(m.S > 1.0f)) return std::nullopt;

  m.hv = {m.sz.x / (2 * m.Rf), m.sz.y / (2 * m.Rf)};
  m.L = 2 * m.hv.x * p.bezel[0];
  m.T = 2 * m.hv.y * p.bezel[1];
  m.Rr = 2 * m.hv.x * p.bezel[2];
  m.Bb = 2 * m.hv.y * p.bezel[3];
  m.thickness = style == 2 ? 0.05f : 0.0284f;
  const float t = m.thickness;

  const float phi = std::atan((t / 2 + std::fmax(2 * std::fmin(m.hv.x, m.hv.y) * 1.6f, 9.6f)) /
                              std::fmax(m.Bb + m.hv.y - 0.0178f, 0.001f));
  m.theta = kPi - std::fmin(std::fmax(phi, 1.047198f), 2.356194f);

  const float v = p.clip_rect ? p.clip_rect->radius : p.screen_radius_px;
  m.aux = {v / m.Rf, 1.25f / std::fmax(m.S, 1.0f)};

  if (style == 1) {
    m.r1 = 0.046f;
    m.r2 = 0.0074f;
  } else if (style == 3) {
    m.r1 = 0.0109f;
    m.r2 = 0.0109f;
  } else {
    const float mm = std::fmax(m.aux.x - m.aux.y, 0.0f);
    m.r1 = mm + (m.L + m.T + 2 * m.aux.y) / 2;
    m.r2 = mm + (m.L + m.Bb + 2 * m.aux.y) / 2;
  }

  const float hx = m.hv.x + (m.L + m.Rr) / 2;
  const float hy = m.hv.y + (m.T + m.Bb) / 2;
  const float bcx = (m.Rr - m.L) / 2, bcy = (m.Bb - m.T) / 2;
  const float y1 = bcy + hy;
  add_box(m.vertices, bcx - hx, bcx + hx, bcy - hy, y1, -t, 0.0f);
  if (style == 1) {
    // The keyboard deck, hinged at the body's bottom edge.
    const float ct = std::cos(m.theta), st = std::sin(m.theta);
    for (float along : {0.0093f, 1.3093f}) {
      for (float across : {-0.0446f, 0.0f}) {
        const float y = y1 + along * ct - across * st;
        const float z = -t / 2 + along * st + across * ct;
        m.vertices.push_back({-hx, y, z});
        m.vertices.push_back({hx, y, z});
      }
    }
  } else if (style == 3) {
    add_box(m.vertices, -0.255f, 0.255f, y1 - 0.01f, y1 + 0.177f, -t / 2 - 0.0219f, -t / 2);
    add_box(m.vertices, -0.456f, 0.456f, y1 + 0.167f, y1 + 0.2226f, -t / 2 - 0.195f, -t / 2);
  }

  m.origin = {(area.x + area.w / 2) * W, (area.y + area.h / 2) * H};
  return m;
}

}  // namespace

std::vector<std::array<float, 3>> device_frame_vertices(const ScreenPlacement& placement,
                                                        float canvas_w, float canvas_h) {
  auto m = build_model(placement, canvas_w, canvas_h);
  if (!m) return {};
  return m->vertices;
}

std::optional<Layer> device_frame_mesh(const ScreenPlacement& placement, float canvas_w,
                                       float canvas_h) {
  const auto model = build_model(placement, canvas_w, canvas_h);
  if (!model) return std::nullopt;
  const DeviceModel& m = *model;
  const float W = canvas_w, H = canvas_h;
  const float A0 = m.a[0], A1 = m.a[1], A2 = m.a[2];
  const float D = m.D;
  const PointF c = m.c;

  // The camera in the device's own frame: the screen camera turned back by the quad's angles,
  // at least 9.6 units away and never below the screen's horizontal centre line.
  const float zA = c.y * std::sin(A0) + D * std::cos(A0);
  const float yA = D * std::sin(A0) - c.y * std::cos(A0);
  const float Z = zA * std::cos(A1) - c.x * std::sin(A1);
  const float X = -c.x * std::cos(A1) - zA * std::sin(A1);
  Vec3 cam = {(yA * std::sin(A2) + X * std::cos(A2)) / m.S,
              std::fmin((yA * std::cos(A2) - X * std::sin(A2)) / m.S, 0.0f), Z / m.S};
  const float len = std::sqrt(cam[0] * cam[0] + cam[1] * cam[1] + cam[2] * cam[2]);
  const float grow = std::fmax(9.6f / std::fmax(len, 0.001f), 1.0f);
  cam = {cam[0] * grow, cam[1] * grow, cam[2] * grow};

  const float ca = std::cos(A0), sa = std::sin(A0);
  const float cb = std::cos(A1), sb = std::sin(A1);
  const float cc = std::cos(A2), sc = std::sin(A2);
  float minx = 0, miny = 0, maxx = 0, maxy = 0;
  bool first = true;
  for (const Vec3& p : m.vertices) {
    const float denom = cam[2] - p[2];
    if (!(denom > 0.0001f)) return std::nullopt;
    const float f = cam[2] / denom;
    // Flattened onto the screen plane from the camera, in pixels.
    const float qx = (cam[0] + f * (p[0] - cam[0])) * m.S;
    const float qy = (cam[1] + f * (p[1] - cam[1])) * m.S;
    // Placed like a point of the screen quad.
    const float x1 = qx * cc - qy * sc;
    const float y1 = qx * sc + qy * cc;
    const float x2 = x1 * cb;
    const float z2 = -x1 * sb;
    const float y3 = y1 * ca - z2 * sa;
    const float z3 = y1 * sa + z2 * ca;
    const float den = D - z3;
    if (!(den > 0.001f)) return std::nullopt;
    const float k = D / den;
    const float sx = k * (x2 + c.x) + m.origin.x;
    const float sy = k * (y3 + c.y) + m.origin.y;
    if (first) {
      minx = maxx = sx;
      miny = maxy = sy;
      first = false;
    } else {
      minx = std::fmin(minx, sx);
      maxx = std::fmax(maxx, sx);
      miny = std::fmin(miny, sy);
      maxy = std::fmax(maxy, sy);
    }
  }
  const float bx0 = std::floor(minx - 2), by0 = std::floor(miny - 2);
  const float bx1 = std::ceil(maxx + 2), by1 = std::ceil(maxy + 2);
  const PointF size{std::fmax(bx1 - bx0, 1.0f), std::fmax(by1 - by0, 1.0f)};

  Layer layer;
  layer.dst = {bx0 / W, by0 / H, size.x / W, size.y / H};
  layer.quad_px = {size.x, size.y};
  layer.src = {bx0 - m.origin.x, by0 - m.origin.y, D, m.S};
  layer.radius_px = m.r1;
  layer.mode = 17.0f;
  layer.color = {static_cast<float>(placement.device_style), static_cast<float>(placement.device_theme),
                 m.r2, 1.0f};
  layer.fx = {A0, A1, A2, m.thickness};
  layer.src_prev = {m.L, m.T, m.Rr, m.Bb};
  layer.dst_prev = {m.theta, m.aux.x, m.aux.y, 0.0f};
  layer.mb = {m.hv.x, m.hv.y, c.x, c.y};
  return layer;
}

}  // namespace skylume
