// loudnessGainDb: the loudness-normalisation gain of a media file.
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

JsResult<napi_value> queue_loudness(napi_env env, std::string) {
  return unavailable(env, "loudnessGainDb", "loudnessGainDb: the loudness measurement is not part of this build");
}

}  // namespace skylume
