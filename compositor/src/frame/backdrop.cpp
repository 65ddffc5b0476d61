#include "compositor/src/frame/backdrop.hpp"

#include <cstring>
#include <utility>

#include "compositor/src/frame/footage_pass.hpp"
#include "compositor/src/frame/layer_constants.hpp"

namespace skylume {
namespace {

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

bool cache_holds(const Compositor& c, const BackgroundInputs& in, const std::vector<Layer>& backing) {
  const auto& kept = c.backdrop_cache;
  if (!kept || kept->width != c.width || kept->height != c.height) return false;
  if (kept->fallback != c.render_params.background) return false;
  if (kept->background.has_value() != (in.background != nullptr)) return false;
  if (in.background && !(*kept->background == *in.background)) return false;
  return same_layers(kept->backing, backing);
}

// Keeps the canvas as it is now. A failure only means no copy for the next frame.
void keep_canvas(Compositor& c, const BackgroundInputs& in, std::vector<Layer> backing) {
  c.backdrop_cache.reset();
  gpu::TextureDesc desc;
  desc.width = c.width;
  desc.height = c.height;
  desc.format = gpu::Format::rgba8;
  desc.bind_flags = gpu::bind_shader_resource;
  auto texture = c.device.create_texture_2d(desc);
  if (!texture) return;
  c.device.copy_resource(*texture, c.targets.canvas);
  BackdropCache kept;
  if (in.background) kept.background = *in.background;
  kept.fallback = c.render_params.background;
  kept.width = c.width;
  kept.height = c.height;
  kept.backing = std::move(backing);
  kept.texture = std::move(*texture);
  c.backdrop_cache = std::move(kept);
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

}  // namespace

platform::Result<void> draw_backdrop(Compositor& c, const BackgroundInputs& in,
                                     const ScreenPlacement& placement, bool shadows) {
  if (screen_moves(c, placement)) {
    // The shadow and bezel go through the shadow buffer with the screen.
    clear_canvas(c);
    return draw_background(c, in);
  }
  if (!background_is_still(in)) {
    clear_canvas(c);
    if (auto drawn = draw_background(c, in); !drawn) return std::unexpected(std::move(drawn.error()));
    if (auto drawn = draw_screen_backing(c, placement, shadows); !drawn) {
      return std::unexpected(std::move(drawn.error()));
    }
    return {};
  }

  auto backing = backing_layers(c, placement, shadows);
  if (!backing) return std::unexpected(std::move(backing.error()));
  // The two ways below replace every pixel of the canvas, so it is not cleared first.
  if (backing->empty() && (!in.background || in.background->color())) {
    // A flat colour alone is one clear of the canvas: cheaper than any copy.
    if (auto drawn = draw_background(c, in); !drawn) return std::unexpected(std::move(drawn.error()));
    return {};
  }
  if (cache_holds(c, in, *backing)) {
    c.device.copy_resource(c.targets.canvas, c.backdrop_cache->texture);
    return {};
  }
  c.backdrop_cache.reset();
  clear_canvas(c);
  auto as_asked = draw_background_as_asked(c, in);
  if (!as_asked) return std::unexpected(std::move(as_asked.error()));
  for (const Layer& layer : *backing) {
    if (auto drawn = draw_layer(c, layer); !drawn) return std::unexpected(std::move(drawn.error()));
  }
  if (*as_asked) keep_canvas(c, in, std::move(*backing));
  return {};
}

}  // namespace skylume
