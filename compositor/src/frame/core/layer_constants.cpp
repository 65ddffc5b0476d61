// Layer record upload and the mode dispatch of the layer pixel shader.

#include "compositor/src/frame/core/layer_constants.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/geometry/quad_homography.hpp"

namespace skylume {

int layer_branch(float mode) {
  // The shader's chain, in its order.
  for (int m = 18; m >= 4; --m) {
    if (mode > float(m) - 0.5f) return m;
  }
  if (mode > 1.5f) return 2;
  if (mode < 0.5f) return 0;
  return 1;
}

LayerFamily layer_family(float mode) {
  switch (layer_branch(mode)) {
    case 0:
      return LayerFamily::video;
    case 1:
    case 2:
      return LayerFamily::flat;
    case 5:
      return LayerFamily::gradient;
    case 6:
      return LayerFamily::image;
    case 7:
      return LayerFamily::texture;
    case 8:
      return LayerFamily::tilted_video;
    case 12:
      return LayerFamily::projected_shadow;
    case 14:
      return LayerFamily::window_frame;
    case 18:
      return LayerFamily::screen_motion_blur;
    case 11:
      return LayerFamily::text;
    case 10:
      return LayerFamily::blur_region;
    case 17:
      return LayerFamily::device_model;
    case 15:
      return LayerFamily::sculpted_cursor;
    case 9:
      return LayerFamily::arrow;
    default:  // 4, 13, 16
      return LayerFamily::cursor_annotation;
  }
}

LayerFamily layer_family(const Layer& layer) {
  const LayerFamily family = layer_family(layer.mode);
  // Comparisons written so that NaN keeps the full program (the shader's tests are false for NaN
  // in the same places).
  switch (family) {
    case LayerFamily::video: {
      const bool one_sample = layer.mb[0] < 2.0f || layer.mb[1] <= 0.001f;
      const bool no_mask = !(layer.fx[2] > 0.5f);
      if (!one_sample || !no_mask) return family;
      return layer.radius_px <= 0.0f ? LayerFamily::video_square : LayerFamily::video_plain;
    }
    case LayerFamily::gradient:
      return layer.fx[3] <= 0.5f ? LayerFamily::gradient_static : family;
    case LayerFamily::image:
      return layer.fx[3] <= 0.5f ? LayerFamily::image_static : family;
    case LayerFamily::tilted_video: {
      const bool projective = layer.dst_prev[3] > 0.5f;
      if (!projective && !(layer.dst_prev[3] <= 0.5f)) return family;
      // The program's own test (int(trail_mb.x) > 1 and trail_mb.y > 0.001), or corners that
      // invert every pixel to where it stands: the trail is empty.
      const bool no_trail = layer.trail_mb[0] < 2.0f || layer.trail_mb[1] <= 0.001f ||
                            (layer.trail_a == layer.fx && layer.trail_b == layer.src_prev);
      if (projective) {
        return no_trail ? LayerFamily::tilted_video_projective_still : LayerFamily::tilted_video_projective;
      }
      return no_trail ? LayerFamily::tilted_video_bilinear_still : LayerFamily::tilted_video_bilinear;
    }
    case LayerFamily::screen_motion_blur: {
      if (layer.mb[2] > 0.5f && layer.mb[3] > 0.5f) return LayerFamily::screen_motion_blur_projective;
      if (layer.mb[2] > 0.5f && layer.mb[3] <= 0.5f) return LayerFamily::screen_motion_blur_bilinear;
      if (layer.mb[2] > 0.5f || layer.trail_mb[3] != 0.0f) return family;
      const auto empty = [](const std::array<float, 4>& b) { return b[0] > b[2] || b[1] > b[3]; };
      // The picture where it stands now (fx, canvas fractions) inside the canvas: a sample that
      // reads the picture reads it on the drawn layer.
      const bool on_canvas = layer.fx[0] >= 0.0f && layer.fx[1] >= 0.0f && layer.fx[0] + layer.fx[2] <= 1.0f &&
                             layer.fx[1] + layer.fx[3] <= 1.0f;
      return empty(layer.trail_a) && empty(layer.trail_b) && on_canvas ? LayerFamily::screen_motion_blur_buffer
                                                                         : LayerFamily::screen_motion_blur_rect;
    }
    case LayerFamily::device_model:
      return layer.dst_prev[3] > 0.0f ? LayerFamily::device_shadow : LayerFamily::device_body;
    case LayerFamily::blur_region:
      if (layer.mb[2] > 0.5f) return family;
      return layer.fx[0] > 0.5f ? LayerFamily::blur_region_flat : LayerFamily::pixelated_region_flat;
    default:
      return family;
  }
}

LayerFamily tilted_inside_family(const Layer& layer) {
  switch (layer_family(layer)) {
    case LayerFamily::tilted_video_projective_still:
      return LayerFamily::tilted_video_projective_inside_still;
    case LayerFamily::tilted_video_bilinear:
      return LayerFamily::tilted_video_bilinear_inside;
    case LayerFamily::tilted_video_bilinear_still:
      return LayerFamily::tilted_video_bilinear_inside_still;
    default:
      return LayerFamily::tilted_video_projective_inside;
  }
}

std::string layer_ps_source(LayerFamily family) {
  std::string text(shaders::source("layer_ps"));
  const std::size_t line_end = text.find('\n');
  const std::size_t at = line_end == std::string::npos ? text.size() : line_end + 1;
  // The device-model branch's own file goes after main (its #version line dropped).
  const std::string_view device(shaders::source("layer_device_model"));
  const std::size_t device_body = device.find('\n');
  const bool with_device = device_body != std::string_view::npos &&
                           (family == LayerFamily::all || family == LayerFamily::device_model ||
                            family == LayerFamily::device_body || family == LayerFamily::device_shadow ||
                            family == LayerFamily::device_body_face || family == LayerFamily::device_body_sides ||
                            family == LayerFamily::device_body_sides_with_part || family == LayerFamily::device_body_alone);
  // The sculpted-cursor branch's file likewise.
  const std::string_view sculpted(shaders::source("layer_sculpted_cursor"));
  const std::size_t sculpted_body = sculpted.find('\n');
  const bool with_sculpted = sculpted_body != std::string_view::npos &&
                             (family == LayerFamily::all || family == LayerFamily::sculpted_cursor);
  text.insert(at, "#define LAYER_FAMILY " + std::to_string(int(family)) + "\n" +
                      (with_device ? "#define LAYER_DEVICE_MODEL 1\n" : "") +
                      (with_sculpted ? "#define LAYER_SCULPTED_CURSOR 1\n" : ""));
  if (with_device) text.append(device.substr(device_body + 1));
  if (with_sculpted) text.append(sculpted.substr(sculpted_body + 1));
  return text;
}

platform::Result<LayerPrograms> create_layer_programs(gpu::Device& device, bool with_all) {
  LayerPrograms programs;
  auto vs = device.create_vertex_shader("layer_vs", shaders::source("layer_vs"));
  if (!vs) return std::unexpected(std::move(vs.error()));
  programs.vs = std::move(*vs);
  for (std::size_t i = 0; i < kLayerFamilyCount; ++i) {
    const auto family = static_cast<LayerFamily>(i);
    if (family == LayerFamily::all && !with_all) continue;
    const std::string name = family == LayerFamily::all ? "layer_ps" : "layer_ps_" + std::to_string(i);
    auto ps = device.create_pixel_shader(name, layer_ps_source(family));
    if (!ps) return std::unexpected(std::move(ps.error()));
    programs.ps[i] = std::move(*ps);
  }
  return programs;
}

namespace {

// drawing_family of a Layer whose layer_family is `family`.
LayerFamily drawing_family(const Layer& layer, LayerFamily family) {
  if (family == LayerFamily::video_plain && !(layer.mb[3] > 0.5f)) return LayerFamily::video_plain_unjoined;
  return family;
}

}  // namespace

LayerFamily drawing_family(const Layer& layer) { return drawing_family(layer, layer_family(layer)); }

const gpu::PixelShaderPtr& layer_program_for(const LayerPrograms& programs, const Layer& layer) {
  const LayerFamily own_family = layer_family(layer);
  if (const auto& drawing = programs.ps[static_cast<std::size_t>(drawing_family(layer, own_family))]) return drawing;
  const auto& own = programs.ps[static_cast<std::size_t>(own_family)];
  if (own) return own;
  const auto& family = programs.ps[static_cast<std::size_t>(layer_family(layer.mode))];
  return family ? family : programs.ps[0];
}

platform::Result<gpu::PixelShaderPtr> LayerProgramSet::program_for(gpu::Device& device,
                                                                   const Layer& layer) {
  return program_of(device, drawing_family(layer));
}

platform::Result<gpu::PixelShaderPtr> LayerProgramSet::program_of(gpu::Device& device, LayerFamily family) {
  gpu::PixelShaderPtr& slot = programs_[static_cast<std::size_t>(family)];
  if (!slot) {
    const std::string name =
        family == LayerFamily::all ? "layer_ps" : "layer_ps_" + std::to_string(int(family));
    auto made = device.create_pixel_shader(name, layer_ps_source(family));
    if (!made) return std::unexpected(std::move(made.error()));
    slot = std::move(*made);
  }
  return slot;
}

namespace {

using Rows = std::array<Homography::Vec3, 3>;

// The rows as floats, scaled together so that the largest is about 1 (a homogeneous map's scale
// cancels in the division; the program's own products stay in range).
std::array<std::array<float, 4>, 3> float_rows(const Rows& m) {
  double largest = 0.0;
  for (const Homography::Vec3& row : m) {
    for (const double v : row) largest = std::max(largest, std::fabs(v));
  }
  const double scale = std::isfinite(largest) && largest > 0.0 ? 1.0 / largest : 1.0;
  std::array<std::array<float, 4>, 3> out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = float(m[i][j] * scale);
  }
  return out;
}

// The homography of the quad moved `lambda` of the way from fx, src_prev toward trail_a, trail_b
// (its corners mixed as the program mixes them); none when degenerate.
std::optional<Homography> homography_at(const Layer& l, float lambda) {
  const auto mixed = [&](float a, float b) { return double(a * (1.0f - lambda) + b * lambda); };
  return Homography::onto(Point2{mixed(l.fx[0], l.trail_a[0]), mixed(l.fx[1], l.trail_a[1])},
                          Point2{mixed(l.fx[2], l.trail_a[2]), mixed(l.fx[3], l.trail_a[3])},
                          Point2{mixed(l.src_prev[0], l.trail_b[0]), mixed(l.src_prev[1], l.trail_b[1])},
                          Point2{mixed(l.src_prev[2], l.trail_b[2]), mixed(l.src_prev[3], l.trail_b[3])});
}

// The canvas point's picture point through the quad `back`, mapped forward through the quad `now`:
// the columns now times the inverse rows of `back`.
Rows trail_map(const Homography& now, const Homography& back) {
  const Rows inverse = back.inverse_rows();
  Rows m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += now.m[k][i] * inverse[k][j];
    }
  }
  return m;
}

}  // namespace

