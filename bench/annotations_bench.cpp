// What annotations cost a 1920 x 1080 frame on this machine's device (llvmpipe here): the same
// scene rendered without annotations and with 10 text and 2 blur annotations, side by side in one
// process. The first frame with annotations rasterises its texts; the steady frames find them
// cached. The blurs alone are also drawn with their snapshot filled over the whole canvas (every
// level regenerated) beside the partial fill the frames use. Every frame waits for the GPU by
// reading one pixel back. Prints milliseconds per frame, the extra cost and the ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/frame/annotations/blur_annotations.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "tests/support/gpu_pictures.hpp"

namespace {

using namespace skylume;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;

GpuFrame picture(gpu::Device& device) {
  std::vector<std::uint8_t> bytes(std::size_t{kW} * kH * 3 / 2, 128);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      bytes[std::size_t{y} * kW + x] = std::uint8_t(((x / 24 + y / 24) % 2) ? 200 : 40);
    }
  }
  GpuFrame frame = test::nv12_picture(device, kW, kH, bytes);
  if (!frame.texture) std::exit(1);
  return frame;
}

Scene scene(bool annotated, const char* id_prefix, bool texts = true, bool blurs = true) {
  Scene s;
  s.layout.preset = "no-webcam";
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#202830"};
  if (!annotated) return s;
  for (int i = 0; i < (texts ? 10 : 0); ++i) {
    SceneAnnotation a;
    a.id = std::string(id_prefix) + "text" + std::to_string(i);
    a.kind = "text";
    a.startSec = 0;
    a.endSec = 100;
    a.x = 0.05f + 0.45f * float(i % 2);
    a.y = 0.02f + 0.19f * float(i / 2);
    a.w = 0.4f;
    a.h = 0.12f;
    SceneAnnotationText t;
    t.content = "Annotation " + std::to_string(i) + ": the build is green";
    t.color = "#ffffff";
    t.backgroundColor = i % 3 ? "transparent" : "rgba(0,0,0,0.6)";
    t.fontSizeRel = 0.05f;
    t.fontFamily = "DejaVu Sans";
    t.fontWeight = i % 2 ? "bold" : "";
    t.textAlign = "left";
    a.text = t;
    s.annotations.push_back(a);
  }
  for (int i = 0; i < (blurs ? 2 : 0); ++i) {
    SceneAnnotation b;
    b.id = std::string(id_prefix) + "blur" + std::to_string(i);
    b.kind = "blur";
    b.startSec = 0;
    b.endSec = 100;
    b.x = 0.1f + 0.5f * float(i);
    b.y = 0.6f;
    b.w = 0.3f;
    b.h = 0.3f;
    b.blur = SceneAnnotationBlur{i ? "pixelate" : "blur", "rectangle", "white", 10, 16, std::nullopt};
    s.annotations.push_back(b);
  }
  return s;
}

struct Timed {
  double median = 0, minimum = 0;
};

Timed summary(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

}  // namespace

