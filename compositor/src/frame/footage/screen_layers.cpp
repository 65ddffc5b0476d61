#include "compositor/src/frame/footage/screen_layers.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/frame/core/layer_constants.hpp"

namespace skylume {

const CanvasRect& frame_area(const ScreenPlacement& p) {
  return p.clip_rect ? p.clip_rect->rect : p.content_rect;
}

PointF centre_px(const CanvasRect& r, float W, float H) {
  return {(r.x + r.w / 2.0f) * W, (r.y + r.h / 2.0f) * H};
}

float title_bar_px(const ScreenPlacement& p, float W, float H) {
  if (p.device_style != 0) return 0.0f;
  const CanvasRect& a = frame_area(p);
  return std::fmax(p.bezel[1] * a.h * H - p.bezel[0] * a.w * W, 0.0f);
}

TiltLayerInputs tilt_inputs(const ScreenPlacement& p, float W, float H, bool dof, bool with_clip) {
  TiltLayerInputs in;
  in.size = {p.content_rect.w * W, p.content_rect.h * H};
  in.centre = centre_px(p.content_rect, W, H);
  in.source_rect = p.source_window;
  in.focus = p.focus;
  in.radius = (with_clip && p.clip_rect) ? p.clip_rect->radius : p.screen_radius_px;
  in.title_bar = title_bar_px(p, W, H);
  in.depth_of_field = dof;
  in.canvas = {W, H};
  if (with_clip && p.clip_rect) {
    in.clip = LayerClip{p.clip_rect->rect, p.clip_rect->radius, p.clip_rect->flags};
  }
  in.prev = tilted_frame_quad(p, W, H);
  return in;
}

std::optional<Layer> flat_layer(const ScreenPlacement& p, bool moved, float W, float H) {
  CanvasRect dst = p.content_rect;
  std::array<float, 4> src = p.source_window;
  float radius = p.screen_radius_px;
  if (p.clip_rect) {
    const auto inside = intersect_rect(p.clip_rect->rect, p.content_rect);
    if (!inside) return std::nullopt;
    const CanvasRect& cr = p.content_rect;
    const float sw = p.source_window[2] - p.source_window[0];
    const float sh = p.source_window[3] - p.source_window[1];
    src = {p.source_window[0] + (inside->x - cr.x) / cr.w * sw,
           p.source_window[1] + (inside->y - cr.y) / cr.h * sh,
           p.source_window[0] + (inside->x + inside->w - cr.x) / cr.w * sw,
           p.source_window[1] + (inside->y + inside->h - cr.y) / cr.h * sh};
    dst = *inside;
    radius = p.clip_rect->radius;
  }
  Layer layer;
  layer.dst = {dst.x, dst.y, dst.w, dst.h};
  layer.src = src;
  layer.quad_px = {dst.w * W, dst.h * H};
  layer.radius_px = radius;
  layer.mode = 0.0f;
  layer.color = {0.0f, 0.0f, 0.0f, 1.0f};
  layer.src_prev = p.source_window;
  const CanvasRect& pr = p.prev_content_rect;
  layer.dst_prev = {pr.x, pr.y, pr.w, pr.h};
  // A picture that stands where it stood is one sample at every pixel whatever the blur asks:
  // every tap would read the same place (the program's own test agrees), and one sample keeps the
  // one-sample programs and the export's CPU sampler for it.
  const bool still = pr.x == p.content_rect.x && pr.y == p.content_rect.y && pr.w == p.content_rect.w &&
                     pr.h == p.content_rect.h;
  layer.mb = {moved || still ? 1.0f : p.motion_taps, p.motion_strength, title_bar_px(p, W, H),
              p.device_style == 0 ? 1.0f : 0.0f};
  return layer;
}

Layer tilted_picture_layer(const ScreenPlacement& p, const FrameQuad& Q, bool moved, bool dof, float W, float H) {
  Layer layer;
  TiltLayerInputs inputs = tilt_inputs(p, W, H, dof, true);
  // A moving screen goes into the layer that the composite blurs along the move (draw_screen_composite):
  // the picture there stands where it is now, or its own trail would blur it a second time, twice
  // as long as the frame around it.
  if (moved) inputs.prev.reset();
  tilt_quad_perspective(layer, Q, inputs);
  return layer;
}

std::array<Point2, 4> quad_corners(const Layer& layer) {
  return {Point2{layer.fx[0], layer.fx[1]}, Point2{layer.fx[2], layer.fx[3]}, Point2{layer.src_prev[0], layer.src_prev[1]},
          Point2{layer.src_prev[2], layer.src_prev[3]}};
}

std::optional<PictureTiles> picture_tiles(const Layer& layer, float W, float H) {
  if (!(layer.radius_px > 0.0f) || layer_family(layer) != LayerFamily::video_plain) return std::nullopt;
  PictureTiles t;
  t.x0 = std::floor(double(layer.dst[0]) * W), t.y0 = std::floor(double(layer.dst[1]) * H);
  t.x1 = std::ceil(double(layer.dst[0] + layer.dst[2]) * W);
  t.y1 = std::ceil(double(layer.dst[1] + layer.dst[3]) * H);
  // The rounded edge reaches at most 1.42 radii from a corner (and never past the half size);
  // the title bar's joined shape only squares the top corners. Two pixels to spare.
  const double half = 0.5 * std::min(double(layer.quad_px[0]), double(layer.quad_px[1]));
  t.k = std::ceil(std::min(half, 1.5 * double(layer.radius_px))) + 2.0;
  if (!std::isfinite(t.x0 + t.y0 + t.x1 + t.y1 + t.k) || t.x1 - t.x0 <= 2.0 * t.k || t.y1 - t.y0 <= 2.0 * t.k) {
    return std::nullopt;
  }
  return t;
}

void bind_planes(Compositor& c, const FrameViews& screen) {
  const gpu::SrvPtr planes[2] = {screen.luma, screen.chroma};
  c.device.set_shader_resources(0, planes);
}

void unbind_planes(Compositor& c) {
  const gpu::SrvPtr none[2] = {nullptr, nullptr};
  c.device.set_shader_resources(0, none);
}

}  // namespace skylume
