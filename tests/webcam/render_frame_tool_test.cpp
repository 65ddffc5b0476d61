// tools/render_frame with a scene and a webcam recording: the scene's look settings (mirror, shape)
// apply, the webcam is sought with the clip's webcam offset and lands at the layout's rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image.hpp"
#include "tests/support/media_process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ffmpeg;
using test_support::temp_dir;
using Rgb = std::array<int, 3>;

// 64 x 36 at 30 frames per second for 1 s: red on the left half, blue on the right, turning all
// green from 0.5 s (a frame sought without the offset shows green).
fs::path webcam_recording() {
  static const fs::path path = ffmpeg(
      {"-f", "lavfi", "-i",
       "color=c=red:s=32x36:r=30:d=1[l];color=c=blue:s=32x36:r=30:d=1[r];[l][r]hstack,"
       "drawbox=c=green:t=fill:enable='gte(t,0.5)'",
       "-c:v", "libx264", "-qp", "4", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       (temp_dir() / "webcam.mp4").string()});
  return path;
}

fs::path screen_recording() {
  static const fs::path path =
      ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=30:d=1", "-c:v", "libx264", "-qp", "4", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", (temp_dir() / "screen.mp4").string()});
  return path;
}

std::string scene_text(bool mirror, const std::string& shape) {
  return std::string(R"({"clips":[{"screenPath":")") + screen_recording().string() + R"(","webcamPath":")" +
         webcam_recording().string() +
         R"(","sourceStartSec":0,"sourceEndSec":1,"webcamOffsetSec":0.5}],)"
         R"("layout":{"preset":"default","webcamSize":1,"webcamShape":")" + shape +
         R"(","webcamMirror":)" + (mirror ? "true" : "false") +
         R"(,"webcamReactiveZoom":false,"webcamRect":{"x":0.5,"y":0.2,"width":0.4,"height":0.6}},)"
         R"("effects":{"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0},)"
         R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
         R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,"clipToBounds":false,"theme":"t"},)"
         R"("output":{"width":160,"height":90}})";
}

platform::image::RgbaImage render(const std::string& name, const std::string& scene, bool with_webcam) {
  const fs::path scene_path = temp_dir() / (name + ".json");
  std::ofstream(scene_path) << scene;
  const fs::path out = temp_dir() / (name + ".png");
  std::vector<std::string> argv = {RENDER_FRAME_TOOL, "--out", out.string(), "--video", screen_recording().string(),
                                   "--scene", scene_path.string(), "--time", "0.8"};
  if (with_webcam) argv.insert(argv.end(), {"--webcam", webcam_recording().string()});
  std::string output;
  EXPECT_EQ(test_support::run(argv, &output, test_support::Stderr::capture), 0) << output;
  auto image = platform::image::decode_image_file(out.string());
  EXPECT_TRUE(image.has_value());
  return image ? std::move(*image) : platform::image::RgbaImage(160, 90);
}

Rgb at(const platform::image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

// Which of red, green, blue and grey a pixel is closest to.
std::string hue(const Rgb& c) {
  const std::pair<const char*, Rgb> named[] = {
      {"red", {255, 0, 0}}, {"green", {0, 128, 0}}, {"blue", {0, 0, 255}}, {"grey", {128, 128, 128}}};
  std::string best;
  int best_d = 1 << 30;
  for (const auto& [name, ref] : named) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d += (c[i] - ref[i]) * (c[i] - ref[i]);
    if (d < best_d) best_d = d, best = name;
  }
  return best;
}

TEST(RenderFrameTool, SceneWebcamAtItsRectangleSoughtWithItsOffsetAndMirrored) {
  struct Case {
    bool mirror;
    const char* left;
    const char* right;
  };
  for (const Case& k : {Case{false, "red", "blue"}, Case{true, "blue", "red"}}) {
    SCOPED_TRACE(k.mirror ? "mirrored" : "plain");
    const auto image = render(k.mirror ? "mirrored" : "plain", scene_text(k.mirror, "rectangle"), true);
    ASSERT_EQ(image.width, 160u);
    // The 64 x 54 webcam rectangle at (80, 18): a quarter in from each side, then outside it.
    EXPECT_EQ(hue(at(image, 96, 45)), k.left);
    EXPECT_EQ(hue(at(image, 128, 45)), k.right);
    EXPECT_EQ(hue(at(image, 40, 45)), "grey");
    EXPECT_EQ(hue(at(image, 112, 8)), "grey");
    EXPECT_EQ(hue(at(image, 150, 45)), "grey");
  }
}

TEST(RenderFrameTool, CircleShapeFromTheSceneAndNoWebcamWithoutAFile) {
  const auto circle = render("circle", scene_text(false, "circle"), true);
  EXPECT_EQ(hue(at(circle, 85, 23)), "grey");  // the corner shows the screen
  EXPECT_EQ(hue(at(circle, 96, 45)), "red");

  const auto none = render("none", scene_text(false, "rectangle"), false);
  EXPECT_EQ(hue(at(none, 96, 45)), "grey");
  EXPECT_EQ(hue(at(none, 128, 45)), "grey");
}

}  // namespace
