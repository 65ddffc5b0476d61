#include "compositor/src/frame/footage/device_body.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/footage/footage_pass.hpp"
#include "compositor/src/frame/geometry/pixel_bands.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"

namespace skylume {
namespace {

struct PixelBox {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width() const { return std::uint32_t(x1 - x0); }
  std::uint32_t height() const { return std::uint32_t(y1 - y0); }
};

// The whole pixels the layer's quad touches, inside the canvas (empty when it misses it).
PixelBox pixel_box(const Layer& layer, std::uint32_t w, std::uint32_t h) {
  const double W = w, H = h;
  auto clamp_to = [](double v, double hi) {
    if (!(v > 0.0)) return 0.0;  // NaN too
    return std::min(v, hi);
  };
  PixelBox box;
  box.x0 = std::int32_t(clamp_to(std::floor(double(layer.dst[0]) * W), W));
  box.y0 = std::int32_t(clamp_to(std::floor(double(layer.dst[1]) * H), H));
  box.x1 = std::int32_t(clamp_to(std::ceil(double(layer.dst[0] + layer.dst[2]) * W), W));
  box.y1 = std::int32_t(clamp_to(std::ceil(double(layer.dst[1] + layer.dst[3]) * H), H));
  box.x1 = std::max(box.x1, box.x0);
  box.y1 = std::max(box.y1, box.y0);
  return box;
}

bool same_record(const Layer& a, const Layer& b) {
  return std::memcmp(&a, &b, sizeof(Layer)) == 0;  // bit for bit: what the shader reads
}

bool holds(const Compositor& c, const Layer& body) {
  const auto& kept = c.device_body_cache;
  return kept && kept->holds_body && kept->canvas_width == c.width && kept->canvas_height == c.height &&
         same_record(kept->layer, body);
}

// Whether the body is seen straight: no turn and no camera offset.
bool seen_straight(const Layer& body) {
  return body.fx[0] == 0.0f && body.fx[1] == 0.0f && body.fx[2] == 0.0f && body.mb[2] == 0.0f && body.mb[3] == 0.0f;
}

// Forgets the kept body, keeping its texture for the next one.
void forget_kept_body(Compositor& c) {
  if (c.device_body_cache) c.device_body_cache->holds_body = false;
}

// Body (0) or its shadow (1): the shadow carries a softness.
std::size_t kind_of(const Layer& layer) { return layer.dst_prev[3] > 0.0f ? 1 : 0; }

// Notes the layer as the last record of its kind drawn; whether it repeats the record drawn before
// is decided at the first draw of its kind in a frame, so that the pieces of one frame (draws
// around holes) agree.
void note_seen(Compositor& c, const Layer& layer) {
  DeviceLayerSeen& seen = c.device_layers_seen[kind_of(layer)];
  if (seen.frame != c.frames_rendered || !seen.layer || !same_record(*seen.layer, layer)) {
    seen.repeated = seen.layer && same_record(*seen.layer, layer);
    seen.layer = layer;
    seen.frame = c.frames_rendered;
  }
}

constexpr std::uint32_t kTile = 64;
constexpr std::uint64_t kMaxLevelTexels = 12u << 20;
constexpr std::uint32_t kMaxLevelSide = 8192;
constexpr std::size_t kLevelsKept = 6;
// A shadow's soft edge varies smoothly over its softness (40 pixels of a 1080-line canvas): traced
// at a fraction of its scale and laid with the bilinear filter, a texel for every quarter of its
// softness or less, it keeps its look (an eighth of the scale against a direct trace: 64 dB PSNR,
// luma, over a tilted export's frames). None (traced directly) below 8 pixels.
double shadow_shrink(const Layer& shadow) {
  const float softness = shadow.dst_prev[3];
  if (softness >= 16.0f) return 8.0;
  if (softness >= 8.0f) return 4.0;
  return 0.0;
}
// Pixel-sized details (the opening's inset, the shadow's softness) are drawn on a level at their
// size times 2^(1/6): laid at the frame's scale, 2^(-1/3) to 1 of the level's, they land within
// 12 % of their size.
const double kMidStep = std::exp2(1.0 / 6.0);

// The point of the canvas (pixels) the layer's model coordinates are centred on: the quad's corner
// less its offset from it.
std::array<double, 2> origin_of(const Layer& layer, std::uint32_t W, std::uint32_t H) {
  return {double(layer.dst[0]) * W - double(layer.src[0]), double(layer.dst[1]) * H - double(layer.src[1])};
}

// The texels of a level box [x0, x0 + w) x [y0, y0 + h) (level pixels about the origin) that a
// layer's visible pixels inside `visible` read, two texels to spare; none when they miss it.
std::optional<gpu::Box> texels_read(const DeviceBodyLevel& level, double ratio, const std::array<double, 2>& origin,
                                    const gpu::Box& visible) {
  const double u0 = (double(visible.left) - origin[0]) * ratio - level.x0 - 2.0;
  const double v0 = (double(visible.top) - origin[1]) * ratio - level.y0 - 2.0;
  const double u1 = (double(visible.right) - origin[0]) * ratio - level.x0 + 2.0;
  const double v1 = (double(visible.bottom) - origin[1]) * ratio - level.y0 + 2.0;
  if (!(u0 >= 0.0) || !(v0 >= 0.0) || !(u1 <= double(level.width)) || !(v1 <= double(level.height))) {
    return std::nullopt;
  }
  return gpu::Box{std::uint32_t(std::floor(u0)), std::uint32_t(std::floor(v0)), std::uint32_t(std::ceil(u1)),
                  std::uint32_t(std::ceil(v1))};
}

// A level texture's side for `n` texels: rounded up to 256, so that a level of about the same size
// can take the texture later, at most kMaxLevelSide.
std::uint32_t level_texture_side(std::uint32_t n) { return std::min((n + 255u) / 256u * 256u, kMaxLevelSide); }

std::uint64_t texels_of(const RgbaTarget& t) { return std::uint64_t(t.width) * t.height; }

// A new level of `step` for the layer (scale ratio `ratio` = the level's pixels per model unit over
// the layer's, about 1 / `shrink`): the layer's box about its origin, grown by 8 texels, drawn
// nowhere yet, cut to what the frames of this step may see: the canvas pixels `on_canvas` of its
// quad (about `origin`) grown by an eighth of the canvas on each side (the camera moves a little
// while the scale stays in one step; a frame that reads beyond makes the level again). Fresh texture
// memory costs the more the larger it is. None when it would be too large or the texture cannot be
// made.
std::optional<DeviceBodyLevel> make_level(Compositor& c, const Layer& layer, int step, double ratio, double shrink,
                                          const std::array<double, 2>& origin, const gpu::Box& on_canvas) {
  double left = double(layer.src[0]) * ratio, top = double(layer.src[1]) * ratio;
  double right = left + double(layer.quad_px[0]) * ratio, bottom = top + double(layer.quad_px[1]) * ratio;
  const double grow_x = 0.125 * c.width * ratio, grow_y = 0.125 * c.height * ratio;
  left = std::max(left, (double(on_canvas.left) - origin[0]) * ratio - grow_x);
  top = std::max(top, (double(on_canvas.top) - origin[1]) * ratio - grow_y);
  right = std::min(right, (double(on_canvas.right) - origin[0]) * ratio + grow_x);
  bottom = std::min(bottom, (double(on_canvas.bottom) - origin[1]) * ratio + grow_y);
  if (!std::isfinite(left + top + right + bottom) || !(right > left) || !(bottom > top)) return std::nullopt;
  DeviceBodyLevel level;
  level.step = step;
  level.x0 = std::int32_t(std::floor(left)) - 8;
  level.y0 = std::int32_t(std::floor(top)) - 8;
  const double w = std::ceil(right) + 8.0 - level.x0, h = std::ceil(bottom) + 8.0 - level.y0;
  if (!(w >= 1.0 && h >= 1.0 && w <= kMaxLevelSide && h <= kMaxLevelSide) || w * h > double(kMaxLevelTexels)) {
    return std::nullopt;
  }
  level.width = std::uint32_t(w);
  level.height = std::uint32_t(h);
  level.tiles_x = (level.width + kTile - 1) / kTile;
  level.drawn.assign(std::size_t(level.tiles_x) * ((level.height + kTile - 1) / kTile), false);
  // The level's record: the layer seen from a camera as much nearer as the level is larger.
  Layer& r = level.record;
  r = layer;
  r.dst = {0.0f, 0.0f, 1.0f, 1.0f};
  r.quad_px = {float(level.width), float(level.height)};
  r.src = {float(level.x0), float(level.y0), float(double(layer.src[2]) * ratio), float(std::exp2(step / 3.0))};
  r.mb[2] = float(double(layer.mb[2]) * ratio);
  r.mb[3] = float(double(layer.mb[3]) * ratio);
  r.dst_prev[2] = float(double(layer.dst_prev[2]) / ratio * kMidStep);
  r.dst_prev[3] = float(double(layer.dst_prev[3]) * kMidStep / shrink);

  // The smallest spare texture that holds it, else a new one a little larger than it
  // (level_texture_side). A spare more than eight times the level's size is left to a larger level
  // (a shadow's small-scale levels are small, a body's large).
  auto& spares = c.spare_body_textures;
  auto spare = spares.end();
  for (auto it = spares.begin(); it != spares.end(); ++it) {
    if (it->width < level.width || it->height < level.height) continue;
    if (texels_of(*it) > 8u * std::uint64_t(level.width) * level.height) continue;
    if (spare == spares.end() || texels_of(*it) < texels_of(*spare)) spare = it;
  }
  if (spare != spares.end()) {
    level.rtv = std::move(spare->rtv);
    level.srv = std::move(spare->srv);
    level.texture_width = spare->width;
    level.texture_height = spare->height;
    spares.erase(spare);
    return level;
  }
  const std::uint32_t tw = level_texture_side(level.width), th = level_texture_side(level.height);
  auto target = create_rgba_target(c.device, tw, th);
  if (!target) return std::nullopt;
  level.rtv = std::move(target->rtv);
  level.srv = std::move(target->srv);
  level.texture_width = tw;
  level.texture_height = th;
  return level;  // not cleared: a tile is written whole when it is traced

}

constexpr std::size_t kSpareTextures = 4;

// Keeps the texture of a level let go for the next level it can hold (the largest few).
void let_go(Compositor& c, DeviceBodyLevel&& level) {
  if (!level.rtv || !level.srv) return;
  auto& spares = c.spare_body_textures;
  spares.push_back(RgbaTarget{std::move(level.rtv), std::move(level.srv), level.texture_width, level.texture_height});
  if (spares.size() > kSpareTextures) {
    spares.erase(std::min_element(spares.begin(), spares.end(),
                                  [](const RgbaTarget& a, const RgbaTarget& b) { return texels_of(a) < texels_of(b); }));
  }
}

// The pixels of disjoint boxes.
std::uint64_t area_of(const BoxSet& set) {
  std::uint64_t n = 0;
  for (const gpu::Box& b : set) n += std::uint64_t(b.right - b.left) * (b.bottom - b.top);
  return n;
}

// Traces the level's tiles under `texels` not traced yet, a run of a tile row per draw, where the
// layer may draw but for a body's opening; the rest of a run is cleared.
platform::Result<void> draw_tiles(Compositor& c, DeviceBodyLevel& level, const gpu::Box& texels) {
  gpu::Device& d = c.device;
  const BoxSet opening = body_opening_pixels(level.record, level.width, level.height);
  const BoxSet reach = body_reach_pixels(level.record, level.width, level.height);
  const std::uint32_t tx0 = texels.left / kTile, ty0 = texels.top / kTile;
  const std::uint32_t tx1 = (texels.right + kTile - 1) / kTile, ty1 = (texels.bottom + kTile - 1) / kTile;
  bool bound = false;
  for (std::uint32_t ty = ty0; ty < ty1; ++ty) {
    for (std::uint32_t tx = tx0; tx < tx1;) {
      if (level.drawn[std::size_t(ty) * level.tiles_x + tx]) {
        ++tx;
        continue;
      }
      std::uint32_t end = tx;
      while (end < tx1 && !level.drawn[std::size_t(ty) * level.tiles_x + end]) level.drawn[std::size_t(ty) * level.tiles_x + end++] = true;
      if (!bound) {
        d.set_render_target(level.rtv);
        d.set_viewport({0.0f, 0.0f, float(level.width), float(level.height), 0.0f, 1.0f});
        d.set_vertex_shader(c.layer_vs);
        d.set_topology(gpu::Topology::triangle_strip);
        d.set_blend_state(c.blend_opaque, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);  // every texel written
        bound = true;
      }
      const gpu::Box run{tx * kTile, ty * kTile, std::min(end * kTile, level.width), std::min((ty + 1) * kTile, level.height)};
      // Traced where the layer may draw, the rest cleared.
      const BoxSet traced = boxes_without(boxes_inside(reach, run), opening);
      if (area_of(traced) != area_of({run})) d.clear_view(level.rtv, {0.0f, 0.0f, 0.0f, 0.0f}, BoxSet{run});
      for (const gpu::Box& traced : traced) {
        d.set_scissor(traced);
        if (auto drawn = draw_layer(c, level.record); !drawn) {
          level.drawn.assign(level.drawn.size(), false);  // what was drawn is not known
          return drawn;
        }
      }
      tx = end;
    }
  }
  return {};
}

// Lays a texture of `width` x `height` texels over `target` so that texel u lands on canvas
// x = x + u / ratio (y likewise), inside the disjoint `boxes` only.
void lay_texture(Compositor& c, const gpu::RtvPtr& target, const gpu::SrvPtr& srv, double x, double y,
                 double width, double height, const BoxSet& boxes) {
  gpu::Device& d = c.device;
  d.set_render_target(target);
  d.set_viewport({float(x), float(y), float(width), float(height), 0.0f, 1.0f});
  d.set_vertex_shader(c.fullscreen_vs);
  d.set_pixel_shader(c.copy_ps);
  d.set_shader_resource(0, srv);
  d.set_sampler(0, c.sampler);
  d.set_topology(gpu::Topology::triangle_list);
  d.set_blend_state(c.blend_over, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
  const bool canvas = target == c.targets.canvas_rtv;
  for (const gpu::Box& box : boxes) {
    d.set_scissor(box);
    const std::uint64_t before = canvas ? gpu::write_count(*c.targets.canvas) : 0;
    d.draw(3);
    if (canvas) note_canvas_write(c, box, before);
  }
}

// The pixels of a W x H canvas where a mode-17 layer may draw (body_reach_pixels), each box grown
// by `grow` pixels, as disjoint boxes inside `box`.
BoxSet reach_inside(const Layer& layer, std::uint32_t W, std::uint32_t H, std::uint32_t grow, const gpu::Box& box) {
  BoxSet grown;
  for (const gpu::Box& b : body_reach_pixels(layer, W, H)) {
    const gpu::Box wide{b.left > grow ? b.left - grow : 0, b.top > grow ? b.top - grow : 0, std::min(b.right + grow, W),
                        std::min(b.bottom + grow, H)};
    if (const std::optional<gpu::Box> inside = box_intersection(wide, box)) add_apart(grown, *inside);
  }
  return grown;
}

// Lays the shadow from its ladder onto the bound target, from a level drawn at about 1 / `shrink`
// of its scale, but for the pixels of `hidden`; false when the ladder cannot serve it (a level too
// large or not made: the caller draws it directly).
platform::Result<bool> lay_from_ladder(Compositor& c, const Layer& layer, double shrink,
                                       const BoxSet& hidden) {
  const double S = layer.src[3];
  if (!(S > 1.0) || !std::isfinite(S)) return false;
  const gpu::BoundState saved = c.device.bound_state();
  // The pixels it may touch: its quad's, on the target, inside the bound scissor.
  const PixelBox quad = pixel_box(layer, c.width, c.height);
  std::optional<gpu::Box> visible;
  if (quad.width() > 0 && quad.height() > 0) {
    visible = gpu::Box{std::uint32_t(quad.x0), std::uint32_t(quad.y0), std::uint32_t(quad.x1), std::uint32_t(quad.y1)};
    if (saved.scissor) visible = box_intersection(*visible, *saved.scissor);
  }
  if (!visible) return true;  // nothing of it on the target

  auto& ladder = c.device_body_ladders[kind_of(layer)];
  if (!ladder || !same_body_shape(ladder->shape, layer)) {
    if (ladder) {
      for (DeviceBodyLevel& level : ladder->levels) let_go(c, std::move(level));
    }
    ladder = DeviceBodyLadder{layer, {}};
  }
  const int step = int(std::ceil(3.0 * std::log2(S / shrink) - 1e-4));
  const double ratio = std::exp2(step / 3.0) / S;
  const std::array<double, 2> origin = origin_of(layer, c.width, c.height);
  auto& levels = ladder->levels;
  auto found = std::find_if(levels.begin(), levels.end(), [&](const DeviceBodyLevel& l) { return l.step == step; });
  std::optional<gpu::Box> texels = found != levels.end() ? texels_read(*found, ratio, origin, *visible) : std::nullopt;
  if (!texels) {
    if (found != levels.end()) {
      let_go(c, std::move(*found));
      levels.erase(found);
    }
    const gpu::Box on_canvas{std::uint32_t(quad.x0), std::uint32_t(quad.y0), std::uint32_t(quad.x1), std::uint32_t(quad.y1)};
    std::optional<DeviceBodyLevel> made = make_level(c, layer, step, ratio, shrink, origin, on_canvas);
    if (!made) return false;
    texels = texels_read(*made, ratio, origin, *visible);
    if (!texels) return false;
    if (levels.size() >= kLevelsKept) {
      const auto oldest = std::min_element(levels.begin(), levels.end(),
                                           [](const DeviceBodyLevel& a, const DeviceBodyLevel& b) { return a.used < b.used; });
      let_go(c, std::move(*oldest));
      levels.erase(oldest);
    }
    levels.push_back(std::move(*made));
    found = levels.end() - 1;
  }
  DeviceBodyLevel& level = *found;
  level.used = c.frames_rendered;
  // Where the layer may draw, and the texels the filter reads around: transparent elsewhere. A
  // body's opening is left out: two pixels in from its edge the filter reads only the level's
  // opening, transparent like the frame's (the level is the same body, at most 2^(1/3) larger).
  const auto grow = std::uint32_t(std::ceil(1.0 / ratio)) + 1;
  const BoxSet laid = boxes_without(boxes_without(reach_inside(layer, c.width, c.height, grow, *visible), hidden),
                                    body_opening_pixels(layer, c.width, c.height));
  // Only the tiles those pixels read are traced, all before the first is laid.
  platform::Result<void> drawn;
  for (const gpu::Box& box : laid) {
    if (!drawn) break;
    const std::optional<gpu::Box> read = texels_read(level, ratio, origin, box);
    if (read) drawn = draw_tiles(c, level, *read);
  }
  if (drawn) {
    // What the layer would have settled under it on the canvas first: the picture under the
    // pixels it lays (a failure is kept for render_frame).
    if (saved.targets[0] == c.targets.canvas_rtv) {
      for (const gpu::Box& box : laid) (void)settle_picture_under(c, box);
    }
    lay_texture(c, saved.targets[0], level.srv, origin[0] + level.x0 / ratio, origin[1] + level.y0 / ratio,
                level.texture_width / ratio, level.texture_height / ratio, laid);
  }
  c.device.set_shader_resource(0, nullptr);
  c.device.restore_state(saved);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return true;
}

// Draws a mode-17 layer onto the bound target directly, where it may draw (body_reach_pixels) but
// for a body's opening, which it leaves transparent (body_opening_pixels), and `hidden`, when the
// target is drawn with the canvas's viewport; with another viewport the layer is drawn whole.
platform::Result<void> draw_within_reach(Compositor& c, const Layer& body, const BoxSet& hidden = {}) {
  if (!canvas_viewport_bound(c)) return draw_layer(c, body);
  const gpu::BoundState state = c.device.bound_state();
  BoxSet area = body_reach_pixels(body, c.width, c.height);
  if (state.scissor) area = boxes_inside(area, *state.scissor);
  if (!hidden.empty()) area = boxes_without(area, hidden);
  area = boxes_without(area, body_opening_pixels(body, c.width, c.height));
  // The lid's flat front face by its own program, which skips the trace; the rest by the body's.
  const BoxSet face_pixels = body_face_pixels(body, c.width, c.height);
  BoxSet face;
  for (const gpu::Box& box : area) {
    for (const gpu::Box& part : boxes_inside(face_pixels, box)) face.push_back(part);
  }
  area = boxes_without(area, face);
  // Along the straight sides, clear of the corners and the base or stand, the body's traced
  // without them.
  const BodySides sides_pixels = body_sides_pixels(body, c.width, c.height);
  BoxSet sides, sides_with_part, alone;
  for (const gpu::Box& box : area) {
    for (const gpu::Box& part : boxes_inside(sides_pixels.alone, box)) sides.push_back(part);
    for (const gpu::Box& part : boxes_inside(sides_pixels.with_part, box)) sides_with_part.push_back(part);
  }
  area = boxes_without(boxes_without(area, sides), sides_with_part);
  // The rest of a straight body away from its base or stand (its rounded corners): without it.
  if (sides_pixels.seen) {
    alone = boxes_without(area, sides_pixels.near_part);
    area = boxes_without(area, alone);
  }
  platform::Result<void> drawn;
  for (const gpu::Box& box : area) {
    c.device.set_scissor(box);
    drawn = draw_layer(c, body);
    if (!drawn) break;
  }
  for (const auto& [boxes, family] : {std::pair{&sides, LayerFamily::device_body_sides},
                                      std::pair{&sides_with_part, LayerFamily::device_body_sides_with_part},
                                      std::pair{&alone, LayerFamily::device_body_alone},
                                      std::pair{&face, LayerFamily::device_body_face}}) {
    for (const gpu::Box& box : *boxes) {
      if (!drawn) break;
      c.device.set_scissor(box);
      drawn = draw_layer_as(c, body, family);
    }
  }
  c.device.set_scissor(state.scissor);
  return drawn;
}

// Draws the body into the kept canvas-size texture (made when there is none of the canvas's
// size), at its place, inside its box; none when the texture cannot be made.
platform::Result<std::optional<DeviceBodyCache>> draw_into_texture(Compositor& c, const Layer& body,
                                                                   const PixelBox& box) {
  gpu::Device& d = c.device;
  std::optional<DeviceBodyCache> kept = std::exchange(c.device_body_cache, std::nullopt);
  if (!kept || kept->canvas_width != c.width || kept->canvas_height != c.height) {
    auto target = create_rgba_target(d, c.width, c.height);
    if (!target) return std::optional<DeviceBodyCache>{};
    kept = DeviceBodyCache{};
    kept->canvas_width = c.width;
    kept->canvas_height = c.height;
    kept->rtv = std::move(target->rtv);
    kept->srv = std::move(target->srv);
  }
  kept->holds_body = false;
  const gpu::Box inside{std::uint32_t(box.x0), std::uint32_t(box.y0), std::uint32_t(box.x1), std::uint32_t(box.y1)};
  // The whole box, whatever scissor the caller draws through.
  const std::optional<gpu::Box> scissor = d.bound_state().scissor;
  d.set_render_target(kept->rtv);
  // Cleared where it is laid from (lay_over_canvas): where the body may draw but for its opening.
  d.clear_view(kept->rtv, {0.0f, 0.0f, 0.0f, 0.0f},
               boxes_without(reach_inside(body, c.width, c.height, 0, inside), body_opening_pixels(body, c.width, c.height)));
  d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
  d.set_scissor(inside);
  auto drawn = draw_within_reach(c, body);
  bind_canvas_pipeline(c);
  d.set_scissor(scissor);
  if (!drawn) {
    c.device_body_cache = std::move(kept);  // the texture stays for the next body
    return std::unexpected(std::move(drawn.error()));
  }
  kept->layer = body;
  kept->x = box.x0;
  kept->y = box.y0;
  kept->width = box.width();
  kept->height = box.height();
  kept->holds_body = true;
  return kept;
}

// Lays the kept body over the canvas (inside its box and the bound scissor): texels and pixels are
// the same grid, so sampling is exact.
void lay_over_canvas(Compositor& c, const DeviceBodyCache& kept) {
  std::optional<gpu::Box> box =
      gpu::Box{std::uint32_t(std::max(kept.x, 0)), std::uint32_t(std::max(kept.y, 0)),
               std::uint32_t(std::clamp<std::int64_t>(std::int64_t(kept.x) + kept.width, 0, c.width)),
               std::uint32_t(std::clamp<std::int64_t>(std::int64_t(kept.y) + kept.height, 0, c.height))};
  const std::optional<gpu::Box> scissor = c.device.bound_state().scissor;
  if (scissor) box = box_intersection(*box, *scissor);
  if (!box || box_empty(*box)) return;
  // Only where the body may draw, its opening left out: the kept texture is transparent elsewhere.
  const BoxSet laid = boxes_without(reach_inside(kept.layer, c.width, c.height, 0, *box),
                                    body_opening_pixels(kept.layer, c.width, c.height));
  for (const gpu::Box& part : laid) (void)settle_picture_under(c, part);  // a failure is kept for render_frame
  lay_texture(c, c.targets.canvas_rtv, kept.srv, 0.0, 0.0, c.width, c.height, laid);
  c.device.set_shader_resource(0, nullptr);
  bind_canvas_pipeline(c);
  c.device.set_scissor(scissor);
}

// The rows of the bands of the body's opening and front face: the bezel around the opening is a
// thin slanted strip, which bands of 64 rows would leave to the trace almost whole; a draw more
// costs next to nothing.
constexpr std::uint32_t kBodyBandRows = 16;

// The body layer's camera (the program's): a canvas point's offset q from the model's origin is
// seen along R (q.y, -f, q.x) from o = R (-mb.w, f, -mb.z) / k, R the rotation by the angles fx.xyz.
struct BodyCamera {
  std::array<std::array<double, 3>, 3> columns;  // R e0, R e1, R e2
  std::array<double, 3> eye;                      // R^T o
  std::array<double, 2> origin;                   // canvas pixels of the model's origin
  double f = 0, k = 1;

  explicit BodyCamera(const Layer& body, std::uint32_t W, std::uint32_t H) {
    const double ca = std::cos(double(body.fx[0])), sa = std::sin(double(body.fx[0]));
    const double cb = std::cos(double(body.fx[1])), sb = std::sin(double(body.fx[1]));
    const double cg = std::cos(double(body.fx[2])), sg = std::sin(double(body.fx[2]));
    const auto rotate = [&](const std::array<double, 3>& c) {
      const double c0 = c[0] * ca + c[1] * sa, c1 = -c[0] * sa + c[1] * ca;
      const double c1b = c1 * cb + c[2] * sb, c2 = -c1 * sb + c[2] * cb;
      return std::array<double, 3>{c2 * cg + c0 * sg, c0 * cg - c2 * sg, c1b};
    };
    columns = {rotate({1, 0, 0}), rotate({0, 1, 0}), rotate({0, 0, 1})};
    f = body.src[2];
    k = std::max(double(body.src[3]), 1e-6);
    eye = {-double(body.mb[3]) / k, f / k, -double(body.mb[2]) / k};
    origin = {double(body.dst[0]) * W - body.src[0], double(body.dst[1]) * H - body.src[1]};
  }
  // The camera's place in the model (o).
  std::array<double, 3> position() const {
    std::array<double, 3> o{};
    for (int i = 0; i < 3; ++i) o[i] = columns[0][i] * eye[0] + columns[1][i] * eye[1] + columns[2][i] * eye[2];
    return o;
  }
  // The model's point X in the camera's frame: [1] is its depth, negative in front of the camera.
  std::array<double, 3> seen_from_camera(const std::array<double, 3>& X) const {
    std::array<double, 3> v{};
    for (int i = 0; i < 3; ++i) v[i] = columns[i][0] * X[0] + columns[i][1] * X[1] + columns[i][2] * X[2] - eye[i];
    return v;
  }
  // The canvas point of the camera's line through a point v of its frame (seen at v when it is in
  // front, the line's other way when it is behind); none in the camera's own plane.
  std::optional<std::array<double, 2>> line_point(const std::array<double, 3>& v) const {
    if (!(std::fabs(v[1]) > 1e-9) || !(f > 0.0)) return std::nullopt;
    const double qx = -f * v[2] / v[1], qy = -f * v[0] / v[1];
    if (!std::isfinite(qx + qy + origin[0] + origin[1])) return std::nullopt;
    return std::array<double, 2>{qx + origin[0], qy + origin[1]};
  }
  // The canvas point where the model's point X is seen; none when it is not in front.
  std::optional<std::array<double, 2>> canvas_point(const std::array<double, 3>& X) const {
    const std::array<double, 3> v = seen_from_camera(X);
    if (!(v[1] < -1e-9)) return std::nullopt;
    return line_point(v);
  }
};

// The corners of the boxes (model units) holding the model's parts, `grow` around: the body's slab,
// and the laptop's base or the monitor's stand (the program's shapes: layer_device_model).
std::vector<std::array<std::array<double, 3>, 8>> part_boxes(const Layer& body, double grow) {
  const double L = body.src_prev[0], T = body.src_prev[1], R = body.src_prev[2], B = body.src_prev[3];
  const double hx = double(body.mb[0]) + (L + R) / 2, hy = double(body.mb[1]) + (T + B) / 2;
  const double cx = (R - L) / 2, cy = (B - T) / 2;
  const double thick = body.fx[3];
  const double hinge = double(body.mb[1]) + B;
  const int kind = std::fabs(body.color[0] - 1.0f) <= 0.5f ? 1 : std::fabs(body.color[0] - 3.0f) <= 0.5f ? 3 : 2;
  const auto corners = [&](std::array<double, 3> lo, std::array<double, 3> hi, auto&& place) {
    std::array<std::array<double, 3>, 8> out{};
    for (int i = 0; i < 8; ++i) {
      out[std::size_t(i)] = place({(i & 1) ? hi[0] + grow : lo[0] - grow, (i & 2) ? hi[1] + grow : lo[1] - grow,
                                   (i & 4) ? hi[2] + grow : lo[2] - grow});
    }
    return out;
  };
  const auto as_is = [](const std::array<double, 3>& p) { return p; };
  std::vector<std::array<std::array<double, 3>, 8>> boxes;
  boxes.push_back(corners({cx - hx, cy - hy, -thick}, {cx + hx, cy + hy, 0.0}, as_is));
  if (kind == 1) {
    // The base's own frame: hinged at the body's bottom edge, turned by the lid angle.
    const double c = std::cos(double(body.dst_prev[0])), s = std::sin(double(body.dst_prev[0]));
    boxes.push_back(corners({-hx, 0.0093, -0.0446}, {hx, 1.3093, 0.0}, [&](const std::array<double, 3>& b) {
      return std::array<double, 3>{b[0], hinge + b[1] * c - b[2] * s, -thick / 2 + b[1] * s + b[2] * c};
    }));
  } else if (kind == 3) {
    boxes.push_back(corners({-0.404179215, hinge - 0.0158, -thick / 2 - 0.0975 - 0.0456792042},
                            {0.404179215, hinge + 0.2226, -thick / 2}, as_is));
  }
  return boxes;
}

// Within `tolerance` of each other, relatively (absolutely below 1).
bool near(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance * std::max({std::fabs(a), std::fabs(b), 1.0});
}

// The pixels seen inside the rectangle [x0, x1] x [y0, y1] of the model's plane z = 0, two pixels
// in, band by band (kBodyBandRows); none when a corner of it is not in front of the camera.
BoxSet plane_rect_pixels(const BodyCamera& camera, double x0, double y0, double x1, double y1, std::uint32_t W,
                         std::uint32_t H) {
  std::array<std::array<double, 2>, 4> seen{};
  std::size_t i = 0;
  for (const auto& [x, y] : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}}) {
    const auto point = camera.canvas_point({x, y, 0.0});
    if (!point) return {};
    seen[i++] = *point;
  }
  return bands_inside_convex(seen, 2.0, W, H, kBodyBandRows);
}

}  // namespace

