#include "compositor/src/frame/footage/screen_backing.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/frame/footage/screen_layers.hpp"
#include "compositor/src/timeline/device_mesh.hpp"

namespace skylume {
namespace {

// Premultiplied glass colours of a device with a clipped screen, light and dark.
constexpr std::array<float, 4> kGlassLight{0.027411751f, 0.030064503f, 0.03537f, 1.0f};
constexpr std::array<float, 4> kGlassDark{0.038022753f, 0.041559752f, 0.04863375f, 1.0f};

struct Box {
  float x0, y0, x1, y1;
};

Box bounds_of(const std::array<PointF, 4>& p) {
  Box b{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const PointF& q : p) {
    b.x0 = std::fmin(b.x0, q.x);
    b.y0 = std::fmin(b.y0, q.y);
    b.x1 = std::fmax(b.x1, q.x);
    b.y1 = std::fmax(b.y1, q.y);
  }
  return b;
}

// A layer of a quad given by absolute pixel corners: destination = the corners' box (grown by
// `grow` and moved by `offset`), corners relative to the box in fx and src_prev.
void quad_into_layer(Layer& layer, std::array<PointF, 4> corners, std::array<float, 2> offset,
                     float grow, float W, float H) {
  for (PointF& q : corners) {
    q.x += offset[0];
    q.y += offset[1];
  }
  Box b = bounds_of(corners);
  b = {b.x0 - grow, b.y0 - grow, b.x1 + grow, b.y1 + grow};
  layer.dst = {b.x0 / W, b.y0 / H, (b.x1 - b.x0) / W, (b.y1 - b.y0) / H};
  layer.quad_px = {b.x1 - b.x0, b.y1 - b.y0};
  layer.fx = {corners[0].x - b.x0, corners[0].y - b.y0, corners[1].x - b.x0, corners[1].y - b.y0};
  layer.src_prev = {corners[2].x - b.x0, corners[2].y - b.y0, corners[3].x - b.x0,
                    corners[3].y - b.y0};
}

std::array<PointF, 4> absolute(const std::array<PointF, 4>& rel, PointF centre) {
  std::array<PointF, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = {rel[i].x + centre.x, rel[i].y + centre.y};
  return out;
}

// `hidden`: pixels the picture drawn later replaces whatever lies under them, which a device's
// shadow leaves out.
platform::Result<void> draw_shadow(Compositor& c, const ScreenPlacement& p,
                                   const std::optional<FrameQuad>& Q, float W, float H, const BoxSet& hidden) {
  const ShadowLook look = shadow_look(p, c.render_params.shadow);
  const float b = look.blur;
  const float a = look.alpha;

  if (auto mesh = device_frame_mesh(p, W, H)) {
    // The device body's silhouette, moved by the offset and softened by b.
    const float bx0 = mesh->dst[0] * W, by0 = mesh->dst[1] * H;
    const float nx0 = std::floor(bx0 - b + look.offset[0]);
    const float ny0 = std::floor(by0 - b + look.offset[1]);
    const float nx1 = std::ceil(bx0 + mesh->quad_px[0] + b + look.offset[0]);
    const float ny1 = std::ceil(by0 + mesh->quad_px[1] + b + look.offset[1]);
    Layer layer = *mesh;
    layer.dst = {nx0 / W, ny0 / H, (nx1 - nx0) / W, (ny1 - ny0) / H};
    layer.quad_px = {nx1 - nx0, ny1 - ny0};
    // px + src.xy is the pixel's place relative to the body's centre before the offset.
    layer.src[0] = mesh->src[0] + (nx0 - look.offset[0] - bx0);
    layer.src[1] = mesh->src[1] + (ny0 - look.offset[1] - by0);
    layer.color[3] = a;
    layer.dst_prev[3] = std::fmax(b, 0.5f);
    return draw_device_layer(c, layer, hidden);
  }

  std::optional<std::array<PointF, 4>> projected;
  float radius = 0.0f;
  float scale = 1.0f;
  CanvasRect flat;
  const CanvasRect& area = frame_area(p);
  const PointF centre = centre_px(area, W, H);
  if (p.device_style != 6) {
    radius = p.bezel_radius;
    if (Q && !p.clip_rect) {
      const PlacedQuad outer =
          placed_subrect_quad(p, p.bezel[0], p.bezel[1], p.bezel[2], p.bezel[3], W, H);
      projected = absolute(outer.corners, centre);
      scale = outer.scale;
    } else {
      flat = {area.x - p.bezel[0] * area.w, area.y - p.bezel[1] * area.h,
              area.w * (1.0f + p.bezel[0] + p.bezel[2]), area.h * (1.0f + p.bezel[1] + p.bezel[3])};
    }
  } else {
    radius = p.clip_rect ? p.clip_rect->radius : p.screen_radius_px;
    if (Q) {
      if (p.clip_rect) {
        flat = p.clip_rect->rect;
      } else {
        projected = absolute(Q->corners, centre_px(p.content_rect, W, H));
        scale = Q->fit_scale;
      }
    } else {
      flat = area;
    }
  }

  Layer layer;
  layer.color = {0.0f, 0.0f, 0.0f, a};
  if (projected) {
    quad_into_layer(layer, *projected, look.offset, b, W, H);
    layer.radius_px = radius * scale;
    layer.mode = 12.0f;
    layer.mb = {0.0f, b, 1.0f, p.orbit ? p.orbit->weight : 0.0f};
  } else {
    layer.dst = {flat.x + (look.offset[0] - b) / W, flat.y + (look.offset[1] - b) / H,
                 flat.w + 2.0f * b / W, flat.h + 2.0f * b / H};
    layer.quad_px = {flat.w * W + 2.0f * b, flat.h * H + 2.0f * b};
    layer.radius_px = radius;
    layer.mode = 2.0f;
    layer.fx = {b, 0.0f, 0.0f, 0.0f};
    layer.mb = {0.0f, 1.0f, 1.0f, 0.0f};
  }
  return draw_layer(c, layer);
}

platform::Result<void> draw_bezel(Compositor& c, const ScreenPlacement& p, float W, float H) {
  if (p.device_style == 6) return {};
  const bool dark = p.device_theme == 1;
  if (p.device_style == 0) {
    const CanvasRect& area = frame_area(p);
    const PlacedQuad outer =
        placed_subrect_quad(p, p.bezel[0], p.bezel[1], p.bezel[2], p.bezel[3], W, H);
    Layer layer;
    quad_into_layer(layer, absolute(outer.corners, centre_px(area, W, H)), {0.0f, 0.0f}, 0.0f, W, H);
    layer.quad_px = {std::fmax(layer.quad_px[0], 1.0f), std::fmax(layer.quad_px[1], 1.0f)};
    layer.src = {outer.projective, 0.0f, 0.0f, 0.0f};
    layer.radius_px = outer.scale * p.bezel_radius;
    layer.mode = 14.0f;
    layer.color = dark ? std::array<float, 4>{0.165f, 0.165f, 0.18f, 1.0f}
                       : std::array<float, 4>{0.925f, 0.925f, 0.935f, 1.0f};
    // The window's own size, its title bar and a one-pixel line, in window pixels.
    const float ww = area.w * W * (1.0f + p.bezel[0] + p.bezel[2]);
    const float wh = area.h * H * (1.0f + p.bezel[1] + p.bezel[3]);
    layer.dst_prev = {ww, wh, p.bezel[1] * area.h * H, 1.0f};
    const float d = dark ? 1.0f : 0.0f;
    layer.mb = {d, d, d, dark ? 0.14f : 0.16f};
    return draw_layer(c, layer);
  }
  if (!p.clip_rect) return {};  // the body is the mesh
  Layer glass;
  glass.dst = {p.clip_rect->rect.x, p.clip_rect->rect.y, p.clip_rect->rect.w, p.clip_rect->rect.h};
  glass.quad_px = {p.clip_rect->rect.w * W, p.clip_rect->rect.h * H};
  glass.radius_px = p.clip_rect->radius;
  glass.mode = 1.0f;
  glass.color = dark ? kGlassDark : kGlassLight;
  return draw_layer(c, glass);
}

}  // namespace

ShadowLook shadow_look(const ScreenPlacement& p, float look_shadow) {
  ShadowLook look;
  const float v = p.pixel_scale;
  const float length = 16.0f * v / 1080.0f;
  look.blur = 40.0f * v / 1080.0f;
  look.alpha = 0.45f * look_shadow;
  std::array<float, 2> dir{0.0f, 1.0f};
  if (p.orbit && !p.clip_rect) {
    const float w = std::clamp(p.orbit->weight, 0.0f, 1.0f);
    const float L = std::hypot(0.4194f, 0.5792f);
    dir = {w * 0.4194f / L, w * 0.5792f / L + 1.0f - w};
    const float n = std::fmax(std::hypot(dir[0], dir[1]), 0.000001f);
    dir = {dir[0] / n, dir[1] / n};
  }
  look.offset = {dir[0] * length, dir[1] * length};
  return look;
}

std::optional<BodyOpening> straight_body_opening(const ScreenPlacement& p, float W, float H) {
  if (p.clip_rect || project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H)) return std::nullopt;
  const std::optional<Layer> body = device_frame_mesh(p, W, H);
  if (!body || body->fx[0] != 0.0f || body->fx[1] != 0.0f || body->fx[2] != 0.0f || body->mb[2] != 0.0f ||
      body->mb[3] != 0.0f) {
    return std::nullopt;
  }
  // Seen straight, the body's opening plane point under canvas point X is (X - origin) / S.
  const double S = body->src[3];
  const double ox = double(body->dst[0]) * W - body->src[0], oy = double(body->dst[1]) * H - body->src[1];
  const double inset = body->dst_prev[2], corner = 1.5 * double(body->dst_prev[1]);  // superellipse reach
  const double hx = (double(body->mb[0]) - inset) * S - 1.5, hy = (double(body->mb[1]) - inset) * S - 1.5;
  const double cx = hx - corner * S, cy = hy - corner * S;
  if (!std::isfinite(S + ox + oy + hx + hy + cx + cy)) return std::nullopt;
  BodyOpening opening;
  if (hx > 0 && cy > 0) opening.wide = PlaneBox{ox - hx, oy - cy, ox + hx, oy + cy};
  if (cx > 0 && hy > 0) opening.tall = PlaneBox{ox - cx, oy - hy, ox + cx, oy + hy};
  return opening;
}

