#include "compositor/src/frame/render_frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "compositor/src/frame/annotations/annotations.hpp"
#include "compositor/src/frame/background/backdrop.hpp"
#include "compositor/src/frame/background/background_pass.hpp"
#include "compositor/src/frame/cursor/cursor_pass.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/footage/footage_pass.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/webcam/webcam_pass.hpp"
#include "compositor/src/frame/webcam/webcam_segmentation.hpp"
#include "compositor/src/media/picture_sampler.hpp"

extern "C" {
#include <libavutil/frame.h>
}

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

void draw_on_canvas_boxes(Compositor& c, const gpu::PixelShaderPtr& shader, const gpu::SrvPtr& view,
                          const gpu::BlendPtr& blend, std::span<const gpu::Box> boxes) {
  gpu::Device& d = c.device;
  d.set_render_target(c.targets.canvas_rtv);
  d.set_viewport({0.0f, 0.0f, float(c.width), float(c.height), 0.0f, 1.0f});
  d.set_vertex_shader(c.fullscreen_vs);
  d.set_pixel_shader(shader);
  d.set_shader_resource(0, view);
  d.set_topology(gpu::Topology::triangle_list);
  d.set_blend_state(blend, {0.0f, 0.0f, 0.0f, 0.0f}, 0xFFFFFFFF);
  for (const gpu::Box& box : boxes) {
    d.set_scissor(box);
    const std::uint64_t before = gpu::write_count(*c.targets.canvas);
    d.draw(3);
    // A canvas draw with known pixels, as the layer draws are.
    note_canvas_write(c, box, before);
  }
  d.set_scissor(std::nullopt);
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

// Records where the canvas changed this frame for the next NV12 conversion: the pixels of
// `changed` (none: anywhere), whose output luma was written with the picture in `luma_written`
// but where `drawn_after` drew over the picture. `before` is the canvas's write count when the
// frame began.
void note_changes(const Compositor& c, std::optional<CanvasDamage>& slot, std::uint64_t before,
                  const std::optional<BoxSet>& changed, std::optional<gpu::Box> luma_written, const BoxSet& drawn_after) {
  const BoxSet all{gpu::Box{0, 0, c.width, c.height}};
  CanvasDamage damage{0, all, all};
  if (slot && slot->canvas_writes == before) damage = std::move(*slot);
  for (const gpu::Box& box : changed ? *changed : all) {
    add_box(damage.luma, box);
    add_box(damage.chroma, box);
  }
  if (luma_written) {
    BoxSet luma;
    for (const gpu::Box& box : damage.luma) {
      const BoxList rest = box_difference(box, *luma_written);
      for (std::uint32_t i = 0; i < rest.count; ++i) add_box(luma, rest.boxes[i]);
    }
    for (const gpu::Box& box : drawn_after) add_box(luma, box);
    damage.luma = std::move(luma);
  }
  damage.canvas_writes = gpu::write_count(*c.targets.canvas);
  slot = std::move(damage);
}

// The same for both NV12 outputs: the GPU's (Compositor::convert_to_nv12) and the CPU's
// (canvas_nv12.hpp), each converted by its own reader.
void note_canvas_changes(Compositor& c, std::uint64_t before, const std::optional<BoxSet>& changed,
                         std::optional<gpu::Box> luma_written, const BoxSet& drawn_after) {
  note_changes(c, c.canvas_damage, before, changed, luma_written, drawn_after);
  if (c.canvas_nv12) note_changes(c, c.canvas_nv12->damage, before, changed, std::nullopt, drawn_after);
}

// Counts the layer draws into the canvas while it lives (Compositor::canvas_draws).
class CanvasDrawRecording {
 public:
  explicit CanvasDrawRecording(Compositor& c) : c_(c) { c_.canvas_draws.emplace(); }
  ~CanvasDrawRecording() { c_.canvas_draws.reset(); }
  CanvasDrawRecording(const CanvasDrawRecording&) = delete;
  CanvasDrawRecording& operator=(const CanvasDrawRecording&) = delete;
  // What was counted so far; counting starts again.
  CanvasDraws take() { return std::exchange(*c_.canvas_draws, CanvasDraws{}); }

 private:
  Compositor& c_;
};

// Clears the compositor's deferred picture on every way out of a frame.
class DeferredPictureScope {
 public:
  explicit DeferredPictureScope(Compositor& c) : c_(c) {}
  ~DeferredPictureScope() {
    c_.deferred_picture.reset();
    c_.picture_left_out.clear();
  }
  DeferredPictureScope(const DeferredPictureScope&) = delete;
  DeferredPictureScope& operator=(const DeferredPictureScope&) = delete;

 private:
  Compositor& c_;
};

// The pixels the screen's picture replaces whatever lies under them, as boxes that may overlap,
// the interior's first: a flat picture's interior and a rounded one's rows between its corners, or
// those of a screen moving with its blur (moving_picture_pixels). Empty: none.
BoxSet opaque_picture_pixels(const Compositor& c, const ScreenPlacement& placement,
                             const std::optional<Layer>& flat_picture, const std::optional<gpu::Box>& interior) {
  if (!flat_picture) return moving_picture_pixels(c, placement);
  if (!interior) return {};
  BoxSet pixels{*interior};
  for (const gpu::Box& strip : picture_interior_strips(*flat_picture, c.width, c.height)) pixels.push_back(strip);
  return pixels;
}

// Adds the boxes of `opaque` after its first, each inward to even coordinates, to the boxes the
// owner writes (kept disjoint).
void add_beside_interior(DirectPicture& direct, const BoxSet& opaque) {
  for (std::size_t i = 1; i < opaque.size(); ++i) {
    if (const std::optional<gpu::Box> even = box_inside_even(opaque[i])) add_apart(direct.boxes, *even);
  }
}

// The decoded frame the owner handed over for `screen` when the CPU may read it in the texture's
// stead: its bytes as uploaded (picture_as_uploaded) and of the frame's size; else null.
const AVFrame* decoded_screen(const Compositor& c, const GpuFrame& screen) {
  const AVFrame* picture = c.screen_picture;
  if (!picture || !picture_as_uploaded(*picture)) return nullptr;
  if (picture->width != screen.width || picture->height != screen.height) return nullptr;
  return picture;
}

// The interior of a flat picture the owner writes, when it writes pictures and can read this
// frame's: a one-sample opaque picture of the recording with no device around it, or with a body
// that meets the picture only along its edge (body_ring: drawn over the picture there alone, it
// settles what it covers). `opaque`: opaque_picture_pixels.
std::optional<DirectPicture> direct_picture_for(const Compositor& c, const ScreenPlacement& placement,
                                                const Layer& picture, const BoxSet& opaque, const GpuFrame& screen) {
  if (!c.direct_pictures || !decoded_screen(c, screen)) return std::nullopt;
  if (placement.clip_rect) return std::nullopt;
  const std::optional<BoxSet> ring = body_ring(c, placement);
  if (placement.device_style != 0 && placement.device_style != 6 && !ring) return std::nullopt;
  const LayerFamily family = layer_family(picture);
  if ((family != LayerFamily::video_plain && family != LayerFamily::video_square) || picture.color[3] != 1.0f) {
    return std::nullopt;
  }
  const auto [su, sv] = source_scale(screen);
  std::optional<DirectPicture> direct = plan_direct_picture(picture, opaque.front(), float(c.width), float(c.height),
                                                            float(screen.width) / su, float(screen.height) / sv);
  // A rounded picture's rows beside its interior, between its corners, are opaque too.
  if (direct) add_beside_interior(*direct, opaque);
  // The device body's ring is drawn over the picture in this frame's draws: not the owner's.
  if (direct && ring && !ring->empty()) {
    BoxSet apart;
    for (const gpu::Box& piece : boxes_without(direct->boxes, *ring)) {
      if (const std::optional<gpu::Box> even = box_inside_even(piece)) add_apart(apart, *even);
    }
    direct->boxes = std::move(apart);
    if (direct->boxes.empty()) return std::nullopt;
  }
  return direct;
}

// The interior of a flat screen moving with its motion blur that the owner writes, when it writes
// pictures and can read this frame's: the pixels whose every sample of the blur reads the opaque
// picture (`opaque`: moving_picture_pixels) shrunk to even coordinates, averaged along the picture's
// move as the composite program averages them.
std::optional<DirectPicture> moving_direct_picture_for(const Compositor& c, const ScreenPlacement& placement,
                                                       const BoxSet& opaque, const GpuFrame& screen) {
  if (!(c.direct_pictures || c.trails_on_canvas) || !decoded_screen(c, screen)) return std::nullopt;
  // A device's body leaves the picture showing where `opaque` lies (moving_picture_pixels).
  if (placement.clip_rect) return std::nullopt;
  const std::optional<gpu::Box> even = opaque.empty() ? std::nullopt : box_inside_even(opaque.front());
  if (!even) return std::nullopt;
  const float W = float(c.width), H = float(c.height);
  const Layer composite = moving_rect_composite(placement, W, H, std::nullopt);
  const auto [su, sv] = source_scale(screen);
  const double tex_w = double(screen.width) / su, tex_h = double(screen.height) / sv;
  const CanvasRect& now = placement.content_rect;
  const CanvasRect& prev = placement.prev_content_rect;
  const std::array<float, 4>& src = placement.source_window;
  PictureTrail trail;
  trail.x = {double(now.x) * W, double(now.w) * W, double(prev.x) * W, double(prev.w) * W, double(src[0]) * tex_w,
             (double(src[2]) - src[0]) * tex_w};
  trail.y = {double(now.y) * H, double(now.h) * H, double(prev.y) * H, double(prev.h) * H, double(src[1]) * tex_h,
             (double(src[3]) - src[1]) * tex_h};
  trail.strength = std::clamp(double(composite.mb[1]), 0.0, 1.0);
  trail.taps = std::clamp(int(composite.mb[0]), 1, 16);
  DirectPicture d;
  d.boxes = {*even};
  // A rounded picture's columns between its corners, above and below that box.
  add_beside_interior(d, opaque);
  d.trail = trail;
  return d;
}

}  // namespace

