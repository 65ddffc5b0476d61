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
#include "compositor/src/export/timeline_walk.hpp"
#include "platform/napi/binding.hpp"
#include "records.hpp"

namespace skylume {

// The clips as the export job takes them, in the given order.
std::vector<ExportClip> export_clips(const std::vector<ClipInput>& clips);

// A sink that queues each value to `progress` without blocking; empty when `progress` is. The
// function is released with the job's last copy of the sink.
ProgressSink progress_sink(platform::napi::ProgressFunction progress);

// A fresh object with `fields` set in the given order. Fails with `failure` when the object
// cannot be created, or with "Failed to set <key>" when a property cannot be set.
platform::napi::JsResult<napi_value> result_object(napi_env env, const char* failure,
                                                   std::span<const std::pair<const char*, napi_value>> fields);

}  // namespace skylume
