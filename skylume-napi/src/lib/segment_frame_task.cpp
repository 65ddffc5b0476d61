// segmentFrame: the person mask of one 256 x 144 RGBA picture.
#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

JsResult<napi_value> queue_segment_frame(napi_env env, std::string, std::vector<std::uint8_t>) {
  return unavailable(env, "segmentFrame", "segmentFrame: person segmentation is not part of this build");
}

}  // namespace skylume
