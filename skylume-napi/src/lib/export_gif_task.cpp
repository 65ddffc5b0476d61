// exportGif: an edit exported as an animated GIF, cancellable through its control.
#include <optional>
#include <utility>

#include "compositor/src/export/gif_encoder.hpp"
#include "compositor/src/export/gif_export.hpp"
#include "environment_shutdown.hpp"
#include "export_task_support.hpp"
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

// Owned by its thread task from the start to completion; the control reference and the progress
// function are released with it.
struct ExportGifTask final : napi::AsyncTask {
  // Counted from here: an environment that ends before the thread starts still waits for the job.
  explicit ExportGifTask(ExportGifRequest request, std::shared_ptr<ExportShutdown> shutdown)
      : request(std::move(request)), shutdown(std::move(shutdown)) {
    if (this->shutdown) job.emplace(this->shutdown->enter(this->request.control));
  }

  // The task's own thread.
  std::optional<std::string> compute() override {
    // The environment's end cancels this job through its control and waits for it, until here.
    const auto running = std::exchange(job, std::nullopt);
    const auto slot = ExportSlot::acquire(shutdown.get());
    if (shutdown) request.partials = shutdown->partials();
    auto outcome = run_export_gif(std::move(request));
    if (!outcome) {
      if (gif::is_gif_export_cancelled(outcome.error())) return std::string("GIF_EXPORT_CANCELLED");
      return outcome.error().text();
    }
    exported = *outcome;
    return std::nullopt;
  }

  // JavaScript thread: {frames, wallS, fps, videoDurationS, fileBytes}, in this order.
  JsResult<napi_value> result(napi_env env) override {
    const GifExportResult& r = exported.value();
    const std::pair<const char*, napi_value> fields[] = {
        {"frames", napi::uint32(env, static_cast<std::uint32_t>(r.frames))},
        {"wallS", napi::number(env, r.wallS)},
        {"fps", napi::number(env, r.fps)},
        {"videoDurationS", napi::number(env, r.videoDurationS)},
        {"fileBytes", napi::number(env, static_cast<double>(r.fileBytes))},
    };
    return result_object(env, "Failed to create the GIF export result", fields);
  }

  // Input, moved into the job by compute.
  ExportGifRequest request;
  std::shared_ptr<ExportShutdown> shutdown;  // the environment's; may be null
  std::optional<ExportShutdown::Job> job;    // this job, as the environment's end sees it
  // Output, kept between the work and its completion.
  std::optional<GifExportResult> exported;
};

}  // namespace

JsResult<napi_value> build_gif_export_task(napi_env env, GifExportRequest converted) {
  ExportGifRequest request;
  request.clips = export_clips(converted.clips);
  request.output_path = std::move(converted.outputPath);
  request.scene_json = std::move(converted.sceneJson);
  if (converted.options) {
    const GifParamsInput& o = *converted.options;
    request.options = GifExportOptions{o.width, o.height, o.fps, o.loopCount, o.dither.value_or(true)};
  }
  request.control = std::move(converted.control);
  request.progress = progress_sink(std::move(converted.progress));
  return napi::start_thread_task(env, "exportGif",
                          std::make_unique<ExportGifTask>(std::move(request), export_shutdown_of(env)));
}

}  // namespace skylume
