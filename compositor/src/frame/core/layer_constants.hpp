#pragma once
// The Layer constant record on its way to the GPU, and the dispatch of `mode` onto the branches
// and programs of the layer pixel shader.
//
// layer_ps is one source with every branch. Compiled whole, a cold compile on the software
// rasteriser takes two seconds or more and every draw runs every branch, so the canvas pass may
// instead use one program per mode family (the same source with LAYER_FAMILY defined): each
// compiles in well under a second and draws exactly what the whole program draws for its modes.
//
// Thread-safety: the functions that take a device or a Compositor run on the device's owner
// thread; the pure helpers are callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "compositor/src/timeline/layer.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

class Compositor;

// The branch of layer_ps that a mode value selects, by the shader's own comparison chain
// (half-integer thresholds, first match wins): above 17.5 gives 18, 16.5 gives 17, ... 3.5 gives
// 4; above 1.5 gives 2 (the soft rectangle of modes 2 and 3); below 0.5 gives 0; anything else
// (NaN included) gives 1.
int layer_branch(float mode);

// Programs of layer_ps. `all` is the whole shader; the others compile only some branches (other
// modes draw transparent black in them). The software rasteriser executes every branch of a
// program under a mask whatever the pixels take, so a quad drawn with the whole program pays for
// all of them: each draw uses the smallest program that draws its Layer exactly as `all` would.
// The `_plain` / `_static` variants leave out features that the Layer's values switch off.
enum class LayerFamily : std::uint8_t {
  all = 0,
  video = 1,               // 0
  flat = 2,                // 1, 2, 3 (solid and soft rectangles)
  tilted_video = 3,        // 8
  screen_motion_blur = 4,  // 18
  cursor_annotation = 5,   // 4, 9, 13, 16 (arrows are drawn by `arrow`)
  device_model = 6,        // 17
  sculpted_cursor = 7,     // 15
  video_plain = 8,         // 0 with at most one sample and no person mask
  gradient = 9,            // 5
  gradient_static = 10,    // 5 without motion
  image = 11,              // 6
  image_static = 12,       // 6 without motion
  texture = 13,            // 7
  projected_shadow = 14,   // 12
  window_frame = 15,       // 14
  screen_motion_blur_rect = 16,  // 18 moving a rectangle (mb.z at most 0.5)
  text = 17,               // 11 (a text annotation: one texture read)
  blur_region = 18,        // 10 (blur and pixelate annotations)
  blur_region_flat = 19,   // 10 blurred over a rectangle (mb.z at most 0.5, fx.x above 0.5)
  video_square = 20,       // video_plain with square corners (radius_px at most 0)
  pixelated_region_flat = 21,  // 10 pixelated over a rectangle (mb.z and fx.x at most 0.5)
  // video_square that also writes its pixels' NV12 luma to a second target, for an opaque picture
  // drawn onto the canvas of an NV12 output; never chosen by layer_family, only asked for.
  video_square_luma = 22,
  arrow = 23,              // 9 (an arrow annotation: three stroke distances)
  // screen_motion_blur_rect whose samples can only read the drawn layer: no interior named in
  // trail_a / trail_b (empty boxes) and the picture where it stands now inside the canvas.
  screen_motion_blur_buffer = 24,
  device_body = 25,        // 17 without a softness (dst_prev.w at most 0): the body itself
  device_shadow = 26,      // 17 with a softness: the body's soft shadow
  tilted_video_projective = 27,       // 8 through a projective quad (dst_prev.w above 0.5)
  screen_motion_blur_projective = 28,  // 18 moving a projective quad (mb.z and mb.w above 0.5)
  // screen_motion_blur_projective reading only the drawn layer; never chosen by layer_family, only
  // asked for where no sample leaves the canvas (tilted_composite_samples_on_canvas).
  screen_motion_blur_projective_buffer = 29,
  // tilted_video_projective without its edges' distances, its coverage taken as 1; never chosen by
  // layer_family, only asked for inside the edges (tilted_picture_pixels).
  tilted_video_projective_inside = 30,
  // tilted_video_projective without a trail (trail_mb.x below 2, its strength at most 0.001, or the
  // previous corners the current ones): one sample where the picture stands.
  tilted_video_projective_still = 31,
  // tilted_video_projective_inside likewise; never chosen by layer_family, only asked for
  // (tilted_inside_family).
  tilted_video_projective_inside_still = 32,
  // The bilinear twins (a tilted screen outside a device frame): 18 moving a bilinear quad (mb.z
  // above 0.5, mb.w at most 0.5); 8 through a bilinear quad (dst_prev.w at most 0.5), and without a
  // trail as tilted_video_projective_still; inside its edges as 30 and 32 (only asked for).
  screen_motion_blur_bilinear = 33,
  tilted_video_bilinear = 34,
  tilted_video_bilinear_still = 35,
  tilted_video_bilinear_inside = 36,
  tilted_video_bilinear_inside_still = 37,
  // screen_motion_blur_bilinear reading only the drawn layer, as screen_motion_blur_projective_buffer.
  screen_motion_blur_bilinear_buffer = 38,
  // device_body where the ray meets the lid's flat front face away from its edges: the face shaded
  // without the trace; never chosen by layer_family, only asked for (body_face_pixels).
  device_body_face = 39,
  // device_body where its rays and the normal's probes keep clear of the rounded corners of its
  // outline and opening and of its base or stand: traced with straight-sided distances and the
  // body alone; never chosen by layer_family, only asked for (body_sides_pixels).
  device_body_sides = 40,
  // device_body_sides with the base or stand: where the rays keep clear of the rounded corners
  // only (body_sides_pixels).
  device_body_sides_with_part = 41,
  // device_body without the base or stand, its rounded corners kept: where the rays keep clear of
  // the part only (body_sides_pixels).
  device_body_alone = 42,
  // video_plain without the joined shape (mb.w at most 0.5): the rounded edge's one distance, where
  // video_plain works out the joined shape's two more for every pixel and keeps one. Never chosen
  // by layer_family; the programs a Layer is drawn with take it (drawing_family).
  video_plain_unjoined = 43,
};
inline constexpr std::size_t kLayerFamilyCount = 44;

