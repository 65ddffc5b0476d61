// exportMulti: an edit exported as one video file with its sound track.
#include <optional>
#include <utility>

#include "compositor/src/export/pipeline.hpp"
#include "environment_shutdown.hpp"
#include "export_task_support.hpp"
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

// Owned by its thread task from the start to completion.
struct ExportMultiTask final : napi::AsyncTask {
  // Counted from here: an environment that ends before the thread starts still waits for the job.
  explicit ExportMultiTask(ExportMultiRequest request, std::shared_ptr<ExportShutdown> shutdown)
      : request(std::move(request)), shutdown(std::move(shutdown)) {
    if (this->shutdown) job.emplace(this->shutdown->enter());
  }

  // The task's own thread.
  std::optional<std::string> compute() override {
    const auto running = std::exchange(job, std::nullopt);  // the environment's end waits for it, until here
    const auto slot = ExportSlot::acquire(shutdown.get());
    request.shutdown = shutdown;
    auto outcome = run_export_multi(std::move(request));
    if (!outcome) return outcome.error().text();
    exported = *outcome;
    return std::nullopt;
  }

  // JavaScript thread: {frames, wallS, fps, videoDurationS}, in this order.
  JsResult<napi_value> result(napi_env env) override {
    const ExportMultiResult& r = exported.value();
    const std::pair<const char*, napi_value> fields[] = {
        {"frames", napi::uint32(env, r.frames)},
        {"wallS", napi::number(env, r.wallS)},
        {"fps", napi::number(env, r.fps)},
        {"videoDurationS", napi::number(env, r.videoDurationS)},
    };
    return result_object(env, "Failed to create the export result", fields);
  }

  // Input, moved into the job by compute.
  ExportMultiRequest request;
  std::shared_ptr<ExportShutdown> shutdown;  // the environment's; may be null
  std::optional<ExportShutdown::Job> job;    // this job, as the environment's end sees it
  // Output, kept between the work and its completion.
  std::optional<ExportMultiResult> exported;
};

}  // namespace

JsResult<napi_value> build_export_multi_task(napi_env env, ExportRequest converted) {
  ExportMultiRequest request;
  request.clips = export_clips(converted.clips);
  request.output_path = std::move(converted.outputPath);
  request.scene_json = std::move(converted.sceneJson);
  const ExportParamsInput& o = converted.options;
  request.options = ExportMultiOptions{o.width, o.height, o.fps, o.codec, o.bitrate};
  request.progress = progress_sink(std::move(converted.progress));
  return napi::start_thread_task(env, "exportMulti",
                          std::make_unique<ExportMultiTask>(std::move(request), export_shutdown_of(env)));
}

}  // namespace skylume
