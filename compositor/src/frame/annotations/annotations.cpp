// The annotation passes: selection, placement, the text, image and arrow layers, and the caches.

#include "compositor/src/frame/annotations/annotations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "compositor/src/frame/annotations/blur_annotations.hpp"
#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/image_textures.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/annotations/text_renderer.hpp"
#include "compositor/src/timeline/color.hpp"
#include "platform/text/text.hpp"

namespace skylume {
namespace {

bool active_at(const SceneAnnotation& a, float t) {
  return float(a.startSec) <= t && t < float(a.endSec);
}

// Rounds halves away from zero and holds the result to 0..4294967295.
std::uint32_t pixel_count(float v) {
  const double r = std::round(double(v));
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(r);
}

// Decodes one UTF-8 code point at i (an invalid byte counts as itself) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 3 ? (b0 & 0x07) : extra == 2 ? (b0 & 0x0F) : extra == 1 ? (b0 & 0x1F) : b0;
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void report(const char* prefix, const std::string& id, const std::string& message) {
  std::fprintf(stderr, "%s%s: %s\n", prefix, id.c_str(), message.c_str());
}

// The use mark of a cache entry: the image cache's counter, which every frame starts above.
std::uint64_t mark_use(Compositor& c) { return ++c.image_use_counter; }

// Drops the entries the current frame did not use.
void evict_unused(std::unordered_map<std::string, CachedTexture>& cache, std::uint64_t frame_stamp) {
  std::erase_if(cache, [&](const auto& entry) { return entry.second.stamp < frame_stamp; });
}

TextKey text_key(const SceneAnnotationText& text, const CanvasRect& ref, const CanvasRect& rect,
                 float W, float H) {
  TextKey key;
  key.content = text.content;
  key.family = text.fontFamily;
  key.text_align = text.textAlign;
  key.vertical_align = text.verticalAlign.value_or("");
  key.color = parse_color(text.color).value_or(Color{1, 1, 1, 1});
  key.background = parse_color(text.backgroundColor).value_or(Color{0, 0, 0, 0});
  key.width = pixel_count(rect.w * W);
  key.height = pixel_count(rect.h * H);
  key.size = text.fontSizeRel * ref.h * H;
  key.bold = text.fontWeight == "bold";
  key.italic = text.fontStyle == "italic";
  key.underline = text.textDecoration == "underline";
  return key;
}

// The text's texture from the cache, rasterised when its key changed. Null after a printed failure.
const CachedTexture* text_texture(Compositor& c, const SceneAnnotation& a, const TextKey& key) {
  const std::uint64_t hash = text_key_hash(key);
  std::string bytes = text_key_bytes(key);
  if (auto hit = c.text_textures.find(a.id);
      hit != c.text_textures.end() && hit->second.hash == hash && hit->second.key == bytes) {
    hit->second.stamp = mark_use(c);
    return &hit->second;
  }
  auto made = render_text_texture(*c.text_renderer, c.device, key);
  if (!made) {
    report("[annotation texte] ", a.id, made.error().message());
    return nullptr;
  }
  CachedTexture entry;
  entry.view = made->view;
  entry.ink = made->ink;
  entry.width = std::max<std::uint32_t>(key.width, 1);
  entry.height = std::max<std::uint32_t>(key.height, 1);
  entry.hash = hash;
  entry.key = std::move(bytes);
  entry.stamp = mark_use(c);
  entry.bytes = std::uint64_t{entry.width} * entry.height * 4;
  // The old view is released.
  return &c.text_textures.insert_or_assign(a.id, std::move(entry)).first->second;
}

// Draws the layer over `pixels` only (none: nowhere), the pixels outside which it adds nothing: on
// the software rasteriser a quad costs every pixel it covers, whatever the pixel shader gives.
void draw(Compositor& c, const Layer& layer, const gpu::SrvPtr& view, const std::optional<gpu::Box>& pixels) {
  if (!pixels) return;
  c.device.set_shader_resource(2, view);
  c.device.set_scissor(*pixels);
  auto drawn = draw_layer(c, layer);
  c.device.set_scissor(std::nullopt);
  if (!drawn) std::fprintf(stderr, "[annotation] %s\n", drawn.error().text().c_str());
}

void draw(Compositor& c, const Layer& layer, const gpu::SrvPtr& view) {
  c.device.set_shader_resource(2, view);
  if (auto drawn = draw_layer(c, layer); !drawn) {
    std::fprintf(stderr, "[annotation] %s\n", drawn.error().text().c_str());
  }
}

// The pixels of a quad's cover between positions lo and hi along one axis (fractions of the quad,
// either order), grown by a pixel: [first, end) clamped to [cover_lo, cover_hi).
std::optional<std::pair<std::uint32_t, std::uint32_t>> quad_span(double origin, double extent, double lo, double hi,
                                                                 std::uint32_t cover_lo, std::uint32_t cover_hi) {
  const double a = origin + std::min(lo, hi) * extent, b = origin + std::max(lo, hi) * extent;
  if (!std::isfinite(a) || !std::isfinite(b)) return std::pair{cover_lo, cover_hi};
  const double first = std::max(std::floor(std::min(a, b)) - 1.0, double(cover_lo));
  const double end = std::min(std::ceil(std::max(a, b)) + 1.0, double(cover_hi));
  if (!(end > first)) return std::nullopt;
  return std::pair{std::uint32_t(first), std::uint32_t(end)};
}

// The pixels of the layer's quad between fractions (x0, y0) and (x1, y1) of it.
std::optional<gpu::Box> quad_part(const Layer& layer, double x0, double y0, double x1, double y1, std::uint32_t W,
                                  std::uint32_t H) {
  const auto cover = quad_cover(layer, W, H);
  if (!cover || box_empty(cover->outer)) return std::nullopt;
  const gpu::Box& o = cover->outer;
  const auto xs = quad_span(double(layer.dst[0]) * W, double(layer.dst[2]) * W, x0, x1, o.left, o.right);
  const auto ys = quad_span(double(layer.dst[1]) * H, double(layer.dst[3]) * H, y0, y1, o.top, o.bottom);
  if (!xs || !ys) return std::nullopt;
  return gpu::Box{xs->first, ys->first, xs->second, ys->second};
}

void draw_text(Compositor& c, const SceneAnnotation& a, const CanvasRect& ref, const CanvasRect& rect,
               float t, float W, float H) {
  if (!a.text || !c.text_renderer) return;
  const SceneAnnotationText& text = *a.text;
  if (!has_visible_text(text.content)) return;
  if (text.content.size() > platform::text::kMaxContentBytes) {
    // Refused before hashing: a text of megabytes would cost the render thread every frame.
    report("[annotation texte] ", a.id,
           "texte trop long (" + std::to_string(text.content.size()) + " octets)");
    return;
  }
  const CachedTexture* texture = text_texture(c, a, text_key(text, ref, rect, W, H));
  if (!texture) return;
  const float elapsed = (t - float(a.startSec)) * 1000.0f;
  const float duration = float((a.endSec - a.startSec) * 1000.0);
  const AnnotationAnimation anim = annotation_animation(
      text.animation ? std::optional<std::string_view>(*text.animation) : std::nullopt, elapsed, duration);
  if (auto layer = text_layer(rect, anim, W, H)) {
    draw(c, *layer, texture->view,
         texture_ink_pixels(*layer, texture->ink, texture->width, texture->height, c.width, c.height));
  }
}

void draw_image(Compositor& c, const SceneAnnotation& a, const CanvasRect& rect, float W, float H) {
  if (!a.imagePath || a.imagePath->empty()) return;
  const std::string& path = *a.imagePath;
  auto hit = c.annotation_images.find(a.id);
  if (hit == c.annotation_images.end() || hit->second.key != path) {
    // The path-keyed cache decodes a file once for every annotation that names it.
    // A failed picture is remembered by the cache: told once, until its file changes.
    bool repeated = false;
    auto made = image_texture_cache(c, path, kAnnotationImage, &repeated);
    if (!made) {
      if (!repeated) report("[annotation image] ", a.id, made.error().text());
      return;
    }
    CachedTexture entry;
    entry.view = made->view;
    entry.width = made->width;
    entry.height = made->height;
    entry.key = path;
    hit = c.annotation_images.insert_or_assign(a.id, std::move(entry)).first;
  }
  hit->second.stamp = mark_use(c);
  if (auto layer = image_layer(rect, hit->second.width, hit->second.height, W, H)) {
    draw(c, *layer, hit->second.view);
  }
}

}  // namespace

bool has_visible_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return true;
  }
  return false;
}