// The program family whose program draws any Layer of a mode value (never a variant).
LayerFamily layer_family(float mode);
// The smallest program family that draws this Layer exactly as the whole program does: the mode's
// family, or its variant when the Layer rules out what the variant leaves out (video with mb.x
// below 2 or mb.y at most 0.001 and no person mask, and square corners when radius_px is at most
// 0; gradients and images with fx.w at most 0.5;
// the screen motion blur of a rectangle, mb.z at most 0.5 and no depth of field (trail_mb.w 0), and
// of one that reads only the drawn layer (screen_motion_blur_buffer); the device body and its shadow
// apart (by the softness dst_prev.w); a tilted screen and the composite of a moving one through a
// projective or a bilinear quad, and that tilted screen without a trail; a blur region that is a
// rectangle, mb.z at most 0.5, by its style fx.x).
LayerFamily layer_family(const Layer& layer);
// The family whose program a Layer is drawn with (LayerProgramSet::program_for,
// layer_program_for): layer_family's, but video_plain_unjoined for a video_plain Layer without the
// joined shape (mb.w not above 0.5, as the program tests it), which draws the same pixels.
LayerFamily drawing_family(const Layer& layer);
// The program that draws a tilted screen's pixels inside its edges (tilted_picture_pixels):
// tilted_video_projective_inside or its bilinear twin, without the trail when layer_family leaves
// it out.
LayerFamily tilted_inside_family(const Layer& layer);
// The embedded layer_ps text compiled as one family (LAYER_FAMILY defined after #version; the
// device-model branch's file appended for `all` and the device families).
std::string layer_ps_source(LayerFamily family);
// The layer shaders: the vertex shader and one pixel-shader program per family (entry `all` empty
// unless asked for).
struct LayerPrograms {
  gpu::VertexShaderPtr vs;
  std::array<gpu::PixelShaderPtr, kLayerFamilyCount> ps{};
};
// Creates layer_vs and the family programs (and the whole program when `with_all`). Owner thread.
// A creation error is returned unchanged.
platform::Result<LayerPrograms> create_layer_programs(gpu::Device& device, bool with_all = false);
// The program that draws the Layer: its family's (layer_family(layer)), else the mode's family's,
// else the whole program (null when none exists).
const gpu::PixelShaderPtr& layer_program_for(const LayerPrograms& programs, const Layer& layer);

