#pragma once
// The scene's timed annotations drawn onto the canvas: texts, images, arrows and blur regions.
//
// render_frame calls draw_annotations twice per frame: once with `blur_only` after the screen and
// before the webcam (blur regions, which therefore never cover the webcam), and once after the
// webcam with every other kind. Annotations are drawn in the scene's list order.
//
// Caches (in the Compositor): text textures by annotation id, with the key that made them; image
// textures by annotation id, with the image text they came from, over the compositor's path-keyed
// image cache (so one file named by many annotations is decoded once). Entries that a frame's
// second pass did not use are dropped at its end, so the caches hold only what is on screen.
//
// Thread-safety: the Compositor's owner thread. The layer builders are pure.

#include <optional>

#include "compositor/src/frame/annotations/annotation_animation.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "platform/gpu/gpu.hpp"

namespace skylume {

class Compositor;

// Draws the annotations active at t (startSec <= t < endSec, both bounds as 32-bit floats) of
// the pass. Failures (a text that cannot be rasterised, an image that cannot be decoded, a draw
// that fails) print one line on standard error and skip that annotation for this frame.
void draw_annotations(Compositor& compositor, const Scene* scene, float t, const CanvasRect& frame_rect,
                      const ScreenPlacement& placement, bool blur_only);

// The annotation's rectangle in canvas units: (x, y, w, h) of its reference rectangle (the canvas
// for the "frame" space, else frame_rect). None when a value is not finite, a pixel extent is 0
// or less, or a pixel extent exceeds the canvas's (such a box would need a texture larger than
// the canvas).
std::optional<CanvasRect> annotation_rect(const SceneAnnotation& annotation, const CanvasRect& frame_rect,
                                          float W, float H);

// Layers of one annotation in its rectangle on a W x H canvas.
// Text (mode 11): moved by the animation's offsets (x H / 1080 pixels), scaled about its centre,
// narrowed to the revealed fraction; none when nothing is revealed.
std::optional<Layer> text_layer(const CanvasRect& rect, const AnnotationAnimation& animation, float W,
                                float H);
// Image (mode 7): the picture fitted inside the rectangle, centred; none for an empty picture.
std::optional<Layer> image_layer(const CanvasRect& rect, std::uint32_t image_w, std::uint32_t image_h,
                                 float W, float H);
// Arrow (mode 9): shaft and head of the direction in a centred 100 x 100 design square.
Layer figure_layer(const CanvasRect& rect, const SceneAnnotationFigure& figure, float W, float H);

// The canvas pixels a text or image layer may change when its texture, of tex_w x tex_h texels,
// is transparent (0, 0, 0, 0) outside `texels`: that box grown by a texel for the bilinear filter,
// mapped through the layer's texture window onto its quad, grown by a pixel for the rounding and
// clamped to the quad's pixels. Drawn anywhere else the layer adds nothing to the canvas. None when
// no pixel may change; the quad's pixels when the window is empty or a value is not finite.
std::optional<gpu::Box> texture_ink_pixels(const Layer& layer, const gpu::Box& texels, std::uint32_t tex_w,
                                           std::uint32_t tex_h, std::uint32_t canvas_w, std::uint32_t canvas_h);
// The canvas pixels an arrow layer (figure_layer) may change: the box of its strokes' ends grown by
// the half width and the one-pixel edge, mapped onto its quad and grown by a pixel, clamped to the
// quad's pixels. None when no pixel may change; the quad's pixels when a value is not finite.
std::optional<gpu::Box> figure_ink_pixels(const Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h);

// Whether a text holds anything but Unicode white space.
bool has_visible_text(std::string_view text);

}  // namespace skylume
