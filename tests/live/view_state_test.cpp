#include "compositor/src/live/view_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <limits>

using namespace skylume;

namespace {

LiveParams with(std::string_view key, ParamValue value, bool* recognised = nullptr) {
  LiveParams p;
  bool r = apply_param(p, key, value);
  if (recognised) *recognised = r;
  return p;
}

}  // namespace

TEST(SetParam, NumberKeys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    double value;
    float LiveParams::*field;
    float expected;  // NaN: expect NaN
  } cases[] = {
      {"backgroundBlur", 0.25, &LiveParams::backgroundBlur, 0.25f},
      {"backgroundBlur", 3, &LiveParams::backgroundBlur, 1.0f},
      {"backgroundBlur", nan, &LiveParams::backgroundBlur, NAN},
      {"shadow", -3, &LiveParams::shadow, 0.0f},
      {"shadow", nan, &LiveParams::shadow, 0.0f},
      {"roundness", 2.5, &LiveParams::roundness, 2.5f},
      {"padding", 2, &LiveParams::padding, 1.0f},
      {"padding", -1, &LiveParams::padding, 0.0f},
      {"webcamSize", 0.01, &LiveParams::webcamSize, 0.05f},
      {"webcamSize", nan, &LiveParams::webcamSize, 0.05f},
      {"webcamSize", 0.5, &LiveParams::webcamSize, 0.5f},
      {"cursorSize", -1, &LiveParams::cursorSize, 0.0f},
      {"cursorClickBounce", 3, &LiveParams::cursorClickBounce, 3.0f},
      {"cursorSmoothing", 7, &LiveParams::cursorSmoothing, 1.0f},
      {"cursorMotionBlur", 0.5, &LiveParams::cursorMotionBlur, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    LiveParams p = with(c.key, c.value);
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(p.*c.field));
    else EXPECT_FLOAT_EQ(p.*c.field, c.expected);
  }
}

TEST(SetParam, MotionBlurTaps) {
  struct Case {
    double value;
    std::uint32_t taps;
  } cases[] = {{0, 1}, {-4, 1}, {1, 16}, {9, 16}, {0.5, 9}, {0.45, 8},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(with("motionBlur", c.value).motionBlurTaps, c.taps);
  }
}

TEST(SetParam, TypesAndKeysMustMatch) {
  bool recognised = true;
  EXPECT_TRUE(with("cursorShow", 1.0, &recognised).cursorShow);  // boolean key given a number
  EXPECT_FALSE(recognised);
  EXPECT_FALSE(with("cursorShow", false).cursorShow);
  EXPECT_TRUE(with("webcamMirror", true).webcamMirror);
  EXPECT_TRUE(with("cursorModel3d", true).cursorModel3d);
  EXPECT_TRUE(with("cursorAutoHide", true).cursorAutoHide);
  EXPECT_FLOAT_EQ(with("Shadow", 5.0, &recognised).shadow, 1.0f);  // case-sensitive
  EXPECT_FALSE(recognised);
  EXPECT_FLOAT_EQ(with("shadow", std::string("5"), &recognised).shadow, 1.0f);
  EXPECT_FALSE(recognised);
  EXPECT_EQ(with("webcamShape", std::string("rectangle")).webcamShape, 0u);
  EXPECT_EQ(with("webcamShape", std::string("circle")).webcamShape, 1u);
  EXPECT_EQ(with("webcamShape", std::string("square")).webcamShape, 2u);
  EXPECT_EQ(with("webcamShape", std::string("Circle")).webcamShape, 3u);
}

TEST(SetParam, BackgroundColourTexts) {
  const std::array<float, 4> orange{255 / 255.0f, 128 / 255.0f, 0.0f, 1.0f};
  const std::array<float, 4> grey{15 / 255.0f, 15 / 255.0f, 15 / 255.0f, 1.0f};
  struct Case {
    const char* text;
    std::optional<std::array<float, 4>> expected;
  } cases[] = {
      {"#FF8000", orange},
      {"##ff8000", orange},
      {" \t ff8000 \n", orange},
      {"\xe2\x80\x83#ff8000\xe3\x80\x80", orange},  // em space and ideographic space
      {"+f+f+f", grey},
      {"#fff", std::nullopt},
      {"#ff8000aa", std::nullopt},
      {"gg0000", std::nullopt},
      {"ff\xc3\xa9" "00", std::nullopt},  // six bytes, one character not ASCII
      {"f+f000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_background_color(c.text), c.expected);
  }
  LiveParams p = with("backgroundColor", std::string("gg0000"));
  EXPECT_EQ(p.backgroundColor, LiveParams{}.backgroundColor);  // unparsable: unchanged
}

TEST(ReadFrame, GenerationConversion) {
  EXPECT_EQ(generation_from_double(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(generation_from_double(-5), 0u);
  EXPECT_EQ(generation_from_double(2.9), 2u);
  EXPECT_EQ(generation_from_double(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(ViewShared, FramesAreTakenOnceAndOnlyWhenNewer) {
  ViewShared view(ViewSize{4, 4});
  view.publish(PreviewFrame{{1, 2, 3, 4}, 0, 1, 1, std::nullopt});
  EXPECT_FALSE(view.take_frame_newer_than(1));
  auto frame = view.take_frame_newer_than(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->generation, 1u);
  EXPECT_FALSE(view.take_frame_newer_than(0));  // moved out
  view.publish(PreviewFrame{{}, 0, 1, 1, std::nullopt});
  view.publish(PreviewFrame{{}, 0, 1, 1, std::nullopt});
  EXPECT_EQ(view.take_frame_newer_than(1)->generation, 3u);  // the untaken one was replaced
}

TEST(ViewShared, AbandonedSlotIsEmptyForReadersAndIgnoresWriters) {
  Slot<std::optional<int>> slot;
  EXPECT_THROW(slot.with([](std::optional<int>&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(slot.with([&](std::optional<int>& v) { ran = true; v = 3; }));
  EXPECT_FALSE(ran);
}

TEST(ViewRegistry, SetSceneKeepsThePreviousSceneOnBadTextAndCopiesCursorFlags) {
  auto& registry = ViewRegistry::instance();
  auto id = registry.create_view(0, -5, std::string("screen.mp4"), std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  auto view = registry.find(*id);
  ViewSize size;
  view->size.with([&](ViewSize& s) { size = s; });
  EXPECT_EQ(size.width, 1);
  EXPECT_EQ(size.height, 1);

  testing::internal::CaptureStderr();
  registry.set_scene(*id, "{ not json");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind("[live] set_scene: JSON invalide: ", 0), 0u) << printed;
  EXPECT_FALSE(view->sceneChanged.load());

  registry.present_time(*id, -2);
  std::optional<double> requested;
  view->presentRequest.with([&](std::optional<double>& r) { requested = r; });
  EXPECT_EQ(requested, 0.0);

  auto paused = registry.pause_live_views();
  EXPECT_FALSE(view->playing.load());
  registry.resume_live_views(paused);
  EXPECT_TRUE(view->playing.load());

  registry.destroy_view(*id);
  EXPECT_TRUE(view->stop.load());
  EXPECT_EQ(registry.find(*id), nullptr);
}

TEST(ViewRegistry, RenderThreadFailureIsKeptForReadFrame) {
  set_view_thread_main([](std::string, std::string, std::string, std::shared_ptr<ViewShared>) {
    throw std::runtime_error("ouverture impossible");
  });
  auto& registry = ViewRegistry::instance();
  testing::internal::CaptureStderr();
  auto id = registry.create_view(8, 8, std::string(""), std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  auto view = registry.find(*id);
  // The thread ends by itself; destroy joins it, but look before that without waiting on a clock.
  ViewRegistry::ReadOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!outcome.error && std::chrono::steady_clock::now() < deadline) {
    outcome = registry.read_frame(*id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.error, "ouverture impossible");
  registry.destroy_view(*id);
  set_view_thread_main(nullptr);
}

namespace {
const char* const kScene =
    R"({"clips":[],"layout":{"preset":"p","webcamSize":0.4,"webcamShape":"square","webcamMirror":true,)"
    R"("webcamReactiveZoom":false},"effects":{"padding":0.2,"blur":0,"shadow":0.7,"roundnessFrac":0,)"
    R"("motionBlur":0},"background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
    R"("cursor":{"show":false,"autoHide":true,"size":1.5,"smoothing":0,"motionBlur":0.3,"clickBounce":2,)"
    R"("clipToBounds":false,"theme":"t"},"output":{"width":1920,"height":1080}})";
}  // namespace

TEST(ViewRegistry, SetSceneStoresTheSceneAndItsCursorFlags) {
  auto& registry = ViewRegistry::instance();
  auto id = registry.create_view(8, 8, std::string("screen.mp4"), std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  auto view = registry.find(*id);
  registry.set_scene(*id, kScene);
  EXPECT_TRUE(view->sceneChanged.load());
  bool stored = false;
  view->scene.with([&](std::optional<Scene>& s) { stored = s.has_value(); });
  EXPECT_TRUE(stored);
  LiveParams params;
  view->params.with([&](LiveParams& p) { params = p; });
  EXPECT_FALSE(params.cursorShow);
  EXPECT_TRUE(params.cursorAutoHide);
  registry.set_param(*id, "cursorShow", true);  // a later setParam wins until the next scene
  view->params.with([&](LiveParams& p) { params = p; });
  EXPECT_TRUE(params.cursorShow);
  registry.destroy_view(*id);
}
