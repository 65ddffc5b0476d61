#include "compositor/src/frame/footage/footage_pass.hpp"

#include <optional>
#include <utility>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/timeline/device_mesh.hpp"

namespace skylume {
namespace {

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
  auto picture = draw_screen_picture(c, p, Q, moved, screen, dof, W, H, luma);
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
  if (moved) return draw_screen_composite(c, p, Q, screen, dof, W, H, video);
  return {};
}

}  // namespace skylume
