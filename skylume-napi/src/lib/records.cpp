#include "records.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;
using napi::RecordReader;

template <typename T>
static JsResult<T> finish(RecordReader& reader, T value) {
  if (reader.error()) return std::unexpected(*reader.error());
  return value;
}

JsResult<SkylumeRect> read_rect(napi_env env, napi_value value) {
  RecordReader r(env, value, "SkylumeRect");
  SkylumeRect rect;
  rect.x = r.required<std::int32_t>("x", napi::to_int32);
  rect.y = r.required<std::int32_t>("y", napi::to_int32);
  rect.width = r.required<std::int32_t>("width", napi::to_int32);
  rect.height = r.required<std::int32_t>("height", napi::to_int32);
  return finish(r, rect);
}

JsResult<ClipInput> read_clip(napi_env env, napi_value value) {
  RecordReader r(env, value, "ClipInput");
  ClipInput clip;
  clip.screenPath = r.required<std::string>("screenPath", napi::to_path);
  clip.webcamPath = r.required<std::string>("webcamPath", napi::to_path);
  clip.sourceStartSec = r.required<double>("sourceStartSec", napi::to_double);
  clip.sourceEndSec = r.required<double>("sourceEndSec", napi::to_double);
  clip.webcamOffsetSec = r.required<double>("webcamOffsetSec", napi::to_double);
  clip.hasAudio = r.required<bool>("hasAudio", napi::to_bool);
  return finish(r, std::move(clip));
}

JsResult<std::vector<ClipInput>> read_clips(napi_env env, napi_value value) {
  auto elements = napi::array_elements(env, value);
  if (!elements) return std::unexpected(elements.error());
  std::vector<ClipInput> clips;
  clips.reserve(elements->size());
  for (napi_value element : *elements) {
    auto clip = read_clip(env, element);
    if (!clip) return std::unexpected(clip.error());
    clips.push_back(std::move(*clip));
  }
  return clips;
}

JsResult<ExportParamsInput> read_export_params(napi_env env, napi_value value) {
  RecordReader r(env, value, "ExportParamsInput");
  ExportParamsInput p;
  p.width = r.optional<std::uint32_t>("width", napi::to_uint32);
  p.height = r.optional<std::uint32_t>("height", napi::to_uint32);
  p.fps = r.optional<double>("fps", napi::to_double);
  p.codec = r.optional<std::string>("codec", napi::to_string);
  p.bitrate = r.optional<double>("bitrate", napi::to_double);
  return finish(r, std::move(p));
}

JsResult<GifParamsInput> read_gif_params(napi_env env, napi_value value) {
  RecordReader r(env, value, "GifParamsInput");
  GifParamsInput p;
  p.width = r.optional<std::uint32_t>("width", napi::to_uint32);
  p.height = r.optional<std::uint32_t>("height", napi::to_uint32);
  p.fps = r.optional<double>("fps", napi::to_double);
  p.loopCount = r.optional<std::uint16_t>("loopCount", [](napi_env e, napi_value v) -> JsResult<std::uint16_t> {
    auto wide = napi::to_uint32(e, v);
    if (!wide) return std::unexpected(wide.error());
    if (*wide > 65535u) return napi::js_fail(napi_generic_failure, "Failed to convert u32 to u16");
    return static_cast<std::uint16_t>(*wide);
  });
  p.dither = r.optional<bool>("dither", napi::to_bool);
  return finish(r, std::move(p));
}

}  // namespace skylume
