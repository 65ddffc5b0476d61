// The render_frame tool on a scene and a cursor file: the scene's look settings apply (cursor size,
// the 3-D cursor), the cursor lands where the file puts it at two times, and a click shows its
// ripple inside its window only.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image.hpp"
#include "tests/support/media_process.hpp"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class RenderFrameTool : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = test_support::temp_dir() / "render_frame_tool";
    fs::create_directories(dir_);
    // A grey 320 x 180 NV12 picture.
    std::vector<char> nv12(320 * 180 * 3 / 2, char(128));
    std::fill(nv12.begin(), nv12.begin() + 320 * 180, char(120));
    std::ofstream(dir_ / "screen.yuv", std::ios::binary).write(nv12.data(), std::streamsize(nv12.size()));
    // A 12 x 12 sprite, opaque green in its middle 4 x 4, hotspot in the middle.
    platform::image::RgbaImage sprite(12, 12);
    for (std::uint32_t y = 4; y < 8; ++y) {
      for (std::uint32_t x = 4; x < 8; ++x) {
        std::uint8_t* p = sprite.pixels.data() + (y * 12 + x) * 4;
        p[1] = 255, p[3] = 255;
      }
    }
    const auto png = platform::image::encode_png(sprite);
    std::ofstream(dir_ / "sprite.png", std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    write_text(dir_ / "scene.json",
               R"({"clips":[{"screenPath":"screen.mp4","webcamPath":"","sourceStartSec":0,"sourceEndSec":10,"webcamOffsetSec":0}],)"
               R"("layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle","webcamMirror":false,"webcamReactiveZoom":false},)"
               R"("effects":{"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
               R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
               R"("cursor":{"show":true,"size":8,"smoothing":0,"motionBlur":0,"clickBounce":1,"clipToBounds":false,"theme":"t","model3d":true,)"
               R"("cursorSprites":{"arrow":{"path":")" + (dir_ / "sprite.png").string() + R"(","hotspotX":0.5,"hotspotY":0.5}}},)"
               R"("output":{"width":320,"height":180}})");
    // Left to right along the middle; a click half-way, at t = 1 s.
    write_text(dir_ / "track.cursor.json",
               R"({"samples":[{"timeMs":0,"visible":true,"cx":0.25,"cy":0.5},)"
               R"({"timeMs":1000,"visible":true,"cx":0.5,"cy":0.5,"interactionType":"click"},)"
               R"({"timeMs":2000,"visible":true,"cx":0.75,"cy":0.5}]})");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  platform::image::RgbaImage run(float t, bool with_cursor) {
    const fs::path out = dir_ / "out.png";
    std::vector<std::string> argv = {RENDER_FRAME_EXE, "--out", out.string(), "--nv12", (dir_ / "screen.yuv").string(),
                                     "--nv12-size", "320x180", "--scene", (dir_ / "scene.json").string(),
                                     "--time", std::to_string(t)};
    if (with_cursor) argv.insert(argv.end(), {"--cursor", (dir_ / "track.cursor.json").string()});
    std::string output;
    EXPECT_EQ(test_support::run(argv, &output, test_support::Stderr::capture), 0) << output;
    auto image = platform::image::decode_image_file(out.string());
    EXPECT_TRUE(image.has_value());
    return image ? *image : platform::image::RgbaImage(320, 180);
  }

  fs::path dir_;
};

// Whether the pixel is the sprite's green rather than the grey screen.
bool green(const platform::image::RgbaImage& image, int x, int y) {
  const std::uint8_t* p = image.pixel(std::uint32_t(x), std::uint32_t(y));
  return p[1] > p[0] + 40 && p[1] > p[2] + 40;
}

TEST_F(RenderFrameTool, SceneCursorAtTwoTimesAndARippleAfterTheClick) {
  // At 0.5 s the cursor is a quarter of the way from x = 80 to x = 240; at 1.5 s three quarters.
  struct Case {
    float t;
    int x;
  };
  for (const Case& k : {Case{0.5f, 120}, Case{1.5f, 200}}) {
    const auto image = run(k.t, true);
    EXPECT_TRUE(green(image, k.x, 90)) << "t " << k.t;
    EXPECT_FALSE(green(image, 320 - k.x, 90)) << "t " << k.t;
    EXPECT_FALSE(green(image, k.x, 60)) << "t " << k.t;
  }
  // The ripple: pixels around the click (up and left of it, away from the cursor's shadow) change
  // 0.25 s after it and not 0.6 s after it.
  const auto count_changed = [&](float t) {
    const auto with = run(t, true), without = run(t, false);
    int changed = 0;
    for (int y = 60; y < 88; ++y) {
      for (int x = 130; x < 158; ++x) {
        const double r = std::hypot(x - 160.0, y - 90.0);
        if (r < 12 || r > 30) continue;
        const std::uint8_t* a = with.pixel(std::uint32_t(x), std::uint32_t(y));
        const std::uint8_t* b = without.pixel(std::uint32_t(x), std::uint32_t(y));
        changed += std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) > 8;
      }
    }
    return changed;
  };
  EXPECT_GT(count_changed(1.25f), 20);
  EXPECT_EQ(count_changed(1.6f), 0);
}

}  // namespace