BoxSet body_opening_pixels(const Layer& body, std::uint32_t W, std::uint32_t H) {
  // The program leaves transparent the pixels whose ray meets the opening's plane (z = 0) inside it,
  // from a camera in front of it: a cross clear of the opening's rounded corners (their superellipse
  // reaches 1.5 radii), a thousandth of its size in from it (far more than the rounding of the
  // program's point on the plane), and two pixels in once seen.
  if (body.mode != 17.0f || body.dst_prev[3] > 0.0f || !(body.src[3] > 0.0f)) return {};
  const double inset = double(body.dst_prev[2]), corner = 1.5 * std::max(double(body.dst_prev[1]), 0.0);
  const double margin = 0.001 * std::min(double(body.mb[0]), double(body.mb[1]));
  const double hx = double(body.mb[0]) - inset - margin, hy = double(body.mb[1]) - inset - margin;
  const BodyCamera camera(body, W, H);
  // The program sees through the opening only from a camera in front of its plane.
  if (!(camera.position()[2] > 0.0)) return {};
  BoxSet boxes;
  for (const auto& [half_x, half_y] : {std::pair{hx, hy - corner}, std::pair{hx - corner, hy}}) {
    if (!(half_x > 0.0) || !(half_y > 0.0)) continue;
    const BoxSet bands = plane_rect_pixels(camera, -half_x, -half_y, half_x, half_y, W, H);
    boxes.insert(boxes.end(), bands.begin(), bands.end());
  }
  return boxes;
}

