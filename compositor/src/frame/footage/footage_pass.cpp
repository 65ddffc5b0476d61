#include "compositor/src/frame/footage/footage_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/geometry/bilinear_quad.hpp"
#include "compositor/src/frame/geometry/convex_polygons.hpp"
#include "compositor/src/frame/geometry/pixel_bands.hpp"
#include "compositor/src/frame/geometry/quad_homography.hpp"
#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/media/picture_rgba.hpp"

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

PointF centre_px(const CanvasRect& r, float W, float H) {
  return {(r.x + r.w / 2.0f) * W, (r.y + r.h / 2.0f) * H};
}

// The rectangle the outer frame and the subrectangle quads are centred on.
const CanvasRect& frame_area(const ScreenPlacement& p) {
  return p.clip_rect ? p.clip_rect->rect : p.content_rect;
}

// By how much a window frame's top inset exceeds its side inset, pixels (0 for other styles).
float title_bar_px(const ScreenPlacement& p, float W, float H) {
  if (p.device_style != 0) return 0.0f;
  const CanvasRect& a = frame_area(p);
  return std::fmax(p.bezel[1] * a.h * H - p.bezel[0] * a.w * W, 0.0f);
}

void bind_planes(Compositor& c, const FrameViews& screen) {
  const gpu::SrvPtr planes[2] = {screen.luma, screen.chroma};
  c.device.set_shader_resources(0, planes);
}

void unbind_planes(Compositor& c) {
  const gpu::SrvPtr none[2] = {nullptr, nullptr};
  c.device.set_shader_resources(0, none);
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

// The picture of a flat screen: the content rectangle (cut by the clip rectangle), sampling the
// source window; none when the clip leaves nothing of it.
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

// An opaque picture drawn onto the canvas and, through a second target, its luma onto `luma`.
platform::Result<void> draw_with_luma(Compositor& c, const Layer& layer, const gpu::RtvPtr& luma) {
  auto program = c.layer_programs.program_of(c.device, LayerFamily::video_square_luma);
  if (!program) return std::unexpected(std::move(program.error()));
  if (auto uploaded = upload_layer_constants(c, layer); !uploaded) return uploaded;
  const gpu::RtvPtr both[2] = {c.targets.canvas_rtv, luma};
  c.device.set_render_targets(both);
  c.device.set_pixel_shader(*program);
  const std::uint64_t before = gpu::write_count(*c.targets.canvas);
  c.device.draw(4);
  note_canvas_draw(c, layer, before);
  c.device.set_render_target(c.targets.canvas_rtv);
  return {};
}

// The picture of a tilted screen through its quad Q.
Layer tilted_picture_layer(const ScreenPlacement& p, const FrameQuad& Q, bool moved, bool dof, float W, float H) {
  Layer layer;
  TiltLayerInputs inputs = tilt_inputs(p, W, H, dof, true);
  // A moving screen goes into the layer that the composite blurs along the move (draw_composite):
  // the picture there stands where it is now, or its own trail would blur it a second time, twice
  // as long as the frame around it.
  if (moved) inputs.prev.reset();
  tilt_quad_perspective(layer, Q, inputs);
  return layer;
}

platform::Result<void> draw_picture(Compositor& c, const ScreenPlacement& p,
                                    const std::optional<FrameQuad>& Q, bool moved,
                                    const FrameViews& screen, const gpu::SrvPtr& dof, float W,
                                    float H, const gpu::RtvPtr& luma) {
  if (!Q) {
    const std::optional<Layer> layer = flat_layer(p, moved, W, H);
    if (!layer) return {};
    bind_planes(c, screen);
    auto drawn = draw_picture_layer(c, *layer, luma);
    unbind_planes(c);
    return drawn;
  }
  c.device.set_shader_resource(5, dof);
  const Layer layer = tilted_picture_layer(p, *Q, moved, dof != nullptr, W, H);
  bind_planes(c, screen);
  // Inside its edges by the program that leaves out their distances, along them by its own, and
  // nowhere else (transparent there).
  const gpu::BoundState state = c.device.bound_state();
  const std::optional<TiltedPicturePixels> pixels =
      canvas_viewport_bound(c) ? tilted_picture_pixels(layer, c.width, c.height) : std::nullopt;
  platform::Result<void> drawn;
  if (!pixels) {
    drawn = draw_layer(c, layer);
  } else {
    const auto within_scissor = [&](const BoxSet& boxes) {
      return state.scissor ? boxes_inside(boxes, *state.scissor) : boxes;
    };
    for (const gpu::Box& box : within_scissor(pixels->edges)) {
      if (!drawn) break;
      c.device.set_scissor(box);
      drawn = draw_layer(c, layer);
    }
    for (const gpu::Box& box : within_scissor(pixels->inside)) {
      if (!drawn) break;
      c.device.set_scissor(box);
      drawn = draw_layer_as(c, layer, tilted_inside_family(layer));
    }
    c.device.set_scissor(state.scissor);
  }
  unbind_planes(c);
  c.device.set_shader_resource(5, nullptr);
  return drawn;
}

// The samples the blur of a flat screen's move needs: samples at most one pixel apart along the
// longest trail a corner of the picture leaves (its move times the strength), which the bilinear
// filter joins into the same smear as more would; at least 2, at most the taps the look asks for.
float motion_samples(const ScreenPlacement& p, float W, float H) {
  const CanvasRect& r = p.content_rect;
  const CanvasRect& q = p.prev_content_rect;
  const float dx = std::fmax(std::fabs(r.x - q.x), std::fabs(r.x + r.w - q.x - q.w)) * W;
  const float dy = std::fmax(std::fabs(r.y - q.y), std::fabs(r.y + r.h - q.y - q.h)) * H;
  const float trail = std::hypot(dx, dy) * std::clamp(p.motion_strength, 0.0f, 1.0f);
  const float taps = std::floor(p.motion_taps);
  if (!(trail + 1.0f < taps)) return p.motion_taps;  // NaN keeps the look's taps
  return std::fmax(std::ceil(trail) + 1.0f, 2.0f);
}

// Runs `draw` once per box of the bound target around `holes` (scissored), or once without holes.
template <typename Draw>
platform::Result<void> draw_around(Compositor& c, const BoxSet& holes, Draw draw) {
  if (holes.empty()) return draw();
  platform::Result<void> drawn;
  for (const gpu::Box& box : boxes_without({gpu::Box{0, 0, c.width, c.height}}, holes)) {
    if (!drawn) break;
    c.device.set_scissor(box);
    drawn = draw();
  }
  c.device.set_scissor(std::nullopt);
  return drawn;
}

}  // namespace