std::optional<CanvasRect> annotation_rect(const SceneAnnotation& a, const CanvasRect& frame_rect, float W,
                                          float H) {
  const CanvasRect ref = a.space && *a.space == "frame" ? CanvasRect{0, 0, 1, 1} : frame_rect;
  const CanvasRect r{ref.x + a.x * ref.w, ref.y + a.y * ref.h, a.w * ref.w, a.h * ref.h};
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) {
    return std::nullopt;
  }
  const float pw = r.w * W, ph = r.h * H;
  if (!(pw > 0.0f) || !(ph > 0.0f)) return std::nullopt;
  // Half a pixel of slack: a box of the whole canvas rounds to exactly the canvas.
  if (pw > W + 0.5f || ph > H + 0.5f) return std::nullopt;
  return r;
}

std::optional<Layer> text_layer(const CanvasRect& rect, const AnnotationAnimation& anim, float W, float H) {
  CanvasRect r = rect;
  r.x += anim.dx * H / 1080.0f / W;
  r.y += anim.dy * H / 1080.0f / H;
  if (std::fabs(anim.scale - 1.0f) > 0.0001f) {
    const float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    r.w *= anim.scale;
    r.h *= anim.scale;
    r.x = cx - r.w / 2;
    r.y = cy - r.h / 2;
  }
  const float reveal = std::isnan(anim.reveal) ? 0.0f : std::clamp(anim.reveal, 0.0f, 1.0f);
  if (reveal <= 0.0f) return std::nullopt;
  Layer layer;
  layer.dst = {r.x, r.y, r.w * reveal, r.h};
  layer.src = {0, 0, reveal, 1};
  layer.quad_px = {r.w * reveal * W, r.h * H};
  layer.mode = 11;
  layer.color = {1, 1, 1, anim.opacity};
  return layer;
}

