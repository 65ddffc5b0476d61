#include "compositor/src/scene/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace skylume;

namespace {

SceneZoomRegion zoom(std::string id, std::optional<std::uint64_t> clip, double a, double b) {
  SceneZoomRegion z;
  z.id = std::move(id);
  z.clipIndex = clip;
  z.startSec = a;
  z.endSec = b;
  z.scale = 2.0f;
  return z;
}

std::vector<std::string> ids(const std::vector<SceneZoomRegion>& v) {
  std::vector<std::string> out;
  for (const auto& z : v) out.push_back(z.id);
  return out;
}

Scene rich_scene() {
  Scene s;
  s.clips = {{"/a.mp4", "", 0, 30, 0, true}, {"/b.mp4", "/b-cam.mp4", 10, 20, 0.5, false}};
  s.layout.preset = "dual-frame";
  s.layout.webcamShape = "rectangle";
  s.layout.screenRadiusFrac = 0.1f;
  s.layout.webcamRadiusFrac = 0.2f;
  s.layout.webcamRect = SceneRect{0.7f, 0.7f, 0.2f, 0.2f};
  s.layout.screenRect = SceneRect{0, 0, 1, 1};
  s.layout.screenCover = true;
  s.layout.webcamAnchor = "bottom-right";
  s.background.value = SceneBackground::Gradient{45.0f, {"#fff", "#000"}, {0.0f, 1.0f},
                                                 BackgroundMotion::Waves};
  s.cursor.cursorSprites["arrow"] = SceneCursorSprite{"/arrow.png", 1, 2, "pop-coral/arrow"};
  s.annotations.push_back(SceneAnnotation{});
  s.annotations[0].blur = SceneAnnotationBlur{"blur", "oval", "black", 1, 8,
                                              std::vector<SceneAnnotationPoint>{{0.1f, 0.2f}}};
  s.cropByClip = {std::nullopt, SceneCrop{0.1f, 0.1f, 0.8f, 0.8f}};
  s.webcamEffect = SceneWebcamEffect{"custom", 0.5f, SceneBackground{SceneBackground::Color{"red"}},
                                     "/model.onnx"};
  return s;
}

}  // namespace

TEST(SceneForClip, TimedListsKeepTheClipsElementsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Scene s;
  s.zoomRegions = {
      zoom("own-far", 1, 50, 60),       // names clip 1: kept although outside the range
      zoom("other", 0, 12, 15),         // names clip 0: removed although inside
      zoom("free-overlap", {}, 19.5, 30),
      zoom("free-after", {}, 20, 30),   // touches the end only
      zoom("free-before", {}, 5, 10),   // touches the start only
      zoom("free-inside", {}, 11, 12),
      zoom("free-cover", {}, 0, 100),
      zoom("free-nan-start", {}, nan, 15),
      zoom("free-nan-end", {}, 11, nan),
      zoom("free-reversed", {}, 15, 12),  // end 12 > 10 and start 15 < 20: overlaps by the rule
  };
  Scene n = scene_for_clip(s, 1, 10, 20);
  EXPECT_EQ(ids(n.zoomRegions),
            (std::vector<std::string>{"own-far", "free-overlap", "free-inside", "free-cover",
                                      "free-reversed"}));
  EXPECT_EQ(n.activeClipIndex, 1u);
}

TEST(SceneForClip, EveryTimedListIsNarrowed) {
  Scene s;
  s.speedRegions = {{1, 50, 60, 2}, {0, 12, 15, 2}, {{}, 19.5, 30, 2}, {{}, 20, 30, 2}};
  s.cameraFullscreenRegions = {{1, 50, 60}, {0, 12, 15}, {{}, 19.5, 30}, {{}, 5, 10}};
  SceneLayoutRegion lr;
  s.layoutRegions = {lr, lr, lr};
  s.layoutRegions[0].clipIndex = 1;
  s.layoutRegions[1].clipIndex = 2;
  s.layoutRegions[2].startSec = 10;
  s.layoutRegions[2].endSec = 10.5;
  s.annotations.resize(3);
  s.annotations[0] = {.id = "a", .clipIndex = 0, .startSec = 12, .endSec = 13};
  s.annotations[1] = {.id = "b", .startSec = 9, .endSec = 10.001};
  s.annotations[2] = {.id = "c", .startSec = 20, .endSec = 21};

  Scene n = scene_for_clip(s, 1, 10, 20);
  ASSERT_EQ(n.speedRegions.size(), 2u);
  EXPECT_EQ(n.speedRegions[0].startSec, 50);
  EXPECT_EQ(n.speedRegions[1].startSec, 19.5);
  ASSERT_EQ(n.cameraFullscreenRegions.size(), 2u);
  EXPECT_EQ(n.cameraFullscreenRegions[0].startSec, 50);
  EXPECT_EQ(n.cameraFullscreenRegions[1].startSec, 19.5);
  ASSERT_EQ(n.layoutRegions.size(), 2u);
  EXPECT_EQ(n.layoutRegions[0].clipIndex, 1u);
  EXPECT_EQ(n.layoutRegions[1].startSec, 10);
  ASSERT_EQ(n.annotations.size(), 1u);
  EXPECT_EQ(n.annotations[0].id, "b");
}