int main() {
  GpuDevice& gpu = bench::device();
  // One compositor per scene, drawn in turn, so both see the same machine load and each keeps its
  // own caches.
  enum { kPlain, kFull, kTexts, kBlurs, kBlursWhole, kCount };
  std::vector<Compositor> compositors;
  for (int i = 0; i < kCount; ++i) {
    auto made = Compositor::create(gpu, kW, kH);
    if (!made) {
      std::fprintf(stderr, "compositor: %s\n", made.error().text().c_str());
      return 1;
    }
    compositors.push_back(std::move(*made));
  }
  const GpuFrame screen = picture(compositors[0].device);
  FeatureConfig config;
  config.id = "bench";
  gpu::TextureDesc one;
  one.width = 1;
  one.height = 1;
  one.usage = gpu::Usage::staging;
  one.cpu_access = gpu::cpu_access_read;
  auto pixel = compositors[0].device.create_texture_2d(one);
  const gpu::Box box{kW / 2, kH / 2, kW / 2 + 1, kH / 2 + 1};
  auto frame_ms = [&](Compositor& c) {
    const auto start = Clock::now();
    if (auto done = render_frame(c, screen, screen, 60.0f, config); !done) {
      std::fprintf(stderr, "render_frame: %s\n", done.error().text().c_str());
      std::exit(1);
    }
    c.device.copy_subresource_region(*pixel, 0, 0, 0, c.targets.canvas, 0, &box);
    if (auto mapped = c.device.map(*pixel, 0, gpu::MapType::read)) c.device.unmap(*pixel, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  // Programs compiled under other ids, so the first annotated frame pays for text rasterisation
  // only.
  for (auto& c : compositors) {
    c.source_time = 1.0f;
    c.replace_scene(scene(true, "warm-"));
    frame_ms(c);
  }
  compositors[kPlain].replace_scene(scene(false, ""));
  compositors[kFull].replace_scene(scene(true, ""));
  compositors[kTexts].replace_scene(scene(true, "", true, false));
  compositors[kBlurs].replace_scene(scene(true, "", false, true));
  // The same blurs with the snapshot copied and its levels regenerated over the whole canvas.
  compositors[kBlursWhole].replace_scene(scene(true, "", false, true));
  compositors[kBlursWhole].blur_snapshot = std::make_shared<BlurSnapshot>();
  compositors[kBlursWhole].blur_snapshot->whole_canvas = true;
  frame_ms(compositors[kPlain]);
  const double first = frame_ms(compositors[kFull]);
  frame_ms(compositors[kTexts]);
  frame_ms(compositors[kBlurs]);
  frame_ms(compositors[kBlursWhole]);

  const int frames = 60;  // enough for a median that the machine's noise moves little
  std::vector<std::vector<double>> times(kCount);
  for (int i = 0; i < frames; ++i) {
    for (int k = 0; k < kCount; ++k) times[k].push_back(frame_ms(compositors[k]));
  }
  const Timed plain = summary(times[kPlain]);
  std::printf("1920x1080, %d frames each, drawn in turn (median / minimum)\n", frames);
  std::printf("  without annotations           %7.2f / %7.2f ms\n", plain.median, plain.minimum);
  std::printf("  10 texts + 2 blurs, first     %7.2f ms (texts rasterised; +%.2f ms over the median)\n",
              first, first - plain.median);
  const char* names[kCount] = {"", "10 texts + 2 blurs, steady", "10 texts alone, steady", "2 blurs alone, steady",
                               "2 blurs, whole-canvas snapshot"};
  for (int k = kFull; k < kCount; ++k) {
    const Timed t = summary(times[k]);
    std::printf("  %-29s %7.2f / %7.2f ms  extra %+.2f / %+.2f ms, ratio x%.2f\n", names[k], t.median,
                t.minimum, t.median - plain.median, t.minimum - plain.minimum,
                plain.median > 0 ? t.median / plain.median : 0.0);
  }

  // The snapshot step alone, on the blurs' compositor after its frames: the two regions' partial
  // fill against the whole canvas copied and every level regenerated, in turn.
  Compositor& c = compositors[kBlurs];
  ScreenPlacement placement;
  placement.frame_rect = placement.content_rect = placement.prev_content_rect = {0, 0, 1, 1};
  std::vector<Layer> layers;
  for (const SceneAnnotation& a : c.current_scene->annotations) {
    if (auto layer = blur_annotation_layer(a, placement, float(kW), float(kH))) layers.push_back(*layer);
  }
  const gpu::Box corner{0, 0, 1, 1};
  auto snapshot_ms = [&](bool whole) {
    const auto start = Clock::now();
    if (whole) snapshot_canvas(c, true);
    else snapshot_for_blur_layers(c, layers);
    c.device.copy_subresource_region(*pixel, 0, 0, 0, c.targets.snapshot, 4, &corner);
    if (auto mapped = c.device.map(*pixel, 0, gpu::MapType::read)) c.device.unmap(*pixel, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> partial_times, whole_times;
  for (int i = 0; i < 30; ++i) {
    partial_times.push_back(snapshot_ms(false));
    whole_times.push_back(snapshot_ms(true));
  }
  const Timed partial = summary(partial_times), whole = summary(whole_times);
  std::printf("snapshot step of the 2 blurs, 30 each (median / minimum)\n");
  std::printf("  whole canvas, every level     %7.2f / %7.2f ms\n", whole.median, whole.minimum);
  std::printf("  regions only (the frames')    %7.2f / %7.2f ms  ratio x%.2f\n", partial.median, partial.minimum,
              partial.median > 0 ? whole.median / partial.median : 0.0);
  return 0;
}
