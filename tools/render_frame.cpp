// Renders one frame of a scene to a PNG, for tests and for people to look at.
//
//   render_frame --out frame.png (--video recording.mp4 | --nv12 picture.yuv --nv12-size WxH)
//                [--webcam webcam.mp4] [--scene scene.json] [--cursor track.cursor.json]
//                [--time seconds] [--frame index] [--size WxH] [--config C0..C8] [--padding p]
//                [--shadow s]
//
// Without --scene the frame shows the demo layout. With one, the scene's look settings (cursor,
// padding, shadow, webcam) apply as in the exports, the cursor track is smoothed by the scene's
// smoothing, and the first clip's webcam offset applies: the webcam is sought to time - offset.
// The webcam is drawn only when --webcam names a file of its own; person effects segment inline.
// The cursor file defaults to the video's path followed by ".cursor.json" when that file exists.
// The time is the source time of the picture (the video is sought to it); the frame index only
// matters when no time is given. The size defaults to the scene's output size, else 1280x720. The
// configuration defaults to C8.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/image/image.hpp"

namespace {

using namespace skylume;

struct Options {
  std::string out, video, nv12, webcam, scene, cursor, config = "C8";
  std::uint32_t nv12_w = 0, nv12_h = 0, width = 0, height = 0;
  std::optional<float> time;
  float frame = 0.0f;
  std::optional<float> padding, shadow;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "render_frame: %s\n"
               "usage: render_frame --out frame.png (--video file | --nv12 file --nv12-size WxH)\n"
               "       [--webcam file] [--scene scene.json] [--cursor track.json] [--time s] [--frame n]\n"
               "       [--size WxH] [--config C0..C8] [--padding p] [--shadow s]\n",
               why);
  return 2;
}

