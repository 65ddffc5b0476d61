// render_frame on this machine's device (llvmpipe here), at 1920 x 1080 and 1280 x 720, for:
// - a flat screen on a colour background (target: under 16 ms at 1080p);
// - an image background with the screen's drop shadow and rounded corners;
// - the blurred, enlarged screen behind the demo layout (no scene, background blur 0.5);
// - a tilted screen in a laptop frame with depth of field.
// Each iteration renders one frame and waits for the GPU by reading one pixel back.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "platform/image/image.hpp"
#include "tests/support/gpu_pictures.hpp"

namespace {

using namespace skylume;

using bench::device;

// A 1920 x 1080 NV12 picture with horizontal luma and vertical chroma ramps.
GpuFrame picture() {
  static GpuFrame frame = [] {
    const std::uint32_t w = 1920, h = 1080;
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) bytes[std::size_t{y} * w + x] = std::uint8_t(16 + x * 219 / w);
    }
    for (std::uint32_t y = 0; y < h / 2; ++y) {
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        std::uint8_t* p = &bytes[std::size_t{w} * h + std::size_t{y} * w + 2 * x];
        p[0] = std::uint8_t(64 + y * 128 / (h / 2));
        p[1] = std::uint8_t(192 - x * 128 / (w / 2));
      }
    }
    GpuFrame frame = test::nv12_picture(device().device, w, h, bytes);
    if (!frame.texture) std::exit(1);
    return frame;
  }();
  return frame;
}

std::string wallpaper_path() {
  static std::string path = [] {
    platform::image::RgbaImage image(1600, 900);
    for (std::uint32_t y = 0; y < 900; ++y) {
      for (std::uint32_t x = 0; x < 1600; ++x) {
        std::uint8_t* p = image.pixel(x, y);
        p[0] = std::uint8_t(x * 255 / 1600);
        p[1] = std::uint8_t(y * 255 / 900);
        p[2] = 160;
        p[3] = 255;
      }
    }
    auto png = platform::image::encode_png(image);
    const auto file = std::filesystem::temp_directory_path() / "skylume_bench_wallpaper.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return file.string();
  }();
  return path;
}

Scene base_scene() {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.sourceEndSec = 60.0;
  s.clips = {clip};
  s.layout.preset = "no-webcam";
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#2b4a6f"};
  return s;
}

enum SceneKind { kFlatOnColour = 0, kImageWithShadow = 1, kBlurredScreen = 2, kTiltedLaptop = 3 };

void BM_RenderFrame(benchmark::State& state) {
  const auto kind = SceneKind(state.range(0));
  const auto w = std::uint32_t(state.range(1)), h = std::uint32_t(state.range(2));
  auto made = Compositor::create(device(), w, h);
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  Compositor& c = *made;
  FeatureConfig config = feature_ladder()[3];  // rounded corners and shadows, no blur
  std::optional<Scene> scene = base_scene();
  switch (kind) {
    case kFlatOnColour:
      config = feature_ladder()[1];
      break;
    case kImageWithShadow:
      scene->background.value = SceneBackground::Image{wallpaper_path(), BackgroundMotion::None};
      scene->effects.roundnessFrac = 0.02f;
      c.render_params.padding = 0.3f;
      break;
    case kBlurredScreen:
      scene.reset();
      config = feature_ladder()[4];
      break;
    case kTiltedLaptop: {
      SceneZoomRegion z;
      z.endSec = 60.0;
      z.scale = 1.0f;
      z.focusX = 0.5f;
      z.focusY = 0.5f;
      z.rotation = "left";
      scene->zoomRegions = {z};
      scene->effects.frame = FrameStyle::Laptop;
      scene->effects.depthOfField = true;
      c.render_params.padding = 0.5f;
      break;
    }
  }
  c.replace_scene(std::move(scene));
  c.source_time = 5.0f;
  c.timeline_time = 5.0f;
  gpu::TextureDesc one;
  one.width = 1;
  one.height = 1;
  one.usage = gpu::Usage::staging;
  one.cpu_access = gpu::cpu_access_read;
  auto pixel = device().device.create_texture_2d(one);
  const gpu::Box box{w / 2, h / 2, w / 2 + 1, h / 2 + 1};
  auto frame_once = [&]() -> bool {
    auto done = render_frame(c, picture(), picture(), 300.0f, config);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      return false;
    }
    c.device.copy_subresource_region(*pixel, 0, 0, 0, c.targets.canvas, 0, &box);
    auto mapped = c.device.map(*pixel, 0, gpu::MapType::read);
    if (mapped) c.device.unmap(*pixel, 0);
    return true;
  };
  if (!frame_once()) return;  // compiles the programs the frame uses
  for (auto _ : state) {
    if (!frame_once()) return;
  }
}

void scenes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 4; ++kind) {
    b->Args({kind, 1920, 1080});
    b->Args({kind, 1280, 720});
  }
  b->ArgNames({"scene", "w", "h"});
  b->Unit(benchmark::kMillisecond);
  b->UseRealTime();
}

BENCHMARK(BM_RenderFrame)->Apply(scenes);

}  // namespace

BENCHMARK_MAIN();