std::optional<Layer> image_layer(const CanvasRect& rect, std::uint32_t image_w, std::uint32_t image_h,
                                 float W, float H) {
  if (image_w == 0 || image_h == 0) return std::nullopt;
  const float ia = float(image_w) / float(image_h);
  const float ra = (rect.w * W) / (rect.h * H);
  float w = rect.w, h = rect.h;
  if (ia > ra) {
    h = rect.h * ra / ia;
  } else {
    w = rect.w * ia / ra;
  }
  Layer layer;
  layer.dst = {rect.x + (rect.w - w) / 2, rect.y + (rect.h - h) / 2, w, h};
  layer.src = {0, 0, 1, 1};
  layer.quad_px = {w * W, h * H};
  layer.mode = 7;
  layer.color = {1, 1, 1, 1};
  layer.fx = {0, 0, 1, 1};
  return layer;
}

std::optional<gpu::Box> texture_ink_pixels(const Layer& layer, const gpu::Box& texels, std::uint32_t tex_w,
                                           std::uint32_t tex_h, std::uint32_t W, std::uint32_t H) {
  if (box_empty(texels) || tex_w == 0 || tex_h == 0) return std::nullopt;
  // Texture coordinate u lies at quad fraction (u - src.x) / (src.z - src.x).
  const double sx = double(layer.src[2]) - layer.src[0], sy = double(layer.src[3]) - layer.src[1];
  if (!(sx != 0.0) || !(sy != 0.0)) return quad_part(layer, 0.0, 0.0, 1.0, 1.0, W, H);
  const double u0 = (double(texels.left) - 1.0) / tex_w, u1 = (double(texels.right) + 1.0) / tex_w;
  const double v0 = (double(texels.top) - 1.0) / tex_h, v1 = (double(texels.bottom) + 1.0) / tex_h;
  return quad_part(layer, (u0 - layer.src[0]) / sx, (v0 - layer.src[1]) / sy, (u1 - layer.src[0]) / sx,
                   (v1 - layer.src[1]) / sy, W, H);
}

std::optional<gpu::Box> figure_ink_pixels(const Layer& layer, std::uint32_t W, std::uint32_t H) {
  // Alpha sat(half width - distance + 0.5) is 0 from half width + 0.5 away from every stroke.
  const double reach = std::max(double(layer.mb[1]), 0.0) + 0.5;
  const float xs[] = {layer.fx[0], layer.fx[2], layer.src_prev[0], layer.src_prev[2], layer.dst_prev[0], layer.dst_prev[2]};
  const float ys[] = {layer.fx[1], layer.fx[3], layer.src_prev[1], layer.src_prev[3], layer.dst_prev[1], layer.dst_prev[3]};
  const double qw = layer.quad_px[0], qh = layer.quad_px[1];
  if (!(qw > 0.0) || !(qh > 0.0)) return quad_part(layer, 0.0, 0.0, 1.0, 1.0, W, H);
  const double x0 = *std::min_element(std::begin(xs), std::end(xs)) - reach;
  const double x1 = *std::max_element(std::begin(xs), std::end(xs)) + reach;
  const double y0 = *std::min_element(std::begin(ys), std::end(ys)) - reach;
  const double y1 = *std::max_element(std::begin(ys), std::end(ys)) + reach;
  return quad_part(layer, x0 / qw, y0 / qh, x1 / qw, y1 / qh, W, H);
}

