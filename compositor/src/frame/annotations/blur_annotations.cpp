// Blur annotations: the region of each one and the canvas snapshot they sample.

#include "compositor/src/frame/annotations/blur_annotations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/render_frame.hpp"

namespace skylume {
namespace {

bool finite_rect(const CanvasRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// max(v, 1), NaN giving 1.
float at_least_one(float v) { return v > 1.0f ? v : 1.0f; }

PointF add(PointF a, PointF b) { return {a.x + b.x, a.y + b.y}; }
PointF sub(PointF a, PointF b) { return {a.x - b.x, a.y - b.y}; }
float length(PointF a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// Moves every corner of a quad outward by g along its two edges' normals.
void grow_quad(std::array<PointF, 4>& c, float g) {
  float area = 0.0f;
  for (int i = 0; i < 4; ++i) {
    const PointF a = c[i], b = c[(i + 1) % 4];
    area += a.x * b.y - b.x * a.y;
  }
  const float side = area < 0.0f ? -1.0f : 1.0f;
  auto normal = [&](PointF from, PointF to) {
    const PointF e = sub(to, from);
    const float len = std::max(length(e), 0.000001f);
    return PointF{side * e.y / len, -side * e.x / len};
  };
  std::array<PointF, 4> grown = c;
  for (int i = 0; i < 4; ++i) {
    const PointF na = normal(c[(i + 3) % 4], c[i]);
    const PointF nb = normal(c[i], c[(i + 1) % 4]);
    const float d = std::max(1.0f + na.x * nb.x + na.y * nb.y, 0.2f);
    grown[i] = {c[i].x + g * (na.x + nb.x) / d, c[i].y + g * (na.y + nb.y) / d};
  }
  c = grown;
}

// An inclusive texel range of one axis; empty when lo > hi.
struct Span {
  int lo = 0, hi = -1;
  bool empty() const { return lo > hi; }
};

int level_size(int n, int level) { return std::max(1, n >> level); }

// The texels a bilinear sample reads at normalised positions u0..u1 on a level of `size` texels,
// `margin` more on each side, clamped to the level.
Span read_span(double u0, double u1, int size, int margin) {
  const double lo = std::floor(u0 * size - 0.5) - margin;
  const double hi = std::floor(u1 * size - 0.5) + 1 + margin;
  return {int(std::clamp(lo, 0.0, double(size - 1))), int(std::clamp(hi, 0.0, double(size - 1)))};
}

// The texels of the level above (`upper` texels) that texels s of a level of `size` are made from.
Span source_span(Span s, int size, int upper) {
  return read_span((s.lo + 0.5) / size, (s.hi + 0.5) / size, upper, 1);
}

// What one layer reads, per level (index = level; the vector is as long as the deepest level read
// plus one), on a snapshot of W x H pixels with `levels` levels.
struct Reads {
  std::vector<Span> x, y;
};

Reads layer_reads(const Layer& layer, int W, int H, int levels) {
  Reads r;
  // The region's pixels, as fragment centres.
  const double x0 = std::max(0.0, std::floor(double(layer.dst[0]) * W));
  const double x1 = std::min(double(W), std::ceil(double(layer.dst[0] + layer.dst[2]) * W));
  const double y0 = std::max(0.0, std::floor(double(layer.dst[1]) * H));
  const double y1 = std::min(double(H), std::ceil(double(layer.dst[1] + layer.dst[3]) * H));
  if (!(x1 > x0) || !(y1 > y0)) return r;
  const double amount = std::max(double(layer.fx[1]), 1.0);
  if (layer.fx[0] <= 0.5) {
    // Pixelated: block centres lie in the region or up to half a block past its far edge.
    const double bx = double(layer.dst[2]) * W / std::max(double(layer.quad_px[0]), 0.000001) * amount;
    const double by = double(layer.dst[3]) * H / std::max(double(layer.quad_px[1]), 0.000001) * amount;
    r.x = {read_span((x0 + 0.5) / W, std::min(x1 - 0.5 + bx / 2, double(W)) / W, W, 1)};
    r.y = {read_span((y0 + 0.5) / H, std::min(y1 - 0.5 + by / 2, double(H)) / H, H, 1)};
    return r;
  }
  // Blurred: trilinear between floor(log2 amount) and the level below it.
  const BlurLevels pair = blur_level_pair(float(amount), W, H);
  const int first = std::min(pair.upper, levels - 1);
  const int last = std::min(pair.lower, levels - 1);
  r.x.resize(std::size_t(last) + 1);
  r.y.resize(std::size_t(last) + 1);
  for (int l = first; l <= last; ++l) {
    r.x[l] = read_span((x0 + 0.5) / W, (x1 - 0.5) / W, level_size(W, l), 1);
    r.y[l] = read_span((y0 + 0.5) / H, (y1 - 0.5) / H, level_size(H, l), 1);
  }
  // Level 1 is made from the canvas itself, so level 0 holds only what a layer reads there.
  for (int l = last; l >= 2; --l) {
    const Span sx = source_span(r.x[l], level_size(W, l), level_size(W, l - 1));
    const Span sy = source_span(r.y[l], level_size(H, l), level_size(H, l - 1));
    auto merge = [](Span& into, Span s) {
      into = into.empty() ? s : Span{std::min(into.lo, s.lo), std::max(into.hi, s.hi)};
    };
    merge(r.x[l - 1], sx);
    merge(r.y[l - 1], sy);
  }
  return r;
}

gpu::Box box_of(Span x, Span y) {
  return {std::uint32_t(x.lo), std::uint32_t(y.lo), std::uint32_t(x.hi) + 1, std::uint32_t(y.hi) + 1};
}

int level_count(int W, int H) {
  int n = 1;
  while ((std::max(W, H) >> n) > 0) ++n;
  return n;
}

// The snapshot texture, made by the first frame that needs it; false when it cannot be made
// (printed).
bool made_snapshot(Compositor& c) {
  auto made = c.ensure_snapshot();
  if (!made) std::fprintf(stderr, "[annotation flou] copie partielle impossible : %s\n", made.error().text().c_str());
  return made.has_value();
}

// The level views (to read and to draw into) and the two shaders for the current snapshot
// texture; false when one cannot be made (printed).
bool prepare(Compositor& c, int levels) {
  if (!c.blur_snapshot) c.blur_snapshot = std::make_shared<BlurSnapshot>();
  BlurSnapshot& b = *c.blur_snapshot;
  if (b.snapshot == c.targets.snapshot && b.level_ps && b.copy_ps) return true;
  auto failed = [](const platform::Error& e) {
    std::fprintf(stderr, "[annotation flou] copie partielle impossible : %s\n", e.text().c_str());
    return false;
  };
  b.levels.clear();
  b.level_rtvs.clear();
  for (int l = 0; l < levels; ++l) {
    gpu::ShaderResourceViewDesc one;
    one.most_detailed_mip = std::uint32_t(l);
    one.mip_levels = 1;
    auto view = c.device.create_shader_resource_view(c.targets.snapshot, &one);
    if (!view) return failed(view.error());
    b.levels.push_back(std::move(*view));
    gpu::RenderTargetViewDesc level;
    level.mip_slice = std::uint32_t(l);
    auto rtv = c.device.create_render_target_view(c.targets.snapshot, &level);
    if (!rtv) return failed(rtv.error());
    b.level_rtvs.push_back(std::move(*rtv));
  }
  if (!b.level_ps) {
    auto ps = c.device.create_pixel_shader("snapshot_mip_ps", shaders::source("snapshot_mip_ps"));
    if (!ps) return failed(ps.error());
    b.level_ps = std::move(*ps);
  }
  if (!b.copy_ps) {
    auto ps = c.device.create_pixel_shader("snapshot_copy_ps", shaders::source("snapshot_copy_ps"));
    if (!ps) return failed(ps.error());
    b.copy_ps = std::move(*ps);
  }
  b.snapshot = c.targets.snapshot;
  return true;
}

}  // namespace

void snapshot_for_blur_layers(Compositor& c, std::span<const Layer> layers) {
  // The canvas holds the picture wherever the snapshot copies it (a failure is kept for
  // render_frame): all of it unless the levels are drawn only where the layers read them.
  if (!c.targets.canvas || layers.empty() || !made_snapshot(c)) {
    (void)settle_picture(c);
    return;
  }
  const bool smooth = std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.fx[0] > 0.5f; });
  const int W = int(c.width), H = int(c.height), levels = level_count(W, H);
  // The level views are needed either way: the regions read them.
  const bool prepared = prepare(c, levels);
  if (!prepared || c.blur_snapshot->whole_canvas) {
    (void)settle_picture(c);
    snapshot_canvas(c, smooth);
    return;
  }
  std::vector<Reads> reads;
  std::size_t deepest = 0;
  for (const Layer& layer : layers) {
    reads.push_back(layer_reads(layer, W, H, levels));
    deepest = std::max(deepest, reads.back().x.size());
  }
  auto read_at = [](const Reads& r, std::size_t l) { return l < r.x.size() && !r.x[l].empty() && !r.y[l].empty(); };
  // Levels 0 and 1 are made from the canvas: the picture is settled under the pixels they read
  // (a pixel more on each side), the rest stays the owner's to write.
  auto grown = [&](const gpu::Box& b) {
    return gpu::Box{b.left > 0 ? b.left - 1 : 0, b.top > 0 ? b.top - 1 : 0, std::min(b.right + 1, c.width),
                    std::min(b.bottom + 1, c.height)};
  };
  for (const Reads& r : reads) {
    if (read_at(r, 0)) (void)settle_picture_under(c, grown(box_of(r.x[0], r.y[0])));
    if (read_at(r, 1)) {
      const Span sx = source_span(r.x[1], level_size(W, 1), W);
      const Span sy = source_span(r.y[1], level_size(H, 1), H);
      (void)settle_picture_under(c, grown(box_of(sx, sy)));
    }
  }
  // Every level is drawn straight into the snapshot: level 0 (only where a layer reads it) as a
  // copy of the canvas, level 1 from the canvas too (level 0 is the canvas, texel for texel), each
  // other level from the one above it (a one-level view). No copy, so the frame never waits here
  // for the rasteriser to finish what is already drawn; each level drawn costs the rasteriser a
  // pass of its own, so a level nothing reads is skipped.
  gpu::Device& d = c.device;
  BlurSnapshot& b = *c.blur_snapshot;
  d.set_vertex_shader(c.fullscreen_vs);
  d.set_sampler(0, c.sampler);
  d.set_topology(gpu::Topology::triangle_list);
  d.set_blend_state(c.blend_opaque, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
  for (std::size_t l = 0; l < deepest; ++l) {
    if (std::none_of(reads.begin(), reads.end(), [&](const Reads& r) { return read_at(r, l); })) continue;
    d.set_shader_resource(0, nullptr);
    d.set_render_target(b.level_rtvs[l]);
    d.set_pixel_shader(l == 0 ? b.copy_ps : b.level_ps);
    d.set_shader_resource(0, l <= 1 ? c.targets.canvas_srv : b.levels[l - 1]);
    for (const Reads& r : reads) {
      if (!read_at(r, l)) continue;
      const gpu::Box box = box_of(r.x[l], r.y[l]);
      d.set_viewport({float(box.left), float(box.top), float(box.right - box.left),
                      float(box.bottom - box.top), 0.0f, 1.0f});
      d.draw(3);
    }
  }
  d.set_shader_resource(0, nullptr);
  bind_canvas_pipeline(c);
}

BlurLevels blur_level_pair(float amount, int W, int H) {
  const int top = level_count(W, H) - 1;
  const double lod = amount >= 1.0f ? std::log2(double(amount)) : 0.0;  // NaN: 0
  const int upper = std::min(int(std::floor(lod)), top);
  if (upper >= top) return {top, top, 0.0f};
  return {upper, upper + 1, float(lod - upper)};
}

std::optional<std::array<gpu::SrvPtr, 2>> blur_layer_views(const Compositor& c, const Layer& layer) {
  const BlurSnapshot* b = c.blur_snapshot.get();
  if (!b || b->snapshot != c.targets.snapshot || b->levels.empty()) return std::nullopt;
  if (!(layer.fx[0] > 0.5f)) return std::array{b->levels[0], b->levels[0]};
  const BlurLevels pair = blur_level_pair(layer.fx[1], int(c.width), int(c.height));
  if (std::size_t(pair.lower) >= b->levels.size()) return std::nullopt;
  return std::array{b->levels[std::size_t(pair.upper)], b->levels[std::size_t(pair.lower)]};
}

bool has_active_blur(const Scene& scene, float t) {
  for (const SceneAnnotation& a : scene.annotations) {
    if (a.kind == "blur" && a.blur && float(a.startSec) <= t && t < float(a.endSec)) return true;
  }
  return false;
}

void snapshot_canvas(Compositor& c, bool mips) {
  if (!c.targets.canvas || !made_snapshot(c)) return;
  c.device.copy_subresource_region(c.targets.snapshot, 0, 0, 0, c.targets.canvas, 0);
  if (mips) c.device.generate_mips(c.targets.snapshot_srv);
}

std::optional<Layer> blur_annotation_layer(const SceneAnnotation& annotation,
                                           const ScreenPlacement& placement, float W, float H) {
  if (!annotation.blur) return std::nullopt;
  const SceneAnnotationBlur& blur = *annotation.blur;
  const float x = annotation.x, y = annotation.y, w = annotation.w, h = annotation.h;
  if (!(W > 0.0f) || !(H > 0.0f) || !(w > 0.0f) || !(h > 0.0f)) return std::nullopt;

  const CanvasRect A = placement.content_rect;
  const CanvasRect B = placement.prev_content_rect;
  const CanvasRect R = placement.frame_rect;
  const float k = R.h > 0.0f ? std::max(A.h / R.h, 1.0f) : 1.0f;
  const bool tilted = std::fabs(placement.tilt[0]) >= 0.01f || std::fabs(placement.tilt[1]) >= 0.01f ||
                      std::fabs(placement.tilt[2]) >= 0.01f || placement.orbit.has_value();
  const bool motion = placement.motion_taps >= 2.0f && placement.motion_strength > 0.001f;

  CanvasRect region;
  float s = 1.0f;
  bool oval_allowed = true;
  bool projected = false, projective = false;
  std::array<PointF, 4> corners{};  // tilted: pixels relative to the region's top-left corner

  if (annotation.space && *annotation.space == "frame") {
    region = {x - 1.0f / W, y - 1.0f / H, w + 2.0f / W, h + 2.0f / H};
  } else if (!tilted) {
    CanvasRect r{A.x + x * A.w, A.y + y * A.h, w * A.w, h * A.h};
    if (motion && !(B == A)) {
      const CanvasRect p{B.x + x * B.w, B.y + y * B.h, w * B.w, h * B.h};
      const float x0 = std::min(r.x, p.x), y0 = std::min(r.y, p.y);
      const float x1 = std::max(r.x + r.w, p.x + p.w), y1 = std::max(r.y + r.h, p.y + p.h);
      r = {x0, y0, x1 - x0, y1 - y0};
      oval_allowed = false;
    }
    r = {r.x - k / W, r.y - k / H, r.w + 2.0f * k / W, r.h + 2.0f * k / H};
    if (placement.clip_rect) {
      const auto cut = intersect_rect(placement.clip_rect->rect, r);
      if (!cut) return std::nullopt;
      if (!(*cut == r)) oval_allowed = false;
      r = *cut;
    }
    region = r;
    s = k;
  } else {
    const float aw = A.w * W, ah = A.h * H;
    const auto Q = project_frame_quad(placement, aw, ah);
    if (!Q) return std::nullopt;
    const float gx = k / std::max(aw, 1.0f), gy = k / std::max(ah, 1.0f);
    const float uL = x - gx, vT = y - gy, uR = x + w + gx, vB = y + h + gy;
    const PointF centre{(A.x + A.w / 2) * W, (A.y + A.h / 2) * H};
    const std::array<PointF, 4> unit{PointF{uL, vT}, PointF{uR, vT}, PointF{uR, vB}, PointF{uL, vB}};
    std::array<PointF, 4> c;
    for (int i = 0; i < 4; ++i) c[i] = add(map_point_in_quad(*Q, unit[i].x, unit[i].y), centre);
    const float W0 = aw * (uR - uL), H0 = ah * (vB - vT);
    s = std::max(1.0f, k * std::max({length(sub(c[1], c[0])) / W0, length(sub(c[2], c[3])) / W0,
                                     length(sub(c[3], c[0])) / H0, length(sub(c[2], c[1])) / H0}));
    if (!std::isfinite(s)) return std::nullopt;
    if (motion) {
      if (const auto T = tilted_frame_quad(placement, W, H); T && T->corners != Q->corners) {
        float g = 0.0f;
        for (int i = 0; i < 4; ++i) {
          const PointF d = add(map_point_in_quad(T->corners, Q->projective, unit[i].x, unit[i].y), centre);
          g = std::max(g, length(sub(d, c[i])));
        }
        grow_quad(c, g + 0.5f);
        oval_allowed = false;
      }
    }
    float x0 = c[0].x, y0 = c[0].y, x1 = c[0].x, y1 = c[0].y;
    for (const PointF& p : c) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    x1 = std::max(x1, x0 + 1.0f);
    y1 = std::max(y1, y0 + 1.0f);
    for (PointF& p : c) p = sub(p, {x0, y0});
    region = {x0 / W, y0 / H, (x1 - x0) / W, (y1 - y0) / H};
    if (placement.clip_rect) {
      const CanvasRect C = placement.clip_rect->rect;
      const float nx0 = std::max(region.x, C.x), ny0 = std::max(region.y, C.y);
      const float nx1 = std::min(region.x + region.w, C.x + C.w);
      const float ny1 = std::min(region.y + region.h, C.y + C.h);
      if (!(nx1 > nx0) || !(ny1 > ny0)) return std::nullopt;
      const PointF shift{(nx0 - region.x) * W, (ny0 - region.y) * H};
      for (PointF& p : c) p = sub(p, shift);
      region = {nx0, ny0, nx1 - nx0, ny1 - ny0};
    }
    corners = c;
    projected = true;
    projective = Q->projective;
  }

  // A region that is not a number or far beyond the canvas draws nothing.
  if (!finite_rect(region) || !(region.w > 0.0f) || !(region.h > 0.0f) || region.w > 2.0f ||
      region.h > 2.0f || !std::isfinite(s)) {
    return std::nullopt;
  }

  const bool blurred = blur.style == "blur";
  const float b = blurred ? 1.0f : 0.0f;
  const float amount = s * at_least_one(blurred ? blur.intensity : blur.blockSize);
  const float tint = blur.color == "black" ? 0.0f : 1.0f;
  Layer layer;
  layer.dst = {region.x, region.y, region.w, region.h};
  layer.quad_px = {region.w * W, region.h * H};
  layer.mode = 10;
  layer.color = {tint, tint, tint, 1.0f};
  layer.fx = {b, std::min(amount, 65536.0f), blur.shape == "oval" && oval_allowed ? 1.0f : 0.0f,
              1.0f - b};
  if (projected) {
    layer.src_prev = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    layer.dst_prev = {corners[2].x, corners[2].y, corners[3].x, corners[3].y};
    layer.mb = {0.0f, 0.0f, 1.0f, projective ? 1.0f : 0.0f};
  }
  // The lower snapshot level's weight, for a blurred region.
  if (blurred) layer.mb[1] = blur_level_pair(layer.fx[1], int(W), int(H)).fraction;
  return layer;
}

}  // namespace skylume