std::optional<BoxSet> body_ring(const Compositor& c, const ScreenPlacement& p) {
  const float W = float(c.width), H = float(c.height);
  if (placement_changed(p, W, H)) return std::nullopt;
  const std::optional<BodyOpening> opening = straight_body_opening(p, W, H);
  if (!opening) return std::nullopt;
  const CanvasRect& r = p.content_rect;
  const double px0 = std::floor(double(r.x) * W) - 1.0, py0 = std::floor(double(r.y) * H) - 1.0;
  const double px1 = std::ceil(double(r.x + r.w) * W) + 1.0, py1 = std::ceil(double(r.y + r.h) * H) + 1.0;
  if (!std::isfinite(px0 + py0 + px1 + py1)) return std::nullopt;
  const std::optional<gpu::Box> picture = inner_pixels({px0, py0, px1, py1}, 0.0, c.width, c.height);
  if (!picture) return BoxSet{};
  BoxSet clear;
  for (const std::optional<PlaneBox>& part : {opening->wide, opening->tall}) {
    if (!part) continue;
    if (const auto box = inner_pixels(*part, 0.0, c.width, c.height)) clear.push_back(*box);
  }
  return boxes_without({*picture}, clear);
}

platform::Result<void> draw_screen_backing(Compositor& c, const ScreenPlacement& p, bool shadows,
                                           const BoxSet& hidden) {
  const float W = float(c.width);
  const float H = float(c.height);
  const auto Q = project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H);
  if (shadows) {
    if (auto r = draw_shadow(c, p, Q, W, H, hidden); !r) return r;
  }
  if (auto r = draw_bezel(c, p, W, H); !r) return r;
  if (body_ring(c, p)) {
    if (auto mesh = device_frame_mesh(p, W, H)) return draw_device_body(c, *mesh);
  }
  return {};
}

}  // namespace skylume
