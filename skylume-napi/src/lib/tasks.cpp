#include "tasks.hpp"

#include "compositor/src/frame/core/gpu_device.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

// The task of a function whose work this build does not have: it rejects with that text.
struct UnavailableTask final : napi::AsyncTask {
  explicit UnavailableTask(std::string text) : text(std::move(text)) {}
  std::optional<std::string> compute() override { return text; }
  JsResult<napi_value> result(napi_env env) override { return napi::undefined(env); }
  std::string text;
};

}  // namespace

JsResult<napi_value> unavailable(napi_env env, const char* name, std::string text) {
  return napi::queue_task(env, name, std::make_unique<UnavailableTask>(std::move(text)));
}

JsResult<std::string> backend_probe_answer() {
  // The probe runs once per process; concurrent first calls wait for it.
  return std::string(backend_kind_name(probe_backend_once()));
}

}  // namespace skylume