BoxSet body_face_pixels(const Layer& body, std::uint32_t W, std::uint32_t H) {
  // Where the ray meets the front plane (z = 0) inside the outline, the program takes the plane's
  // point and the surface's normal there from the model's distance at four points 0.0006 around it
  // (dm_normal). That distance is the slab's own, its normal the plane's, when those points keep
  // clear of the outline's rounded edge (rho, at most 0.0021, in), of the opening's recess and of
  // the other parts: the bezel's four bands between the outline and the opening, clear of their
  // rounded corners (their superellipse reaches 1.5 radii), seen two pixels in.
  if (body.mode != 17.0f || body.dst_prev[3] > 0.0f || !(body.src[3] > 0.0f)) return {};
  const BodyCamera camera(body, W, H);
  if (!(camera.position()[2] > 0.0)) return {};
  constexpr double kProbe = 0.0006;  // the normal's probe distance (the program's `e`)
  const double L = body.src_prev[0], T = body.src_prev[1], R = body.src_prev[2], B = body.src_prev[3];
  const double open_x = body.mb[0], open_y = body.mb[1];
  const double hx = open_x + (L + R) / 2, hy = open_y + (T + B) / 2;
  const double cx = (R - L) / 2, cy = (B - T) / 2;
  const double rho = std::min(0.3 * double(body.fx[3]), 0.0021);
  const double in = std::max(rho, 0.0) + 4.0 * kProbe;
  const double corner = 1.5 * std::max({double(body.radius_px), double(body.color[2]), 0.0});
  // The opening's distance (plus its inset) stays above the probe's reach.
  const double gap = std::max(4.0 * kProbe - double(body.dst_prev[2]), 0.0) + 4.0 * kProbe;
  struct Rect {
    double x0, y0, x1, y1;
  };
  const Rect bands[] = {
      {cx - hx + corner, cy - hy + in, cx + hx - corner, -open_y - gap},  // above the opening
      {cx - hx + corner, open_y + gap, cx + hx - corner, cy + hy - in},   // below it
      {cx - hx + in, cy - hy + corner, -open_x - gap, cy + hy - corner},  // left of it
      {open_x + gap, cy - hy + corner, cx + hx - in, cy + hy - corner},   // right of it
  };
  const bool laptop = std::fabs(body.color[0] - 1.0f) <= 0.5f;
  const double hinge = open_y + B, thick = body.fx[3];
  const double c = std::cos(double(body.dst_prev[0])), s = std::sin(double(body.dst_prev[0]));
  BoxSet boxes;
  for (const Rect& band : bands) {
    if (!(band.x0 < band.x1) || !(band.y0 < band.y1)) continue;
    if (laptop) {
      // The base (in its hinged frame, b.y in [0.0093, 1.3093] and b.z in [-0.0446, 0]) lies at
      // least as far from the band as any one of its slab's faces from the band's nearest point.
      // Along the band's rows b.y and b.z are affine: their extremes are at its top and bottom.
      double apart = -1e9;
      // Each face: its plane's coordinate and the outward direction along b.y or b.z.
      for (const auto& [plane, out_y, out_z] : {std::tuple{0.0093, -1.0, 0.0}, std::tuple{1.3093, 1.0, 0.0},
                                                std::tuple{-0.0446, 0.0, -1.0}, std::tuple{0.0, 0.0, 1.0}}) {
        double nearest = 1e9;
        for (const double y : {band.y0, band.y1}) {
          const double qy = y - hinge, qz = thick / 2;
          const double by = qy * c + qz * s, bz = -qy * s + qz * c;
          nearest = std::min(nearest, out_y * (by - plane) + out_z * (bz - plane));
        }
        apart = std::max(apart, nearest);
      }
      if (!(apart > 4.0 * kProbe)) continue;
    }
    for (const gpu::Box& box : plane_rect_pixels(camera, band.x0, band.y0, band.x1, band.y1, W, H)) {
      add_apart(boxes, box);
    }
  }
  return boxes;
}

