#include "export_task_support.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace skylume {

namespace napi = platform::napi;

namespace {

std::mutex slots_mutex;
std::condition_variable slot_freed;
int slots_taken = 0;

// How often a waiting export looks at its environment's end, which does not wake it.
constexpr std::chrono::milliseconds kShutdownPoll{50};

}  // namespace

ExportSlot ExportSlot::acquire(const ExportShutdown* shutdown) {
  std::unique_lock lock(slots_mutex);
  while (!slot_freed.wait_for(lock, kShutdownPoll, [] { return slots_taken < kConcurrentExports; })) {
    if (shutdown && shutdown->requested()) return ExportSlot(false);
  }
  ++slots_taken;
  return ExportSlot(true);
}

ExportSlot::~ExportSlot() {
  if (!held_) return;
  {
    std::lock_guard lock(slots_mutex);
    --slots_taken;
  }
  slot_freed.notify_one();
}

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