// The family programs made on demand: a program is compiled the first time a Layer needs it, so
// a compositor pays only for the branches its frames draw. Owner thread of the device.
class LayerProgramSet {
public:
  // The program that draws the Layer exactly as the whole layer_ps would (see layer_family); a
  // creation error is returned unchanged and tried again at the next call.
  platform::Result<gpu::PixelShaderPtr> program_for(gpu::Device& device, const Layer& layer);
  // The program of one family, made on first use; errors as program_for's.
  platform::Result<gpu::PixelShaderPtr> program_of(gpu::Device& device, LayerFamily family);
  // The programs made so far, by family (for tests and traces).
  const std::array<gpu::PixelShaderPtr, kLayerFamilyCount>& made() const { return programs_; }

private:
  std::array<gpu::PixelShaderPtr, kLayerFamilyCount> programs_{};
};

// What the layer programs read in constant buffer 0 (layer_block.inc): the Layer record, then maps
// worked out from it once per draw, which the software rasteriser would otherwise work out for
// every pixel (a projective inversion costs a tilted picture about a sixth of its program). Each map
// is three rows of a homogeneous map (the fourth components unused): the point p maps to
// (r0 . (p, 1), r1 . (p, 1)) / r2 . (p, 1).
// - A tilted picture through a projective quad (mode 8, dst_prev.w above 0.5): map_a takes a pixel
//   of the quad (px) to its picture point, as the program's inverse_projective of fx, src_prev.
// - The composite of a moving projective quad (mode 18, mb.z and mb.w above 0.5): map_a and map_b
//   take a canvas point to where the picture point under it, through the quad moved back along the
//   trail by its strength (map_a) or half of it (map_b), stands now (canvas fractions), as the
//   program's trail_point.
// Zero for every other record.
struct LayerConstants {
  Layer layer;
  std::array<std::array<float, 4>, 3> map_a{};
  std::array<std::array<float, 4>, 3> map_b{};
};
static_assert(sizeof(LayerConstants) == 272, "LayerConstants must be seventeen 16-byte registers");
static_assert(offsetof(LayerConstants, map_a) == 176);

// The constants of a draw of `layer`.
LayerConstants layer_constants_of(const Layer& layer);

// Maps the dynamic constant buffer (LayerConstants' size) with write-discard, copies the layer's
// constants, unmaps it and binds it as constant buffer 0 of the vertex and pixel stages. A failed
// map is returned (nothing is bound then, so the caller must not draw with the stale record).
platform::Result<void> upload_layer_constants(gpu::Device& device, const gpu::BufferPtr& buffer,
                                              const Layer& layer);
// The same with the compositor's device and `layer_buffer`.
platform::Result<void> upload_layer_constants(Compositor& compositor, const Layer& layer);

// Draws one canvas quad: uploads the record and draws it with the smallest program that draws it
// exactly as the whole layer_ps would (the compositor's LayerProgramSet). On a failed upload or
// program creation nothing is drawn and the error is returned. Everything else of the canvas
// pipeline (target, viewport, blend state, textures) is the caller's. While the compositor's
// `layer_recorder` is set the record is only appended there. Owner thread.
platform::Result<void> draw_layer(Compositor& compositor, const Layer& layer);
// The same with the program of `family`, which the caller knows to draw the pixels it lets through
// (its scissor) exactly as the layer's own program does.
platform::Result<void> draw_layer_as(Compositor& compositor, const Layer& layer, LayerFamily family);

// Whether the bound viewport is the canvas's own (origin 0, the canvas's size): layers then land
// on the target's pixels as on the canvas's, whatever the target, and pixel boxes worked out for
// the canvas hold for it.
bool canvas_viewport_bound(const Compositor& compositor);

// Counts a draw of `layer` with the layer vertex program in Compositor::canvas_draws, when it is
// recording and the draw wrote the canvas (its write count was `canvas_writes_before` before),
// with the pixels of its quad (quad_cover's outer box) inside the bound scissor rectangle. A layer
// drawn into the canvas goes through the canvas pipeline (bind_canvas_pipeline: the canvas
// viewport, the layer vertex program); any other draw into the canvas is not counted, and the count
// then tells it apart.
void note_canvas_draw(Compositor& compositor, const Layer& layer, std::uint64_t canvas_writes_before);
// The same for a draw or write whose pixels are those of `box` (a copy through a scissor, pixels
// written from the CPU): counted when recording and the canvas was written once since.
void note_canvas_write(Compositor& compositor, const gpu::Box& box, std::uint64_t canvas_writes_before);

}  // namespace skylume
