#include "compositor/src/export/gif_export.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "compositor/src/export/export_destination.hpp"
#include "compositor/src/export/export_request.hpp"
#include "compositor/src/export/gif_encoder.hpp"
#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/gif_pipeline.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/live/view_state.hpp"
#include "compositor/src/scene/render_params.hpp"

namespace skylume {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
namespace gif = skylume::gif;

constexpr std::uint32_t kDefaultWidth = 854;
constexpr std::uint32_t kDefaultHeight = 480;
constexpr std::uint32_t kDefaultFps = 12;

// The checks that need nothing but the arguments, before any directory or file is made. The file
// stores 16-bit sizes: larger values are refused rather than truncated into a corrupt file.
Result<void> check_request(std::span<const ExportClip> clips, const Scene* scene, const std::string& destination,
                           std::uint32_t width, std::uint32_t height) {
  if (auto ok = check_gif_destination(destination, export_inputs(clips, scene)); !ok) return ok;
  if (auto ok = gif::check_gif_dimensions(width, height); !ok) return fail(std::move(ok.error()));
  return {};
}

// The options as run_export_gif settled them, after check_request accepted them.
struct GifSettings {
  std::uint32_t width = 0, height = 0, fps = 1;
  std::uint16_t loop_count = 0;
  bool dither = true;
};

// The export proper on a prepared device and compositor (already at width x height with its scene
// and render parameters): the temporary file, the walk and the publishing.
Result<GifExportResult> export_gif(std::span<const ExportClip> clips, const std::string& destination,
                                   const GpuDevice& device, Compositor& compositor, const FeatureConfig& config,
                                   const GifSettings& settings, ExportProgress& progress, GifExportControl& control,
                                   std::shared_ptr<LivePartials> partials) {
  if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
  const std::uint32_t width = settings.width, height = settings.height, fps = settings.fps;

  auto created = gif::PartialGifFile::create(destination, std::move(partials));
  // Named as the video export names its destination: a host running several exports can tell which.
  if (!created) return fail(std::move(created.error()).context(fmt::format("GIF destination \"{}\"", destination)));
  gif::PartialGifFile& file = *created;

  // Everything from here on that fails deletes the temporary file; the destination is untouched.
  DecoderCache screen_cache, second_cache;
  std::uint64_t delay_total = 0, file_bytes = 0;
  auto written = [&]() -> Result<std::pair<std::uint64_t, double>> {
    if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
    if (clips.empty()) return fail("export_gif: aucun clip à exporter");

    // Its workers are joined when it goes, on every way out of here.
    auto made = gif::GifFramePipeline::create(width, height, fps, settings.dither);
    if (!made) return fail(std::move(made.error()));
    gif::GifFramePipeline& encoder = **made;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Scene> scene = compositor.snapshot_scene();

    if (auto r = gif::write_gif_header(file.writer(), static_cast<std::uint16_t>(width),
                                       static_cast<std::uint16_t>(height), settings.loop_count);
        !r)
      return fail(std::move(r.error()));

    auto first = open_export_decoder(clips.front().screenPath, device, preview_decoder_threads());
    if (!first) {
      return fail(clip_recording_error(std::move(first.error()), 0, ClipRecording::screen, clips.front().screenPath));
    }
    screen_cache.emplace(clips.front().screenPath, std::move(*first));

    const auto cancelled = [&control] { return control.cancel_requested(); };
    const ExportFrameCallback on_frame = [&](std::uint64_t index) -> Result<void> {
      if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
      auto frame = compositor.read_frame_rgba();
      if (!frame)
        return fail("export_gif: readback @ frame " + std::to_string(index) + ": " + frame.error().text());
      if (auto r = encoder.encode(std::move(frame->pixels), index, file.writer(), cancelled); !r) return r;
      progress.report(index + 1);
      return {};
    };
    const ExportClipCallback on_clip = [&](std::uint64_t, double, std::uint64_t,
                                           std::span<const SpeedSegment>) -> Result<void> {
      if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
      return {};
    };
    auto frames = walk_export_timeline(clips, device, compositor, config, static_cast<std::int32_t>(fps), scene,
                                       screen_cache, second_cache, on_frame, on_clip);
    if (!frames) return fail(std::move(frames.error()));
    if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
    // A GIF without an image is no export: nothing is published.
    if (*frames == 0) return fail("export_gif: the clips produced no frame");

    if (auto r = encoder.finish(file.writer(), cancelled); !r) return fail(std::move(r.error()));
    delay_total = encoder.delay_total();
    screen_cache.clear();
    second_cache.clear();
    auto bytes = file.complete();
    if (!bytes) return fail(std::move(bytes.error()));
    file_bytes = *bytes;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{*frames, wall};
  }();
  screen_cache.clear();
  second_cache.clear();
  if (!written) return fail(file.discard(std::move(written.error())));

  GifExportResult result;
  result.frames = written->first;
  result.wallS = written->second;
  result.fps = result.wallS > 0 ? static_cast<double>(result.frames) / result.wallS : 0.0;
  result.videoDurationS = static_cast<double>(delay_total) / 100.0;
  result.fileBytes = file_bytes;

  switch (control.finish_from_running()) {
    case GifExportControl::kRunning:
      break;
    case GifExportControl::kCancelRequested:
      return fail(file.discard(gif::gif_export_cancelled()));
    default:
      return fail(file.discard(Error("GIF export control has already been used")));
  }
  if (auto r = file.publish(); !r) return fail(file.discard(std::move(r.error())));
  return result;
}

}  // namespace

