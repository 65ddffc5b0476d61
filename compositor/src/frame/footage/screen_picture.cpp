#include "compositor/src/frame/footage/screen_picture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/footage/screen_layers.hpp"
#include "compositor/src/frame/geometry/bilinear_quad.hpp"
#include "compositor/src/frame/geometry/convex_polygons.hpp"
#include "compositor/src/frame/geometry/pixel_bands.hpp"
#include "compositor/src/frame/geometry/quad_homography.hpp"

namespace skylume {
namespace {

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

// How far in from both edges a rounded corner of radius 1 leaves a square corner's point inside
// (1 - 1 / sqrt 2, with a little to spare).
constexpr double kCornerCut = 0.3;

}  // namespace

platform::Result<void> draw_screen_picture(Compositor& c, const ScreenPlacement& p, const std::optional<FrameQuad>& Q,
                                           bool moved, const FrameViews& screen, const gpu::SrvPtr& dof, float W,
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

std::optional<Layer> flat_picture_on_canvas(const Compositor& c, const ScreenPlacement& p) {
  const float W = float(c.width), H = float(c.height);
  if (placement_changed(p, W, H) || project_frame_quad(p, p.content_rect.w * W, p.content_rect.h * H)) {
    return std::nullopt;
  }
  return flat_layer(p, false, W, H);
}

}  // namespace skylume