TEST(SceneForClip, LayoutOverrideMerge) {
  Scene s = rich_scene();
  ResolvedClipLayout bare;
  bare.screenRect = {0, 0, 0.5f, 1};
  ResolvedClipLayout full;
  full.screenRect = {0.5f, 0, 0.5f, 1};
  full.webcamRect = SceneRect{0, 0, 0.3f, 0.3f};
  full.screenRadiusFrac = 0.05f;
  full.webcamRadiusFrac = 0.5f;
  full.webcamShape = "circle";
  s.layout.layoutByClip = {bare, std::nullopt, full};

  {
    SCOPED_TRACE("bare entry clears the optional values and keeps the shape");
    Scene n = scene_for_clip(s, 0, 0, 30);
    EXPECT_EQ(n.layout.screenRect, (SceneRect{0, 0, 0.5f, 1}));
    EXPECT_FALSE(n.layout.webcamRect);
    EXPECT_FALSE(n.layout.screenRadiusFrac);
    EXPECT_FALSE(n.layout.webcamRadiusFrac);
    EXPECT_FALSE(n.layout.screenCover);
    EXPECT_EQ(n.layout.webcamShape, "rectangle");
    // Untouched fields, the override list included.
    EXPECT_EQ(n.layout.preset, "dual-frame");
    EXPECT_EQ(n.layout.webcamAnchor, "bottom-right");
    EXPECT_EQ(n.layout.layoutByClip, s.layout.layoutByClip);
    EXPECT_EQ(n.activeClipIndex, 0u);
  }
  {
    SCOPED_TRACE("null entry: layout as copied");
    Scene n = scene_for_clip(s, 1, 10, 20);
    EXPECT_EQ(n.layout, s.layout);
    EXPECT_EQ(n.activeClipIndex, 1u);
  }
  {
    SCOPED_TRACE("full entry replaces and sets the shape");
    Scene n = scene_for_clip(s, 2, 10, 20);
    EXPECT_EQ(n.layout.screenRect, full.screenRect);
    EXPECT_EQ(n.layout.webcamRect, full.webcamRect);
    EXPECT_EQ(n.layout.screenRadiusFrac, 0.05f);
    EXPECT_EQ(n.layout.webcamRadiusFrac, 0.5f);
    EXPECT_EQ(n.layout.webcamShape, "circle");
    EXPECT_FALSE(n.layout.screenCover);
  }
  {
    SCOPED_TRACE("index beyond the list: no merge, index still recorded");
    Scene n = scene_for_clip(s, 3, 10, 20);
    EXPECT_EQ(n.layout, s.layout);
    EXPECT_EQ(n.activeClipIndex, 3u);
    Scene far = scene_for_clip(s, std::numeric_limits<std::uint64_t>::max(), 0, 1);
    EXPECT_EQ(far.layout, s.layout);
  }
}

TEST(SceneForClip, OtherFieldsAreNotNarrowed) {
  Scene s = rich_scene();
  Scene n = scene_for_clip(s, 1, 10, 20);
  EXPECT_EQ(n.clips, s.clips);
  EXPECT_EQ(n.cropByClip, s.cropByClip);
  EXPECT_EQ(n.audioTracks, s.audioTracks);
  EXPECT_EQ(n.webcamEffect, s.webcamEffect);
  EXPECT_EQ(n.cursor, s.cursor);
  EXPECT_EQ(n.background, s.background);
}

TEST(CloneScene, DeepAndIndependent) {
  Scene s = rich_scene();
  const Scene before = s;
  const std::string dump_before = dump_scene(s);

  Scene c = clone_scene(s);
  EXPECT_EQ(c, s);
  EXPECT_EQ(dump_scene(c), dump_before);

  // Changing the copy everywhere leaves the source as it was.
  c.clips[0].screenPath[0] = 'X';
  c.cursor.cursorSprites["arrow"].path = "changed";
  c.cursor.cursorSprites.erase("arrow");
  std::get<SceneBackground::Gradient>(c.background.value).stops[0] = "blue";
  c.annotations[0].blur->freehandPoints->at(0).x = 9;
  c.webcamEffect->background->value = SceneBackground::Image{"/x.png"};
  c.cropByClip[1]->x = 5;
  c = Scene{};
  EXPECT_EQ(s, before);
  EXPECT_EQ(dump_scene(s), dump_before);

  // The narrowing leaves its source as it was too, and a copy of it keeps its index.
  Scene n = scene_for_clip(s, 1, 10, 20);
  EXPECT_EQ(s, before);
  EXPECT_EQ(clone_scene(n).activeClipIndex, 1u);
  EXPECT_EQ(clone_scene(s).activeClipIndex, 0u);
}
