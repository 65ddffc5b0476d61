// Module entry of skylume.node: the 18 JavaScript functions, in their registration order.
//
// Every function first reads all its arguments (in order, stopping at the first failure, which is
// thrown) and only then acts. Functions that return a Promise throw synchronously, and make no
// Promise, when an argument cannot be converted.

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compositor/src/export/gif_control.hpp"
#include "compositor/src/live/live.hpp"
#include "compositor/src/media/ffmpeg_log.hpp"
#include "environment_shutdown.hpp"
#include "platform/napi/binding.hpp"
#include "records.hpp"
#include "tasks.hpp"
#include "compositor/src/live/view_state.hpp"

namespace skylume {
namespace {

namespace napi = platform::napi;
using napi::JsError;
using napi::JsResult;

// The identity only GIF export controls carry.
constexpr napi::TypeId kGifControlType{0x7a1c4e2b9d3f6081ull, 0xc5b2a9174e0d38f6ull};

// Reads an argument or returns its failure from the enclosing lambda.
#define TRY_ARG(var, expr)                          \
  auto var##_result = (expr);                       \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

napi_value js_call(napi_env env, const std::function<JsResult<napi_value>()>& body) {
  return napi::run_callback(env, body);
}

JsResult<std::optional<std::string>> optional_text(napi_env env, napi_value v) {
  return napi::optional_arg<std::string>(env, v, napi::to_string);
}

JsResult<std::optional<std::string>> optional_path(napi_env env, napi_value v) {
  return napi::optional_arg<std::string>(env, v, napi::to_path);
}

std::uint32_t view_key(std::int32_t id) { return static_cast<std::uint32_t>(id); }

ViewRegistry& views() { return ViewRegistry::instance(); }

// ---- View functions ----------------------------------------------------------------------------------

napi_value set_rect(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(rect, read_rect(env, args[1]));
    views().set_rect(view_key(id), rect.width, rect.height);
    return napi::undefined(env);
  });
}

napi_value set_param(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 3));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(key, napi::to_string(env, args[1]));
    napi_valuetype type = napi_undefined;
    napi_status status = napi::api.napi_typeof(env, args[2], &type);
    if (status != napi_ok) return napi::js_fail(status, "Failed to get the type of the value");
    ParamValue value;
    if (type == napi_boolean) {
      TRY_ARG(b, napi::to_bool(env, args[2]));
      value = b;
    } else if (type == napi_number) {
      TRY_ARG(d, napi::to_double(env, args[2]));
      value = d;
    } else if (type == napi_string) {
      TRY_ARG(s, napi::to_string(env, args[2]));
      value = std::move(s);
    } else {
      return napi::js_fail(napi_invalid_arg, "Value is non of these types `bool`, `f64`, `String`, ");
    }
    views().set_param(view_key(id), key, value);
    return napi::undefined(env);
  });
}

// A Buffer over the frame's pixels, without a copy. Pixels from a view's pool go back to it once the
// Buffer is collected, so the render thread fills the same pages again.
JsResult<napi_value> pixels_buffer(napi_env env, PreviewFrame& frame) {
  if (!frame.recycle || frame.pixels.empty()) return napi::buffer_from(env, std::move(frame.pixels));
  struct Held {
    std::vector<std::uint8_t> pixels;
    std::shared_ptr<PixelBufferPool> pool;
  };
  auto* held = new Held{std::move(frame.pixels), std::move(frame.recycle)};
  auto finalize = [](napi_env, void*, void* hint) {
    std::unique_ptr<Held> owned(static_cast<Held*>(hint));
    owned->pool->give(std::move(owned->pixels));
  };
  napi_value out = nullptr;
  napi_status status = napi::api.napi_create_external_buffer(env, held->pixels.size(), held->pixels.data(),
                                                             finalize, held, &out);
  if (status == napi_ok) return out;
  // The runtime refuses external buffers (or failed): the ordinary copy.
  std::vector<std::uint8_t> pixels = std::move(held->pixels);
  delete held;
  return napi::buffer_from(env, std::move(pixels));
}

