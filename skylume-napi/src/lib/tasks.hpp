#pragma once
// The work behind the Promise-returning functions and the process-wide probe answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/export/gif_control.hpp"
#include "platform/napi/binding.hpp"
#include "records.hpp"

namespace skylume {

// The converted arguments of exportMulti.
struct ExportRequest {
  std::vector<ClipInput> clips;
  std::string outputPath;
  std::optional<std::string> sceneJson;
  ExportParamsInput options;
  platform::napi::ProgressFunction progress;
};

// The converted arguments of exportGif; `control` is the given handle's state or a fresh one.
struct GifExportRequest {
  std::vector<ClipInput> clips;
  std::string outputPath;
  std::optional<std::string> sceneJson;
  std::optional<GifParamsInput> options;
  platform::napi::ProgressFunction progress;
  std::shared_ptr<GifExportControl> control;
};

// Each queues its work and returns the Promise.
platform::napi::JsResult<napi_value> build_export_multi_task(napi_env env, ExportRequest request);
platform::napi::JsResult<napi_value> build_gif_export_task(napi_env env, GifExportRequest request);
platform::napi::JsResult<napi_value> queue_segment_frame(napi_env env, std::string model_path,
                                                         std::vector<std::uint8_t> rgba);
platform::napi::JsResult<napi_value> queue_remux(napi_env env, std::string input, std::string output);
platform::napi::JsResult<napi_value> queue_loudness(napi_env env, std::string path);

// A task that rejects with `text` (work this build does not have).
platform::napi::JsResult<napi_value> unavailable(napi_env env, const char* name, std::string text);

// "hardware", "cpu" or "none", probed once per process on the first call.
platform::napi::JsResult<std::string> backend_probe_answer();

}  // namespace skylume

#include "compositor/src/frame/webcam/segmentation.hpp"
