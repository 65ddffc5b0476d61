#pragma once
// The compositor of one preview view or export job: the GPU objects every frame pass draws with,
// the render targets of its canvas size, the per-frame inputs its owner sets, its caches and its
// segmentation state; the read-back of a frame as RGBA rows, its conversion to NV12, the scene
// slot and the nine compositing configurations.
//
// Thread-safety: a Compositor belongs to the thread that owns its GpuDevice (a view's render
// thread or an export job's thread) and is used only there. The one exception is `latest_mask`,
// shared with the segmentation worker thread under its own mutex.

#include <array>
#include <limits>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compositor/src/frame/canvas/canvas_nv12.hpp"
#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/webcam/segmentation_worker.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

class Segmenter;           // the segmentation model (segmentation module)
class SegmentationWorker;  // the segmentation thread; its release stops and joins the thread
class TextRenderer;        // text rasterisation (text module)
struct BlurSnapshot;       // the blur pass's snapshot views (blur annotations module)

// ---- Render targets ---------------------------------------------------------------------------

// An RGBA target: only its two views are held (they keep the texture alive).
struct RgbaTarget {
  gpu::RtvPtr rtv;
  gpu::SrvPtr srv;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The targets of one canvas size W x H (both even, at least 2). The canvas and the NV12 output
// serve every frame and are made with the set; the others are made on first use by the
// Compositor's ensure_* calls (a scene without their pass never pays for their memory) and are
// empty until then.
struct RenderTargets {
  gpu::TexturePtr canvas;  // RGBA8, render target and shader resource: every frame is drawn here
  gpu::RtvPtr canvas_rtv;
  gpu::SrvPtr canvas_srv;
  gpu::TexturePtr nv12;     // NV12 output at the canvas size
  gpu::RtvPtr nv12_luma;    // R8 view
  gpu::RtvPtr nv12_chroma;  // R8G8 view
  RgbaTarget shadow;        // on first use: drop-shadow silhouettes of a moving screen, W x H
  gpu::TexturePtr staging;  // on first use: RGBA8 staging, CPU read (read_frame_rgba)
  RgbaTarget half;          // on first use: blur pyramid, max(W/2, 1) x max(H/2, 1)
  RgbaTarget quarter;       // max(half/2, 1)
  RgbaTarget eighth;        // max(half/4, 1)
  gpu::TexturePtr accumulation;  // on first use: cursor motion-blur sum, W x H
  gpu::RtvPtr accumulation_rtv;
  gpu::SrvPtr accumulation_srv;
  gpu::TexturePtr snapshot;  // on first use: canvas copy with a full mip chain (generate-mips)
  gpu::SrvPtr snapshot_srv;
};

// The NV12 targets of one encoder size other than the canvas size.
struct ScaledNv12Targets {
  gpu::RtvPtr rgba_rtv;  // the canvas scaled to the output size
  gpu::SrvPtr rgba_srv;
  gpu::TexturePtr nv12;
  gpu::RtvPtr luma;    // R8 view
  gpu::RtvPtr chroma;  // R8G8 view
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A frame read back: width x height x 4 bytes, rows top first, no padding, premultiplied R, G, B,
// A as the canvas holds them. The caller owns it.
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Canvas and NV12 output, in that order (the targets made on first use stay empty); the first
// failing creation ends it with its error (everything made so far is released).
// Callers pass even sizes.
platform::Result<RenderTargets> create_render_targets(gpu::Device& device, std::uint32_t width,
                                                      std::uint32_t height);
// A W x H RGBA8 texture (render target and shader resource) and its two default views.
platform::Result<RgbaTarget> create_rgba_target(gpu::Device& device, std::uint32_t width,
                                                std::uint32_t height);
// A render-target view of the given format over mip 0 (for example a plane of an NV12 texture).
platform::Result<gpu::RtvPtr> create_rtv_with_format(gpu::Device& device,
                                                     const gpu::TexturePtr& texture,
                                                     gpu::Format format);

// ---- Compositing configurations ---------------------------------------------------------------

struct FeatureConfig {
  std::string id;     // "C0" to "C8"
  std::string label;  // what the step adds
  float background_blur = 0;            // blur of the enlarged screen background without a scene
  std::uint32_t motion_blur_taps = 1;   // cursor samples accumulated (1 = none)
  bool background_layout = false;
  bool rounded_corners = false;
  bool drop_shadows = false;
  bool zoom_animation = false;
  bool layout_animation = false;
  bool custom_cursor = false;
};

// The nine configurations, "C0" first; each adds one feature to the one before.
std::vector<FeatureConfig> feature_ladder();

// ---- Caches and slots -------------------------------------------------------------------------

// The private copy of one decoder texture: an NV12 texture with its luma and chroma views.
struct FrameTextures {
  gpu::TexturePtr texture;
  gpu::SrvPtr luma;    // R8
  gpu::SrvPtr chroma;  // R8G8
};

// A texture made from an image, text or sprite, with its size.
struct CachedTexture {
  gpu::SrvPtr view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t stamp = 0;   // image cache: frame stamp of the last use
  std::uint64_t hash = 0;    // text textures: hash of the text key that made it
  std::uint64_t bytes = 0;   // image cache: size accounted
  std::string key;           // text textures: the key's bytes; annotation images: the image text
  gpu::Box ink;              // text textures: the texels that are not transparent (empty: none)
};

// A layer drawn alone on a transparent black canvas-size target, to be laid over the canvas by a
// copy instead of drawn again.
struct KeptShadow {
  Layer layer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  gpu::TexturePtr texture;
  gpu::RtvPtr rtv;
  gpu::SrvPtr srv;
  gpu::PixelShaderPtr copy_ps;  // texel for pixel
};

// What identifies a file's content for the image cache's memory of failures: a change of any field
// (the file made, replaced, written or removed) makes the picture worth decoding again.
struct ImageFileStamp {
  int stat_error = 0;  // errno of a stat that failed (the fields below are then 0)
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const ImageFileStamp&) const = default;
};

// A picture the image cache could not make: the error it gave, and the stamp of its file then
// (none for a data URL, whose text is its content).
struct FailedImage {
  std::optional<ImageFileStamp> file;
  platform::Error error;
};

// A cursor sprite's distance field (the sculpted cursor): its R16F view and shape parameters.
struct SdfEntry {
  gpu::SrvPtr view;
  std::array<float, 2> aspect{1.0f, 1.0f};  // (w, h) / max(w, h)
  float top = 1.0f;                          // first inside row / grid height
};

// Where the screen footage lies in the last frame: (x, y) of the four corners as fractions of the
// output size, and whether the placement is projective.
struct FootageCorners {
  std::array<float, 8> corners{};
  bool projective = false;
};

// A render target with its texture, shader view and size (depth of field, segmentation input).
struct OwnedTarget {
  gpu::TexturePtr texture;
  gpu::RtvPtr rtv;
  gpu::SrvPtr srv;
  gpu::TexturePtr staging;  // segmentation input read-back; empty otherwise
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A texture with its size (encoder staging, mask texture).
struct SizedTexture {
  gpu::TexturePtr texture;
  gpu::SrvPtr view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The backdrop kept from an earlier frame (see frame/background/backdrop.hpp).
struct BackdropCache {
  std::optional<SceneBackground> background;  // none: the look colour fills the canvas
  std::array<float, 4> fallback{};            // the look colour
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Layer> backing;                 // shadow and bezel layers drawn over the background
  gpu::TexturePtr texture;                    // RGBA8: the canvas after the backdrop
  std::uint64_t generation = 0;               // which copy this is (from 1; see canvas_reuse.hpp)
  BoxSet left_out;                            // where the backdrop was not drawn (under a picture)
};

// The device body drawn once into a canvas-size texture, at its place (see frame/footage/device_body.hpp).
struct DeviceBodyCache {
  Layer layer;                       // the body's record when it was drawn
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::int32_t x = 0;                // the box on the canvas, pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A canvas-size premultiplied RGBA8 texture holding the body at its place on the canvas,
  // transparent around it inside the box (undefined outside the box); kept for the next body.
  gpu::RtvPtr rtv;
  gpu::SrvPtr srv;
  bool holds_body = false;           // false: only the texture is kept, for reuse
};

// A device body's soft shadow drawn at one scale of its ladder (see frame/footage/device_body.hpp): the
// shadow's box about the point its model is centred on, traced tile by tile where frames read it.
struct DeviceBodyLevel {
  int step = 0;                      // pixels per model unit: 2^(step / 3)
  std::int32_t x0 = 0;               // texel (0, 0) about the centre, level pixels
  std::int32_t y0 = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tiles_x = 0;         // tiles of 64 x 64 texels in a row
  std::vector<bool> drawn;           // which tiles are traced, row by row
  Layer record;                      // what traces the level
  std::uint64_t used = 0;            // the last frame it served (frames_rendered)
  gpu::RtvPtr rtv;
  gpu::SrvPtr srv;                   // premultiplied RGBA8, transparent outside the body
  // The texture's own size: at least the level's (a texture of a level let go may serve a smaller
  // one), the level in its top left corner.
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
};

// The levels kept of one shadow shape, the most recently used ones.
struct DeviceBodyLadder {
  Layer shape;                       // a record of the shape (same_body_shape)
  std::vector<DeviceBodyLevel> levels;
};

// The body (or shadow) record drawn in the last frame that drew one, and whether it was the record
// of the frame before again.
struct DeviceLayerSeen {
  std::optional<Layer> layer;
  std::uint64_t frame = std::numeric_limits<std::uint64_t>::max();
  bool repeated = false;  // the record drawn before this frame's was the same
};

// ---- The compositor ---------------------------------------------------------------------------

class Compositor {
public:
  // Rounds the size (below 3 gives 2, else up to even), makes the render targets every frame
  // uses, the shaders of the passes every frame runs, the sampler, the constant buffer and the
  // blend states (the rest is made on first use: see the ensure_* calls). A failed creation returns its GPU
  // error unchanged; nothing is kept.
  static platform::Result<Compositor> create(const GpuDevice& device, std::uint32_t width,
                                             std::uint32_t height);
  Compositor(Compositor&&) = default;
  Compositor& operator=(Compositor&&) = delete;
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  // Releases everything in a fixed order (device references, targets and pipeline objects, the
  // cursor track, decoded-frame textures, the scene, the text renderer and caches, segmentation).
  ~Compositor();