JsResult<napi_value> frame_object(napi_env env, PreviewFrame frame) {
  napi_value object = nullptr;
  napi_status status = napi::api.napi_create_object(env, &object);
  if (status != napi_ok) return napi::js_fail(status, "Failed to create the frame object");
  auto set = [&](const char* key, napi_value value) -> JsResult<void> {
    napi_status s = napi::api.napi_set_named_property(env, object, key, value);
    if (s != napi_ok) return napi::js_fail(s, std::string("Failed to set ") + key);
    return {};
  };
  const bool projective = frame.footage && frame.footage->projective;
  const auto footage = frame.footage;
  if (auto r = set("gen", napi::number(env, static_cast<double>(frame.generation))); !r) return std::unexpected(r.error());
  if (auto r = set("width", napi::uint32(env, frame.width)); !r) return std::unexpected(r.error());
  if (auto r = set("height", napi::uint32(env, frame.height)); !r) return std::unexpected(r.error());
  TRY_ARG(data, pixels_buffer(env, frame));
  if (auto r = set("data", data); !r) return std::unexpected(r.error());
  if (footage) {
    napi_value corners = nullptr;
    status = napi::api.napi_create_array_with_length(env, 8, &corners);
    if (status != napi_ok) return napi::js_fail(status, "Failed to create the footage array");
    for (uint32_t i = 0; i < 8; ++i)
      napi::api.napi_set_element(env, corners, i, napi::number(env, static_cast<double>(footage->corners[i])));
    if (auto r = set("footage", corners); !r) return std::unexpected(r.error());
  }
  if (auto r = set("footageProjective", napi::boolean(env, projective)); !r) return std::unexpected(r.error());
  return object;
}

napi_value read_frame(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(seen, napi::to_double(env, args[1]));
    auto outcome = views().read_frame(view_key(id), seen);
    if (outcome.error) return napi::js_fail(napi_generic_failure, *outcome.error);
    if (!outcome.frame) return napi::null(env);
    return frame_object(env, std::move(*outcome.frame));
  });
}

napi_value set_scene(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(json, napi::to_string(env, args[1]));
    views().set_scene(view_key(id), json);
    return napi::undefined(env);
  });
}

napi_value create_view(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 4));
    TRY_ARG(rect, read_rect(env, args[0]));
    TRY_ARG(screen, optional_path(env, args[1]));
    TRY_ARG(webcam, optional_path(env, args[2]));
    TRY_ARG(cursor, optional_path(env, args[3]));
    auto id = views().create_view(rect.width, rect.height, screen, webcam, cursor);
    if (!id) return napi::js_fail(napi_generic_failure, id.error().text());
    return napi::int32(env, static_cast<std::int32_t>(*id));
  });
}

napi_value set_playing(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(playing, napi::to_bool(env, args[1]));
    views().set_playing(view_key(id), playing);
    return napi::undefined(env);
  });
}

napi_value destroy_view(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 1));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    views().destroy_view(view_key(id));
    return napi::undefined(env);
  });
}

napi_value present_time(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    TRY_ARG(seconds, napi::to_double(env, args[1]));
    views().present_time(view_key(id), seconds);
    return napi::undefined(env);
  });
}

napi_value set_active_clip(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 6));
    TRY_ARG(id, napi::to_int32(env, args[0]));
    ActiveClipRequest request;
    TRY_ARG(screen, napi::to_path(env, args[1]));
    TRY_ARG(webcam, napi::to_path(env, args[2]));
    TRY_ARG(offset, napi::to_double(env, args[3]));
    TRY_ARG(index, napi::to_uint32(env, args[4]));
    TRY_ARG(time, napi::to_double(env, args[5]));
    request.screenPath = std::move(screen);
    request.webcamPath = std::move(webcam);
    request.webcamOffsetSec = offset;
    request.clipIndex = index;
    request.sourceTimeSec = time;
    views().set_active_clip(view_key(id), std::move(request));
    return napi::undefined(env);
  });
}

