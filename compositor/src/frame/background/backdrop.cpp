#include "compositor/src/frame/background/backdrop.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/frame/footage/footage_pass.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"

namespace skylume {
namespace {

// Draws one layer of a screen's backing (its shadow, bezel or device body) onto the canvas. A
// device's body and shadow are traced: a soft shadow is laid from its ladder, a body that stands
// from its kept picture, and the body's opening is left out.
platform::Result<void> draw_backing_layer(Compositor& c, const Layer& layer) {
  if (layer.mode != 17.0f) return draw_layer(c, layer);
  return layer.dst_prev[3] > 0.0f ? draw_device_layer(c, layer) : draw_device_body(c, layer);
}

// Whether the background's pixels depend on nothing but itself, the canvas size and the look
// colour: not on the time (moving gradients and images) nor on the picture (the blurred screen).
bool background_is_still(const BackgroundInputs& in) {
  if (!in.background) return !(in.background_blur > 0.0f && in.screen);
  if (const auto* gradient = in.background->gradient()) return gradient->motion == BackgroundMotion::None;
  if (const auto* image = in.background->image()) return image->motion == BackgroundMotion::None;
  return true;  // a flat colour
}

bool same_layers(const std::vector<Layer>& a, const std::vector<Layer>& b) {
  // Bit for bit: the records are what the shader reads.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Layer)) == 0);
}

bool cache_holds(const Compositor& c, const std::optional<BackdropCache>& kept, const BackgroundInputs& in,
                 const std::vector<Layer>& backing, const BoxSet& interior = {}) {
  if (!kept || kept->width != c.width || kept->height != c.height) return false;
  // What the copy lacks must lie under this frame's picture.
  if (!boxes_without(kept->left_out, interior).empty()) return false;
  if (kept->fallback != c.render_params.background) return false;
  if (kept->background.has_value() != (in.background != nullptr)) return false;
  if (in.background && !(*kept->background == *in.background)) return false;
  return same_layers(kept->backing, backing);
}

// A copy of the canvas as it is now, made after `in` and `backing`; none when the texture cannot
// be made.
std::optional<BackdropCache> copy_of_canvas(Compositor& c, const BackgroundInputs& in, std::vector<Layer> backing,
                                            std::optional<BackdropCache> old = std::nullopt) {
  gpu::TexturePtr texture;
  // The texture of the copy it replaces, when of the canvas's size: fresh texture memory costs.
  if (old && old->texture && old->width == c.width && old->height == c.height) {
    texture = std::move(old->texture);
  } else {
    gpu::TextureDesc desc;
    desc.width = c.width;
    desc.height = c.height;
    desc.format = gpu::Format::rgba8;
    desc.bind_flags = gpu::bind_shader_resource;
    auto made = c.device.create_texture_2d(desc);
    if (!made) return std::nullopt;
    texture = std::move(*made);
  }
  c.device.copy_resource(texture, c.targets.canvas);
  BackdropCache kept;
  if (in.background) kept.background = *in.background;
  kept.fallback = c.render_params.background;
  kept.width = c.width;
  kept.height = c.height;
  kept.backing = std::move(backing);
  kept.texture = std::move(texture);
  return kept;
}

// Keeps the canvas as it is now, the backdrop drawn but for `left_out`. A failure only means no
// copy for the next frame.
void keep_canvas(Compositor& c, const BackgroundInputs& in, std::vector<Layer> backing, const BoxSet& left_out) {
  std::optional<BackdropCache> old = std::exchange(c.backdrop_cache, std::nullopt);
  c.backdrop_cache = copy_of_canvas(c, in, std::move(backing), std::move(old));
  if (c.backdrop_cache) {
    c.backdrop_cache->generation = ++c.backdrop_generations;
    c.backdrop_cache->left_out = left_out;
  }
}

// A still gradient or image background around `hole` from its kept copy (Compositor::
// background_alone), for the frames whose backing changes (a zooming screen): copies cost far less
// than the background's pixels on the software rasteriser. Without a copy the background is drawn
// over the whole canvas and kept; false when neither is possible (nothing drawn then).
bool background_from_copy(Compositor& c, const BackgroundInputs& in, const BoxSet& hole) {
  if (!in.background || in.background->color() || !background_is_still(in)) return false;
  if (cache_holds(c, c.background_alone, in, {})) {
    for (const gpu::Box& box : boxes_without({gpu::Box{0, 0, c.width, c.height}}, hole)) {
      c.device.copy_subresource_region(c.targets.canvas, 0, box.left, box.top, c.background_alone->texture, 0, &box);
    }
    return true;
  }
  c.background_alone.reset();
  c.device.clear_render_target_view(c.targets.canvas_rtv, {0.0f, 0.0f, 0.0f, 1.0f});
  auto as_asked = draw_background_as_asked(c, in);
  if (!as_asked) return false;  // the caller draws it again and returns the error
  if (*as_asked) c.background_alone = copy_of_canvas(c, in, {});
  return true;
}

// The canvas as every frame starts: opaque black.
void clear_canvas(Compositor& c) { c.device.clear_render_target_view(c.targets.canvas_rtv, {0.0f, 0.0f, 0.0f, 1.0f}); }

// The shadow and bezel layers the frame would draw, without drawing them.
platform::Result<std::vector<Layer>> backing_layers(Compositor& c, const ScreenPlacement& p, bool shadows) {
  std::vector<Layer> layers;
  c.layer_recorder = &layers;
  auto recorded = draw_screen_backing(c, p, shadows);
  c.layer_recorder = nullptr;
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return layers;
}

// Whether the background pass draws by layers alone (a clear or one quad), so that a scissor
// rectangle limits it: not the blurred screen behind the demo layout, whose blur reads the canvas.
bool background_in_layers(const BackgroundInputs& in) { return in.background || !(in.background_blur > 0.0f && in.screen); }

// The background and backing layers drawn only around `hole`, whose every pixel the picture
// replaces afterwards, through scissor rectangles. Clears are not limited by the scissor; a flat
// colour stays one clear.
platform::Result<void> draw_around(Compositor& c, const BackgroundInputs& in, std::span<const Layer> backing,
                                   const BoxSet& hole) {
  const BoxSet around = boxes_without({gpu::Box{0, 0, c.width, c.height}}, hole);
  if (around.empty()) return {};
  auto each_box = [&](auto&& draw) -> platform::Result<void> {
    for (const gpu::Box& box : around) {
      c.device.set_scissor(box);
      auto drawn = draw();
      if (!drawn) {
        c.device.set_scissor(std::nullopt);
        return drawn;
      }
    }
    c.device.set_scissor(std::nullopt);
    return {};
  };
  if (!in.background || in.background->color()) {
    if (auto drawn = draw_background(c, in); !drawn) return drawn;
  } else if (!background_from_copy(c, in, hole)) {
    clear_canvas(c);
    if (auto drawn = each_box([&] { return draw_background(c, in); }); !drawn) return drawn;
  }
  for (const Layer& layer : backing) {
    // A device's shadow leaves the hole out itself, in one draw: traced and laid box by box it
    // would switch between its picture's texture and the canvas at every box.
    if (layer_family(layer) == LayerFamily::device_shadow) {
      if (auto drawn = draw_device_layer(c, layer, hole); !drawn) return drawn;
      continue;
    }
    if (auto drawn = each_box([&] { return draw_backing_layer(c, layer); }); !drawn) return drawn;
  }
  return {};
}

}  // namespace

platform::Result<BackdropDrawn> draw_backdrop(Compositor& c, const BackgroundInputs& in,
                                              const ScreenPlacement& placement, bool shadows,
                                              const CanvasMemo* last, const BoxSet& interior) {
  const gpu::Box canvas{0, 0, c.width, c.height};
  if (screen_moves(c, placement)) {
    // The shadow and bezel go through the shadow buffer with the screen, whose blurred composite
    // replaces `interior` whatever lies under it (moving_picture_pixels). A still image or
    // gradient comes from its kept copy, around `interior` or (a tilted screen) everywhere.
    if (background_in_layers(in)) {
      if (auto drawn = draw_around(c, in, {}, interior); !drawn) return std::unexpected(std::move(drawn.error()));
      return BackdropDrawn{};
    }
    clear_canvas(c);
    if (auto drawn = draw_background(c, in); !drawn) return std::unexpected(std::move(drawn.error()));
    return BackdropDrawn{};
  }
  if (std::ranges::any_of(interior, [&](const gpu::Box& box) { return box_contains(box, canvas); })) {
    return BackdropDrawn{};  // the picture fills the canvas: nothing under it shows
  }
  if (!background_is_still(in)) {
    if (!interior.empty() && background_in_layers(in)) {
      // Drawn again every frame anyway: not under the picture.
      auto backing = backing_layers(c, placement, shadows);
      if (!backing) return std::unexpected(std::move(backing.error()));
      if (auto drawn = draw_around(c, in, *backing, interior); !drawn) return std::unexpected(std::move(drawn.error()));
      return BackdropDrawn{};
    }
    clear_canvas(c);
    if (auto drawn = draw_background(c, in); !drawn) return std::unexpected(std::move(drawn.error()));
    if (auto drawn = draw_screen_backing(c, placement, shadows, interior); !drawn) {
      return std::unexpected(std::move(drawn.error()));
    }
    return BackdropDrawn{};
  }

  auto backing = backing_layers(c, placement, shadows);
  if (!backing) return std::unexpected(std::move(backing.error()));
  // The backing of the frame before: a backdrop that changes from frame to frame (a screen that
  // zooms or slides) is drawn only where the picture leaves it visible, and not kept.
  const bool repeats = !c.last_backing || same_layers(*c.last_backing, *backing);
  c.last_backing = *backing;
  // Whether the canvas still holds the last frame over the backdrop `kept`, with nothing to redo
  // but the last picture's pixels outside this one's.
  auto holds_last = [&](std::uint64_t kept) {
    return last && !interior.empty() && last->backdrop == kept && last->canvas_writes == gpu::write_count(*c.targets.canvas);
  };
  // The two ways below replace every pixel of the canvas, so it is not cleared first.
  if (backing->empty() && (!in.background || in.background->color())) {
    // A flat colour alone is one clear of the canvas: cheaper than any copy. A clear cannot be
    // limited to a few pixels, so the canvas is kept only when the last picture lies inside this one.
    if (holds_last(0) && last->flat_background == (in.background ? std::optional(*in.background) : std::nullopt) &&
        last->fallback == c.render_params.background &&
        boxes_without(last->drawn, interior).empty()) {
      return BackdropDrawn{0, true, true};
    }
    if (auto drawn = draw_background(c, in); !drawn) return std::unexpected(std::move(drawn.error()));
    return BackdropDrawn{0, true, false};
  }
  if (cache_holds(c, c.backdrop_cache, in, *backing, interior)) {
    const BackdropCache& kept = *c.backdrop_cache;
    if (holds_last(kept.generation)) {
      // Overlapping boxes copy some pixels twice: the same pixels each time.
      for (const gpu::Box& box : boxes_without(last->drawn, interior)) {
        c.device.copy_subresource_region(c.targets.canvas, 0, box.left, box.top, kept.texture, 0, &box);
      }
      return BackdropDrawn{kept.generation, false, true};
    }
    if (!interior.empty()) {
      // Only around the pixels the picture replaces.
      for (const gpu::Box& box : boxes_without({canvas}, interior)) {
        c.device.copy_subresource_region(c.targets.canvas, 0, box.left, box.top, kept.texture, 0, &box);
      }
    } else {
      c.device.copy_resource(c.targets.canvas, kept.texture);
    }
    return BackdropDrawn{kept.generation, false, false};
  }
  c.backdrop_cache.reset();
  if (!interior.empty() && !repeats) {
    if (auto drawn = draw_around(c, in, *backing, interior); !drawn) return std::unexpected(std::move(drawn.error()));
    return BackdropDrawn{};
  }
  if (!interior.empty()) {
    // Kept without the pixels under the picture: a frame that uses the copy has the same backing,
    // so the same picture over them (cache_holds checks it).
    if (auto drawn = draw_around(c, in, *backing, interior); !drawn) return std::unexpected(std::move(drawn.error()));
    // An image or gradient whose pixels were drawn as asked is kept alone (background_from_copy).
    const bool as_asked = !in.background || in.background->color() || c.background_alone.has_value();
    if (as_asked) keep_canvas(c, in, std::move(*backing), interior);
    return BackdropDrawn{c.backdrop_cache ? c.backdrop_cache->generation : 0, false, false};
  }
  if (!repeats && background_from_copy(c, in, {})) {
    // A backing that changes from frame to frame (a tilted screen's body turning a little while
    // its zoom holds) over a still image or gradient: that comes whole from its kept copy.
    for (const Layer& layer : *backing) {
      if (auto drawn = draw_backing_layer(c, layer); !drawn) return std::unexpected(std::move(drawn.error()));
    }
    return BackdropDrawn{};
  }
  clear_canvas(c);
  auto as_asked = draw_background_as_asked(c, in);
  if (!as_asked) return std::unexpected(std::move(as_asked.error()));
  for (const Layer& layer : *backing) {
    if (auto drawn = draw_backing_layer(c, layer); !drawn) return std::unexpected(std::move(drawn.error()));
  }
  // A backing unlike the last frame's (a zooming screen) will most likely change again: a copy
  // of it would cost a canvas-size texture and copy for nothing.
  if (*as_asked && repeats) keep_canvas(c, in, std::move(*backing), {});
  return BackdropDrawn{c.backdrop_cache ? c.backdrop_cache->generation : 0, false, false};
}

}  // namespace skylume
