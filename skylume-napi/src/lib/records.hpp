#pragma once
// The argument records of the JavaScript functions, as converted from plain JavaScript objects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/napi/binding.hpp"

namespace skylume {

struct SkylumeRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct ClipInput {
  std::string screenPath;
  std::string webcamPath;
  double sourceStartSec = 0.0;
  double sourceEndSec = 0.0;
  double webcamOffsetSec = 0.0;
  bool hasAudio = false;
};

// fps and bitrate are carried as the numbers given (a negative one must not wrap to a huge
// unsigned value): the export job checks their range before it opens anything.
struct ExportParamsInput {
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps;
  std::optional<std::string> codec;
  std::optional<double> bitrate;
};

struct GifParamsInput {
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps;
  std::optional<std::uint16_t> loopCount;
  std::optional<bool> dither;
};

// Each reads its properties in declared order; the first failure ends the conversion.
platform::napi::JsResult<SkylumeRect> read_rect(napi_env env, napi_value value);
platform::napi::JsResult<ClipInput> read_clip(napi_env env, napi_value value);
platform::napi::JsResult<std::vector<ClipInput>> read_clips(napi_env env, napi_value value);
platform::napi::JsResult<ExportParamsInput> read_export_params(napi_env env, napi_value value);
platform::napi::JsResult<GifParamsInput> read_gif_params(napi_env env, napi_value value);

}  // namespace skylume