// ---- GIF control ------------------------------------------------------------------------------------------

JsResult<std::shared_ptr<GifExportControl>> read_control(napi_env env, napi_value value) {
  return napi::get_external<GifExportControl>(env, value, kGifControlType);
}

napi_value create_gif_export_control(napi_env env, napi_callback_info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    return napi::make_external(env, kGifControlType, std::make_shared<GifExportControl>(),
                               "Create external value failed");
  });
}

napi_value cancel_gif_export(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 1));
    TRY_ARG(control, read_control(env, args[0]));
    return napi::boolean(env, control->cancel());
  });
}

// ---- Exports and tasks -----------------------------------------------------------------------------------------

JsResult<napi::ProgressFunction> progress_function(napi_env env, napi_value value, const char* name) {
  auto nullish = napi::is_nullish(env, value);
  if (!nullish) return std::unexpected(nullish.error());
  if (*nullish) return napi::ProgressFunction{};
  return napi::ProgressFunction::create(env, value, name);
}

napi_value export_gif(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 6));
    GifExportRequest request;
    TRY_ARG(clips, read_clips(env, args[0]));
    TRY_ARG(output, napi::to_path(env, args[1]));
    TRY_ARG(scene, optional_text(env, args[2]));
    TRY_ARG(options, napi::optional_arg<GifParamsInput>(env, args[3], read_gif_params));
    TRY_ARG(control, napi::optional_arg<std::shared_ptr<GifExportControl>>(env, args[5], read_control));
    request.clips = std::move(clips);
    request.outputPath = std::move(output);
    request.sceneJson = std::move(scene);
    request.options = std::move(options);  // absent options and an empty record differ (default size)
    request.control = control ? std::move(*control) : std::make_shared<GifExportControl>();
    TRY_ARG(progress, progress_function(env, args[4], "exportGif progress"));
    request.progress = std::move(progress);
    return build_gif_export_task(env, std::move(request));
  });
}

napi_value export_multi(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 5));
    ExportRequest request;
    TRY_ARG(clips, read_clips(env, args[0]));
    TRY_ARG(output, napi::to_path(env, args[1]));
    TRY_ARG(scene, optional_text(env, args[2]));
    TRY_ARG(options, napi::optional_arg<ExportParamsInput>(env, args[3], read_export_params));
    request.clips = std::move(clips);
    request.outputPath = std::move(output);
    request.sceneJson = std::move(scene);
    request.options = options.value_or(ExportParamsInput{});
    TRY_ARG(progress, progress_function(env, args[4], "exportMulti progress"));
    request.progress = std::move(progress);
    return build_export_multi_task(env, std::move(request));
  });
}

napi_value probe_backend(napi_env env, napi_callback_info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(outcome, backend_probe_answer());
    return napi::string(env, outcome);
  });
}

napi_value segment_frame(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(model, napi::to_path(env, args[0]));
    // Copy the frame's bytes so that the caller may reuse its Buffer at once.
    napi_ref reference = nullptr;
    napi_status status = napi::api.napi_create_reference(env, args[1], 1, &reference);
    if (status != napi_ok) return napi::js_fail(status, "Failed to create reference from Buffer");
    void* data = nullptr;
    size_t length = 0;
    status = napi::api.napi_get_buffer_info(env, args[1], &data, &length);
    if (status != napi_ok) {
      napi::api.napi_delete_reference(env, reference);
      return napi::js_fail(status, "Failed to get Buffer pointer and length");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> frame(bytes, bytes + length);
    napi::api.napi_delete_reference(env, reference);
    return queue_segment_frame(env, std::move(model), std::move(frame));
  });
}

napi_value remux_seekable(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 2));
    TRY_ARG(input, napi::to_string(env, args[0]));  // its NUL check is the remux's own
    TRY_ARG(output, napi::to_string(env, args[1]));
    return queue_remux(env, std::move(input), std::move(output));
  });
}