bool parse_size(const std::string& text, std::uint32_t& w, std::uint32_t& h) {
  unsigned a = 0, b = 0;
  char x = 0;
  if (std::sscanf(text.c_str(), "%u%c%u", &a, &x, &b) != 3 || x != 'x' || a == 0 || b == 0 ||
      a > 16384 || b > 16384) {
    return false;
  }
  w = a;
  h = b;
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "render_frame: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--out") o.out = value;
    else if (arg == "--video") o.video = value;
    else if (arg == "--nv12") o.nv12 = value;
    else if (arg == "--webcam") o.webcam = value;
    else if (arg == "--scene") o.scene = value;
    else if (arg == "--cursor") o.cursor = value;
    else if (arg == "--config") o.config = value;
    else if (arg == "--nv12-size") {
      if (!parse_size(value, o.nv12_w, o.nv12_h)) return usage("bad --nv12-size");
    } else if (arg == "--size") {
      if (!parse_size(value, o.width, o.height)) return usage("bad --size");
    } else if (arg == "--time" || arg == "--frame" || arg == "--padding" || arg == "--shadow") {
      const float v = std::strtof(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0') return usage(("bad number for " + arg).c_str());
      if (arg == "--time") o.time = v;
      else if (arg == "--frame") o.frame = v;
      else if (arg == "--padding") o.padding = v;
      else o.shadow = v;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (o.out.empty()) return usage("--out is required");
  if (o.video.empty() == o.nv12.empty()) return usage("give exactly one of --video and --nv12");
  if (!o.nv12.empty() && o.nv12_w == 0) return usage("--nv12 needs --nv12-size");

  const auto ladder = feature_ladder();
  const FeatureConfig* config = nullptr;
  for (const FeatureConfig& c : ladder) {
    if (c.id == o.config) config = &c;
  }
  if (!config) return usage("unknown --config");

  std::optional<Scene> scene;
  double webcam_offset = 0.0;
  if (!o.scene.empty()) {
    auto text = read_file(o.scene);
    if (!text) return fail("cannot read " + o.scene);
    auto parsed = parse_scene_json(*text);
    if (!parsed) return fail(o.scene + ": " + parsed.error().text());
    if (!parsed->clips.empty()) {
      webcam_offset = parsed->clips[0].webcamOffsetSec;
      scene = scene_for_clip(*parsed, 0, parsed->clips[0].sourceStartSec, parsed->clips[0].sourceEndSec);
    } else {
      scene = std::move(*parsed);
    }
  }
  if (o.width == 0) {
    o.width = scene && scene->output.width > 0 ? scene->output.width : 1280;
    o.height = scene && scene->output.height > 0 ? scene->output.height : 720;
  }

  auto device = create_device_with_fallback();
  if (!device) return fail(device.error().text());
  auto compositor = Compositor::create(*device, o.width, o.height);
  if (!compositor) return fail(compositor.error().text());
  Compositor& c = *compositor;
  const float smoothing = scene ? scene->cursor.smoothing : 0.0f;
  if (scene) c.render_params = render_params_from_scene(*scene);
  c.render_params.webcamPresent = is_distinct_source_path(o.webcam, o.video.empty() ? o.nv12 : o.video);
  c.set_synchronous_segmentation(true);  // one frame: the effect needs its mask now
  c.replace_scene(std::move(scene));
  if (o.padding) c.render_params.padding = *o.padding;
  if (o.shadow) c.render_params.shadow = *o.shadow;
  if (o.cursor.empty() && !o.video.empty()) {
    std::error_code ignored;
    const std::string beside = o.video + ".cursor.json";
    if (std::filesystem::is_regular_file(beside, ignored)) o.cursor = beside;
  }
  if (!o.cursor.empty()) {
    auto track = load_cursor_track(o.cursor);
    if (!track) return fail(track.error().text());
    set_cursor_track(c, smooth_cursor_track(*track, smoothing));
  }
  const float t = o.time.value_or(o.frame / 60.0f);
  c.source_time = t;
  c.cursor_time = t;
  c.timeline_time = t;

  GpuFrame frame;
  std::optional<VideoDecoder> decoder;
  if (!o.video.empty()) {
    auto opened = VideoDecoder::open(o.video, device->device);
    if (!opened) return fail(opened.error().text());
    decoder.emplace(std::move(*opened));
    auto got = decoder->seek_to(t);
    if (!got) return fail(got.error().text());
    if (!*got) return fail("no frame at " + std::to_string(t) + " s in " + o.video);
    frame = **got;
  } else {
    auto bytes = read_file(o.nv12);
    const std::size_t need = std::size_t{o.nv12_w} * o.nv12_h * 3 / 2;
    if (!bytes || bytes->size() < need || o.nv12_w % 2 || o.nv12_h % 2) {
      return fail(o.nv12 + ": not an even-sized NV12 frame of " + std::to_string(need) + " bytes");
    }
    gpu::TextureDesc desc;
    desc.width = o.nv12_w;
    desc.height = o.nv12_h;
    desc.format = gpu::Format::nv12;
    desc.bind_flags = gpu::bind_shader_resource;
    const gpu::SubresourceData data{bytes->data(), o.nv12_w};
    auto texture = device->device.create_texture_2d(desc, std::span(&data, 1));
    if (!texture) return fail(texture.error().text());
    frame = GpuFrame{*texture, 0, int(o.nv12_w), int(o.nv12_h)};
  }

  // The second source: the webcam at t - offset, or the screen again when there is none.
  GpuFrame webcam = frame;
  std::optional<VideoDecoder> webcam_decoder;
  if (!o.webcam.empty()) {
    auto opened = VideoDecoder::open(o.webcam, device->device);
    if (!opened) return fail(opened.error().text());
    webcam_decoder.emplace(std::move(*opened));
    const double at = std::max(double(t) - webcam_offset, 0.0);
    auto got = webcam_decoder->seek_to(at);
    if (!got) return fail(got.error().text());
    if (!*got) return fail("no frame at " + std::to_string(at) + " s in " + o.webcam);
    webcam = **got;
  }

  auto done = render_frame(c, frame, webcam, o.frame, *config);
  if (!done) return fail(done.error().text());
  auto rgba = c.read_frame_rgba();
  if (!rgba) return fail(rgba.error().text());
  platform::image::RgbaImage image(rgba->width, rgba->height);
  image.pixels = std::move(rgba->pixels);
  auto png = platform::image::encode_png(image);
  if (!png) return fail(png.error().text());
  std::ofstream out(o.out, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  if (!out) return fail("cannot write " + o.out);
  return 0;
}