BodySides body_sides_pixels(const Layer& body, std::uint32_t W, std::uint32_t H) {
  if (body.mode != 17.0f || body.dst_prev[3] > 0.0f || !(body.src[3] > 0.0f) || !seen_straight(body)) return {};
  const BodyCamera camera(body, W, H);
  const std::array<double, 3> eye = camera.position();
  if (!(eye[2] > 0.0)) return {};
  const double k = body.src[3];
  const double L = body.src_prev[0], T = body.src_prev[1], R = body.src_prev[2], B = body.src_prev[3];
  const double open_x = body.mb[0], open_y = body.mb[1];
  const double hx = open_x + (L + R) / 2, hy = open_y + (T + B) / 2;
  const double cx = (R - L) / 2, cy = (B - T) / 2;
  // The rows and columns looked at: the outline and as far again as its reach (an antialiased
  // edge's pixel, three pixels and 0.002 more), a twentieth of a unit around.
  constexpr double kAround = 0.05;
  // The program traces a ray through the boxes of the parts it meets, grown by 0.002 and two
  // pixels' footprints at their far side (the ray's spans). Over a span of depth D a ray leans off
  // the point where it meets the opening's plane by that point's distance from the eye's foot times
  // D over the eye's height. The normal is probed 0.0006 around the ray's point; 0.001 more for the
  // rounding.
  const double far_x = std::fabs(cx) + hx + kAround + std::fabs(eye[0]);
  const double far_y = std::fabs(cy) + hy + kAround + std::fabs(eye[1]);
  const double grow = 2.0 * (0.002 + 3.0 / k);
  const auto margin_over = [&](double depth) {
    return std::hypot(far_x, far_y) * (std::max(depth, 0.0) + grow) / eye[2] + 2.0 * 0.0006 + 0.001;
  };
  // A rectangle's distance takes its corner's powers only within 1.5 radii of its corner on both
  // axes (dm_rounded_rect): a cross of the bands between the outline's corners and the opening's,
  // kept that far from both and the margin more.
  const auto cross = [&](double margin) {
    BoxSet boxes;
    if (!std::isfinite(margin)) return boxes;
    const double edge = std::max({double(body.radius_px), double(body.color[2]), 0.0}) * 1.5 + margin;
    const double open_edge = std::max(double(body.dst_prev[1]), 0.0) * 1.5 + margin;
    const double across = std::min(open_x - open_edge, hx - edge - std::fabs(cx));  // the top and bottom bands
    const double down_0 = std::max(-(open_y - open_edge), cy - hy + edge);         // the left and right ones
    const double down_1 = std::min(open_y - open_edge, cy + hy - edge);
    // Each band holds the eye's foot (a straight camera's is the opening's centre).
    const bool foot_x = std::fabs(eye[0]) < hx - std::fabs(cx), foot_y = std::fabs(eye[1]) < hy - std::fabs(cy);
    if (across > std::fabs(eye[0]) && foot_y) {
      for (const gpu::Box& box : plane_rect_pixels(camera, -across, cy - hy - kAround, across, cy + hy + kAround, W, H)) {
        add_apart(boxes, box);
      }
    }
    if (down_0 < eye[1] && eye[1] < down_1 && foot_x) {
      for (const gpu::Box& box : plane_rect_pixels(camera, cx - hx - kAround, down_0, cx + hx + kAround, down_1, W, H)) {
        add_apart(boxes, box);
      }
    }
    return boxes;
  };
  // The base's or the stand's box, grown by more than the program grows it, and the pixels its
  // picture may touch: a ray there may be traced through it too.
  const std::vector<std::array<std::array<double, 3>, 8>> parts = part_boxes(body, 0.01 + 4.0 / k);
  double z_lo = -double(body.fx[3]);
  BoxSet part_pixels;
  for (std::size_t part = 1; part < parts.size(); ++part) {
    std::array<std::array<double, 2>, 8> seen{};
    for (std::size_t i = 0; i < parts[part].size(); ++i) {
      const std::array<double, 3> v = camera.seen_from_camera(parts[part][i]);
      const auto point = v[1] < -1e-6 ? camera.line_point(v) : std::nullopt;
      if (!point) return {};  // a part around the camera's plane: the whole program everywhere
      seen[i] = *point;
      z_lo = std::min(z_lo, parts[part][i][2]);
    }
    const std::optional<BoxSet> bands = bands_over_convex(seen, 3.0, W, H);
    if (!bands) return {};
    for (const gpu::Box& box : *bands) add_apart(part_pixels, box);
  }
  // In front of the plane a ray's points lie between the eye's foot and where it meets the plane,
  // inside any band of the cross that holds both: only behind it (down to the deepest part) does
  // the ray lean out.
  const BoxSet clear = cross(margin_over(-z_lo));
  BodySides sides;
  sides.seen = true;
  sides.alone = boxes_without(clear, part_pixels);
  for (const gpu::Box& box : part_pixels) {
    for (const gpu::Box& inside : boxes_inside(clear, box)) add_apart(sides.with_part, inside);
  }
  sides.near_part = std::move(part_pixels);
  return sides;
}