LayerConstants layer_constants_of(const Layer& layer) {
  LayerConstants constants;
  constants.layer = layer;
  // A degenerate quad (no homography) keeps zero maps, through which the program finds no point.
  const int branch = layer_branch(layer.mode);
  if (branch == 8 && layer.dst_prev[3] > 0.5f) {
    if (const auto now = homography_at(layer, 0.0f)) constants.map_a = float_rows(now->inverse_rows());
  } else if (branch == 18 && layer.mb[2] > 0.5f && layer.mb[3] > 0.5f) {
    const float strength = std::clamp(layer.mb[1], 0.0f, 1.0f);
    const auto now = homography_at(layer, 0.0f), oldest = homography_at(layer, strength),
               middle = homography_at(layer, 0.5f * strength);
    if (now && oldest) constants.map_a = float_rows(trail_map(*now, *oldest));
    if (now && middle) constants.map_b = float_rows(trail_map(*now, *middle));
  }
  return constants;
}

platform::Result<void> upload_layer_constants(gpu::Device& device, const gpu::BufferPtr& buffer,
                                              const Layer& layer) {
  auto mapped = device.map(buffer, gpu::MapType::write_discard);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const LayerConstants constants = layer_constants_of(layer);
  std::memcpy(mapped->data, &constants, sizeof(LayerConstants));
  device.unmap(buffer);
  device.set_constant_buffer(buffer);
  return {};
}

