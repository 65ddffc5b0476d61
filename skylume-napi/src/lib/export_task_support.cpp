#include "export_task_support.hpp"

#include <string>

namespace skylume {

namespace napi = platform::napi;

std::vector<ExportClip> export_clips(const std::vector<ClipInput>& clips) {
  std::vector<ExportClip> converted;
  converted.reserve(clips.size());
  for (const ClipInput& clip : clips) {
    converted.push_back(ExportClip{clip.screenPath, clip.webcamPath, clip.sourceStartSec,
                                   clip.sourceEndSec, clip.webcamOffsetSec, clip.hasAudio});
  }
  return converted;
}

ProgressSink progress_sink(napi::ProgressFunction progress) {
  if (!progress) return {};
  return [progress = std::move(progress)](std::uint32_t value) { progress.call(value); };
}

napi::JsResult<napi_value> result_object(napi_env env, const char* failure,
                                         std::span<const std::pair<const char*, napi_value>> fields) {
  napi_value object = nullptr;
  napi_status status = napi::api.napi_create_object(env, &object);
  if (status != napi_ok) return napi::js_fail(status, failure);
  for (const auto& [key, value] : fields) {
    status = napi::api.napi_set_named_property(env, object, key, value);
    if (status != napi_ok) return napi::js_fail(status, std::string("Failed to set ") + key);
  }
  return object;
}

}  // namespace skylume
