#include "compositor/src/frame/canvas/deferred_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/media/row_bands.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {

std::optional<DirectPicture> plan_direct_picture(const Layer& layer, const gpu::Box& interior, float canvas_w,
                                                 float canvas_h, float tex_w, float tex_h) {
  // Inward to even coordinates: the chroma of every 2 x 2 block inside comes from the CPU alone.
  const std::optional<gpu::Box> even = box_inside_even(interior);
  if (!even) return std::nullopt;
  // The vertex program spans dst with src: at canvas pixel position p (from the canvas's left
  // edge) the texture coordinate is src.x + (p - X0) / (X1 - X0) * (src.z - src.x).
  const double x0 = double(layer.dst[0]) * canvas_w, x1 = double(layer.dst[0] + layer.dst[2]) * canvas_w;
  const double y0 = double(layer.dst[1]) * canvas_h, y1 = double(layer.dst[1] + layer.dst[3]) * canvas_h;
  DirectPicture d;
  d.x_scale = (double(layer.src[2]) - layer.src[0]) * tex_w / (x1 - x0);
  d.x_origin = double(layer.src[0]) * tex_w - x0 * d.x_scale;
  d.y_scale = (double(layer.src[3]) - layer.src[1]) * tex_h / (y1 - y0);
  d.y_origin = double(layer.src[1]) * tex_h - y0 * d.y_scale;
  if (!std::isfinite(d.x_scale + d.x_origin + d.y_scale + d.y_origin)) return std::nullopt;
  d.boxes = {*even};
  return d;
}

platform::Result<void> sample_direct_picture(const DirectPicture& direct, const AVFrame& picture, AVFrame& out) {
  const PictureMapping mapping{{direct.x_origin, direct.x_scale}, {direct.y_origin, direct.y_scale}};
  std::vector<PixelRect> rects;
  rects.reserve(direct.boxes.size());
  for (const gpu::Box& box : direct.boxes) {
    rects.push_back({int(box.left), int(box.top), int(box.right), int(box.bottom)});
  }
  if (direct.trail) return sample_picture_trail(picture, *direct.trail, out, rects);
  return sample_picture(picture, mapping, out, rects);
}

namespace {

// The picture program's colour of a video sample (limited-range BT.709, each channel clamped),
// in fixed point: each term of a channel times 65536, looked up per byte.
struct VideoColours {
  std::array<std::int32_t, 256> y{}, v_r{}, u_g{}, v_g{}, u_b{};
  VideoColours() {
    for (int i = 0; i < 256; ++i) {
      const double c = i - 128.0;
      y[i] = std::int32_t(std::lround((i - 16.0) / 219.0 * 255.0 * 65536.0));
      v_r[i] = std::int32_t(std::lround(0.00703035761 * c * 255.0 * 65536.0));
      u_g[i] = std::int32_t(std::lround(-0.000836160732 * c * 255.0 * 65536.0));
      v_g[i] = std::int32_t(std::lround(-0.00208973233 * c * 255.0 * 65536.0));
      u_b[i] = std::int32_t(std::lround(0.00828392897 * c * 255.0 * 65536.0));
    }
  }
};

std::uint8_t to_byte(std::int32_t fixed) {
  return std::uint8_t(std::clamp((fixed + 32768) >> 16, 0, 255));
}

// A picture sampled on the CPU: averaged along a trail, or through a mapping.
struct PictureSamples {
  const AVFrame& picture;
  const PictureTrail* trail = nullptr;
  const PictureMapping* mapping = nullptr;
};

// Samples the picture over the rows [top, bottom) of `part` into `rgba` (the part's pixels, rows of
// part width): the export's NV12 samples, each pixel with its 2 x 2 block's chroma, opaque.
platform::Result<void> sampled_rows(const PictureSamples& samples, const gpu::Box& part, int top, int bottom,
                                    std::uint8_t* rgba) {
  static const VideoColours colours;
  const int w = int(part.right - part.left), h = bottom - top;
  const int pitch = (w + 15) & ~15;
  std::vector<std::uint8_t> nv12(std::size_t(pitch) * (h + h / 2));
  AVFrame* frame = av_frame_alloc();
  if (!frame) return platform::fail("av_frame_alloc");
  frame->format = AV_PIX_FMT_NV12;
  frame->width = w;
  frame->height = h;
  frame->data[0] = nv12.data();
  frame->data[1] = nv12.data() + std::size_t(pitch) * h;
  frame->linesize[0] = frame->linesize[1] = pitch;
  // The band's first pixel as the output's origin.
  const int left = int(part.left), first_row = int(part.top) + top;
  const PixelRect rect{0, 0, w, h};
  platform::Result<void> sampled;
  if (samples.trail) {
    PictureTrail shifted = *samples.trail;
    shifted.x.now_pos -= left, shifted.x.prev_pos -= left;
    shifted.y.now_pos -= first_row, shifted.y.prev_pos -= first_row;
    sampled = sample_picture_trail(samples.picture, shifted, *frame, std::span(&rect, 1));
  } else {
    PictureMapping shifted = *samples.mapping;
    shifted.x.origin += left * shifted.x.scale;
    shifted.y.origin += first_row * shifted.y.scale;
    sampled = sample_picture(samples.picture, shifted, *frame, std::span(&rect, 1));
  }
  av_frame_free(&frame);
  if (!sampled) return sampled;
  const std::uint8_t* chroma = nv12.data() + std::size_t(pitch) * h;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* luma = nv12.data() + std::size_t(y) * pitch;
    const std::uint8_t* uv = chroma + std::size_t(y / 2) * pitch;
    std::uint8_t* out = rgba + std::size_t(top + y) * w * 4;
    for (int x = 0; x < w; x += 2) {
      const int u = uv[x], v = uv[x + 1];
      const std::int32_t r = colours.v_r[v], g = colours.u_g[u] + colours.v_g[v], b = colours.u_b[u];
      for (int k = 0; k < 2 && x + k < w; ++k) {
        const std::int32_t l = colours.y[luma[x + k]];
        std::uint8_t* o = out + (x + k) * 4;
        o[0] = to_byte(l + r), o[1] = to_byte(l + g), o[2] = to_byte(l + b), o[3] = 255;
      }
    }
  }
  return {};
}