platform::Result<void> render_frame(Compositor& c, const GpuFrame& screen, const GpuFrame& webcam,
                                    float frame_index, const FeatureConfig& config) {
  c.direct_picture.reset();
  ++c.frames_rendered;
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

  // 8. Depth-of-field source (from the decoded picture, when it is the texture's whole picture).
  auto dof = prepare_depth_of_field(c, placement, *screen_views,
                                    su == 1.0f && sv == 1.0f ? decoded_screen(c, screen) : nullptr);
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
  const std::optional<gpu::Box> interior =
      flat_picture ? picture_interior(*flat_picture, c.width, c.height) : std::nullopt;
  // A screen moving with its motion blur is laid over the backdrop by a composite that is opaque
  // over most of the picture: the backdrop is left out there too.
  const BoxSet opaque = opaque_picture_pixels(c, placement, flat_picture, interior);
  BoxSet covered;
  for (const gpu::Box& box : opaque) add_apart(covered, box);
  // So does the inside of a tilted picture that stands still (a moving one is laid by its composite).
  if (!flat_picture && !screen_moves(c, placement)) {
    for (const gpu::Box& box : tilted_picture_cover(c, placement)) add_apart(covered, box);
  }
  auto backdrop = draw_backdrop(c, bg, placement, config.drop_shadows, last ? &*last : nullptr, covered);
  if (!backdrop) return std::unexpected(std::move(backdrop.error()));
  const std::uint64_t before_screen = gpu::write_count(*c.targets.canvas);
  // The interior the owner writes itself, if it does (deferred_picture.hpp).
  std::optional<DirectPicture> direct =
      flat_picture && interior ? direct_picture_for(c, placement, *flat_picture, opaque, screen)
      : flat_picture           ? std::nullopt
                               : moving_direct_picture_for(c, placement, opaque, screen);
  // Not under a device body: it is laid over the interior's edge after the picture.
  const gpu::RtvPtr luma =
      c.luma_with_pictures && interior && !direct && !body_ring(c, placement) ? c.targets.nv12_luma : nullptr;
  // Every layer draw into the canvas from here on is counted with its pixels: the picture's, then
  // those over it.
  CanvasDrawRecording recording(c);
  DeferredPictureScope deferred(c);
  if (direct) c.picture_left_out = direct->boxes;
  auto screen_drawn = draw_screen(c, placement, config.drop_shadows, *screen_views, *dof, luma);
  c.picture_left_out.clear();
  if (!screen_drawn) return screen_drawn;
  const CanvasDraws picture_draws = recording.take();
  if (direct && direct->trail) {
    c.deferred_picture = DeferredPicture{Layer{}, nullptr, nullptr, direct->boxes};
    c.deferred_picture->trail = direct->trail;
  } else if (direct) {
    Layer square = *flat_picture;
    square.radius_px = 0.0f;
    c.deferred_picture = DeferredPicture{square, screen_views->luma, screen_views->chroma, direct->boxes};
    // Settled as the owner samples it.
    c.deferred_picture->sampled = PictureMapping{{direct->x_origin, direct->x_scale}, {direct->y_origin, direct->y_scale}};
  }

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

  // An owner that writes no pictures gets the trail on the canvas now: nothing is drawn over the
  // pixels still owed.
  if (direct && direct->trail && !c.direct_pictures) {
    if (auto settled = settle_picture(c); !settled) return settled;
  }
  // What the owner writes: the interior the frame still owes the canvas.
  if (direct) {
    DeferredPicture owed = std::move(*c.deferred_picture);
    c.deferred_picture.reset();
    if (owed.failure) return std::unexpected(std::move(*owed.failure));
    direct->boxes = std::move(owed.owed);
    if (direct->boxes.empty()) direct.reset();
  }

  // 18. What the next frame may keep: the canvas holds the backdrop and, over it, the picture and
  // layer draws whose pixels are known, when nothing else wrote the canvas since the backdrop.
  const CanvasDraws drawn_after = recording.take();
  const std::uint64_t writes = gpu::write_count(*c.targets.canvas);
  const bool known = flat_picture && interior && writes == before_screen + picture_draws.draws + drawn_after.draws;
  BoxSet drawn = picture_draws.boxes;
  for (const gpu::Box& box : drawn_after.boxes) add_box(drawn, box);
  // The canvas holds stale pixels where the owner writes the picture: they differ from the backdrop.
  if (direct) {
    for (const gpu::Box& box : direct->boxes) add_box(drawn, box);
  }
  if (known && (backdrop->kept != 0 || backdrop->flat)) {
    CanvasMemo memo;
    memo.canvas_writes = writes;
    memo.backdrop = backdrop->kept;
    if (backdrop->flat) {
      memo.flat_background = background;
      memo.fallback = c.render_params.background;
    }
    memo.drawn = drawn;
    c.canvas_memo = memo;
  }
  std::optional<BoxSet> changed;
  if (known && backdrop->reused) {
    changed = last->drawn;
    for (const gpu::Box& box : drawn) add_box(*changed, box);
  }
  note_canvas_changes(c, at_start, changed, known && luma ? interior : std::nullopt,
                      drawn_after.boxes);
  c.direct_picture = std::move(direct);

  // Finish: the imported views are released with this scope; the canvas pipeline stays.
  return {};
}

}  // namespace skylume
