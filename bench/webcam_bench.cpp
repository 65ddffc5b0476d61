// The webcam on this machine's device (llvmpipe here):
// - render_frame at 1920 x 1080 with the webcam picture-in-picture, plain and with the "blur" person
//   effect (its mask uploaded once and kept, as between two worker masks), each as the extra
//   milliseconds over the same frame without webcam, and the ratio of the frame times;
// - segmentation worker throughput on a generated model (tests/segmentation/make_models.py,
//   left_half.onnx) in masks per second, against segmenting inline on the render thread with the
//   same model (the worker's price is one picture copy and a hand-over): both rates and their ratio.
// Frame times are medians of 30 frames, each waited for by reading the canvas back.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/webcam/segmentation.hpp"
#include "compositor/src/frame/webcam/segmentation_worker.hpp"
#include "compositor/src/frame/webcam/webcam_segmentation.hpp"
#include "tests/support/gpu_pictures.hpp"
#include "tests/support/segmentation_models.hpp"

namespace {

using namespace skylume;
using Clock = std::chrono::steady_clock;

GpuFrame ramp_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) bytes[std::size_t{y} * w + x] = std::uint8_t(16 + x * 219 / w);
  }
  for (std::size_t i = std::size_t{w} * h; i < bytes.size(); ++i) bytes[i] = std::uint8_t(64 + i % 128);
  GpuFrame frame = test::nv12_picture(bench::device().device, w, h, bytes);
  if (!frame.texture) std::exit(1);
  return frame;
}

Scene bench_scene() {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.webcamPath = "webcam.mp4";
  clip.sourceEndSec = 60.0;
  s.clips = {clip};
  s.layout.preset = "default";
  s.layout.webcamShape = "circle";
  s.layout.webcamSize = 1.0f;
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#202030"};
  return s;
}

double median_ms(Compositor& c, const GpuFrame& screen, const GpuFrame& webcam, const FeatureConfig& config) {
  std::vector<double> ms;
  for (int i = 0; i < 33; ++i) {
    const auto t0 = Clock::now();
    if (auto done = render_frame(c, screen, webcam, float(i), config); !done) {
      std::fprintf(stderr, "render_frame: %s\n", done.error().text().c_str());
      std::exit(1);
    }
    if (!c.read_frame_rgba()) std::exit(1);
    if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void frame_costs() {
  auto made = Compositor::create(bench::device(), 1920, 1080);
  if (!made) std::exit(1);
  Compositor& c = *made;
  c.replace_scene(bench_scene());
  const GpuFrame screen = ramp_picture(1920, 1080);
  const GpuFrame webcam = ramp_picture(1280, 720);
  FeatureConfig config = feature_ladder().back();

  c.render_params.webcamShape = 1;
  c.render_params.webcamPresent = false;
  const double none = median_ms(c, screen, screen, config);
  c.render_params.webcamPresent = true;
  const double plain = median_ms(c, screen, webcam, config);

  // The "blur" effect with a mask kept from an earlier upload (no model path: nothing re-segments).
  Scene blurred = bench_scene();
  blurred.webcamEffect = SceneWebcamEffect{"blur", 0.7f, std::nullopt, std::nullopt};
  c.replace_scene(std::move(blurred));
  std::vector<std::uint8_t> mask(kSegmentationMaskBytes);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i % kSegmentationWidth) < 128 ? 255 : 0;
  if (!upload_segmentation_mask(c, mask)) std::exit(1);
  const double blur = median_ms(c, screen, webcam, config);

  std::printf("1080p frame, no webcam:          %7.2f ms\n", none);
  std::printf("  + webcam (circle, shadow):     %+7.2f ms  (ratio %.3f)\n", plain - none, plain / none);
  std::printf("  + webcam with \"blur\" (mask):   %+7.2f ms  (ratio %.3f)\n", blur - none, blur / none);
}

void worker_throughput() {
  if (!std::getenv("ORT_DYLIB_PATH")) ::setenv("ORT_DYLIB_PATH", test_support::onnx_runtime_library().c_str(), 1);
  std::fflush(stdout);  // the model maker is a child process
  const auto models = test_support::segmentation_models();
  if (!models) {
    std::printf("segmentation: skipped (/usr/bin/python3 has no onnx module)\n");
    return;
  }
  const std::string model = *models + "/left_half.onnx";
  std::vector<std::uint8_t> picture(kSegmentationPictureBytes, 90);
  constexpr int kMasks = 200;

  auto inline_segmenter = Segmenter::create(model);
  if (!inline_segmenter) {
    std::printf("segmentation: skipped (%s)\n", inline_segmenter.error().text().c_str());
    return;
  }
  for (int i = 0; i < 20; ++i) (void)run_segmentation(*inline_segmenter, picture);  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < kMasks; ++i) (void)run_segmentation(*inline_segmenter, picture);
  const double inline_rate = kMasks / std::chrono::duration<double>(Clock::now() - t0).count();

  auto segmenter = Segmenter::create(model);
  if (!segmenter) std::exit(1);
  auto slot = std::make_shared<MaskSlot>();
  auto worker = SegmentationWorker::start(segmenter_mask_model(std::move(*segmenter)), slot);
  if (!worker) std::exit(1);
  // One picture in flight at a time: hand the next over as soon as the last mask is stored.
  constexpr int kWarm = 20;
  for (int i = 0; i < kWarm + kMasks; ++i) {
    if (i == kWarm) t0 = Clock::now();  // the first masks pay the warm-up
    (*worker)->submit(picture, 0);
    std::unique_lock lock(slot->mutex);
    slot->stored.wait(lock, [&] { return slot->published >= std::uint64_t(i + 1); });
  }
  const double worker_rate = kMasks / std::chrono::duration<double>(Clock::now() - t0).count();
  (*worker)->stop();

  std::printf("segmentation worker: %7.1f masks/s; inline: %7.1f masks/s (ratio %.3f)\n", worker_rate,
              inline_rate, worker_rate / inline_rate);
}

}  // namespace

int main() {
  frame_costs();
  worker_throughput();
  return 0;
}
