#include "compositor/src/frame/footage/screen_composite.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/footage/screen_backing.hpp"
#include "compositor/src/frame/footage/screen_layers.hpp"
#include "compositor/src/frame/footage/screen_picture.hpp"
#include "compositor/src/frame/geometry/bilinear_quad.hpp"
#include "compositor/src/frame/geometry/convex_polygons.hpp"
#include "compositor/src/frame/geometry/pixel_bands.hpp"
#include "compositor/src/frame/geometry/quad_homography.hpp"
#include "compositor/src/timeline/device_mesh.hpp"

namespace skylume {
namespace {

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

bool screen_moves(const Compositor& c, const ScreenPlacement& p) {
  return placement_changed(p, float(c.width), float(c.height));
}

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

platform::Result<void> draw_screen_composite(Compositor& c, const ScreenPlacement& p, const std::optional<FrameQuad>& Q,
                                             const FrameViews& screen, const gpu::SrvPtr& dof, float W, float H,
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

}  // namespace skylume
