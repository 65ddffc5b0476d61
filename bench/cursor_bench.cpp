// The cursor's cost in render_frame on this machine's device (llvmpipe here), 1920 x 1080, flat
// screen on a colour background. The peer is the same frame without a cursor: each case prints
// its median frame time, the extra milliseconds over that frame and the ratio.
// - flat: the built-in cursor, one quad;
// - blur8: the built-in cursor moving 18 pixels per 1/60 s with cursorMotionBlur 1 (8 samples
//   accumulated off-screen and composited);
// - sculpted: the sculpted cursor of a 32 x 32 sprite (one quad over its bounding box).
// - glass: the same sprite sculpted as the glass theme.
// Each frame waits for the GPU by reading the canvas back; the read-back is in every case.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/cursor/cursor_pass.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "platform/image/image.hpp"
#include "tests/support/gpu_pictures.hpp"

namespace {

using namespace skylume;

GpuFrame picture(gpu::Device& device) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2, 128);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) bytes[std::size_t{y} * w + x] = std::uint8_t(16 + x * 219 / w);
  }
  GpuFrame frame = test::nv12_picture(device, w, h, bytes);
  if (!frame.texture) std::exit(1);
  return frame;
}

std::string sprite_path() {
  platform::image::RgbaImage image(32, 32);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      std::uint8_t* p = image.pixels.data() + (y * 32 + x) * 4;
      const bool in = x < 24 && y < 30 && x <= y;  // an arrow-like triangle
      p[0] = 250, p[1] = 250, p[2] = 250, p[3] = in ? 255 : 0;
    }
  }
  const auto path = std::filesystem::temp_directory_path() / "skylume_bench_cursor.png";
  const auto png = platform::image::encode_png(image);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  return path.string();
}

double median_ms(Compositor& c, const GpuFrame& frame, int iterations) {
  FeatureConfig config;
  std::vector<double> times;
  for (int i = 0; i < iterations + 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto done = render_frame(c, frame, frame, 0.0f, config);
    auto back = c.read_frame_rgba();
    const auto end = std::chrono::steady_clock::now();
    if (!done || !back) {
      std::fprintf(stderr, "bench_cursor: frame failed\n");
      std::exit(1);
    }
    if (i >= 2) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  GpuDevice& device = bench::device();
  auto made = Compositor::create(device, 1920, 1080);
  if (!made) {
    std::fprintf(stderr, "bench_cursor: %s\n", made.error().text().c_str());
    return 1;
  }
  Compositor& c = *made;
  const GpuFrame frame = picture(c.device);
  Scene scene;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.sourceEndSec = 100.0;
  scene.clips = {clip};
  scene.layout.preset = "no-webcam";
  scene.effects.depthOfField = false;
  scene.background.value = SceneBackground::Color{"#336699"};
  scene.cursor.show = true;
  c.current_scene = scene;
  c.render_params.padding = 0.3f;
  c.source_time = c.cursor_time = c.timeline_time = 1.0f;
  // 18 pixels of the 1920-wide canvas per 1/60 s through the padded screen (scale 0.88).
  const float speed = 18.0f * 60.0f / (1920.0f * 0.88f);
  const CursorTrack moving = CursorTrack::from_parts({{0.0f, 0.2f, 0.5f}, {1.0f, 0.2f + speed, 0.5f}, {2.0f, 0.2f + 2 * speed, 0.5f}},
                                                    {}, {}, {{0.0f, true}});

  std::printf("cursor cost in render_frame at 1920x1080 (%s), median of %d frames\n",
              c.device.info().renderer.c_str(), iterations);
  const double none = median_ms(c, frame, iterations);
  std::printf("  %-10s %8.2f ms\n", "no cursor", none);
  const auto report = [&](const char* name, double ms) {
    std::printf("  %-10s %8.2f ms  extra %6.2f ms  ratio %.2f\n", name, ms, ms - none, ms / none);
  };

  c.cursor_track = moving;
  report("flat", median_ms(c, frame, iterations));

  c.render_params.cursorMotionBlur = 1.0f;
  FrameLayout layout = frame_layout_for(c, frame, frame, 0.0f, FeatureConfig{});
  const auto planned = plan_cursor_frame(c, layout, FeatureConfig{}, ScreenPicture{1920, 1080, 1, 1});
  const double blur = median_ms(c, frame, iterations);
  std::printf("  (motion blur: %u samples)\n", planned ? planned->samples : 0u);
  report("blur8", blur);
  c.render_params.cursorMotionBlur = 0.0f;

  scene.cursor.cursorSprites["arrow"] = SceneCursorSprite{sprite_path(), 0.0f, 0.0f, std::nullopt};
  c.current_scene = scene;
  c.render_params.cursorModel3d = true;
  report("sculpted", median_ms(c, frame, iterations));
  // The heaviest sculpted theme: the glass mesh with its dispersed refractions.
  scene.cursor.cursorSprites["arrow"] = SceneCursorSprite{sprite_path(), 0.0f, 0.0f, std::string("prism-glow/arrow")};
  c.current_scene = scene;
  report("glass", median_ms(c, frame, iterations));
  return 0;
}