  // The canvas read back: copy into the staging texture, map, copy the rows (honouring the row
  // pitch), unmap. Fails only when the staging texture cannot be mapped.
  platform::Result<RgbaFrame> read_frame_rgba();
  // The canvas converted to BT.709 limited-range NV12 at width x height (even sizes): at the
  // canvas size into the compositor's own NV12 texture; at another size through the scaled set,
  // made once per size. The texture is valid until the next conversion or frame. At the canvas
  // size only the pixels `canvas_damage` names are converted again, when it still holds (the
  // canvas was written by nothing but render_frame since); the texture then has exactly the
  // values of a whole conversion.
  platform::Result<gpu::TexturePtr> convert_to_nv12(std::uint32_t width, std::uint32_t height);
  // Switches between inline (true) and worker-thread segmentation; a change drops the worker
  // (joining its thread), the inline segmenter and the pending mask.
  void set_synchronous_segmentation(bool on);
  // Releases every decoded-frame texture; the next frame imports its frames again.
  void clear_frame_texture_cache();

  // Stores the scene (none empties the slot).
  void replace_scene(std::optional<Scene> scene);
  // A deep copy of the current scene, sharing nothing with the slot.
  std::optional<Scene> snapshot_scene() const;

  // Replaces the render targets with a set of the given even size (the live loop on a view
  // resize) and drops the scaled NV12 set. On failure the compositor keeps its old targets.
  platform::Result<void> resize_targets(std::uint32_t width, std::uint32_t height);