BoxSet body_reach_pixels(const Layer& layer, std::uint32_t W, std::uint32_t H) {
  const PixelBox quad = pixel_box(layer, W, H);
  if (quad.width() == 0 || quad.height() == 0) return {};
  const gpu::Box whole{std::uint32_t(quad.x0), std::uint32_t(quad.y0), std::uint32_t(quad.x1), std::uint32_t(quad.y1)};
  if (layer.mode != 17.0f || !(layer.src[3] > 0.0f)) return {whole};
  // A miss within a pixel of the model still covers a little of its pixel (the edge's
  // antialiasing); a shadow reaches twice its softness further (the program's bounds).
  const double softness = std::max(double(layer.dst_prev[3]), 0.0);
  const double k = layer.src[3];
  const double grow_model = 0.002 + 2.0 * softness / k;
  const double grow_pixels = 3.0 + 2.0 * softness;
  const BodyCamera camera(layer, W, H);
  BoxSet reach;
  for (const auto& corners : part_boxes(layer, grow_model)) {
    // Seen from one side of the camera's plane, the box's picture is the hull of its corners'.
    std::array<std::array<double, 2>, 8> seen{};
    int in_front = 0, behind = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const std::array<double, 3> v = camera.seen_from_camera(corners[i]);
      in_front += v[1] < -1e-6;
      behind += v[1] > 1e-6;
      const auto point = camera.line_point(v);
      if (!point) return {whole};
      seen[i] = *point;
    }
    if (in_front != 8 && behind != 8) return {whole};  // its picture runs through infinity
    const std::optional<BoxSet> bands = bands_over_convex(seen, grow_pixels, W, H);
    if (!bands) return {whole};
    for (const gpu::Box& band : *bands) {
      if (const std::optional<gpu::Box> box = box_intersection(band, whole)) add_apart(reach, *box);
    }
  }
  return reach;
}

