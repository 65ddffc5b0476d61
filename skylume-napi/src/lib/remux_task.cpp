// remuxSeekable: a stream copy of a recording into a seekable Matroska file.
#include <cstdio>
#include <optional>

#include "compositor/src/media/remux.hpp"
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

// Owned by the async work from queueing to completion.
struct RemuxTask final : napi::AsyncTask {
  RemuxTask(std::string input, std::string output)
      : input_path(std::move(input)), output_path(std::move(output)) {}

  // Worker thread.
  std::optional<std::string> compute() override {
    auto outcome = remux_to_matroska(input_path, output_path);
    if (!outcome) return outcome.error().text();
    remuxed = *outcome;
    for (const std::string& warning : remuxed->warnings) std::fprintf(stderr, "[remux] warning: %s\n", warning.c_str());
    return std::nullopt;
  }

  // JavaScript thread: {packets, streams, wallS, warnings}, in this order.
  JsResult<napi_value> result(napi_env env) override {
    napi_value object = nullptr;
    napi_status status = napi::api.napi_create_object(env, &object);
    if (status != napi_ok) return napi::js_fail(status, "Failed to create the remux result");
    const RemuxResult& r = remuxed.value();
    const std::pair<const char*, napi_value> fields[] = {
        {"packets", napi::number(env, static_cast<double>(r.packets))},
        {"streams", napi::uint32(env, r.streams)},
        {"wallS", napi::number(env, r.wallS)},
    };
    for (const auto& [key, value] : fields) {
      status = napi::api.napi_set_named_property(env, object, key, value);
      if (status != napi_ok) return napi::js_fail(status, std::string("Failed to set ") + key);
    }
    napi_value warnings = nullptr;
    status = napi::api.napi_create_array_with_length(env, r.warnings.size(), &warnings);
    if (status != napi_ok) return napi::js_fail(status, "Failed to create the remux warnings");
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
      status = napi::api.napi_set_element(env, warnings, static_cast<std::uint32_t>(i), napi::string(env, r.warnings[i]));
      if (status != napi_ok) return napi::js_fail(status, "Failed to set the remux warnings");
    }
    status = napi::api.napi_set_named_property(env, object, "warnings", warnings);
    if (status != napi_ok) return napi::js_fail(status, "Failed to set warnings");
    return object;
  }

  // Input
  std::string input_path;
  std::string output_path;
  // Output, kept between the work and its completion.
  std::optional<RemuxResult> remuxed;
};

}  // namespace

JsResult<napi_value> queue_remux(napi_env env, std::string input, std::string output) {
  return napi::queue_task(env, "remuxSeekable", std::make_unique<RemuxTask>(std::move(input), std::move(output)));
}

}  // namespace skylume
