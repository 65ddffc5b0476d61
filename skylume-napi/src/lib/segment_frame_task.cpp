// segmentFrame: the person mask of one 256 x 144 RGBA picture, with the model loaded for this call.
#include <span>

#include "tasks.hpp"

namespace skylume {

namespace napi = platform::napi;
using napi::JsResult;

namespace {

struct SegmentFrameTask final : napi::AsyncTask {
  // Input (owned copies; the caller's Buffer may be reused at once).
  std::string model_path;
  std::vector<std::uint8_t> rgba;
  // Output: the 36 864-byte mask.
  std::vector<std::uint8_t> mask;

  SegmentFrameTask(std::string model_path, std::vector<std::uint8_t> rgba)
      : model_path(std::move(model_path)), rgba(std::move(rgba)) {}

  // Worker thread.
  std::optional<std::string> compute() override {
    // RGBA to RGB: whole pixels only; the bytes of a trailing incomplete pixel are ignored.
    const size_t pixels = rgba.size() / 4;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
      rgb[i * 3 + 0] = rgba[i * 4 + 0];
      rgb[i * 3 + 1] = rgba[i * 4 + 1];
      rgb[i * 3 + 2] = rgba[i * 4 + 2];
    }
    std::vector<std::uint8_t>().swap(rgba);

    auto segmenter = Segmenter::create(model_path);
    if (!segmenter) return segmenter.error().text();
    auto view = run_segmentation(*segmenter, rgb);
    if (!view) return view.error().text();
    mask.assign(view->begin(), view->end());
    return std::nullopt;  // the segmenter is released here, with its session
  }

  // JavaScript thread: a Buffer that takes over the mask's memory.
  JsResult<napi_value> result(napi_env env) override { return napi::buffer_from(env, std::move(mask)); }
};

}  // namespace

JsResult<napi_value> queue_segment_frame(napi_env env, std::string model_path, std::vector<std::uint8_t> rgba) {
  return napi::queue_task(env, "segmentFrame",
                          std::make_unique<SegmentFrameTask>(std::move(model_path), std::move(rgba)));
}

}  // namespace skylume