// The canvas-size texture the owed strips are uploaded into, and the program that lays them.
platform::Result<const SizedTexture*> owed_strips_texture(Compositor& c) {
  if (!c.texel_copy_ps) {
    auto ps = c.device.create_pixel_shader("snapshot_copy_ps", shaders::source("snapshot_copy_ps"));
    if (!ps) return std::unexpected(std::move(ps.error()));
    c.texel_copy_ps = std::move(*ps);
  }
  if (!c.owed_strips || c.owed_strips->width != c.width || c.owed_strips->height != c.height) {
    c.owed_strips.reset();
    gpu::TextureDesc desc;
    desc.width = c.width;
    desc.height = c.height;
    desc.format = gpu::Format::rgba8;
    desc.usage = gpu::Usage::default_;
    desc.bind_flags = gpu::bind_shader_resource;
    auto texture = c.device.create_texture_2d(desc);
    if (!texture) return std::unexpected(std::move(texture.error()));
    gpu::set_name(**texture, "owed_strips");
    auto view = c.device.create_shader_resource_view(*texture);
    if (!view) return std::unexpected(std::move(view.error()));
    c.owed_strips = SizedTexture{std::move(*texture), std::move(*view), c.width, c.height};
  }
  return &*c.owed_strips;
}

// Samples the picture over `parts` (disjoint boxes of even coordinates) on the CPU and writes them
// into the canvas, each counted as a canvas draw with its box. The parts are cut into bands of
// rows, and the bands shared among a few threads when there are enough pixels: a moving picture's
// owed pixels come as a few dozen strips around what was drawn over it, each too small for threads
// of its own. A lone part is uploaded into the canvas; several go through the owed-strips texture
// and are laid by draws: each upload into the canvas waits for the rasteriser to finish what was
// queued before it, and a few dozen such waits cost more than the strips. Nothing is written when
// a band fails.
platform::Result<void> write_samples(Compositor& c, const PictureSamples& samples, std::span<const gpu::Box> parts) {
  struct Band {
    std::size_t part;
    int top, bottom;  // rows of the part, even
  };
  constexpr std::int64_t kPixelsPerBand = 64 * 1024;
  constexpr std::int64_t kPixelsPerThread = 128 * 1024;
  constexpr int kMostThreads = 4;
  std::vector<std::vector<std::uint8_t>> pictures(parts.size());
  std::vector<Band> bands;
  std::int64_t pixels = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int w = int(parts[i].right - parts[i].left), h = int(parts[i].bottom - parts[i].top);
    pictures[i].resize(std::size_t(w) * h * 4);
    pixels += std::int64_t(w) * h;
    const int count = band_count(std::int64_t(w) * h, kPixelsPerBand, h / 2 > 0 ? h / 2 : 1);
    for (int b = 0; b < count; ++b) {
      const int top = (h * b / count) & ~1, bottom = b + 1 == count ? h : (h * (b + 1) / count) & ~1;
      if (top < bottom) bands.push_back({i, top, bottom});
    }
  }
  std::vector<platform::Result<void>> results(bands.size());
  const int threads =
      std::min(band_count(pixels, kPixelsPerThread, kMostThreads), int(std::max<std::size_t>(bands.size(), 1)));
  run_bands(threads, [&](int t) {
    for (std::size_t b = std::size_t(t); b < bands.size(); b += std::size_t(threads)) {
      const Band& band = bands[b];
      results[b] = sampled_rows(samples, parts[band.part], band.top, band.bottom, pictures[band.part].data());
    }
  });
  for (auto& r : results) {
    if (!r) return r;
  }
  const auto pitch = [&](std::size_t i) { return std::uint32_t(parts[i].right - parts[i].left) * 4; };
  if (parts.size() == 1) {
    const std::uint64_t before = gpu::write_count(*c.targets.canvas);
    c.device.update_subresource(c.targets.canvas, 0, &parts[0], pictures[0].data(), pitch(0));
    note_canvas_write(c, parts[0], before);
    return {};
  }
  auto strips = owed_strips_texture(c);
  if (!strips) return std::unexpected(std::move(strips.error()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    c.device.update_subresource((*strips)->texture, 0, &parts[i], pictures[i].data(), pitch(i));
  }
  // Texel for texel, replacing what the canvas holds there; the bindings as they were after.
  const gpu::BoundState saved = c.device.bound_state();
  draw_on_canvas_boxes(c, c.texel_copy_ps, (*strips)->view, c.blend_opaque, parts);
  c.device.restore_state(saved);
  return {};
}

}  // namespace