// The canvas pixels where every sample of a moving rectangle's composite that reads only the drawn
// layer (no interior named) lands on the canvas, two pixels to spare: there it draws what the
// program reading the drawn layer alone draws. A sample at lambda reads, for canvas point x, the
// point F + (x - R) / R.w * F.w of the canvas (F where the picture stands now, R = F + lambda (P - F)):
// inside it for x in the canvas's image under R, whose edges move linearly with lambda, so the
// canvas itself (lambda 0) and its image under the oldest sample bound all the others.

std::optional<gpu::Box> composite_samples_on_canvas(const Layer& layer, std::uint32_t width, std::uint32_t height) {
  const auto empty = [](const std::array<float, 4>& b) { return b[0] > b[2] || b[1] > b[3]; };
  if (layer_family(layer) != LayerFamily::screen_motion_blur_rect || !empty(layer.trail_a) || !empty(layer.trail_b)) {
    return std::nullopt;
  }
  const double s = std::clamp(double(layer.mb[1]), 0.0, 1.0);
  const auto& F = layer.fx;
  const auto& P = layer.dst_prev;
  double lo[2], hi[2];
  for (int i = 0; i < 2; ++i) {
    const double r = double(F[i]) + s * (double(P[i]) - F[i]), rw = double(F[i + 2]) + s * (double(P[i + 2]) - F[i + 2]);
    if (!(F[i + 2] > 0.0f) || !(rw > 0.0)) return std::nullopt;
    const double size = i == 0 ? width : height;
    lo[i] = std::max(0.0, r - double(F[i]) / F[i + 2] * rw) * size + 2.0;
    hi[i] = std::min(1.0, r + (1.0 - F[i]) / F[i + 2] * rw) * size - 2.0;
  }
  return pixels_within(std::ceil(lo[0]), std::ceil(lo[1]), std::floor(hi[0]), std::floor(hi[1]), width, height);
}

