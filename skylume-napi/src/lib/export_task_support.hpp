#pragma once
// What the export tasks (exportMulti, exportGif) share: turning the converted clips and progress
// function into the job's own, and building the plain result object the Promise resolves with.
//
// Thread-safety: export_clips and progress_sink run on the JavaScript thread while the task is
// built; result_object runs on the JavaScript thread at completion. The sink may be called from
// any thread.

#include <span>
#include <utility>
#include <vector>

#include "compositor/src/export/export_frame.hpp"
#include "compositor/src/export/export_shutdown.hpp"
#include "compositor/src/export/timeline_walk.hpp"
#include "platform/napi/binding.hpp"
#include "records.hpp"

namespace skylume {

// The clips as the export job takes them, in the given order.
std::vector<ExportClip> export_clips(const std::vector<ClipInput>& clips);

// One of the process's kConcurrentExports places for a running export (each holds a GPU device and
// frames of the output's size), held from acquire until destroyed. The exports run on threads of
// their own; this keeps the number running at once where Node's pool of four threads kept it, the
// others waiting for a place. Task threads only.
class ExportSlot {
public:
  static constexpr int kConcurrentExports = 4;
  // Waits for a place; returns at once (holding none) when `shutdown` (may be null) is requested
  // meanwhile, the export then stopping at its first frame.
  static ExportSlot acquire(const ExportShutdown* shutdown);
  ExportSlot(ExportSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ExportSlot& operator=(ExportSlot&&) = delete;
  ~ExportSlot();

private:
  explicit ExportSlot(bool held) : held_(held) {}
  bool held_;
};

// A sink that queues each value to `progress` without blocking; empty when `progress` is. The
// function is released with the job's last copy of the sink.
ProgressSink progress_sink(platform::napi::ProgressFunction progress);

// A fresh object with `fields` set in the given order. Fails with `failure` when the object
// cannot be created, or with "Failed to set <key>" when a property cannot be set.
platform::napi::JsResult<napi_value> result_object(napi_env env, const char* failure,
                                                   std::span<const std::pair<const char*, napi_value>> fields);

}  // namespace skylume