bool same_body_shape(const Layer& a, const Layer& b) {
  constexpr double kFloat = 1e-4;  // what separates values worked out from other sizes in floats
  const auto all_near = [&](const auto& x, const auto& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!near(x[i], y[i], kFloat)) return false;
    }
    return true;
  };
  const double Sa = a.src[3], Sb = b.src[3];
  if (a.mode != 17.0f || b.mode != 17.0f || !(Sa > 0.0) || !(Sb > 0.0)) return false;
  if (!all_near(a.fx, b.fx) || !all_near(a.src_prev, b.src_prev) || !all_near(a.color, b.color) ||
      !near(a.dst_prev[0], b.dst_prev[0], kFloat) || !near(a.dst_prev[1], b.dst_prev[1], kFloat) ||
      !near(a.mb[0], b.mb[0], kFloat) || !near(a.mb[1], b.mb[1], kFloat)) {
    return false;
  }
  // The camera: distance and offsets in model units.
  if (!near(a.src[2] / Sa, b.src[2] / Sb, kFloat) || !near(a.mb[2] / Sa, b.mb[2] / Sb, kFloat) ||
      !near(a.mb[3] / Sa, b.mb[3] / Sb, kFloat)) {
    return false;
  }
  // The corner radii (a phone's include its pixel-sized inset): within a pixel at either scale.
  const double pixel = 1.0 / std::min(Sa, Sb);
  if (std::fabs(a.radius_px - b.radius_px) > pixel || std::fabs(a.color[2] - b.color[2]) > pixel) return false;
  // The shadow's softness, canvas pixels.
  return (a.dst_prev[3] > 0.0f) == (b.dst_prev[3] > 0.0f) && near(a.dst_prev[3], b.dst_prev[3], 0.1);
}

