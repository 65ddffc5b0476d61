// The pieces both exports share: the export size, the progress throttle and the pause of the
// preview views around overlapping exports.
#include "compositor/src/export/export_frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "compositor/src/live/view_state.hpp"

namespace {

using namespace skylume;
using std::chrono::milliseconds;

TEST(ResolveExportSize, OptionsSceneAndDefaults) {
  struct Case {
    std::optional<SceneOutput> scene;
    std::optional<std::uint32_t> width, height;
    std::string expected;  // "WxH" or the error text
  };
  const SceneOutput hd{1920, 1080, std::nullopt};
  const std::vector<Case> cases = {
      {hd, 1280, 720, "1280x720"},
      {hd, 1280, 1024, "export size 1280x1024 does not match the scene's output frame 1920x1080"},
      {hd, 1280, std::nullopt, "1920x1080"},  // a single option is ignored with a scene
      {hd, 1922, 1080, "1922x1080"},          // within 3 % of the scene's ratio
      {SceneOutput{0, 0, std::nullopt}, 1, 1, "2x2"},
      {SceneOutput{1921, 1081, std::nullopt}, std::nullopt, std::nullopt, "1920x1080"},
      // Products of this size overflow 64 bits once multiplied by 100.
      {SceneOutput{0xFFFFFFFFu, 1, std::nullopt}, 0xFFFFFFFFu, 0xFFFFFFFFu,
       "export size 4294967294x4294967294 does not match the scene's output frame 4294967295x1"},
      {SceneOutput{0xFFFFFFFFu, 0xFFFFFFFFu, std::nullopt}, 0xFFFFFFFFu, 0xFFFFFFFFu, "4294967294x4294967294"},
      {std::nullopt, 641, 3, "640x2"},
      {std::nullopt, std::nullopt, std::nullopt, "1920x1080"},
      {std::nullopt, 1, 1, "2x2"},
  };
  for (const Case& c : cases) {
    auto size = resolve_export_size(c.scene, c.width, c.height, 1920, 1080);
    const std::string got = size ? std::to_string(size->width) + "x" + std::to_string(size->height)
                                 : size.error().text();
    EXPECT_EQ(got, c.expected) << (c.width ? *c.width : 0) << "x" << (c.height ? *c.height : 0);
  }
}

// No scene text, or an empty or blank one, means no scene; a text the reader refuses is an error
// that keeps the reader's message and position, never a silent export without the edit.
TEST(ParseExportScene, NoSceneOrTheSceneOrTheReadersPositionedError) {
  const std::string good =
      R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle","webcamMirror":false,)"
      R"("webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0},)"
      R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],"speedRegions":[],"cursor":{"show":false,)"
      R"("size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,"clipToBounds":false,"theme":"t"},)"
      R"("output":{"width":640,"height":360}})";
  std::string typo = good;
  typo.replace(typo.find(R"(,"background")"), 1, " ");  // a missing comma
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string expected;  // "none", "640x360" or the error text
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "none"},
      {"empty", std::string(), "none"},
      {"blank", std::string(" \t\r\n "), "none"},
      {"a scene", good, "640x360"},
      {"a scene between blanks", "\n " + good + " \n", "640x360"},
      {"a typo", typo, "scène illisible : expected `,` or `}` at line 1 column 208"},
      {"not json", std::string("scene"), "scène illisible : "},
      {"a scene cut short", good.substr(0, 40), "scène illisible : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene = parse_export_scene(c.text);
    const std::string got = !scene   ? scene.error().text()
                            : *scene ? std::to_string((*scene)->output.width) + "x" +
                                           std::to_string((*scene)->output.height)
                                     : "none";
    if (c.expected.ends_with(" : ")) {
      EXPECT_TRUE(got.starts_with(c.expected) && got.find(" at line 1 column ") != std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ExportProgress, DeliversOneAndThenAtMostOneReportPer100Ms) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::uint32_t> seen;
  ExportProgress progress([&](std::uint32_t v) { seen.push_back(v); }, [&] { return now; });
  progress.report(1);   // always
  progress.report(2);   // same instant: dropped
  now += milliseconds(99);
  progress.report(3);   // 99 ms: dropped
  now += milliseconds(1);
  progress.report(4);   // 100 ms since the report of 1
  now += milliseconds(50);
  progress.report(5);
  now -= milliseconds(500);  // the clock goes backwards: counts as no time elapsed
  progress.report(6);
  progress.report(0);   // 0 and 1 always go through
  now += milliseconds(1000);
  progress.report(0x1'0000'0007ull);  // truncated to 32 bits
  progress.report_and_drop(1);
  progress.report(1);   // dropped: no sink any more
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 4, 0, 7, 1}));

  ExportProgress silent(nullptr);
  silent.report(1);  // no sink: nothing happens
}

// Two exports overlapping in either order never leave the preview paused, and a view created
// while an export runs keeps its own flag.
TEST(LiveViewsPause, OverlappingExportsRestoreTheFlagsOfTheFirstPause) {
  auto& registry = ViewRegistry::instance();
  auto a = registry.create_view(8, 8, std::string("a.mp4"), std::nullopt, std::nullopt);
  auto b = registry.create_view(8, 8, std::string("b.mp4"), std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  registry.set_playing(*b, false);
  auto view_a = registry.find(*a);
  auto view_b = registry.find(*b);

  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first);
    PausedViews first = pause_live_views();
    EXPECT_FALSE(view_a->playing.load());
    auto c = registry.create_view(8, 8, std::string("c.mp4"), std::nullopt, std::nullopt);
    ASSERT_TRUE(c);
    auto view_c = registry.find(*c);
    PausedViews second = pause_live_views();  // sees a and b paused already
    EXPECT_FALSE(second.at(*a));
    EXPECT_FALSE(view_c->playing.load());
    if (first_ends_first) {
      resume_live_views(std::move(first));
      EXPECT_FALSE(view_a->playing.load()) << "still paused by the second export";
      resume_live_views(std::move(second));
    } else {
      resume_live_views(std::move(second));
      EXPECT_FALSE(view_a->playing.load());
      resume_live_views(std::move(first));
    }
    EXPECT_TRUE(view_a->playing.load());
    EXPECT_FALSE(view_b->playing.load());
    EXPECT_TRUE(view_c->playing.load()) << "created during the first export, paused by the second";
    registry.destroy_view(*c);
  }

  // A view created during an export and never paused keeps its flag; a destroyed one is ignored.
  std::optional<std::uint32_t> d;
  {
    LiveViewsPause pause;
    auto made = registry.create_view(8, 8, std::string("d.mp4"), std::nullopt, std::nullopt);
    ASSERT_TRUE(made);
    d = *made;
    registry.destroy_view(*b);
  }
  EXPECT_TRUE(view_a->playing.load());
  EXPECT_TRUE(registry.find(*d)->playing.load());
  registry.destroy_view(*a);
  registry.destroy_view(*d);
}

}  // namespace