  // The targets and passes only some scenes use, made at the canvas size on their first call and
  // kept until a resize; a failed creation returns its GPU error and leaves them empty (a later
  // call tries again). Owner thread.
  // The shadow buffer a motion-blurred moving screen is drawn through.
  platform::Result<void> ensure_shadow_target();
  // The RGBA read-back staging texture.
  platform::Result<void> ensure_readback_staging();
  // The blur pyramid (half, quarter, eighth) with its down, up and Gaussian shaders.
  platform::Result<void> ensure_blur_pyramid();
  // The cursor motion-blur accumulation target.
  platform::Result<void> ensure_accumulation();
  // The snapshot texture with its mip chain.
  platform::Result<void> ensure_snapshot();

  // Per-frame inputs and outputs (set by the owner between frames).
  RenderParams render_params;
  std::optional<Scene> current_scene;
  std::optional<CursorTrack> cursor_track;
  std::optional<float> cursor_time;
  std::optional<float> source_time;
  std::optional<float> timeline_time;
  std::optional<FootageCorners> last_footage;

  // Device objects.
  gpu::Device device;
  bool is_warp = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RenderTargets targets;
  gpu::VertexShaderPtr layer_vs;
  gpu::PixelShaderPtr layer_ps;
  gpu::VertexShaderPtr fullscreen_vs;
  gpu::PixelShaderPtr nv12_luma_ps;
  gpu::PixelShaderPtr nv12_chroma_ps;
  gpu::PixelShaderPtr copy_ps;
  gpu::PixelShaderPtr blur_down_ps;  // with the blur pyramid (ensure_blur_pyramid)
  gpu::PixelShaderPtr blur_up_ps;
  gpu::PixelShaderPtr gaussian_ps;  // made with the pyramid, bound by no pass
  LayerProgramSet layer_programs;  // per-family layer programs the frame passes draw with
  gpu::SamplerPtr sampler;
  gpu::BufferPtr layer_buffer;  // one Layer, dynamic, rewritten before every draw
  gpu::BlendPtr blend_over;
  gpu::BlendPtr blend_opaque;
  gpu::BlendPtr blend_accumulate;

