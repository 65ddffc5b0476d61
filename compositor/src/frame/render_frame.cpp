#include "compositor/src/frame/render_frame.hpp"

#include <utility>

#include "compositor/src/frame/annotations.hpp"
#include "compositor/src/frame/backdrop.hpp"
#include "compositor/src/frame/background_pass.hpp"
#include "compositor/src/frame/cursor_pass.hpp"
#include "compositor/src/frame/footage_pass.hpp"
#include "compositor/src/frame/frame_import.hpp"
#include "compositor/src/frame/layer_constants.hpp"
#include "compositor/src/frame/webcam_pass.hpp"
#include "compositor/src/frame/webcam_segmentation.hpp"

namespace skylume {
LayoutFeatures layout_features(const FeatureConfig& config) {
  LayoutFeatures f;
  f.background_blur = config.background_blur;
  f.motion_blur_taps = config.motion_blur_taps;
  f.rounded_corners = config.rounded_corners;
  f.drop_shadows = config.drop_shadows;
  f.zoom_animation = config.zoom_animation;
  f.layout_animation = config.layout_animation;
  f.custom_cursor = config.custom_cursor;
  return f;
}

void bind_canvas_pipeline(Compositor& c) {
  gpu::Device& d = c.device;
  d.set_render_target(c.targets.canvas_rtv);
  d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
  d.set_vertex_shader(c.layer_vs);
  d.set_pixel_shader(c.layer_ps);
  d.set_sampler(0, c.sampler);
  d.set_topology(gpu::Topology::triangle_strip);
  d.set_blend_state(c.blend_over, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
}

void set_cursor_track(Compositor& c, std::optional<CursorTrack> track) {
  c.cursor_track = std::move(track);
}

FrameLayout frame_layout_for(const Compositor& c, const GpuFrame& screen, const GpuFrame& webcam,
                             float frame_index, const FeatureConfig& config) {
  FrameLayoutInputs in;
  in.scene = c.current_scene ? &*c.current_scene : nullptr;
  in.track = c.cursor_track ? &*c.cursor_track : nullptr;
  in.params = c.render_params;
  in.features = layout_features(config);
  in.canvas_w = float(c.width);
  in.canvas_h = float(c.height);
  in.frame_index = frame_index;
  in.source_time = c.source_time;
  in.timeline_time = c.timeline_time;
  in.cursor_time = c.cursor_time;
  const auto [su, sv] = source_scale(screen);
  in.screen_w = float(screen.width);
  in.screen_h = float(screen.height);
  in.screen_su = su;
  in.screen_sv = sv;
  in.webcam_w = float(webcam.width);
  in.webcam_h = float(webcam.height);
  return evaluate_frame_layout(in);
}

namespace {

// Records where the canvas changed this frame (none: anywhere) for the next NV12 conversion, and
// where the picture wrote the output's luma itself (`luma_written`); `before` is the canvas's write
// count when the frame began.
void note_canvas_changes(Compositor& c, std::uint64_t before, std::optional<gpu::Box> changed,
                         std::optional<gpu::Box> luma_written) {
  const gpu::Box all{0, 0, c.width, c.height};
  CanvasDamage damage{0, all, all};
  if (c.canvas_damage && c.canvas_damage->canvas_writes == before) damage = *c.canvas_damage;
  const gpu::Box box = changed.value_or(all);
  damage.luma = box_union(damage.luma, box);
  damage.chroma = box_union(damage.chroma, box);
  if (luma_written) damage.luma = box_bounds(box_difference(damage.luma, *luma_written));
  damage.canvas_writes = gpu::write_count(*c.targets.canvas);
  c.canvas_damage = damage;
}

}  // namespace

platform::Result<void> render_frame(Compositor& c, const GpuFrame& screen, const GpuFrame& webcam,
                                    float frame_index, const FeatureConfig& config) {
  // 1. Frame stamp of the image cache.
  c.frame_stamp = c.image_use_counter + 1;
  const std::uint64_t at_start = gpu::write_count(*c.targets.canvas);

  // 2. Import both pictures; 3. their source scales.
  auto screen_views = import_decoded_frame(c, screen);
  if (!screen_views) return std::unexpected(std::move(screen_views.error()));
  // Without a webcam of its own the second picture is the screen's again: one copy serves both.
  const bool same_picture = webcam.texture == screen.texture && webcam.slice == screen.slice;
  auto webcam_views = same_picture ? screen_views : import_decoded_frame(c, webcam);
  if (!webcam_views) return std::unexpected(std::move(webcam_views.error()));
  const auto [su, sv] = source_scale(screen);

  // 4. Webcam segmentation (a new mask, or a picture handed to the model).
  if (auto segmented = segment_webcam_frame(c, webcam, *webcam_views); !segmented) return segmented;

  // 5., 6. Frame times and layout; 7. placement and footage quad.
  const FrameLayout layout = frame_layout_for(c, screen, webcam, frame_index, config);
  const ScreenPlacement& placement = layout.placement;
  c.last_footage = FootageCorners{layout.footage.corners, layout.footage.projective};

  // 8. Depth-of-field source.
  auto dof = prepare_depth_of_field(c, placement, *screen_views);
  if (!dof) return std::unexpected(std::move(dof.error()));

  // 9. The canvas, cleared to opaque black by the backdrop below (unless it replaces every pixel).
  bind_canvas_pipeline(c);

  // 10. Background. The scene's background is copied out of the scene slot first.
  std::optional<SceneBackground> background;
  if (c.current_scene) background = c.current_scene->background;
  BackgroundInputs bg;
  bg.background = background ? &*background : nullptr;
  bg.background_blur = config.background_blur;
  bg.anim_time = layout.anim_time;
  bg.screen = &*screen_views;
  bg.su = su;
  bg.sv = sv;
  // 11. Screen shadow and bezel (with the background when they repeat the last frame's), then
  // the footage and device body. A square, opaque picture replaces what lies under it: the canvas
  // may keep the last frame's backdrop around it (canvas_reuse.hpp).
  const std::optional<CanvasMemo> last = std::exchange(c.canvas_memo, std::nullopt);
  const std::optional<Layer> flat_picture = flat_picture_on_canvas(c, placement);
  const std::optional<PixelCover> cover = flat_picture ? opaque_cover(*flat_picture, c.width, c.height) : std::nullopt;
  const std::optional<gpu::Box> interior =
      flat_picture ? picture_interior(*flat_picture, c.width, c.height) : std::nullopt;
  auto backdrop = draw_backdrop(c, bg, placement, config.drop_shadows, last ? &*last : nullptr, cover, interior);
  if (!backdrop) return std::unexpected(std::move(backdrop.error()));
  const std::uint64_t before_screen = gpu::write_count(*c.targets.canvas);
  const gpu::RtvPtr luma = c.luma_with_pictures && cover ? c.targets.nv12_luma : nullptr;
  if (auto drawn = draw_screen(c, placement, config.drop_shadows, *screen_views, *dof, luma); !drawn) return drawn;

  // 12. Annotations of kind "blur".
  draw_annotations(c, c.current_scene ? &*c.current_scene : nullptr, placement.t, placement.frame_rect,
                   placement, true);
  // 13.-15. Cursor state, click ripples and the cursor with its motion blur.
  const ScreenPicture picture{float(screen.width), float(screen.height), su, sv};
  if (const auto cursor = plan_cursor_frame(c, layout, config, picture)) {
    if (auto drawn = draw_cursor_frame(c, *cursor); !drawn) return drawn;
  }
  // 16. Webcam, when the clip has one; its placement is worked out in any case.
  const WebcamLook webcam_look = webcam_placement_for(c, layout, webcam);
  if (layout.params.webcamPresent) {
    if (auto drawn = draw_webcam(c, layout, webcam_look, config.drop_shadows, *webcam_views); !drawn) {
      return drawn;
    }
  }
  // 17. The other annotations.
  draw_annotations(c, c.current_scene ? &*c.current_scene : nullptr, placement.t, placement.frame_rect,
                   placement, false);

  // 18. What the next frame may keep: the canvas holds the backdrop and the picture alone when the
  // picture was the one draw after the backdrop.
  const std::uint64_t writes = gpu::write_count(*c.targets.canvas);
  const bool picture_alone = cover && writes == before_screen + 1;
  if (picture_alone && (backdrop->kept != 0 || backdrop->flat)) {
    CanvasMemo memo;
    memo.canvas_writes = writes;
    memo.backdrop = backdrop->kept;
    if (backdrop->flat) {
      memo.flat_background = background;
      memo.fallback = c.render_params.background;
    }
    memo.picture = cover->outer;
    c.canvas_memo = memo;
  }
  note_canvas_changes(c, at_start,
                      picture_alone && backdrop->reused ? std::optional(box_union(last->picture, cover->outer))
                                                        : std::nullopt,
                      picture_alone && luma ? std::optional(cover->inner) : std::nullopt);

  // Finish: the imported views are released with this scope; the canvas pipeline stays.
  return {};
}

}  // namespace skylume