Result<GifExportResult> run_export_gif(ExportGifRequest request) {
  GifExportControl& control = *request.control;
  if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
  // A scene that cannot be read fails the export before the views are paused or anything opened.
  auto parsed_scene = parse_export_scene(request.scene_json);
  if (!parsed_scene) return fail(std::move(parsed_scene.error()));
  std::optional<Scene> scene = std::move(*parsed_scene);

  LiveViewsPause paused_views;  // resumed on every way out, last

  normalise_clip_starts(request.clips);

  // Without options the default size counts as a size the caller asked for (it must match the
  // scene's aspect); an options record without width and height takes the scene's size.
  GifExportOptions params;
  if (request.options) {
    params = *request.options;
  } else {
    params.width = kDefaultWidth;
    params.height = kDefaultHeight;
    params.fps = kDefaultFps;
  }
  std::optional<SceneOutput> scene_output;
  if (scene) scene_output = scene->output;
  auto size = resolve_export_size(scene_output, params.width, params.height, kDefaultWidth, kDefaultHeight);
  if (!size) return fail(std::move(size.error()));
  // Before anything is opened: an export that could never end or never fit is refused here.
  auto fps = check_gif_export_limits(request.clips, scene ? &*scene : nullptr, size->width, size->height,
                                     params.fps, kDefaultFps, machine_memory_bytes());
  if (!fps) return fail(std::move(fps.error()));
  const GifSettings settings{size->width, size->height, *fps, params.loopCount.value_or(0), params.dither};
  if (auto ok = check_request(request.clips, scene ? &*scene : nullptr, request.output_path, settings.width,
                              settings.height);
      !ok)
    return fail(std::move(ok.error()));

  auto device = create_device_with_fallback();
  if (!device) return fail(std::move(device.error()));
  if (control.cancel_requested()) return fail(gif::gif_export_cancelled());
  const FeatureConfig config = export_feature_config(scene);

  auto made = Compositor::create(*device, size->width, size->height);
  if (!made) return fail(std::move(made.error()));
  Compositor& compositor = *made;
  if (scene) compositor.render_params = render_params_from_scene(*scene);
  compositor.replace_scene(scene ? std::optional<Scene>(std::move(*scene)) : std::nullopt);

  ExportProgress progress(std::move(request.progress));
  return export_gif(request.clips, request.output_path, *device, compositor, config, settings, progress, control,
                    std::move(request.partials));
}

}  // namespace skylume