napi_value loudness_gain_db(napi_env env, napi_callback_info info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    TRY_ARG(args, napi::get_args(env, info, 1));
    TRY_ARG(path, napi::to_path(env, args[0]));
    return queue_loudness(env, std::move(path));
  });
}

napi_value segmentation_runtime_available(napi_env env, napi_callback_info) {
  return js_call(env, [&]() -> JsResult<napi_value> {
    return napi::boolean(env, segmentation_runtime_present());
  });
}

#undef TRY_ARG

// ---- Registration ---------------------------------------------------------------------------------------------

struct Registration {
  const char* js_name;
  const char* internal_name;
  napi_callback function;
};

// Recorded when the library is loaded, in this order; the module entry creates them.
const Registration kRegistrations[] = {
    {"setRect", "set_rect", set_rect},
    {"setParam", "set_param", set_param},
    {"readFrame", "read_frame", read_frame},
    {"setScene", "set_scene", set_scene},
    {"createView", "create_view", create_view},
    {"exportGif", "export_gif", export_gif},
    {"setPlaying", "set_playing", set_playing},
    {"destroyView", "destroy_view", destroy_view},
    {"exportMulti", "export_multi", export_multi},
    {"presentTime", "present_time", present_time},
    {"probeBackend", "probe_backend", probe_backend},
    {"segmentFrame", "segment_frame", segment_frame},
    {"remuxSeekable", "remux_seekable", remux_seekable},
    {"setActiveClip", "set_active_clip", set_active_clip},
    {"loudnessGainDb", "loudness_gain_db", loudness_gain_db},
    {"cancelGifExport", "cancel_gif_export", cancel_gif_export},
    {"createGifExportControl", "create_gif_export_control", create_gif_export_control},
    {"segmentationRuntimeAvailable", "segmentation_runtime_available", segmentation_runtime_available},
};

// Render threads still drawing while the process's static destructors run would crash it: every
// view is stopped and joined when the process emits 'exit'. The environment's exports are stopped
// first: process.exit() would otherwise wait for them to finish, and they would then replace their
// destinations after the host had quit.
napi_value stop_views_at_exit(napi_env env, napi_callback_info) {
  stop_exports(env);
  ViewRegistry::instance().stop_all();
  return napi::undefined(env);
}

void listen_for_process_exit(napi_env env) {
  napi_value global = nullptr, process = nullptr, on = nullptr;
  if (napi::api.napi_get_global(env, &global) != napi_ok) return;
  if (napi::api.napi_get_named_property(env, global, "process", &process) != napi_ok) return;
  if (napi::api.napi_get_named_property(env, process, "on", &on) != napi_ok) return;
  auto listener = napi::make_function(env, "skylumeStopViews", stop_views_at_exit);
  if (!listener) return;
  napi_value argv[2] = {napi::string(env, "exit"), *listener};
  napi_value ignored = nullptr;
  napi::api.napi_call_function(env, process, on, 2, argv, &ignored);
}

}  // namespace
}  // namespace skylume

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  namespace napi = platform::napi;
  // FFmpeg prints warnings and errors only from here on (TREVALO_FFMPEG_LOG raises it).
  skylume::install_ffmpeg_log();
  for (const auto& registration : skylume::kRegistrations) {
    napi_value function = nullptr;
    napi_status status = napi::api.napi_create_function(env, registration.js_name, NAPI_AUTO_LENGTH,
                                                        registration.function, nullptr, &function);
    if (status == napi_ok)
      status = napi::api.napi_set_named_property(env, exports, registration.js_name, function);
    if (status != napi_ok) {
      napi::throw_error(env, napi::JsError{status, std::string("Failed to register function `") +
                                                       registration.internal_name + "`"});
    }
  }
  skylume::install_export_shutdown(env);
  skylume::listen_for_process_exit(env);
  skylume::set_view_thread_main(skylume::view_thread_main);
  return exports;
}

// Node looks for this to know which Node-API version the module was built for.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }
