// Device frames in an export against the same frames drawn with no history: while a zoom scales
// (or tilts) the camera, export frame n shows what a one-frame export starting at frame n's time
// shows, to the encoder's rounding, for every device and theme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "compositor/src/export/pipeline.hpp"
#include "tests/export/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace skylume;

constexpr int kWidth = 320, kHeight = 180;

std::string scene_json(const fs::path& recording, double start, double end, const char* frame, const char* theme,
                       bool tilted) {
  // The zoom belongs to the clip (clipIndex), so that a one-frame export keeps it on its ramps.
  return R"({"clips":[{"screenPath":")" + recording.string() + R"(","webcamPath":"","sourceStartSec":)" +
         std::to_string(start) + R"(,"sourceEndSec":)" + std::to_string(end) +
         R"(,"webcamOffsetSec":0,"hasAudio":false}],)"
         R"("layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},)"
         R"("effects":{"padding":0.3,"blur":0,"shadow":1,"roundnessFrac":0.05,"motionBlur":)" +
         std::string(tilted ? "0.5" : "0") + R"(,"frame":")" + frame + R"(","frameTheme":")" + theme +
         R"(","depthOfField":true},)"
         R"("background":{"kind":"color","color":"#8a9bb0"},)"
         R"("zoomRegions":[{"clipIndex":0,"startSec":1,"endSec":2,"scale":1.8,"focusX":0.3,"focusY":0.4,)"
         R"("rotation":)" +
         std::string(tilted ? R"("left")" : "null") +
         R"(}],"speedRegions":[],)"
         R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180,"fps":30}})";
}

// Exports [start, end) of the recording under its scene at a high bit rate, and returns the luma of
// its frames, one after the other.
std::string export_luma(const fs::path& recording, double start, double end, const char* frame, const char* theme,
                        bool tilted, std::uint32_t* frames) {
  ExportMultiRequest request;
  request.clips = {ExportClip{recording.string(), "", start, end, 0, false}};
  request.output_path = (export_test::temp_dir() / "device_history.mp4").string();
  request.scene_json = scene_json(recording, start, end, frame, theme, tilted);
  request.options = ExportMultiOptions{kWidth, kHeight, 30.0, {}, 20'000'000.0};
  auto done = run_export_multi(std::move(request));
  EXPECT_TRUE(done) << done.error().text();
  if (!done) return {};
  if (frames) *frames = done->frames;
  std::string luma;
  export_test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                    (export_test::temp_dir() / "device_history.mp4").string(), "-f", "rawvideo", "-pix_fmt", "gray",
                    "-"},
                   &luma);
  return luma;
}

// The largest mean absolute difference of an 8x8 block, in levels.
double worst_block(const unsigned char* a, const unsigned char* b) {
  double worst = 0;
  for (int by = 0; by + 8 <= kHeight; by += 8) {
    for (int bx = 0; bx + 8 <= kWidth; bx += 8) {
      int sum = 0;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) sum += std::abs(int(a[y * kWidth + x]) - int(b[y * kWidth + x]));
      worst = std::max(worst, sum / 64.0);
    }
  }
  return worst;
}

// The zoom (1 s to 2 s, 1.8x) eases in from 0.08 s and out until 2.92 s: frames 12 and 24 lie on
// its ramp in, 45 in its hold, 70 on its ramp out. Tilted, it also turns the screen, which
// moves with its motion blur. A body laid from a picture drawn at another scale, or kept from
// another frame, put its edges a pixel off (blocks 7 to 15 levels off on the ramps of the straight
// zoom); the encoder's rounding alone leaves them within a level.
TEST(DeviceFramesAgainstHistoryFreeFrames, AnExportFrameIsTheFrameDrawnAlone) {
  const fs::path recording = export_test::cached_media(
      "testsrc2_640x360_3s", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
  const std::size_t picture = std::size_t(kWidth) * kHeight;
  for (const char* frame : {"laptop", "phone", "monitor"}) {
    for (const char* theme : {"dark", "light"}) {
      for (const bool tilted : {false, true}) {
        SCOPED_TRACE(testing::Message() << frame << ", " << theme << (tilted ? ", tilted" : ", straight"));
        std::uint32_t frames = 0;
        const std::string whole = export_luma(recording, 0, 3, frame, theme, tilted, &frames);
        ASSERT_EQ(frames, 90u);
        ASSERT_EQ(whole.size(), picture * frames);
        for (const int n : {12, 24, 45, 70}) {
          SCOPED_TRACE(testing::Message() << "frame " << n);
          const double t = n / 30.0;
          const std::string alone = export_luma(recording, t, t + 1.0 / 30, frame, theme, tilted, nullptr);
          ASSERT_EQ(alone.size(), picture);
          const auto* a = reinterpret_cast<const unsigned char*>(whole.data()) + picture * std::size_t(n);
          EXPECT_LE(worst_block(a, reinterpret_cast<const unsigned char*>(alone.data())), 3.0);
        }
      }
    }
  }
}

}  // namespace