platform::Result<void> upload_layer_constants(Compositor& compositor, const Layer& layer) {
  return upload_layer_constants(compositor.device, compositor.layer_buffer, layer);
}

namespace {

platform::Result<void> draw_layer_with(Compositor& compositor, const Layer& layer, std::optional<LayerFamily> family) {
  if (compositor.layer_recorder) {
    compositor.layer_recorder->push_back(layer);
    return {};
  }
  if (auto settled = settle_picture_under_layer(compositor, layer); !settled) return settled;
  auto program = family ? compositor.layer_programs.program_of(compositor.device, *family)
                        : compositor.layer_programs.program_for(compositor.device, layer);
  if (!program) return std::unexpected(std::move(program.error()));
  if (auto uploaded = upload_layer_constants(compositor, layer); !uploaded) return uploaded;
  compositor.device.set_pixel_shader(*program);
  const std::uint64_t before = compositor.canvas_draws ? gpu::write_count(*compositor.targets.canvas) : 0;
  compositor.device.draw(4);
  note_canvas_draw(compositor, layer, before);
  return {};
}

}  // namespace

bool canvas_viewport_bound(const Compositor& compositor) {
  const gpu::Viewport v = compositor.device.bound_state().viewport;
  return v.x == 0.0f && v.y == 0.0f && v.width == float(compositor.width) && v.height == float(compositor.height);
}

platform::Result<void> draw_layer(Compositor& compositor, const Layer& layer) {
  return draw_layer_with(compositor, layer, std::nullopt);
}

platform::Result<void> draw_layer_as(Compositor& compositor, const Layer& layer, LayerFamily family) {
  return draw_layer_with(compositor, layer, family);
}

void note_canvas_draw(Compositor& c, const Layer& layer, std::uint64_t before) {
  if (!c.canvas_draws || gpu::write_count(*c.targets.canvas) != before + 1) return;
  ++c.canvas_draws->draws;
  const auto cover = quad_cover(layer, c.width, c.height);
  gpu::Box box = cover ? cover->outer : gpu::Box{0, 0, c.width, c.height};
  // A scissored draw touches only the pixels of its rectangle.
  if (const std::optional<gpu::Box> scissor = c.device.bound_state().scissor) {
    const auto inside = box_intersection(box, *scissor);
    if (!inside) return;  // counted, with no pixel
    box = *inside;
  }
  add_box(c.canvas_draws->boxes, box);
}

void note_canvas_write(Compositor& c, const gpu::Box& box, std::uint64_t before) {
  if (!c.canvas_draws || gpu::write_count(*c.targets.canvas) != before + 1) return;
  ++c.canvas_draws->draws;
  add_box(c.canvas_draws->boxes, box);
}

}  // namespace skylume
