#include "compositor/src/scene/render_params.hpp"

#include <gtest/gtest.h>

#include <string>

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
