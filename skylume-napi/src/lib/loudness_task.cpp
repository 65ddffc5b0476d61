// loudnessGainDb: the loudness-normalisation gain of a media file.
#include "tasks.hpp"

#include "compositor/src/media/audio.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

struct LoudnessTask final : napi::AsyncTask {
  explicit LoudnessTask(std::string path) : path(std::move(path)) {}

  // Worker thread. The measurement never fails: 0 dB where it cannot measure.
  std::optional<std::string> compute() override {
    gain_db = clip_loudness_gain_db(path);
    return std::nullopt;
  }

  JsResult<napi_value> result(napi_env env) override {
    return napi::number(env, static_cast<double>(gain_db));
  }

  // Input
  std::string path;
  // Output
  float gain_db = 0.0f;
};

}  // namespace

JsResult<napi_value> queue_loudness(napi_env env, std::string path) {
  return napi::queue_task(env, "loudnessGainDb", std::make_unique<LoudnessTask>(std::move(path)));
}

}  // namespace skylume