  // Caches and counters.
  std::map<gpu::TexturePtr, FrameTextures> frame_textures;  // keyed by the decoder's texture
  std::unordered_map<std::string, CachedTexture> text_textures;      // by annotation id
  std::unordered_map<std::string, CachedTexture> annotation_images;  // by annotation id
  std::unordered_map<std::string, CachedTexture> image_textures;     // by image text
  std::unordered_map<std::string, FailedImage> image_failures;       // by image text
  std::uint64_t image_use_counter = 0;
  std::uint64_t frame_stamp = 0;
  std::unordered_map<std::string, CachedTexture> sprite_textures;  // by sprite path
  std::unordered_set<std::string> sprite_failed;  // sprite paths that gave no texture
  std::unordered_map<std::string, SdfEntry> sdf_cache;  // by sprite path, never evicted
  std::unordered_set<std::string> sdf_failed;     // sprite paths whose field failed (reported once)
  std::optional<ScaledNv12Targets> scaled_nv12;
  std::optional<OwnedTarget> dof_target;
  std::vector<std::vector<std::uint8_t>> dof_levels;  // its levels made on the CPU, before their upload
  std::shared_ptr<TextRenderer> text_renderer;  // none when it could not start
  std::optional<SizedTexture> encoder_staging;
  // The owed strips of a picture sampled on the CPU, uploaded here and laid over the canvas by
  // draws (frame/canvas/deferred_picture.cpp), with the program that lays them texel for texel.
  std::optional<SizedTexture> owed_strips;
  gpu::PixelShaderPtr texel_copy_ps;
  std::optional<BackdropCache> backdrop_cache;
  // The still background alone (no backing), kept for the frames whose backing changes.
  std::optional<BackdropCache> background_alone;
  // The webcam's soft shadow of the last frame, and the same drawn alone on transparent black once
  // it repeats (webcam_pass.cpp).
  std::optional<Layer> last_webcam_shadow;
  std::optional<KeptShadow> webcam_shadow;
  std::uint64_t backdrop_generations = 0;  // copies kept so far
  std::optional<std::vector<Layer>> last_backing;  // the shadow and bezel of the last still backdrop
  // What the canvas held when the last frame ended, when a next frame can build on it; and where
  // it changed since the canvas-size NV12 output was converted (none: everywhere).
  std::optional<CanvasMemo> canvas_memo;
  std::optional<CanvasDamage> canvas_damage;
  // Set by an owner that converts every frame to NV12 at the canvas size: an opaque picture then
  // writes the output's luma as it is drawn, and the conversion leaves those pixels' luma alone.
  bool luma_with_pictures = false;
  // The canvas-size NV12 output converted on the CPU (canvas_nv12.hpp), for an owner that uses it.
  std::optional<CanvasNv12> canvas_nv12;
  // Set by an owner that writes a flat picture's opaque interior into its NV12 frames itself
  // (deferred_picture.hpp): render_frame then leaves that interior to it where nothing else is
  // drawn over it, and says where in `direct_picture`.
  bool direct_pictures = false;
  // Set by an owner that reads the canvas back (a live view): a flat picture moving with its motion
  // blur is then averaged on the CPU from `screen_picture` where it is opaque and written into the
  // canvas (deferred_picture.hpp), the GPU drawing only around it.
  bool trails_on_canvas = false;
  // The decoded screen frame of the frame being drawn, while its owner draws it and reads it back
  // (the export walk sets it around render_frame and its frame callback); null otherwise.
  const AVFrame* screen_picture = nullptr;
  // The same for the webcam's decoded frame (the screen's again without a webcam of its own): the
  // webcam's opaque middle is then written on the CPU when its owner writes pictures or trails.
  const AVFrame* webcam_picture = nullptr;
  // What the last render_frame left to the owner (none: the canvas holds the whole frame), and,
  // while it draws, the picture it still owes the canvas.
  std::optional<DirectPicture> direct_picture;
  std::optional<DeferredPicture> deferred_picture;
  // While the screen's picture is drawn: the disjoint boxes of its interior it leaves out.
  BoxSet picture_left_out;
  std::optional<DeviceBodyCache> device_body_cache;
  // Body [0] and shadow [1]: the records drawn last, and the shadow's ladder of scaled pictures
  // (a body is always drawn at its own scale: [0] stays empty).
  std::array<DeviceLayerSeen, 2> device_layers_seen;
  std::array<std::optional<DeviceBodyLadder>, 2> device_body_ladders;
  // Textures of shadow levels let go (at most a few), kept to serve the next levels they can hold:
  // fresh texture memory costs more than a level's tracing on this rasteriser.
  std::vector<RgbaTarget> spare_body_textures;
  std::uint64_t frames_rendered = 0;  // render_frame calls so far
  std::shared_ptr<BlurSnapshot> blur_snapshot;  // made by the first frame with a blur region
  // When set, draw_layer appends the record here instead of drawing it (the backdrop learns what
  // it would draw before drawing it).
  std::vector<Layer>* layer_recorder = nullptr;
  // While set, every layer draw into the canvas is counted here with the pixels it may touch
  // (note_canvas_draw).
  std::optional<CanvasDraws> canvas_draws;

  // Segmentation.
  bool synchronous_segmentation = false;
  bool segmentation_disabled = false;
  std::shared_ptr<Segmenter> segmenter;
  std::shared_ptr<SegmentationWorker> segmentation_worker;
  std::shared_ptr<MaskSlot> latest_mask = std::make_shared<MaskSlot>();
  IntervalThrottle segmentation_throttle;  // pictures handed to the worker: at most 30 per second
  gpu::TexturePtr segmentation_source;     // the webcam decoder texture segmented last (clip switches)
  std::vector<std::uint8_t> segmentation_rgb;
  std::optional<OwnedTarget> segmentation_target;
  std::optional<SizedTexture> mask_texture;

private:
  Compositor() = default;
};

// The canvas size of a requested size: below 3 gives 2, else rounded up to even (the largest
// value rounded down).
std::uint32_t canvas_dimension(std::uint32_t requested);

}  // namespace skylume