platform::Result<void> write_picture_on_canvas(Compositor& c, const AVFrame& picture, const PictureMapping& mapping,
                                               const gpu::Box& part) {
  return write_samples(c, PictureSamples{picture, nullptr, &mapping}, std::span(&part, 1));
}

platform::Result<void> settle_picture_under(Compositor& c, const gpu::Box& box) {
  if (!c.deferred_picture || c.deferred_picture->settling || c.deferred_picture->owed.empty()) return {};
  DeferredPicture& deferred = *c.deferred_picture;
  const gpu::Box even = box_to_even(box, c.width, c.height);
  BoxSet parts;
  for (const gpu::Box& owed : deferred.owed) {
    if (const auto part = box_intersection(owed, even)) parts.push_back(*part);
  }
  if (parts.empty()) return {};

  gpu::Device& d = c.device;
  if (deferred.trail || deferred.sampled) {
    if (!c.screen_picture) {
      platform::Result<void> missing = platform::fail("image de l'écran absente");
      if (!deferred.failure) deferred.failure = missing.error();
      return missing;
    }
    const PictureSamples samples{*c.screen_picture, deferred.trail ? &*deferred.trail : nullptr,
                                 deferred.sampled ? &*deferred.sampled : nullptr};
    if (auto written = write_samples(c, samples, parts); !written) {
      if (!deferred.failure) deferred.failure = written.error();
      return written;
    }
    deferred.owed = boxes_without(deferred.owed, {even});
    return {};
  }
  auto program = c.layer_programs.program_for(d, deferred.layer);
  if (!program) {
    if (!deferred.failure) deferred.failure = program.error();
    return std::unexpected(std::move(program.error()));
  }
  deferred.settling = true;
  const gpu::BoundState saved = d.bound_state();
  platform::Result<void> drawn = upload_layer_constants(c, deferred.layer);
  if (drawn) {
    d.set_render_target(c.targets.canvas_rtv);
    d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
    d.set_vertex_shader(c.layer_vs);
    d.set_pixel_shader(*program);
    d.set_sampler(0, c.sampler);
    d.set_topology(gpu::Topology::triangle_strip);
    d.set_blend_state(c.blend_over, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
    const gpu::SrvPtr planes[2] = {deferred.luma, deferred.chroma};
    d.set_shader_resources(0, planes);
    for (const gpu::Box& part : parts) {
      d.set_scissor(part);
      const std::uint64_t before = gpu::write_count(*c.targets.canvas);
      d.draw(4);
      note_canvas_write(c, part, before);
    }
    deferred.owed = boxes_without(deferred.owed, {even});
  }
  d.restore_state(saved);
  deferred.settling = false;
  if (!drawn && !deferred.failure) deferred.failure = drawn.error();
  return drawn;
}

platform::Result<void> settle_picture(Compositor& c) {
  return settle_picture_under(c, gpu::Box{0, 0, c.width, c.height});
}

platform::Result<void> settle_picture_under_layer(Compositor& c, const Layer& layer) {
  if (!c.deferred_picture || c.deferred_picture->settling || c.deferred_picture->owed.empty()) return {};
  const gpu::BoundState bound = c.device.bound_state();
  if (bound.targets[0] != c.targets.canvas_rtv) return {};
  const auto cover = quad_cover(layer, c.width, c.height);
  gpu::Box box = cover ? cover->outer : gpu::Box{0, 0, c.width, c.height};
  if (bound.scissor) {
    const auto inside = box_intersection(box, *bound.scissor);
    if (!inside) return {};
    box = *inside;
  }
  // An opaque picture replaces every pixel it surely covers: the owed pixels there are owed no more
  // (the owner must not write over it) and need no settling first.
  if (const auto opaque = opaque_cover(layer, c.width, c.height)) {
    std::optional<gpu::Box> replaced = opaque->inner;
    if (bound.scissor) replaced = box_intersection(*replaced, *bound.scissor);
    if (const auto even = replaced ? box_inside_even(*replaced) : std::nullopt) {
      c.deferred_picture->owed = boxes_without(c.deferred_picture->owed, {*even});
    }
  }
  return settle_picture_under(c, box);
}

}  // namespace skylume