Layer figure_layer(const CanvasRect& rect, const SceneAnnotationFigure& figure, float W, float H) {
  struct Points {
    const char* direction;
    float from[2], to[2], tip[2], head1[2], head2[2];
  };
  static constexpr Points table[] = {
      {"up", {50, 20}, {50, 80}, {50, 20}, {35, 35}, {65, 35}},
      {"down", {50, 20}, {50, 80}, {50, 80}, {35, 65}, {65, 65}},
      {"left", {80, 50}, {20, 50}, {20, 50}, {35, 35}, {35, 65}},
      {"up-left", {75, 75}, {25, 25}, {25, 25}, {25, 46.2f}, {46.2f, 25}},
      {"up-right", {25, 75}, {75, 25}, {75, 25}, {53.8f, 25}, {75, 46.2f}},
      {"down-left", {75, 25}, {25, 75}, {25, 75}, {46.2f, 75}, {25, 53.8f}},
      {"down-right", {25, 25}, {75, 75}, {75, 75}, {75, 53.8f}, {53.8f, 75}},
      {"right", {20, 50}, {80, 50}, {80, 50}, {65, 35}, {65, 65}},
  };
  const Points* p = &table[7];  // any other direction is the right arrow
  for (const Points& row : table) {
    if (figure.direction == row.direction) p = &row;
  }
  const float pw = rect.w * W, ph = rect.h * H;
  const float s = std::min(pw, ph) / 100.0f;
  const float x0 = (pw - 100.0f * s) / 2, y0 = (ph - 100.0f * s) / 2;
  auto X = [&](const float* d) { return x0 + d[0] * s; };
  auto Y = [&](const float* d) { return y0 + d[1] * s; };
  const Color color = parse_color(figure.color).value_or(Color{1, 1, 1, 1});
  Layer layer;
  layer.dst = {rect.x, rect.y, rect.w, rect.h};
  layer.quad_px = {pw, ph};
  layer.mode = 9;
  layer.color = color;
  layer.fx = {X(p->from), Y(p->from), X(p->to), Y(p->to)};
  layer.src_prev = {X(p->tip), Y(p->tip), X(p->head1), Y(p->head1)};
  layer.dst_prev = {X(p->tip), Y(p->tip), X(p->head2), Y(p->head2)};
  const float stroke = figure.strokeWidth > 0.0f ? figure.strokeWidth : 0.0f;
  layer.mb = {1, stroke * s * 0.5f, 0, 0};
  return layer;
}

void draw_annotations(Compositor& c, const Scene* scene, float t, const CanvasRect& frame_rect,
                      const ScreenPlacement& placement, bool blur_only) {
  const float W = float(c.width), H = float(c.height);
  if (!scene || scene->annotations.empty()) {
    if (!blur_only) {
      evict_unused(c.text_textures, c.frame_stamp);
      evict_unused(c.annotation_images, c.frame_stamp);
    }
    return;
  }
  if (blur_only) {
    // The layers first: the snapshot is filled only where they read it.
    std::vector<Layer> blurs;
    for (const SceneAnnotation& a : scene->annotations) {
      if (!active_at(a, t) || a.kind != "blur" || !annotation_rect(a, frame_rect, W, H)) continue;
      if (auto layer = blur_annotation_layer(a, placement, W, H)) blurs.push_back(*layer);
    }
    if (blurs.empty()) return;
    // They read the canvas around them: the snapshot settles the picture where it copies it.
    snapshot_for_blur_layers(c, blurs);
    for (const Layer& layer : blurs) {
      const auto views = blur_layer_views(c, layer);
      if (!views) continue;  // no level views: the fill printed why
      c.device.set_shader_resource(6, (*views)[1]);
      draw(c, layer, (*views)[0]);
    }
    c.device.set_shader_resource(2, nullptr);
    c.device.set_shader_resource(6, nullptr);
    return;
  }

  for (const SceneAnnotation& a : scene->annotations) {
    if (!active_at(a, t)) continue;
    if (a.kind == "blur") continue;
    const auto rect = annotation_rect(a, frame_rect, W, H);
    if (!rect) continue;
    const CanvasRect ref = a.space && *a.space == "frame" ? CanvasRect{0, 0, 1, 1} : frame_rect;
    if (a.kind == "text") {
      draw_text(c, a, ref, *rect, t, W, H);
    } else if (a.kind == "image") {
      draw_image(c, a, *rect, W, H);
    } else if (a.kind == "figure" && a.figure) {
      const Layer layer = figure_layer(*rect, *a.figure, W, H);
      draw(c, layer, nullptr, figure_ink_pixels(layer, c.width, c.height));
    }
  }
  c.device.set_shader_resource(2, nullptr);
  if (!blur_only) {
    evict_unused(c.text_textures, c.frame_stamp);
    evict_unused(c.annotation_images, c.frame_stamp);
  }
}

}  // namespace skylume
