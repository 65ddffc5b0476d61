// remuxSeekable: a stream copy of a recording into a seekable Matroska file.
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

JsResult<napi_value> queue_remux(napi_env env, std::string, std::string) {
  return unavailable(env, "remuxSeekable", "remuxSeekable: the remux is not part of this build");
}

}  // namespace skylume