namespace {

// The corners of a layer's quad, A, B, C, D from the top left (fx, src_prev).
std::array<Point2, 4> quad_corners(const Layer& layer) {
  return {Point2{layer.fx[0], layer.fx[1]}, Point2{layer.fx[2], layer.fx[3]}, Point2{layer.src_prev[0], layer.src_prev[1]},
          Point2{layer.src_prev[2], layer.src_prev[3]}};
}

// The quad of a moving quad's composite at `lambda` of its trail, as the program mixes it: each
// corner moved toward its previous place (trail_a, trail_b) by lambda.
std::array<Point2, 4> quad_along_trail(const Layer& layer, double lambda) {
  std::array<Point2, 4> quad = quad_corners(layer);
  const std::array<Point2, 4> before{Point2{layer.trail_a[0], layer.trail_a[1]}, Point2{layer.trail_a[2], layer.trail_a[3]},
                                     Point2{layer.trail_b[0], layer.trail_b[1]}, Point2{layer.trail_b[2], layer.trail_b[3]}};
  for (int i = 0; i < 4; ++i) {
    quad[i] = {quad[i][0] + lambda * (before[i][0] - quad[i][0]), quad[i][1] + lambda * (before[i][1] - quad[i][1])};
  }
  return quad;
}

// A rectangle of the picture (x0, y0, x1, y1, inside the unit square) whose image through the
// bilinear quad `now` lies inside the canvas, `margin` in (fractions): the box between the canvas
// corners' picture points, shrunk about the canvas middle's until its image fits. A bilinear map
// bends the canvas's edges into curves in the picture, so the box is checked rather than trusted;
// its image is the convex quad of its corners' images. None when none fits.
std::optional<std::array<double, 4>> bilinear_picture_inside_canvas(const BilinearQuad& now, double margin) {
  const std::array<Point2, 4> canvas{Point2{0, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}};
  std::array<Point2, 4> picture{};
  for (int i = 0; i < 4; ++i) {
    const std::optional<Point2> t = now.inverse(canvas[i]);
    // A corner beyond the picture: the picture's own side bounds the box there.
    picture[i] = t ? *t : Point2{i == 0 || i == 3 ? 0.0 : 1.0, i < 2 ? 0.0 : 1.0};
  }
  const std::optional<Point2> middle = now.inverse({0.5, 0.5});
  if (!middle) return std::nullopt;
  const std::optional<PlaneBox> between = box_inside_quad(picture);
  if (!between) return std::nullopt;
  std::array<double, 4> box{std::max(between->left, 0.0), std::max(between->top, 0.0), std::min(between->right, 1.0),
                            std::min(between->bottom, 1.0)};
  for (int attempt = 0; attempt < 24; ++attempt) {
    if (!(box[2] > box[0]) || !(box[3] > box[1])) return std::nullopt;
    const std::array<Point2, 4> seen{now.forward({box[0], box[1]}), now.forward({box[2], box[1]}),
                                     now.forward({box[2], box[3]}), now.forward({box[0], box[3]})};
    const bool fits = convex_quad(seen) && std::all_of(seen.begin(), seen.end(), [&](const Point2& q) {
      return q[0] >= margin && q[0] <= 1.0 - margin && q[1] >= margin && q[1] <= 1.0 - margin;
    });
    if (fits) return box;
    for (int k = 0; k < 4; ++k) box[k] = (*middle)[k % 2] + 0.97 * (box[k] - (*middle)[k % 2]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<gpu::Box> tilted_composite_samples_on_canvas(const Layer& layer, std::uint32_t width,
                                                           std::uint32_t height) {
  const LayerFamily family = layer_family(layer);
  const bool projective = family == LayerFamily::screen_motion_blur_projective;
  if ((!projective && family != LayerFamily::screen_motion_blur_bilinear) || !(layer.mb[0] >= 1.0f) ||
      !(layer.mb[0] <= 64.0f)) {
    return std::nullopt;
  }
  const auto [A, B, C, D] = quad_corners(layer);
  // Points of the picture where it stands now, the corners of a quad whose image lies inside the
  // canvas: through a homography, the canvas's own corners' points (the canvas's whole preimage);
  // through a bilinear map, a rectangle of the picture seen inside the canvas (a pixel in), where
  // the program's inverse finds the picture's own point for every sample.
  std::array<Point2, 4> picture{};
  if (projective) {
    const std::optional<Homography> now = Homography::onto(A, B, C, D);
    if (!now) return std::nullopt;
    const std::array<Point2, 4> canvas{Point2{0, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}};
    for (int i = 0; i < 4; ++i) {
      const std::optional<Point2> t = now->inverse(canvas[i]);
      if (!t) return std::nullopt;
      picture[i] = *t;
    }
  } else {
    const std::optional<std::array<double, 4>> inside =
        bilinear_picture_inside_canvas(BilinearQuad{A, B, C, D}, 1.0 / std::min(width, height));
    if (!inside) return std::nullopt;
    const auto& r = *inside;
    picture = {Point2{r[0], r[1]}, Point2{r[2], r[1]}, Point2{r[2], r[3]}, Point2{r[0], r[3]}};
  }
  // Every sample's lambda the program may take: strength (1 - i / (n - 1)) for each sample count n
  // it may settle on (2 up to the layer's, or 1 at lambda 0), at most 16 samples each.
  const double strength = std::clamp(double(layer.mb[1]), 0.0, 1.0);
  const int most = std::max(int(layer.mb[0]), 2);
  PlaneBox box{0.0, 0.0, 1.0, 1.0};
  for (int n = 2; n <= most; ++n) {
    for (int i = 0; i < std::min(n, 16); ++i) {
      const double lambda = strength * (1.0 - double(i) / double(n - 1));
      const std::array<Point2, 4> quad = quad_along_trail(layer, lambda);
      // The pixels whose sample at lambda reads the canvas: where those picture points stand then.
      std::array<Point2, 4> reach{};
      if (projective) {
        const std::optional<Homography> then = Homography::onto(quad[0], quad[1], quad[2], quad[3]);
        if (!then) return std::nullopt;
        for (int k = 0; k < 4; ++k) {
          const std::optional<Point2> at = then->forward(picture[k]);
          if (!at) return std::nullopt;
          reach[k] = *at;
        }
      } else {
        const BilinearQuad then{quad[0], quad[1], quad[2], quad[3]};
        for (int k = 0; k < 4; ++k) reach[k] = then.forward(picture[k]);
        // Unfolded, so that the program's inverse there finds the point inside the rectangle.
        if (!convex_quad(quad) || !convex_quad(reach)) return std::nullopt;
      }
      const std::optional<PlaneBox> inside = box_inside_quad(reach);
      if (!inside) return std::nullopt;
      box = {std::max(box.left, inside->left), std::max(box.top, inside->top), std::min(box.right, inside->right),
             std::min(box.bottom, inside->bottom)};
    }
  }
  // Two pixels to spare for the program's rounding.
  return pixels_within(std::ceil(box.left * width + 2.0), std::ceil(box.top * height + 2.0),
                       std::floor(box.right * width - 2.0), std::floor(box.bottom * height - 2.0), width, height);
}

std::optional<BoxSet> tilted_composite_video_reach(const Layer& layer, std::uint32_t width, std::uint32_t height) {
  const LayerFamily family = layer_family(layer);
  if (family != LayerFamily::screen_motion_blur_projective && family != LayerFamily::screen_motion_blur_bilinear) {
    return std::nullopt;
  }
  const double W = width, H = height;
  const double strength = std::clamp(double(layer.mb[1]), 0.0, 1.0);
  const std::array<Point2, 4> now = quad_corners(layer), oldest = quad_along_trail(layer, strength);
  // Each quad along the trail is convex: the picture's image through it is the quad itself.
  if (!convex_quad(now) || !convex_quad(oldest)) return std::nullopt;
  // The picture where it stands now inside the canvas (a pixel in): every point of it a sample reads
  // lies on the drawn layer.
  const double m = 1.0 / std::min(W, H);
  if (std::all_of(now.begin(), now.end(),
                  [&](const Point2& q) { return q[0] >= m && q[0] <= 1.0 - m && q[1] >= m && q[1] <= 1.0 - m; })) {
    return BoxSet{};
  }
  // Otherwise a sample reads the picture only at a pixel of the picture's quad at its lambda, which
  // lies between its corners now and at the oldest sample: within the hull of both quads.
  std::array<Point2, 8> corners{};
  for (int i = 0; i < 4; ++i) {
    corners[i] = {now[i][0] * W, now[i][1] * H};
    corners[4 + i] = {oldest[i][0] * W, oldest[i][1] * H};
  }
  std::optional<BoxSet> hull = bands_over_convex(corners, 2.0, width, height);
  if (!hull || family == LayerFamily::screen_motion_blur_projective) return hull;
  // Through a bilinear quad a point of the picture moves along the trail by the corners' moves
  // weighted as the point is by them: no farther than the farthest corner's. A sample reads the
  // video at a pixel of a point now beyond the canvas, so within that distance of the picture's
  // part beyond an edge of the canvas: bands along those edges.
  double farthest = 0.0;
  for (int i = 0; i < 4; ++i) {
    farthest = std::max(farthest, std::hypot((oldest[i][0] - now[i][0]) * W, (oldest[i][1] - now[i][1]) * H));
  }
  if (!std::isfinite(farthest)) return hull;
  const double by = farthest + 2.0;
  double left = W, top = H, right = 0.0, bottom = 0.0;
  for (int i = 0; i < 4; ++i) {
    left = std::min(left, corners[i][0]), right = std::max(right, corners[i][0]);
    top = std::min(top, corners[i][1]), bottom = std::max(bottom, corners[i][1]);
  }
  const auto clamp_x = [&](double x) { return std::uint32_t(std::clamp(x, 0.0, W)); };
  const auto clamp_y = [&](double y) { return std::uint32_t(std::clamp(y, 0.0, H)); };
  const std::uint32_t y0 = clamp_y(std::floor(top - by)), y1 = clamp_y(std::ceil(bottom + by));
  const std::uint32_t x0 = clamp_x(std::floor(left - by)), x1 = clamp_x(std::ceil(right + by));
  BoxSet edges;
  if (left < 0.0) add_apart(edges, gpu::Box{0, y0, clamp_x(std::ceil(by)), y1});
  if (right > W) add_apart(edges, gpu::Box{clamp_x(std::floor(W - by)), y0, width, y1});
  if (top < 0.0) add_apart(edges, gpu::Box{x0, 0, x1, clamp_y(std::ceil(by))});
  if (bottom > H) add_apart(edges, gpu::Box{x0, clamp_y(std::floor(H - by)), x1, height});
  BoxSet reach;
  for (const gpu::Box& edge : edges) {
    for (const gpu::Box& box : boxes_inside(*hull, edge)) add_apart(reach, box);
  }
  return reach;
}

// How far in from both edges a rounded corner of radius 1 leaves a square corner's point inside
// (1 - 1 / sqrt 2, with a little to spare).
constexpr double kCornerCut = 0.3;

std::optional<TiltedPicturePixels> tilted_picture_pixels(const Layer& layer, std::uint32_t width, std::uint32_t height) {
  const LayerFamily family = layer_family(layer);
  const bool projective =
      family == LayerFamily::tilted_video_projective || family == LayerFamily::tilted_video_projective_still;
  const bool bilinear =
      family == LayerFamily::tilted_video_bilinear || family == LayerFamily::tilted_video_bilinear_still;
  if (!projective && !bilinear) return std::nullopt;
  const double size_x = layer.dst_prev[0], size_y = layer.dst_prev[1];
  if (!(size_x > 0.0) || !(size_y > 0.0)) return std::nullopt;
  const auto [A, B, C, D] = quad_corners(layer);
  const std::optional<Homography> homography = projective ? Homography::onto(A, B, C, D) : std::nullopt;
  if (projective && !homography) return std::nullopt;
  // The quad's point of picture point t, through the homography or the program's bilinear map.
  const auto place = [&](const Point2& t) -> std::optional<Point2> {
    if (homography) return homography->forward(t);
    const Point2 at = BilinearQuad{A, B, C, D}.forward(t);
    if (!std::isfinite(at[0]) || !std::isfinite(at[1])) return std::nullopt;
    return at;
  };
  // The picture's rectangle `by` picture pixels in (out when negative), on the target (the quad's
  // pixels start at its corner).
  const double ox = double(layer.dst[0]) * width, oy = double(layer.dst[1]) * height;
  const auto seen = [&](double by) -> std::optional<std::array<std::array<double, 2>, 4>> {
    const double u = by / size_x, v = by / size_y;
    std::array<std::array<double, 2>, 4> out{};
    const std::array<Point2, 4> corners{Point2{u, v}, Point2{1.0 - u, v}, Point2{1.0 - u, 1.0 - v}, Point2{u, 1.0 - v}};
    for (int i = 0; i < 4; ++i) {
      const std::optional<Point2> at = place(corners[i]);
      if (!at) return std::nullopt;
      out[i] = {(*at)[0] + ox, (*at)[1] + oy};
    }
    return out;
  };
  // A rectangle of the picture is seen as the quad of its corners either way (a bilinear map keeps
  // lines of constant u or v straight); the bands below find the pixels of a convex one only.
  // The program draws nothing beyond the edges' antialiased band (1.5 picture pixels).
  const auto outer = seen(-2.0);
  if (!outer || !convex_quad(*outer)) return std::nullopt;
  std::optional<BoxSet> reach = bands_over_convex(*outer, 2.0, width, height);
  if (!reach) return std::nullopt;
  TiltedPicturePixels pixels;
  // A box inside the rounded rectangle: its corners 0.293 radii in from both edges lie inside a
  // rounded corner (the program's superellipse, whatever its power, cuts the square corner's
  // diagonal there), and the antialiased band lies outside the edges. A picture pixel to spare.
  const double reach_in = kCornerCut * std::max(double(layer.radius_px), 0.0) + 1.0;
  const auto inner = reach_in < 0.5 * std::min(size_x, size_y) ? seen(reach_in) : std::nullopt;
  if (inner && convex_quad(*inner)) {
    // The quad's own rounded corners (color.w: all four, or the bottom two when negative).
    const double quad_radius = std::fabs(double(layer.color[3]));
    const double m = quad_radius > 0.0 ? kCornerCut * quad_radius + 1.0 : 0.0;
    const PlaneBox within{ox + m, oy + m, ox + double(layer.quad_px[0]) - m, oy + double(layer.quad_px[1]) - m};
    if (const std::optional<gpu::Box> quad_box = inner_pixels(within, 0.0, width, height)) {
      pixels.inside = boxes_inside(bands_inside_convex(*inner, 2.0, width, height), *quad_box);
    }
  }
  pixels.edges = boxes_without(*reach, pixels.inside);
  return pixels;
}

namespace {

platform::Result<void> draw_composite(Compositor& c, const ScreenPlacement& p,
                                      const std::optional<FrameQuad>& Q, const FrameViews& screen,
                                      const gpu::SrvPtr& dof, float W, float H,
                                      const std::optional<MovingVideoBoxes>& video) {
  // A tilted screen keeps the rectangle's destination, source and previous rectangle and sets the rest.
  Layer layer = moving_rect_composite(p, W, H, video);
  if (Q) {
    Layer tilted;
    tilt_quad_perspective(tilted, *Q, tilt_inputs(p, W, H, dof != nullptr, false));
    const float ox = tilted.dst[0] * W, oy = tilted.dst[1] * H;
    auto canvas = [&](float x, float y) { return std::array<float, 2>{(x + ox) / W, (y + oy) / H}; };
    const auto a = canvas(tilted.fx[0], tilted.fx[1]), b = canvas(tilted.fx[2], tilted.fx[3]);
    const auto cc = canvas(tilted.src_prev[0], tilted.src_prev[1]);
    const auto d = canvas(tilted.src_prev[2], tilted.src_prev[3]);
    layer.fx = {a[0], a[1], b[0], b[1]};
    layer.src_prev = {cc[0], cc[1], d[0], d[1]};
    if (tilted.trail_mb[0] > 0.0f) {
      const auto pa = canvas(tilted.trail_a[0], tilted.trail_a[1]);
      const auto pb = canvas(tilted.trail_a[2], tilted.trail_a[3]);
      const auto pc = canvas(tilted.trail_b[0], tilted.trail_b[1]);
      const auto pd = canvas(tilted.trail_b[2], tilted.trail_b[3]);
      layer.trail_a = {pa[0], pa[1], pb[0], pb[1]};
      layer.trail_b = {pc[0], pc[1], pd[0], pd[1]};
    } else {
      layer.trail_a = layer.fx;
      layer.trail_b = layer.src_prev;
    }
    layer.radius_px = p.screen_radius_px * Q->fit_scale;
    layer.color = {tilted.color[0], tilted.color[1], 0.0f, 1.0f};
    layer.mb = {p.motion_taps, p.motion_strength, 1.0f, tilted.dst_prev[3]};
    layer.trail_mb = tilted.mb;  // the focus plane of the depth of field
  }
  c.device.set_render_target(c.targets.canvas_rtv);
  c.device.set_shader_resource(2, c.targets.shadow.srv);
  c.device.set_shader_resource(5, dof);
  bind_planes(c, screen);
  // Around the interior the owner writes itself, if it does (deferred_picture.hpp). Where every
  // sample lands on the canvas, by the program that reads only the drawn layer.
  const std::optional<gpu::Box> on_canvas = Q ? tilted_composite_samples_on_canvas(layer, c.width, c.height)
                                              : composite_samples_on_canvas(layer, c.width, c.height);
  const LayerFamily reading_layer = !Q ? LayerFamily::screen_motion_blur_buffer
                                    : layer_family(layer) == LayerFamily::screen_motion_blur_bilinear
                                        ? LayerFamily::screen_motion_blur_bilinear_buffer
                                        : LayerFamily::screen_motion_blur_projective_buffer;
  // Each pixel once, but the interior the owner writes: where a sample may read the video (a
  // tilted picture's point beyond the canvas) by the layer's own program, elsewhere by the one
  // reading only the drawn layer.
  const gpu::Box whole{0, 0, c.width, c.height};
  const std::optional<BoxSet> video_reach = Q ? tilted_composite_video_reach(layer, c.width, c.height) : std::nullopt;
  BoxSet reads_video = video_reach ? boxes_inside(*video_reach, whole) : BoxSet{whole};
  if (on_canvas) reads_video = boxes_without(reads_video, {*on_canvas});
  reads_video = boxes_without(reads_video, c.picture_left_out);
  const BoxSet reads_layer = boxes_without(boxes_without({whole}, reads_video), c.picture_left_out);
  platform::Result<void> drawn;
  for (const gpu::Box& box : reads_video) {
    if (!drawn) break;
    c.device.set_scissor(box);
    drawn = draw_layer(c, layer);
  }
  for (const gpu::Box& box : reads_layer) {
    if (!drawn) break;
    c.device.set_scissor(box);
    drawn = draw_layer_as(c, layer, reading_layer);
  }
  c.device.set_scissor(std::nullopt);
  unbind_planes(c);
  c.device.set_shader_resource(2, nullptr);
  c.device.set_shader_resource(5, nullptr);
  return drawn;
}

}  // namespace

namespace {

// The pixel grid of a rounded picture drawn in pieces: its box and the side k of the corner boxes
// that hold the rounded edge. None when the layer is drawn whole (no radius, another program, a
// quad too small for a square cross between its corners, or corners that are not finite).
struct PictureTiles {
  double x0, y0, x1, y1, k;
};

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

}  // namespace

platform::Result<void> draw_picture_layer(Compositor& c, const Layer& layer, const gpu::RtvPtr& luma) {
  const float W = float(c.width), H = float(c.height);
  const BoxSet& left_out = c.picture_left_out;
  if (left_out.empty() && luma && opaque_cover(layer, c.width, c.height)) return draw_with_luma(c, layer, luma);
  const std::optional<PictureTiles> tiles = picture_tiles(layer, W, H);
  if (!tiles && left_out.empty()) return draw_layer(c, layer);
  // The pieces: a rounded picture's corners with the rounded program and the cross between them
  // with the square one (the boxes share no pixel, so no pixel blends twice); else the whole quad.
  Layer square = layer;
  square.radius_px = 0.0f;
  const bool square_luma = left_out.empty() && luma && opaque_cover(square, c.width, c.height);
  struct Piece {
    std::optional<gpu::Box> rect;
    const Layer* drawn;
  };
  std::vector<Piece> pieces;
  if (tiles) {
    const auto [x0, y0, x1, y1, k] = *tiles;
    auto box = [&](double l, double t, double r, double b) { return pixels_within(l, t, r, b, c.width, c.height); };
    pieces = {
        {box(x0, y0, x0 + k, y0 + k), &layer},       {box(x1 - k, y0, x1, y0 + k), &layer},
        {box(x0, y1 - k, x0 + k, y1), &layer},       {box(x1 - k, y1 - k, x1, y1), &layer},
        {box(x0 + k, y0, x1 - k, y0 + k), &square},  {box(x0, y0 + k, x1, y1 - k), &square},
        {box(x0 + k, y1 - k, x1 - k, y1), &square},
    };
  } else if (const auto cover = quad_cover(layer, c.width, c.height)) {
    pieces = {{cover->outer, &layer}};
  }
  // Around the interior left out, when there is one.
  if (!left_out.empty()) {
    std::vector<Piece> around;
    for (const Piece& piece : pieces) {
      if (!piece.rect) continue;
      for (const gpu::Box& rest : boxes_without({*piece.rect}, left_out)) around.push_back({rest, piece.drawn});
    }
    pieces = std::move(around);
  }
  platform::Result<void> drawn;
  for (const Piece& piece : pieces) {
    if (!piece.rect || box_empty(*piece.rect)) continue;
    c.device.set_scissor(piece.rect);
    drawn = piece.drawn == &square && square_luma ? draw_with_luma(c, square, luma) : draw_layer(c, *piece.drawn);
    if (!drawn) break;
  }
  c.device.set_scissor(std::nullopt);
  return drawn;
}

BoxSet picture_interior_strips(const Layer& layer, std::uint32_t width, std::uint32_t height) {
  const float W = float(width), H = float(height);
  const std::optional<PictureTiles> tiles = picture_tiles(layer, W, H);
  if (!tiles || opaque_cover(layer, width, height)) return {};
  Layer square = layer;
  square.radius_px = 0.0f;
  const auto cover = opaque_cover(square, width, height);
  if (!cover || box_empty(cover->inner)) return {};
  const auto [x0, y0, x1, y1, k] = *tiles;
  BoxSet strips;
  for (const auto& strip : {pixels_within(x0 + k, y0, x1 - k, y0 + k, width, height),
                            pixels_within(x0 + k, y1 - k, x1 - k, y1, width, height)}) {
    if (!strip) continue;
    if (const auto inside = box_intersection(*strip, cover->inner)) strips.push_back(*inside);
  }
  return strips;
}

std::optional<gpu::Box> picture_interior(const Layer& layer, std::uint32_t width, std::uint32_t height) {
  if (const auto cover = opaque_cover(layer, width, height)) {
    return box_empty(cover->inner) ? std::nullopt : std::optional(cover->inner);
  }
  const float W = float(width), H = float(height);
  const std::optional<PictureTiles> tiles = picture_tiles(layer, W, H);
  if (!tiles) return std::nullopt;
  // The middle band of the cross: drawn by the square program, which covers its pixels as a
  // square picture of the same quad does.
  Layer square = layer;
  square.radius_px = 0.0f;
  const auto cover = opaque_cover(square, width, height);
  const auto band = pixels_within(tiles->x0, tiles->y0 + tiles->k, tiles->x1, tiles->y1 - tiles->k, width, height);
  if (!cover || !band) return std::nullopt;
  return box_intersection(cover->inner, *band);
}

DofSize depth_of_field_size(std::uint32_t W, std::uint32_t H) {
  DofSize s;
  s.width = std::max((W + 1) / 2, 1u);
  s.height = std::max((H + 1) / 2, 1u);
  const std::uint32_t side = std::max(s.width, s.height);
  std::uint32_t levels = 0;
  for (std::uint32_t v = side; v > 0; v >>= 1) ++levels;  // floor(log2(side)) + 1
  s.mips = std::min(levels, 5u);
  return s;
}

bool placement_is_3d(const ScreenPlacement& p) {
  return p.orbit.has_value() || std::fabs(p.tilt[0]) >= 0.01f || std::fabs(p.tilt[1]) >= 0.01f ||
         std::fabs(p.tilt[2]) >= 0.01f;
}

platform::Result<gpu::SrvPtr> prepare_depth_of_field(Compositor& c, const ScreenPlacement& p,
                                                     const FrameViews& screen, const AVFrame* picture) {
  if (!p.depth_of_field || !placement_is_3d(p)) return gpu::SrvPtr{};
  const DofSize size = depth_of_field_size(c.width, c.height);
  if (!c.dof_target || c.dof_target->width != size.width || c.dof_target->height != size.height) {
    gpu::TextureDesc desc;
    desc.width = size.width;
    desc.height = size.height;
    desc.mip_levels = size.mips;
    desc.array_size = 1;
    desc.format = gpu::Format::rgba8;
    desc.usage = gpu::Usage::default_;
    desc.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
    desc.misc_flags = gpu::misc_generate_mips;
    auto texture = c.device.create_texture_2d(desc);
    if (!texture) return std::unexpected(std::move(texture.error()));
    gpu::set_name(**texture, "depth_of_field");
    auto rtv = c.device.create_render_target_view(*texture);
    if (!rtv) return std::unexpected(std::move(rtv.error()));
    auto srv = c.device.create_shader_resource_view(*texture);
    if (!srv) return std::unexpected(std::move(srv.error()));
    OwnedTarget made;
    made.texture = std::move(*texture);
    made.rtv = std::move(*rtv);
    made.srv = std::move(*srv);
    made.width = size.width;
    made.height = size.height;
    c.dof_target = std::move(made);
  }
  const OwnedTarget& target = *c.dof_target;
  if (picture) {
    // Sampled and shrunk on the CPU and uploaded level by level: the program's pass over the whole
    // copy and the passes that make its mips cost several times more on the software rasteriser.
    const std::uint32_t levels = size.mips;
    const auto side = [](std::uint32_t n, std::uint32_t level) { return std::max(n >> level, 1u); };
    c.dof_levels.resize(levels);
    for (std::uint32_t level = 0; level < levels; ++level) {
      const std::uint32_t w = side(target.width, level), h = side(target.height, level);
      std::vector<std::uint8_t>& pixels = c.dof_levels[level];
      pixels.resize(std::size_t(w) * h * 4);
      if (level == 0) {
        if (auto sampled = resample_picture_rgba(*picture, w, h, pixels, std::size_t(w) * 4); !sampled) {
          return std::unexpected(std::move(sampled.error()));
        }
      } else {
        shrink_rgba_level(c.dof_levels[level - 1], side(target.width, level - 1), side(target.height, level - 1),
                          pixels, w, h);
      }
      c.device.update_subresource(target.texture, level, nullptr, pixels.data(), w * 4);
    }
    bind_canvas_pipeline(c);
    return target.srv;
  }
  bind_canvas_pipeline(c);
  c.device.set_shader_resource(5, nullptr);
  c.device.set_render_target(target.rtv);
  c.device.clear_render_target_view(target.rtv, {0.0f, 0.0f, 0.0f, 0.0f});
  c.device.set_viewport({0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f});
  Layer layer;
  layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.src = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.quad_px = {float(target.width), float(target.height)};
  layer.mode = 0.0f;
  layer.color = {1.0f, 1.0f, 1.0f, 1.0f};
  layer.src_prev = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.dst_prev = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.mb = {1.0f, 0.0f, 1.0f, 0.0f};
  bind_planes(c, screen);
  auto drawn = draw_layer(c, layer);
  unbind_planes(c);
  bind_canvas_pipeline(c);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  c.device.generate_mips(target.srv);
  return target.srv;
}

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

std::optional<Layer> flat_picture_on_canvas(const Compositor& c, const ScreenPlacement& p) {
  const float W = float(c.width), H = float(c.height);
  if (placement_changed(p, W, H) || project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H)) {
    return std::nullopt;
  }
  return flat_layer(p, false, W, H);
}

namespace {

// Too thin to keep a box a few pixels in: none.
std::optional<PlaneBox> thick_enough(const PlaneBox& b) {
  if (!std::isfinite(b.left + b.top + b.right + b.bottom) || b.right - b.left < 8 || b.bottom - b.top < 8) {
    return std::nullopt;
  }
  return b;
}

// A pixel further in from an interior: where the composite may read the video itself.
PlaneBox pixel_in(const PlaneBox& b) { return {b.left + 1.0, b.top + 1.0, b.right - 1.0, b.bottom - 1.0}; }

// The whole canvas pixels of a flat screen moving with its blur whose every sample reads the
// picture inside `inner` (canvas pixels where the picture stands now).
std::optional<gpu::Box> pixels_sampling_inside(const Compositor& c, const ScreenPlacement& p,
                                               const PlaneBox& inner) {
  const float W = float(c.width), H = float(c.height);
  const double l = inner.left, t = inner.top, r = inner.right, b = inner.bottom;
  // A sample at lambda reads, for canvas point x, the point of the picture now at
  // F.x + (x - R.x) / R.w * F.w with R = F + lambda (P - F): inside [l, r] for x inside the picture
  // box mapped onto R. Each edge moves linearly with lambda, so the samples at 0 and at the
  // strength bound all the others.
  const double s = std::clamp(double(p.motion_strength), 0.0, 1.0);
  const CanvasRect& F = p.content_rect;
  const CanvasRect& P = p.prev_content_rect;
  const double rx = F.x + s * (P.x - F.x), ry = F.y + s * (P.y - F.y);
  const double rw = F.w + s * (P.w - F.w), rh = F.h + s * (P.h - F.h);
  if (!(rw > 0) || !(rh > 0) || !(F.w > 0) || !(F.h > 0)) return std::nullopt;
  auto onto_x = [&](double e) { return (rx + (e / W - F.x) / F.w * rw) * W; };
  auto onto_y = [&](double e) { return (ry + (e / H - F.y) / F.h * rh) * H; };
  // Whole pixels whose centres lie inside both boxes, a pixel further in for rounding.
  const double x0 = std::ceil(std::max(l, onto_x(l))) + 1.0, x1 = std::floor(std::min(r, onto_x(r))) - 1.0;
  const double y0 = std::ceil(std::max(t, onto_y(t))) + 1.0, y1 = std::floor(std::min(b, onto_y(b))) - 1.0;
  const double cx0 = std::max(x0, 0.0), cy0 = std::max(y0, 0.0);
  const double cx1 = std::min(x1, double(W)), cy1 = std::min(y1, double(H));
  if (!(cx1 > cx0) || !(cy1 > cy0)) return std::nullopt;
  return gpu::Box{std::uint32_t(cx0), std::uint32_t(cy0), std::uint32_t(cx1), std::uint32_t(cy1)};
}

}  // namespace

std::optional<MovingVideoBoxes> moving_video_boxes(const Compositor& c, const ScreenPlacement& p) {
  const float W = float(c.width), H = float(c.height);
  if (!placement_changed(p, W, H) || project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H)) {
    return std::nullopt;
  }
  // A device body moves with its picture: seen straight, its opening lets the picture show.
  std::optional<BodyOpening> opening;
  if (device_frame_mesh(p, W, H)) {
    opening = straight_body_opening(p, W, H);
    if (!opening || !opening->wide) return std::nullopt;
  }
  const std::optional<Layer> layer = flat_layer(p, true, W, H);
  // An opaque picture with an interior on the canvas (picture_interior).
  if (!layer || !picture_interior(*layer, c.width, c.height)) return std::nullopt;
  const PlaneBox quad{double(layer->dst[0]) * W + 1.0, double(layer->dst[1]) * H + 1.0,
                          double(layer->dst[0] + layer->dst[2]) * W - 1.0,
                          double(layer->dst[1] + layer->dst[3]) * H - 1.0};
  PlaneBox band = quad;
  std::optional<PlaneBox> columns;
  if (const std::optional<PictureTiles> tiles = picture_tiles(*layer, W, H)) {
    band.top = std::max(band.top, tiles->y0 + tiles->k);
    band.bottom = std::min(band.bottom, tiles->y1 - tiles->k);
    PlaneBox between = quad;
    between.left = std::max(between.left, tiles->x0 + tiles->k);
    between.right = std::min(between.right, tiles->x1 - tiles->k);
    columns = thick_enough(between);
  }
  if (opening) {
    const auto meet = [](const PlaneBox& a, const PlaneBox& b) {
      return PlaneBox{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                          std::min(a.bottom, b.bottom)};
    };
    band = meet(band, *opening->wide);
    const PlaneBox between = columns ? *columns : quad;
    columns = opening->tall ? thick_enough(meet(between, *opening->tall)) : std::nullopt;
  }
  const std::optional<PlaneBox> thick_band = thick_enough(band);
  if (!thick_band) return std::nullopt;
  return MovingVideoBoxes{pixel_in(*thick_band), columns ? std::optional(pixel_in(*columns)) : std::nullopt};
}

Layer moving_rect_composite(const ScreenPlacement& p, float W, float H, const std::optional<MovingVideoBoxes>& video) {
  Layer layer;
  layer.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  layer.src = p.source_window;
  layer.quad_px = {p.content_rect.w * W, p.content_rect.h * H};
  layer.mode = 18.0f;
  const CanvasRect& pr = p.prev_content_rect;
  layer.dst_prev = {pr.x, pr.y, pr.w, pr.h};
  // A flat screen moves from one rectangle to another: the rectangle program (mb.z 0) finds
  // each sample's place by a division where the quad program solves a bilinear quad, the same
  // place for a rectangle.
  const CanvasRect& r = p.content_rect;
  layer.fx = {r.x, r.y, r.w, r.h};
  layer.radius_px = p.screen_radius_px;
  layer.color = {0.0f, 0.0f, 0.0f, 1.0f};
  layer.mb = {motion_samples(p, W, H), p.motion_strength, 0.0f, 0.0f};
  // No interior read from the video (empty boxes) unless one is named below.
  layer.trail_a = {1.0f, 1.0f, 0.0f, 0.0f};
  layer.trail_b = {1.0f, 1.0f, 0.0f, 0.0f};
  if (r.w > 0.0f && r.h > 0.0f) {
    // Canvas pixels of the picture where it stands now, as fractions of the picture.
    const double x = double(r.x) * W, y = double(r.y) * H, w = double(r.w) * W, h = double(r.h) * H;
    const auto fractions = [&](const PlaneBox& b) {
      return std::array<float, 4>{float((b.left - x) / w), float((b.top - y) / h), float((b.right - x) / w),
                                  float((b.bottom - y) / h)};
    };
    if (video) layer.trail_a = fractions(video->band);
    if (video && video->columns) layer.trail_b = fractions(*video->columns);
  }
  return layer;
}

BoxSet moving_picture_pixels(const Compositor& c, const ScreenPlacement& p) {
  const std::optional<MovingVideoBoxes> video = moving_video_boxes(c, p);
  const std::optional<gpu::Box> rows = video ? pixels_sampling_inside(c, p, video->band) : std::nullopt;
  if (!rows) return {};
  BoxSet pixels{*rows};
  if (video->columns) {
    if (const std::optional<gpu::Box> columns = pixels_sampling_inside(c, p, *video->columns)) pixels.push_back(*columns);
  }
  return pixels;
}

bool screen_moves(const Compositor& c, const ScreenPlacement& p) {
  return placement_changed(p, float(c.width), float(c.height));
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

BoxSet tilted_picture_cover(const Compositor& c, const ScreenPlacement& p) {
  const float W = float(c.width);
  const float H = float(c.height);
  const auto Q = project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H);
  if (!Q) return {};
  // Where it stands now, moved or not: its coverage does not depend on its trail.
  const std::optional<TiltedPicturePixels> pixels =
      tilted_picture_pixels(tilted_picture_layer(p, *Q, false, false, W, H), c.width, c.height);
  return pixels ? pixels->inside : BoxSet{};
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

platform::Result<void> draw_screen(Compositor& c, const ScreenPlacement& p, bool shadows,
                                   const FrameViews& screen, const gpu::SrvPtr& dof, const gpu::RtvPtr& luma) {
  const float W = float(c.width);
  const float H = float(c.height);
  const auto Q = project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H);
  const bool moved = placement_changed(p, W, H);
  // A flat screen moving with its blur: the composite reads the picture's interior from the video
  // itself (a pixel in from its edge), so the shadow buffer needs nothing two pixels in from it.
  const std::optional<MovingVideoBoxes> video = moved ? moving_video_boxes(c, p) : std::nullopt;
  BoxSet hole;
  if (video) {
    for (const std::optional<PlaneBox>& reads_video : {std::optional(video->band), video->columns}) {
      const auto inner = reads_video ? inner_pixels(*reads_video, 1.0, c.width, c.height) : std::nullopt;
      if (inner) add_apart(hole, *inner);
    }
  }
  if (moved) {
    if (auto made = c.ensure_shadow_target(); !made) return made;
    c.device.set_render_target(c.targets.shadow.rtv);
    // Nothing in the hole is read: the rest is cleared.
    if (!hole.empty()) {
      const BoxSet around = boxes_without({gpu::Box{0, 0, c.width, c.height}}, hole);
      c.device.clear_view(c.targets.shadow.rtv, {0.0f, 0.0f, 0.0f, 0.0f}, around);
    } else {
      c.device.clear_render_target_view(c.targets.shadow.rtv, {0.0f, 0.0f, 0.0f, 0.0f});
    }
    // A tilted picture replaces its inside in the buffer too: the shadow under it is left out.
    const BoxSet under_picture = Q ? tilted_picture_cover(c, p) : BoxSet{};
    auto backing = draw_around(c, hole, [&] { return draw_screen_backing(c, p, shadows, under_picture); });
    if (!backing) return backing;
  }
  // The canvas's left-out box is no concern of the shadow buffer; its hole is.
  const BoxSet left_out = moved ? std::exchange(c.picture_left_out, hole) : c.picture_left_out;
  auto picture = draw_picture(c, p, Q, moved, screen, dof, W, H, luma);
  c.picture_left_out = left_out;
  if (!picture) return picture;
  if (auto mesh = device_frame_mesh(p, W, H)) {
    // Into the shadow buffer with a moving screen; else over the canvas, kept while it repeats:
    // over the picture only where they meet when the backdrop holds it (body_ring).
    if (moved) {
      if (auto r = draw_device_layer(c, *mesh); !r) return r;
    } else if (const std::optional<BoxSet> ring = body_ring(c, p)) {
      for (const gpu::Box& box : *ring) {
        c.device.set_scissor(box);
        auto r = draw_device_body(c, *mesh);
        c.device.set_scissor(std::nullopt);
        if (!r) return r;
      }
    } else if (auto r = draw_device_body(c, *mesh); !r) {
      return r;
    }
  }
  if (moved) return draw_composite(c, p, Q, screen, dof, W, H, video);
  return {};
}

}  // namespace skylume