platform::Result<void> draw_device_layer(Compositor& c, const Layer& layer, const BoxSet& hidden) {
  if (c.layer_recorder) return draw_layer(c, layer);
  note_seen(c, layer);
  if (const double shrink = kind_of(layer) == 1 ? shadow_shrink(layer) : 0.0; shrink > 0.0) {
    // The shadow, soft over more than a few pixels, from a picture of a fraction of its scale
    // (kept while the camera only scales and moves it).
    auto laid = lay_from_ladder(c, layer, shrink, hidden);
    if (!laid) return std::unexpected(std::move(laid.error()));
    if (*laid) return {};
  }
  return draw_within_reach(c, layer, hidden);
}

platform::Result<void> draw_device_body(Compositor& c, const Layer& body) {
  if (c.layer_recorder) return draw_layer(c, body);
  note_seen(c, body);
  if (holds(c, body)) {
    lay_over_canvas(c, *c.device_body_cache);
    return {};
  }
  forget_kept_body(c);
  // A turned body unlike the last frame's (a tilted screen leaning with the cursor) will most
  // likely change again: its texture's clear and lay over the body's whole reach would cost about
  // as much as tracing it, for nothing. It is kept from its second frame on. A body seen straight
  // always goes through the texture: it is also drawn with the backdrop and kept with it, and its
  // draws over the picture must give the same pixels as that one.
  if (!c.device_layers_seen[kind_of(body)].repeated && !seen_straight(body)) return draw_within_reach(c, body);
  const PixelBox box = pixel_box(body, c.width, c.height);
  if (box.width() == 0 || box.height() == 0) return {};  // wholly outside the canvas
  auto kept = draw_into_texture(c, body, box);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return draw_within_reach(c, body);
  c.device_body_cache = std::move(**kept);
  lay_over_canvas(c, *c.device_body_cache);
  return {};
}

}  // namespace skylume
