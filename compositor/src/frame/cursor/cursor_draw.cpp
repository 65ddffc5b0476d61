#include "compositor/src/frame/cursor/cursor_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compositor/src/frame/cursor/cursor_sprites.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/cursor/sculpt.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"

namespace skylume {
namespace {

constexpr float kDegree = 0.0174532924f;

bool finite_state(const CursorScreenState& s) {
  return std::isfinite(s.point.x) && std::isfinite(s.point.y) && std::isfinite(s.canvas_px.x) &&
         std::isfinite(s.canvas_px.y) && s.canvas_px.x > 0 && s.canvas_px.y > 0;
}

}  // namespace

const SceneCursorSprite* choose_cursor_sprite(const std::map<std::string, SceneCursorSprite>& sprites,
                                              const std::optional<std::string>& name) {
  if (name) {
    if (auto it = sprites.find(*name); it != sprites.end()) return &it->second;
  }
  if (auto it = sprites.find("arrow"); it != sprites.end()) return &it->second;
  return nullptr;
}

Layer builtin_cursor_layer(const CursorScreenState& state, float size, float opacity,
                           const std::array<float, 4>& clip, float W, float H) {
  Vec2 point = state.point;
  if (state.projection) point = cursor_output_point(state);
  const float wn = size / W, hn = size / H;
  Layer l;
  l.dst = {point.x - 0.5f * wn, point.y - 0.5f * hn, wn, hn};
  l.quad_px = {size, size};
  l.mode = 4.0f;
  l.color = {1, 1, 1, opacity};
  l.fx = clip;
  return l;
}

Layer sprite_cursor_layer(const CursorScreenState& state, float tw, float th, float hx, float hy,
                          float size, float opacity, const std::array<float, 4>& clip, float W,
                          float H) {
  const float a = tw / th;
  const float wpx = a >= 1 ? size : size * a;
  const float hpx = a >= 1 ? size / a : size;
  Layer l;
  l.color = {1, 1, 1, opacity};
  if (!state.projection) {
    const float wn = wpx / W, hn = hpx / H;
    l.dst = {state.point.x - hx * wn, state.point.y - hy * hn, wn, hn};
    l.src = {0, 0, 1, 1};
    l.mode = 7.0f;
    l.fx = clip;
    return l;
  }
  const FrameQuad& q = *state.projection;
  const float fw = wpx / state.frame_size_px.x, fh = hpx / state.frame_size_px.y;
  const float x0 = state.point.x - hx * fw, y0 = state.point.y - hy * fh;
  const float us[4] = {x0, x0 + fw, x0 + fw, x0};
  const float vs[4] = {y0, y0, y0 + fh, y0 + fh};
  PointF c[4];
  float minx = std::numeric_limits<float>::max(), miny = minx, maxx = -minx, maxy = -minx;
  for (int i = 0; i < 4; ++i) {
    const PointF m = map_point_in_quad(q, us[i], vs[i]);
    c[i] = {m.x + state.frame_center_px.x, m.y + state.frame_center_px.y};
    minx = std::fmin(minx, c[i].x);
    miny = std::fmin(miny, c[i].y);
    maxx = std::fmax(maxx, c[i].x);
    maxy = std::fmax(maxy, c[i].y);
  }
  const float bw = std::fmax(maxx - minx, 1.0f), bh = std::fmax(maxy - miny, 1.0f);
  l.dst = {minx / W, miny / H, bw / W, bh / H};
  l.quad_px = {bw, bh};
  l.mode = 13.0f;
  l.fx = {c[0].x - minx, c[0].y - miny, c[1].x - minx, c[1].y - miny};
  l.src_prev = {c[2].x - minx, c[2].y - miny, c[3].x - minx, c[3].y - miny};
  l.dst_prev = clip;
  l.mb = {q.projective ? 1.0f : 0.0f, 0, 0, 0};
  return l;
}

std::optional<Layer> sculpted_cursor_layer(const CursorScreenState& state, const SculptParams& sp,
                                           float size, float opacity, const CursorPose& pose,
                                           const std::array<float, 4>& clip) {
  if (!state.projection) return std::nullopt;
  const FrameQuad& Q = *state.projection;
  const float a = Q.angles[0] * kDegree, b = Q.angles[1] * kDegree, c = Q.angles[2] * kDegree;
  const float s = Q.fit_scale, D = Q.camera_distance, cx = Q.centre.x, cy = Q.centre.y;
  const float w = state.frame_size_px.x, h = state.frame_size_px.y;
  const Vec2 C = state.frame_center_px;
  const float S = size * s;
  if (!(S > 0)) return std::nullopt;
  const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  const float cc = std::cos(c), sc = std::sin(c);

  struct View {
    float X, Y, depth;
  };
  const auto turn = [&](float x, float y, float z) {
    const float x1 = x * cc - y * sc, y1 = x * sc + y * cc;
    const float x2 = x1 * cb + z * sb, z2 = z * cb - x1 * sb;
    return View{x2, y1 * ca - z2 * sa, D - (z2 * ca + y1 * sa)};
  };
  const float d0 = cb * (cy * sa + D * ca) - cx * sb;
  if (!(d0 > 0.001f)) return std::nullopt;
  const float e1 = -cx * cb - (cy * sa + D * ca) * sb, e2 = D * sa - cy * ca;
  const Vec2 V{e1 * cc + e2 * sc, e2 * cc - e1 * sc};

  const Vec2 u = state.point;
  const Vec2 P{(2 * u.x - 1) * s * w / 2, (2 * u.y - 1) * s * h / 2};
  const View pv = turn(P.x, P.y, 0);
  if (!(pv.depth > 0.001f)) return std::nullopt;
  const PointF flat = map_point_in_quad(Q, u.x, u.y);
  const Vec2 o{flat.x - D / pv.depth * (pv.X + cx), flat.y - D / pv.depth * (pv.Y + cy)};

  const float cp = std::cos(pose.pitch), spt = std::sin(pose.pitch);
  const float cr = std::cos(pose.roll), sr = std::sin(pose.roll);
  const float ax = sp.aspect[0], ay = sp.aspect[1], hx = sp.hotspot[0], hy = sp.hotspot[1];
  const float sh0 = sp.shape[0], sh1 = sp.shape[1];
  const float lift = pose.lift + sh1 * cp - (sp.top - hy) * ay * spt;
  const float Hh = lift * S;
  const Vec2 T{P.x + Hh / d0 * (V.x - P.x), P.y + Hh / d0 * (V.y - P.y)};

  struct Point3 {
    float x, y, z;
  };
  Point3 pts[8];
  const float kxs[2] = {-hx * ax, (1 - hx) * ax}, kys[2] = {-hy * ay, (1 - hy) * ay};
  for (int layer = 0; layer < 2; ++layer) {
    const float kz = layer == 0 ? -sh1 : sh0;
    for (int i = 0; i < 4; ++i) {
      const float kx = kxs[i & 1], ky = kys[i >> 1];
      const float ky1 = ky * cp - kz * spt, kz1 = kz * cp + ky * spt;
      const float kx2 = kx * cr - ky1 * sr, ky2 = kx * sr + ky1 * cr;
      pts[layer * 4 + i] = {T.x + S * kx2, T.y + S * ky2, Hh + S * kz1};
    }
  }

  const float g1 = 0.699f * sa - 0.5792f * ca, g2 = 0.699f * ca + 0.5792f * sa;
  const float g3 = -0.4194f * cb - g2 * sb;
  const float lz = g2 * cb - 0.4194f * sb, lx = g3 * cc + g1 * sc, ly = g1 * cc - g3 * sc;
  const float L = std::fmax(lz, 0.2f);
  float zmax = 0;
  for (const Point3& p : pts) zmax = std::fmax(zmax, p.z);
  const float r = (std::fmin((zmax / S + 0.45f) / L / 6, 0.45f) / L + 0.12f) * S;

  float minx = std::numeric_limits<float>::max(), miny = minx, maxx = -minx, maxy = -minx;
  bool behind = false;
  const auto add = [&](float x, float y, float z) {
    const View v = turn(x, y, z);
    if (!(v.depth > 0.001f)) {
      behind = true;
      return;
    }
    const float sx = D / v.depth * (v.X + cx) + C.x + o.x, sy = D / v.depth * (v.Y + cy) + C.y + o.y;
    if (std::isnan(sx) || std::isnan(sy)) return;
    minx = std::fmin(minx, sx);
    miny = std::fmin(miny, sy);
    maxx = std::fmax(maxx, sx);
    maxy = std::fmax(maxy, sy);
  };
  for (const Point3& p : pts) {
    add(p.x, p.y, p.z);
    const float k = std::fmax(p.z, 0.0f) / L;
    const float qx = p.x - k * lx, qy = p.y - k * ly;
    add(qx - r, qy - r, 0);
    add(qx + r, qy - r, 0);
    add(qx + r, qy + r, 0);
    add(qx - r, qy + r, 0);
  }
  if (behind || !(maxx >= minx) || !(maxy >= miny)) return std::nullopt;
  const float left = std::floor(minx - 2), top = std::floor(miny - 2);
  const float right = std::ceil(maxx + 2), bottom = std::ceil(maxy + 2);
  const float bw = std::fmax(right - left, 1.0f), bh = std::fmax(bottom - top, 1.0f);

  Layer l;
  l.dst = {left / state.canvas_px.x, top / state.canvas_px.y, bw / state.canvas_px.x, bh / state.canvas_px.y};
  l.src = {left - C.x - o.x, top - C.y - o.y, D, S};
  l.quad_px = {bw, bh};
  l.radius_px = ax / ay;
  l.mode = 15.0f;
  l.color = {-hx * ax, -hy * ay, 1, opacity};
  l.fx = {a, b, c, pose.pitch};
  l.src_prev = {T.x, T.y, Hh, pose.roll};
  l.dst_prev = clip;
  l.mb = {s * w / 2, s * h / 2, cx, cy};
  l.trail_a = {float(sp.theme), sh1, sh0, 0};
  return l;
}

platform::Result<void> draw_cursor(Compositor& c, const std::map<std::string, SceneCursorSprite>& sprites,
                                   const std::optional<std::string>& name,
                                   const CursorScreenState& state, float size, float opacity,
                                   const std::array<float, 4>& clip,
                                   const std::optional<CursorPose>& pose) {
  // Non-finite inputs would become NaN geometry: nothing is drawn.
  if (!std::isfinite(size) || !std::isfinite(opacity) || !(size > 0) || !finite_state(state)) return {};
  if (pose && !(std::isfinite(pose->lift) && std::isfinite(pose->pitch) && std::isfinite(pose->roll))) {
    return {};
  }
  const float W = float(c.width), H = float(c.height);
  const SceneCursorSprite* sprite = choose_cursor_sprite(sprites, name);
  std::optional<ImageTexture> texture;
  if (sprite) texture = sprite_texture(c, sprite->path);
  if (!texture) return draw_layer(c, builtin_cursor_layer(state, size, opacity, clip, W, H));

  c.device.set_shader_resource(2, texture->view);
  if (pose) {
    if (auto field = sprite_distance_field(c, sprite->path)) {
      SculptParams sp;
      sp.aspect = field->aspect;
      sp.hotspot = {sprite->hotspotX, sprite->hotspotY};
      sp.top = field->top;
      if (sprite->sculpt) {
        if (const auto theme = sculpt_theme(*sprite->sculpt)) {
          const auto& r = theme->record;
          sp.aspect = {r[0], r[1]};
          sp.hotspot = {r[2], r[3]};
          sp.top = r[4];
          sp.shape = {r[5], r[6]};
          sp.theme = theme->index;
        }
      }
      const auto layer = sculpted_cursor_layer(state, sp, size, opacity, *pose, clip);
      if (!layer) return {};
      c.device.set_shader_resource(4, field->view);
      auto drawn = draw_layer(c, *layer);
      c.device.set_shader_resource(4, nullptr);
      return drawn;
    }
  }
  return draw_layer(c, sprite_cursor_layer(state, float(texture->width), float(texture->height),
                                           sprite->hotspotX, sprite->hotspotY, size, opacity, clip, W, H));
}

}  // namespace skylume
