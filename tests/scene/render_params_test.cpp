#include "compositor/src/scene/render_params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "compositor/src/scene/scene.hpp"

using skylume::is_distinct_source_path;
using skylume::RenderParams;

TEST(RenderParams, NewCompositorDefaults) {
  RenderParams p;
  EXPECT_EQ(p.background, (std::array<float, 4>{0.1f, 0.11f, 0.14f, 1.0f}));
  EXPECT_EQ(p.shadow, 1.0f);
  EXPECT_EQ(p.roundness, 1.0f);
  EXPECT_EQ(p.padding, 0.0f);
  EXPECT_EQ(p.webcamSize, 1.0f);
  EXPECT_EQ(p.webcamShape, 3u);
  EXPECT_EQ(p.cursorSize, 1.0f);
  EXPECT_EQ(p.cursorClickBounce, 1.0f);
  EXPECT_EQ(p.cursorMotionBlur, 0.0f);
  EXPECT_FALSE(p.webcamMirror);
  EXPECT_FALSE(p.cursorModel3d);
  EXPECT_FALSE(p.cursorAutoHide);
  EXPECT_TRUE(p.webcamPresent);
}

TEST(RenderParams, WebcamShapeCodes) {
  EXPECT_EQ(skylume::webcam_shape_code("rectangle"), 0u);
  EXPECT_EQ(skylume::webcam_shape_code("circle"), 1u);
  EXPECT_EQ(skylume::webcam_shape_code("square"), 2u);
  EXPECT_EQ(skylume::webcam_shape_code("Circle"), 3u);
  EXPECT_EQ(skylume::webcam_shape_code(""), 3u);
}

TEST(IsDistinctSourcePath, Table) {
  struct Case {
    std::string first, second;
    bool distinct;
  };
  const Case cases[] = {
      {"", "/rec/screen.mp4", false},
      {"   \t\r\n", "/rec/screen.mp4", false},
      {"\xC2\xA0\xE3\x80\x80", "x", false},             // no-break and ideographic spaces
      {"/rec/cam.mp4", "/rec/screen.mp4", true},
      {"/rec/screen.mp4", "/rec/screen.mp4", false},
      {"/REC/Screen.MP4", "/rec/screen.mp4", false},    // ASCII letters fold
      {"/rec/screen.mp4 ", "/rec/screen.mp4", true},    // not trimmed: lengths differ
      {" /rec/screen.mp4", "/rec/screen.mp4", true},
      {"/rec/\xC3\x89.mp4", "/rec/\xC3\xA9.mp4", true},  // only ASCII folds
      {"/rec/a.mp4", "", true},
      {"\xFF", "x", true},                              // a malformed byte is not white space
      {"\xE3\x80", "x", true},                          // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("first=\"" + c.first + "\" second=\"" + c.second + "\"");
    EXPECT_EQ(is_distinct_source_path(c.first, c.second), c.distinct);
  }
}

namespace {
// An export's scene whose look settings all differ from a new Compositor's.
const char* const kLookScene =
    R"({"clips":[],"layout":{"preset":"p","webcamSize":0.4,"webcamShape":"square","webcamMirror":true,)"
    R"("webcamReactiveZoom":false},"effects":{"padding":0.2,"blur":0,"shadow":0.7,"roundnessFrac":0,)"
    R"("motionBlur":0},"background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
    R"("cursor":{"show":false,"autoHide":true,"size":1.5,"smoothing":0,"motionBlur":0.3,"clickBounce":2,)"
    R"("clipToBounds":false,"theme":"t"},"output":{"width":1920,"height":1080}})";
}  // namespace

TEST(RenderParams, FromScene) {
  auto scene = skylume::parse_scene_json(kLookScene);
  ASSERT_TRUE(scene) << scene.error().text();
  RenderParams p = skylume::render_params_from_scene(*scene);
  EXPECT_EQ(p.background, (std::array<float, 4>{0.1f, 0.11f, 0.14f, 1.0f}));
  EXPECT_FLOAT_EQ(p.shadow, 0.7f);
  EXPECT_FLOAT_EQ(p.roundness, 1.0f);
  EXPECT_FLOAT_EQ(p.padding, 0.2f);
  EXPECT_FLOAT_EQ(p.webcamSize, 0.4f);
  EXPECT_EQ(p.webcamShape, 2u);
  EXPECT_FLOAT_EQ(p.cursorSize, 1.5f);
  EXPECT_FLOAT_EQ(p.cursorClickBounce, 2.0f);
  EXPECT_FLOAT_EQ(p.cursorMotionBlur, 0.3f);
  EXPECT_TRUE(p.webcamMirror);
  EXPECT_FALSE(p.cursorModel3d);
  EXPECT_TRUE(p.cursorAutoHide);
  EXPECT_TRUE(p.webcamPresent);
}
