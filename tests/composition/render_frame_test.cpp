// The frame render on the software device: pass order and arguments through the GPU layer's call
// trace, and pixels read back from small canvases at chosen points.
#include "compositor/src/frame/render_frame.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compositor/src/export/video_encoder.hpp"
#include "compositor/src/frame/annotations/annotation_animation.hpp"
#include "compositor/src/frame/annotations/annotations.hpp"
#include "compositor/src/frame/background/background_pass.hpp"
#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/frame/canvas/deferred_picture.hpp"
#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/frame/footage/footage_pass.hpp"
#include "compositor/src/frame/core/frame_import.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "platform/image/image.hpp"
#include "tests/support/gpu_pictures.hpp"
#include "tests/support/png_files.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace skylume {
namespace {

using Rgba = std::array<float, 4>;

// A decoder-like NV12 picture of one colour (luma y, chroma u, v).
GpuFrame flat_picture(gpu::Device& device, std::uint32_t w, std::uint32_t h, std::uint8_t y,
                      std::uint8_t u, std::uint8_t v) {
  const auto bytes = test::flat_nv12_bytes(w, h, y, u, v);
  GpuFrame frame = test::nv12_picture(device, w, h, bytes);
  EXPECT_TRUE(frame.texture != nullptr);
  return frame;
}

// The colour the layer shader gives an NV12 sample (BT.709, limited range).
Rgba nv12_colour(float y, float u, float v) {
  const float yy = (y - 16.0f) / 219.0f, uu = u - 128.0f, vv = v - 128.0f;
  auto sat = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  return {sat(yy + 0.00703035761f * vv), sat(yy - 0.000836160732f * uu - 0.00208973233f * vv),
          sat(yy + 0.00828392897f * uu), 1.0f};
}

Scene scene_with(const std::string& background_colour) {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.sourceEndSec = 10.0;
  s.clips = {clip};
  s.layout.preset = "no-webcam";
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{background_colour};
  return s;
}

// A zoom of 2x from 2 s to 4 s towards (0.4, 0.6), its ramps around those times.
SceneZoomRegion ramped_zoom() {
  SceneZoomRegion z;
  z.startSec = 2.0;
  z.endSec = 4.0;
  z.scale = 2.0f;
  z.focusX = 0.4f;
  z.focusY = 0.6f;
  return z;
}

FeatureConfig plain_config() {
  FeatureConfig config;
  config.id = "test";
  return config;
}

class RenderFrameTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::make_suite_compositor(device_, compositor_, 160, 90); }
  static void TearDownTestSuite() { test::release_suite_compositor(device_, compositor_); }
  void SetUp() override {
    if (!compositor_) GTEST_SKIP() << "no software device";
    Compositor& c = *compositor_;
    c.current_scene.reset();
    c.cursor_track.reset();
    c.render_params = RenderParams{};
    c.source_time.reset();
    c.timeline_time.reset();
    c.cursor_time.reset();
    c.backdrop_cache.reset();
    forget_device_body();
    screen_ = flat_picture(c.device, 64, 36, 120, 100, 160);
  }

  // Whatever a frame keeps of the device body and its shadow.
  void forget_device_body() {
    Compositor& c = *compositor_;
    c.device_body_cache.reset();
    c.device_layers_seen = {};
    c.device_body_ladders = {};
  }

  Compositor& c() { return *compositor_; }

  platform::image::RgbaImage render(const FeatureConfig& config, float frame = 0.0f) {
    auto done = render_frame(c(), screen_, screen_, frame, config);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    auto frame_rgba = c().read_frame_rgba();
    EXPECT_TRUE(frame_rgba.has_value());
    platform::image::RgbaImage image(frame_rgba->width, frame_rgba->height);
    image.pixels = frame_rgba->pixels;
    return image;
  }

  static Rgba at(const platform::image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixel(x, y);
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  }

  static void expect_colour(const Rgba& got, const Rgba& want, float tol, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
  }

  static GpuDevice* device_;
  static Compositor* compositor_;
  GpuFrame screen_;
};

GpuDevice* RenderFrameTest::device_ = nullptr;
Compositor* RenderFrameTest::compositor_ = nullptr;

TEST(BlurPlan, LevelsAndOffsets) {
  EXPECT_FALSE(blur_plan(0.001f));
  EXPECT_FALSE(blur_plan(0.0f));
  EXPECT_FALSE(blur_plan(NAN));
  EXPECT_EQ(blur_plan(0.05f)->levels, 1);
  EXPECT_NEAR(blur_plan(0.05f)->offset, 0.88f, 1e-6);
  const BlurPlan mid = *blur_plan(0.3f);
  EXPECT_EQ(mid.levels, 2);
  EXPECT_NEAR(mid.offset, 2.64f, 1e-5);
  EXPECT_EQ(*blur_plan(2.0f), (BlurPlan{3, 4.4f}));
}

TEST(DepthOfFieldSize, HalfSizeWithAtMostFiveMips) {
  EXPECT_EQ(depth_of_field_size(1920, 1080), (DofSize{960, 540, 5}));
  EXPECT_EQ(depth_of_field_size(2, 2), (DofSize{1, 1, 1}));
  EXPECT_EQ(depth_of_field_size(6, 4), (DofSize{3, 2, 2}));
}

TEST(ShadowLook, OffsetTurnsWithTheOrbit) {
  ScreenPlacement p;
  p.pixel_scale = 1080;
  ShadowLook look = shadow_look(p, 1.0f);
  EXPECT_EQ(look.offset, (std::array<float, 2>{0.0f, 16.0f}));
  EXPECT_EQ(look.blur, 40.0f);
  EXPECT_NEAR(look.alpha, 0.45f, 1e-6);
  EXPECT_EQ(shadow_look(p, 0.0f).alpha, 0.0f);
  p.orbit = OrbitTilt{};
  p.orbit->weight = 1.0f;
  look = shadow_look(p, 1.0f);
  const float L = std::hypot(0.4194f, 0.5792f);
  EXPECT_NEAR(look.offset[0], 16.0f * 0.4194f / L, 1e-4);
  EXPECT_NEAR(look.offset[1], 16.0f * 0.5792f / L, 1e-4);
  // With a slot rectangle the shadow stays straight down.
  p.clip_rect = ScreenClip{};
  EXPECT_EQ(shadow_look(p, 1.0f).offset, (std::array<float, 2>{0.0f, 16.0f}));
}

TEST_F(RenderFrameTest, NoSceneBlurredBackgroundPasses) {
  FeatureConfig config = plain_config();
  config.background_blur = 0.3f;  // two pyramid levels, offset 2.64
  c().device.set_trace(true);
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, config).has_value());
  auto trace = c().device.take_trace();
  c().device.set_trace(false);
  std::vector<const gpu::TraceEvent*> blur;
  for (const auto& e : trace) {
    if (e.kind == gpu::TraceEvent::Kind::draw &&
        (e.pixel_shader == "blur_down_ps" || e.pixel_shader == "blur_up_ps")) {
      blur.push_back(&e);
    }
  }
  ASSERT_EQ(blur.size(), 4u);
  const char* shaders[] = {"blur_down_ps", "blur_down_ps", "blur_up_ps", "blur_up_ps"};
  const char* targets[] = {"half", "quarter", "half", ""};
  const float widths[] = {80, 40, 80, 160};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blur[i]->pixel_shader, shaders[i]);
    if (*targets[i]) {
      EXPECT_EQ(blur[i]->targets.at(0), targets[i]);
    }
    EXPECT_EQ(blur[i]->viewport.width, widths[i]);
    EXPECT_EQ(blur[i]->blend, "blend_opaque");
    EXPECT_EQ(blur[i]->vertex_count, 3u);
  }
  // The enlarged screen comes before the blur, the veil and the screen after it.
  int video_draws_before = 0;
  for (const auto& e : trace) {
    if (&e == blur.front()) break;
    if (e.kind == gpu::TraceEvent::Kind::draw && !e.slots[0].empty()) ++video_draws_before;
  }
  EXPECT_EQ(video_draws_before, 1);

  // A background blur of exactly 0 draws the flat colour: no pyramid pass.
  config.background_blur = 0.0f;
  c().device.set_trace(true);
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, config).has_value());
  trace = c().device.take_trace();
  c().device.set_trace(false);
  for (const auto& e : trace) EXPECT_NE(e.pixel_shader, "blur_down_ps");
}

TEST_F(RenderFrameTest, ColourBackgroundFootageAndShadow) {
  Scene s = scene_with("#336699");
  s.effects.shadow = 1.0f;
  c().current_scene = s;
  c().render_params.padding = 0.5f;  // the screen covers the middle 80 %
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  const auto image = render(config);
  const Rgba background{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1};
  expect_colour(at(image, 1, 1), background, 1.5f / 255, "background corner");
  expect_colour(at(image, 158, 1), background, 1.5f / 255, "background corner");
  expect_colour(at(image, 80, 45), nv12_colour(120, 100, 160), 2.0f / 255, "footage centre");
  // The screen covers (16, 9) to (144, 81); its shadow falls below it.
  const Rgba below = at(image, 80, 82);
  for (int i = 0; i < 3; ++i) EXPECT_LT(below[i], background[i] - 0.05f) << "shadow channel " << i;
  // The footage quad is the content rectangle.
  ASSERT_TRUE(c().last_footage.has_value());
  EXPECT_NEAR(c().last_footage->corners[0], 0.1f, 1e-5);
  EXPECT_NEAR(c().last_footage->corners[5], 0.9f, 1e-5);
  EXPECT_FALSE(c().last_footage->projective);
}

TEST_F(RenderFrameTest, TranslucentColourBackgroundLiesOverOpaqueBlack) {
  Scene s = scene_with("rgba(51, 102, 153, 0.5)");
  c().current_scene = s;
  c().render_params.padding = 0.5f;
  const auto image = render(plain_config());
  const Rgba darkened{0.5f * 0x33 / 255.0f, 0.5f * 0x66 / 255.0f, 0.5f * 0x99 / 255.0f, 1};
  for (auto [x, y] : {std::pair{0, 0}, std::pair{159, 89}, std::pair{1, 45}})
    expect_colour(at(image, x, y), darkened, 1.5f / 255, "background");
}

TEST_F(RenderFrameTest, RoundedCornersShowTheBackground) {
  Scene s = scene_with("#336699");
  s.effects.roundnessFrac = 0.2f;  // radius 0.2 x 90 = 18 px
  c().current_scene = s;
  c().render_params.padding = 0.5f;
  FeatureConfig config = plain_config();
  config.rounded_corners = true;
  const auto image = render(config);
  const Rgba background{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1};
  expect_colour(at(image, 17, 10), background, 1.5f / 255, "inside the rounded corner");
  expect_colour(at(image, 20, 45), nv12_colour(120, 100, 160), 2.0f / 255, "left edge, middle");
  // Without the switch the corner is square.
  const auto square = render(plain_config());
  expect_colour(at(square, 17, 10), nv12_colour(120, 100, 160), 2.0f / 255, "square corner");
}

TEST_F(RenderFrameTest, GradientBackgroundRunsAlongItsAngle) {
  Scene s = scene_with("#000000");
  SceneBackground::Gradient g;
  g.angleDeg = 90.0f;  // left to right
  g.stops = {"#ff0000", "#0000ff"};
  s.background.value = g;
  c().current_scene = s;
  c().render_params.padding = 1.0f;  // the screen covers the middle 60 %
  const auto image = render(plain_config());
  const Rgba left = at(image, 0, 45), right = at(image, 159, 45);
  EXPECT_GT(left[0], 0.95f);
  EXPECT_LT(left[2], 0.05f);
  EXPECT_GT(right[2], 0.95f);
  EXPECT_LT(right[0], 0.05f);
}

// A still background with the screen's shadow is drawn once and copied into the next frames; a
// change of the background or of the screen's place draws it again.
TEST_F(RenderFrameTest, StillBackdropIsKeptUntilItChanges) {
  Scene s = scene_with("#000000");
  SceneBackground::Gradient g;
  g.angleDeg = 90.0f;
  g.stops = {"#ff0000", "#0000ff"};
  s.background.value = g;
  c().current_scene = s;
  c().render_params.padding = 1.0f;
  const auto first = render(plain_config());
  ASSERT_TRUE(c().backdrop_cache.has_value());
  const gpu::TexturePtr kept = c().backdrop_cache->texture;
  const auto second = render(plain_config());
  EXPECT_EQ(c().backdrop_cache->texture, kept);  // copied, not drawn again
  for (std::uint32_t x : {0u, 5u, 80u, 154u, 159u}) {
    for (std::uint32_t y : {0u, 45u, 89u}) {
      const std::uint8_t* a = first.pixel(x, y);
      const std::uint8_t* b = second.pixel(x, y);
      EXPECT_TRUE(std::equal(a, a + 4, b)) << x << "," << y;
    }
  }

  g.stops = {"#00ff00", "#0000ff"};
  s.background.value = g;
  c().current_scene = s;
  const auto changed = render(plain_config());
  EXPECT_NE(c().backdrop_cache->texture, kept);
  EXPECT_GT(at(changed, 0, 45)[1], 0.95f);
  EXPECT_LT(at(changed, 0, 45)[0], 0.05f);

  // The shadow is part of the copy: a frame with it kept equals one drawn in full, and a screen
  // that takes another place draws its shadow there.
  FeatureConfig shadowed = plain_config();
  shadowed.drop_shadows = true;
  c().render_params.shadow = 1.0f;
  c().render_params.padding = 0.2f;
  c().backdrop_cache.reset();
  const auto drawn_in_full = render(shadowed);
  const auto copied = render(shadowed);
  for (std::uint32_t x = 0; x < 160; x += 7) {
    for (std::uint32_t y = 0; y < 90; y += 5) {
      const std::uint8_t* a = drawn_in_full.pixel(x, y);
      const std::uint8_t* b = copied.pixel(x, y);
      ASSERT_TRUE(std::equal(a, a + 4, b)) << x << "," << y;
    }
  }
  c().render_params.padding = 0.6f;
  const auto moved = render(shadowed);
  c().backdrop_cache.reset();
  const auto moved_in_full = render(shadowed);
  for (std::uint32_t x = 0; x < 160; x += 7) {
    for (std::uint32_t y = 0; y < 90; y += 5) {
      const std::uint8_t* a = moved.pixel(x, y);
      const std::uint8_t* b = moved_in_full.pixel(x, y);
      ASSERT_TRUE(std::equal(a, a + 4, b)) << x << "," << y;
    }
  }

  // A moving gradient depends on the time: never kept.
  g.motion = BackgroundMotion::Drift;
  s.background.value = g;
  c().current_scene = s;
  c().backdrop_cache.reset();
  render(plain_config());
  EXPECT_FALSE(c().backdrop_cache.has_value());
}

TEST_F(RenderFrameTest, UnreadableImageBackgroundFallsBackToTheLookColour) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("skylume-wallpaper-" + std::to_string(::getpid()) + ".png")).string();
  std::filesystem::remove(path);
  Scene s = scene_with("#000000");
  s.background.value = SceneBackground::Image{path, BackgroundMotion::None};
  c().current_scene = s;
  c().render_params.padding = 1.0f;
  c().render_params.background = {0.2f, 0.4f, 0.6f, 1.0f};
  testing::internal::CaptureStderr();
  const auto image = render(plain_config());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[compositor] wallpaper image \"" + path + "\" : ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  expect_colour(at(image, 1, 1), {0.2f, 0.4f, 0.6f, 1}, 1.5f / 255, "look colour");
  // The stand-in colour is not kept for the image: the next frame looks at the file again, and
  // says nothing more while it is as it was.
  EXPECT_FALSE(c().backdrop_cache.has_value());
  testing::internal::CaptureStderr();
  expect_colour(at(render(plain_config()), 1, 1), {0.2f, 0.4f, 0.6f, 1}, 1.5f / 255, "look colour again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Once the file is there, the next frame shows it.
  const auto png = test_support::png_of(16, 9, {255, 0, 0, 255});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  expect_colour(at(render(plain_config()), 1, 1), {1, 0, 0, 1}, 1.5f / 255, "the picture");
  std::filesystem::remove(path);
}

TEST_F(RenderFrameTest, NoSceneShowsTheLookColourAndTheDemoLayout) {
  c().render_params.background = {0.1f, 0.11f, 0.14f, 1.0f};
  const auto image = render(plain_config());
  expect_colour(at(image, 1, 1), {0.1f, 0.11f, 0.14f, 1}, 1.5f / 255, "look colour");
  expect_colour(at(image, 80, 45), nv12_colour(120, 100, 160), 2.0f / 255, "screen");
}

TEST_F(RenderFrameTest, FailedImportLeavesTheCanvas) {
  c().current_scene = scene_with("#336699");
  const auto before = render(plain_config());
  auto done = render_frame(c(), screen_, GpuFrame{}, 0.0f, plain_config());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "frame has no D3D11 texture");
  auto after = c().read_frame_rgba();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->pixels, before.pixels);
}

Scene tilted_scene(float angle) {
  Scene s = scene_with("#336699");
  SceneZoomRegion z;
  z.endSec = 10.0;
  z.scale = 1.0f;
  z.focusX = 0.5f;
  z.focusY = 0.5f;
  z.rotation = "left";
  s.zoomRegions = {z};
  s.effects.depthOfField = true;
  (void)angle;
  return s;
}

// A screen standing still at the middle of the canvas, turned by `tilt` (degrees).
ScreenPlacement tilted_placement(const std::array<float, 3>& tilt) {
  ScreenPlacement p;
  p.source_window = {0.0f, 0.0f, 1.0f, 1.0f};
  p.content_rect = {0.15f, 0.15f, 0.7f, 0.7f};
  p.prev_content_rect = p.content_rect;
  p.tilt = tilt;
  p.prev_tilt = tilt;
  return p;
}

bool drew_into(const std::vector<gpu::TraceEvent>& trace, const std::string& target) {
  for (const auto& e : trace) {
    if (e.kind == gpu::TraceEvent::Kind::draw && !e.targets.empty() && e.targets[0] == target) return true;
  }
  return false;
}

TEST_F(RenderFrameTest, DepthOfFieldOnlyForA3dScreen) {
  // Flat: no depth-of-field draw.
  Scene flat = scene_with("#336699");
  flat.effects.depthOfField = true;
  c().current_scene = flat;
  c().source_time = 5.0f;
  c().device.set_trace(true);
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, plain_config()).has_value());
  auto trace = c().device.take_trace();
  EXPECT_FALSE(drew_into(trace, "depth_of_field"));
  // Tilted: the half-size copy is drawn, its mips made, and bound at slot 5 for the screen.
  c().current_scene = tilted_scene(0);
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, plain_config()).has_value());
  trace = c().device.take_trace();
  c().device.set_trace(false);
  EXPECT_TRUE(drew_into(trace, "depth_of_field"));
  bool mips = false, bound = false;
  for (const auto& e : trace) {
    if (e.kind == gpu::TraceEvent::Kind::generate_mips) mips = true;
    if (e.kind == gpu::TraceEvent::Kind::draw && e.slots[5] == "depth_of_field") bound = true;
  }
  EXPECT_TRUE(mips);
  EXPECT_TRUE(bound);
  ASSERT_TRUE(c().dof_target.has_value());
  EXPECT_EQ(c().dof_target->width, 80u);
  EXPECT_EQ(c().dof_target->height, 45u);
  // The footage quad is tilted.
  ASSERT_TRUE(c().last_footage.has_value());
  EXPECT_NE(c().last_footage->corners[0], 0.0f);
}

TEST(Placement3d, TiltThresholdAndOrbit) {
  ScreenPlacement p;
  EXPECT_FALSE(placement_is_3d(p));
  p.tilt = {0.009f, -0.009f, 0.009f};
  EXPECT_FALSE(placement_is_3d(p));
  p.tilt = {0.0f, -0.01f, 0.0f};
  EXPECT_TRUE(placement_is_3d(p));
  p.tilt = {};
  p.orbit = OrbitTilt{};
  EXPECT_TRUE(placement_is_3d(p));
}

TEST_F(RenderFrameTest, NoDepthOfFieldBelowTheTiltThreshold) {
  ScreenPlacement p;
  p.depth_of_field = true;
  p.tilt = {0.009f, 0.009f, 0.009f};
  FrameViews views;
  c().device.set_trace(true);
  auto view = prepare_depth_of_field(c(), p, views);
  auto trace = c().device.take_trace();
  c().device.set_trace(false);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, nullptr);
  EXPECT_TRUE(trace.empty());
  // Switched off, a tilted screen gets no source either.
  p.tilt = {-12.0f, -18.0f, -2.0f};
  p.depth_of_field = false;
  view = prepare_depth_of_field(c(), p, views);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, nullptr);
}

TEST_F(RenderFrameTest, FailedDepthOfFieldSourceEndsTheFrame) {
  c().current_scene = tilted_scene(0);
  c().source_time = 5.0f;
  // A first frame imports the picture (the import's own texture is made then).
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, plain_config()).has_value());
  c().dof_target.reset();
  c().device.inject_faults(gpu::FaultInjection{1, 0, gpu::hr::out_of_memory});
  auto done = render_frame(c(), screen_, screen_, 0.0f, plain_config());
  c().device.inject_faults(gpu::FaultInjection{});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().text().find("0x8007000E"), std::string::npos) << done.error().text();
  EXPECT_FALSE(c().dof_target.has_value());
  // The next frame makes it.
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, plain_config()).has_value());
  EXPECT_TRUE(c().dof_target.has_value());
}

TEST_F(RenderFrameTest, MovingProjectedScreenGoesThroughTheShadowBuffer) {
  Scene s = tilted_scene(0);
  s.effects.motionBlur = 1.0f;
  s.zoomRegions[0].startSec = 2.0;  // on the ramp at 1.5 s: the tilt changes between frames
  c().current_scene = s;
  c().source_time = 1.5f;
  for (bool shadows : {true, false}) {
    SCOPED_TRACE(shadows);
    FeatureConfig config = plain_config();
    config.drop_shadows = shadows;
    c().device.set_trace(true);
    ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, config).has_value());
    auto trace = c().device.take_trace();
    c().device.set_trace(false);
    bool cleared = false, composite = false;
    for (const auto& e : trace) {
      if (e.kind == gpu::TraceEvent::Kind::clear && !e.targets.empty() && e.targets[0] == "shadow") {
        cleared = true;
      }
      if (e.kind == gpu::TraceEvent::Kind::draw && e.slots[2] == "shadow") composite = true;
    }
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(composite);
    EXPECT_TRUE(drew_into(trace, "shadow"));
  }
}

// The composite blurs the shadow buffer along the screen's move, picture and frame alike: the
// picture drawn there stands where it is now, its edges as sharp as a still screen's, or the
// screen would be smeared twice as far as the frame that carries it.
TEST_F(RenderFrameTest, AMovingProjectedScreenIsBlurredOnlyByItsComposite) {
  // A picture with one sharp edge, light on its left and dark on its right.
  constexpr std::uint32_t kW = 64, kH = 36;
  std::vector<std::uint8_t> bytes = test::flat_nv12_bytes(kW, kH, 0, 128, 128);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) bytes[y * kW + x] = x < kW * 3 / 8 ? 220 : 30;
  }
  const GpuFrame edge = test::nv12_picture(c().device, kW, kH, bytes);
  ASSERT_TRUE(edge.texture != nullptr);
  auto views = import_decoded_frame(c(), edge);
  ASSERT_TRUE(views.has_value()) << views.error().text();
  // A tilted screen that stood 16 pixels further left a frame ago.
  ScreenPlacement p = tilted_placement({-12.0f, -18.0f, -2.0f});
  p.prev_content_rect.x -= 0.1f;
  p.motion_taps = 16.0f;
  p.motion_strength = 1.0f;
  ASSERT_TRUE(screen_moves(c(), p));
  c().device.clear_render_target_view(c().targets.canvas_rtv, {0.0f, 0.0f, 0.0f, 1.0f});
  bind_canvas_pipeline(c());
  const auto drawn = draw_screen(c(), p, false, *views, nullptr);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text();
  ASSERT_TRUE(c().targets.shadow.srv);
  ASSERT_TRUE(c().read_frame_rgba().has_value());  // makes the canvas-size staging texture
  // The widest run of the edge's in-between tones on the middle rows of a canvas-size texture.
  const auto widest_smear = [&](const gpu::TexturePtr& texture) {
    c().device.copy_resource(c().targets.staging, texture);
    auto mapped = c().device.map(c().targets.staging, 0, gpu::MapType::read);
    EXPECT_TRUE(mapped.has_value());
    int widest = 0;
    if (!mapped) return widest;
    for (std::uint32_t y = c().height / 3; y < 2 * c().height / 3; ++y) {
      const auto* row = static_cast<const std::uint8_t*>(mapped->data) + std::size_t(y) * mapped->row_pitch;
      int run = 0;
      for (std::uint32_t x = 0; x < c().width; ++x) {
        const std::uint8_t* px = row + std::size_t(x) * 4;
        const bool between = px[3] == 255 && px[1] > 60 && px[1] < 190;  // opaque, neither side's tone
        run = between ? run + 1 : 0;
        widest = std::max(widest, run);
      }
    }
    c().device.unmap(c().targets.staging, 0);
    return widest;
  };
  const int in_buffer = widest_smear(gpu::texture_of(*c().targets.shadow.srv));
  const int on_canvas = widest_smear(c().targets.canvas);
  // In the buffer: the bilinear filter's edge at the picture's scale, a few pixels.
  EXPECT_LE(in_buffer, 4);
  // On the canvas the composite smears it along the 16-pixel move.
  EXPECT_GE(on_canvas, in_buffer + 8);
}

// The composite of a moving tilted screen is drawn in parts (where samples may read the video by
// the layer's own program, elsewhere by the one reading only the drawn layer): together they draw
// every pixel of the canvas once. Through projective (device) and bilinear quads, the picture
// moving inside the canvas, and sliding past its edge with the canvas around it.
TEST_F(RenderFrameTest, AMovingTiltedScreensCompositeDrawsEveryPixelOnce) {
  auto views = import_decoded_frame(c(), screen_);
  ASSERT_TRUE(views.has_value()) << views.error().text();
  struct Case {
    bool device;
    CanvasRect now, before;
    bool split;  // drawn by both programs
  };
  const CanvasRect inside{0.2f, 0.2f, 0.6f, 0.6f}, inside_before{0.15f, 0.25f, 0.6f, 0.6f};
  const CanvasRect past{0.45f, 0.15f, 0.75f, 0.6f}, past_before{0.2f, 0.35f, 0.75f, 0.6f};
  for (const Case& k : {Case{false, inside, inside_before, false}, Case{false, past, past_before, true},
                        Case{true, inside, inside_before, false}, Case{true, past, past_before, true}}) {
    SCOPED_TRACE(testing::Message() << "device " << k.device << " split " << k.split);
    ScreenPlacement p = tilted_placement({-8.0f, -14.0f, -2.0f});
    p.content_rect = k.now;
    p.prev_content_rect = k.before;
    p.motion_taps = 12.0f;
    p.motion_strength = 1.0f;
    if (k.device) {
      p.device_style = 1;
      p.device_theme = 1;
    }
    ASSERT_TRUE(screen_moves(c(), p));
    bind_canvas_pipeline(c());
    c().device.set_trace(true);
    const auto drawn = draw_screen(c(), p, false, *views, nullptr);
    const auto trace = c().device.take_trace();
    c().device.set_trace(false);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().text();
    std::vector<int> times(std::size_t(c().width) * c().height, 0);
    std::set<std::string> programs;
    for (const auto& e : trace) {
      if (e.kind != gpu::TraceEvent::Kind::draw || e.targets.at(0) != "canvas" || e.slots[2] != "shadow") continue;
      programs.insert(e.pixel_shader);
      const gpu::Box box = e.scissor.value_or(gpu::Box{0, 0, c().width, c().height});
      for (std::uint32_t y = box.top; y < std::min(box.bottom, c().height); ++y) {
        for (std::uint32_t x = box.left; x < std::min(box.right, c().width); ++x) ++times[std::size_t(y) * c().width + x];
      }
    }
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), std::ptrdiff_t(times.size())) << "every pixel once";
    EXPECT_EQ(programs.size(), k.split ? 2u : 1u);
  }
}

// What a tilted picture covers (tilted_picture_cover) it replaces whatever lies under it, so the
// backdrop and the shadow leave those pixels out.
TEST_F(RenderFrameTest, ATiltedPicturesCoverIsReplacedWhateverLiesUnderIt) {
  auto views = import_decoded_frame(c(), screen_);
  ASSERT_TRUE(views.has_value()) << views.error().text();
  struct Case {
    std::array<float, 3> tilt;
    float radius;
    bool device = true;  // in a device frame its screen is projected, else seen through a bilinear quad
  };
  for (const Case& k : {Case{{-12.0f, -18.0f, -2.0f}, 0.0f}, Case{{10.0f, 16.0f, 3.0f}, 6.0f}, Case{{0.0f, -30.0f, 0.0f}, 12.0f},
                        Case{{-12.0f, -18.0f, -2.0f}, 0.0f, false}, Case{{10.0f, 16.0f, 3.0f}, 6.0f, false}}) {
    SCOPED_TRACE(testing::Message() << "radius " << k.radius << " device " << k.device);
    ScreenPlacement p = tilted_placement(k.tilt);
    p.screen_radius_px = k.radius;
    if (k.device) {
      p.device_style = 1;  // dark laptop
      p.device_theme = 1;
    }
    ASSERT_FALSE(screen_moves(c(), p));
    const BoxSet cover = tilted_picture_cover(c(), p);
    ASSERT_FALSE(cover.empty());
    std::vector<std::vector<std::uint8_t>> drawn;
    for (const std::array<float, 4> under : {std::array<float, 4>{0, 0, 0, 1}, std::array<float, 4>{1, 0, 1, 1}}) {
      c().device.clear_render_target_view(c().targets.canvas_rtv, under);
      bind_canvas_pipeline(c());
      const auto done = draw_screen(c(), p, false, *views, nullptr);
      ASSERT_TRUE(done.has_value()) << done.error().text();
      auto rgba = c().read_frame_rgba();
      ASSERT_TRUE(rgba.has_value());
      drawn.push_back(rgba->pixels);
    }
    std::size_t differ = 0, pixels = 0;
    for (const gpu::Box& box : cover) {
      for (std::uint32_t y = box.top; y < box.bottom; ++y) {
        for (std::uint32_t x = box.left; x < box.right; ++x) {
          const std::size_t at = (std::size_t(y) * c().width + x) * 4;
          ++pixels;
          differ += !std::equal(drawn[0].begin() + at, drawn[0].begin() + at + 4, drawn[1].begin() + at);
        }
      }
    }
    EXPECT_GT(pixels, 1000u);
    EXPECT_EQ(differ, 0u);
  }
}

// A tilted device that stands still has its shadow drawn only around its picture's cover.
TEST_F(RenderFrameTest, AStillTiltedDeviceDrawsItsShadowOnlyAroundItsPicture) {
  Scene s = tilted_scene(0);
  s.effects.frame = FrameStyle::Laptop;
  c().current_scene = s;
  c().source_time = 5.0f;
  c().render_params.shadow = 1.0f;
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  c().device.set_trace(true);
  ASSERT_TRUE(render_frame(c(), screen_, screen_, 0.0f, config).has_value());
  const auto trace = c().device.take_trace();
  c().device.set_trace(false);
  const FrameLayout layout = frame_layout_for(c(), screen_, screen_, 0.0f, config);
  ASSERT_FALSE(screen_moves(c(), layout.placement));
  const BoxSet cover = tilted_picture_cover(c(), layout.placement);
  ASSERT_FALSE(cover.empty());
  // The shadow's draws onto the canvas: traced there (a softness of a few pixels on this small
  // canvas) or laid from its picture.
  int shadow_draws = 0;
  for (const auto& e : trace) {
    if (e.kind != gpu::TraceEvent::Kind::draw || e.targets.at(0) != "canvas") continue;
    if (e.pixel_shader != "copy_ps" && e.pixel_shader != "layer_ps_26") continue;
    ++shadow_draws;
    ASSERT_TRUE(e.scissor.has_value());
    for (const gpu::Box& box : cover) EXPECT_FALSE(box_intersection(*e.scissor, box).has_value());
  }
  EXPECT_GT(shadow_draws, 0);
}

TEST_F(RenderFrameTest, LaptopBodyAroundAnOpenScreen) {
  Scene s = scene_with("#336699");
  s.effects.frame = FrameStyle::Laptop;
  c().current_scene = s;
  c().render_params.padding = 1.0f;  // screen (32, 18) to (128, 72)
  const auto image = render(plain_config());
  // Inside the screen opening the recording shows through.
  expect_colour(at(image, 80, 45), nv12_colour(120, 100, 160), 2.0f / 255, "screen opening");
  // The opening's edge row is covered by the body's dark bezel (the opening is inset by about a
  // pixel), and the row above it by the body's light edge.
  const Rgba bezel = at(image, 80, 18);
  EXPECT_LT(bezel[0] + bezel[1] + bezel[2], 0.3f);
  const Rgba edge = at(image, 80, 16);
  EXPECT_GT(edge[0], 0.4f);
  // Below the screen, the laptop's deck covers the background.
  const Rgba deck = at(image, 40, 77);
  EXPECT_GT(std::fabs(deck[2] - 0x99 / 255.0f), 0.1f);
  // Far from the device the background stays.
  expect_colour(at(image, 1, 1), {0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1}, 1.5f / 255,
                "background");
}

// The device body is drawn once and laid over later frames from its texture: every pixel within
// one 8-bit step of a frame drawn in full, also over another picture and after the body moved.
TEST_F(RenderFrameTest, KeptDeviceBodyMatchesTheBodyDrawnInFull) {
  Scene s = scene_with("#336699");
  s.effects.frame = FrameStyle::Laptop;
  c().current_scene = s;
  c().render_params.padding = 1.0f;
  auto compare = [&](const platform::image::RgbaImage& a, const platform::image::RgbaImage& b) {
    int worst = 0;
    for (std::uint32_t y = 0; y < 90; ++y) {
      for (std::uint32_t x = 0; x < 160; ++x) {
        for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(int(a.pixel(x, y)[k]) - int(b.pixel(x, y)[k])));
      }
    }
    return worst;
  };
  const auto in_full = render(plain_config());
  ASSERT_TRUE(c().device_body_cache.has_value() && c().device_body_cache->holds_body);
  const gpu::SrvPtr kept = c().device_body_cache->srv;
  const auto laid = render(plain_config());
  EXPECT_EQ(c().device_body_cache->srv, kept);
  EXPECT_LE(compare(in_full, laid), 1);

  screen_ = flat_picture(c().device, 64, 36, 60, 140, 110);  // another picture under the body
  const auto other_laid = render(plain_config());
  c().device_body_cache.reset();
  const auto other_in_full = render(plain_config());
  EXPECT_LE(compare(other_laid, other_in_full), 1);

  // The body grows (a zoom's ramp): drawn at its new scale, not from a picture of another one, so
  // the frame is the frame drawn with nothing kept, and so is the next one, which lays it again.
  c().render_params.padding = 0.4f;
  const auto scaled = render(plain_config());
  EXPECT_FALSE(c().device_body_ladders[0].has_value());
  const auto grown = render(plain_config());
  ASSERT_TRUE(c().device_body_cache.has_value() && c().device_body_cache->holds_body);
  forget_device_body();
  const auto grown_in_full = render(plain_config());
  EXPECT_LE(compare(scaled, grown_in_full), 1);
  EXPECT_LE(compare(grown, grown_in_full), 1);
}

// A body that turns from frame to frame (a tilted screen on its zoom's ramp) is traced straight
// onto the canvas: a kept copy would be cleared and laid over its whole reach for nothing. Once it
// stands, its second frame keeps it.
TEST_F(RenderFrameTest, ATurningDeviceBodyIsDrawnStraightOntoTheCanvas) {
  Scene s = tilted_scene(0);
  s.effects.frame = FrameStyle::Laptop;
  s.zoomRegions[0].startSec = 2.0;  // on the ramp at 1.5 s: the tilt changes between frames
  c().current_scene = s;
  c().render_params.padding = 1.0f;
  const auto frame_at = [&](float t) {
    c().source_time = t;
    c().device.set_trace(true);
    EXPECT_TRUE(render_frame(c(), screen_, screen_, 0.0f, plain_config()).has_value());
    auto trace = c().device.take_trace();
    c().device.set_trace(false);
    return trace;
  };
  (void)frame_at(1.5f);
  for (const float t : {1.55f, 1.6f}) {
    SCOPED_TRACE(t);
    int body_draws = 0;
    for (const auto& e : frame_at(t)) {
      if (e.kind != gpu::TraceEvent::Kind::draw) continue;
      EXPECT_NE(e.pixel_shader, "copy_ps") << "nothing laid from a texture";
      if (e.pixel_shader == "layer_ps_25") {
        ++body_draws;
        EXPECT_EQ(e.targets.at(0), "canvas");
      }
    }
    EXPECT_GT(body_draws, 0);
    EXPECT_FALSE(c().device_body_cache.has_value() && c().device_body_cache->holds_body);
  }
  (void)frame_at(1.6f);  // the same body again
  EXPECT_TRUE(c().device_body_cache.has_value() && c().device_body_cache->holds_body);
}

// Layers of one body: another scale and place of it shares its ladder, a turn or another
// camera offset does not, nor its shadow.
TEST(DeviceBodyShape, AnotherScaleOfTheSameBodyOnly) {
  Layer body;
  body.mode = 17.0f;
  body.src = {-60.0f, -40.0f, 800.0f, 500.0f};
  body.radius_px = 0.046f;
  body.color = {1.0f, 1.0f, 0.0074f, 1.0f};
  body.fx = {0.0f, 0.0f, 0.0f, 0.0284f};
  body.src_prev = {0.02f, 0.03f, 0.02f, 0.02f};
  body.dst_prev = {2.0f, 0.02f, 1.25f / 500.0f, 0.0f};
  body.mb = {0.8f, 0.45f, 12.0f, -6.0f};
  auto scaled = [](Layer l, float k) {
    l.src = {l.src[0] * k, l.src[1] * k, l.src[2] * k, l.src[3] * k};
    l.mb[2] *= k;
    l.mb[3] *= k;
    l.dst_prev[2] /= k;
    return l;
  };
  Layer turned = body;
  turned.fx[1] = 0.05f;
  Layer offset = body;
  offset.mb[2] += 10.0f;
  Layer shadow = body;
  shadow.dst_prev[3] = 20.0f;
  Layer other_lid = body;
  other_lid.dst_prev[0] = 2.1f;
  const struct {
    const char* what;
    Layer other;
    bool same;
  } cases[] = {
      {"itself", body, true},
      {"twice as large", scaled(body, 2.0f), true},
      {"a little smaller, moved", [&] { Layer l = scaled(body, 0.9f); l.dst = {0.1f, 0.2f, 0.5f, 0.5f}; return l; }(), true},
      {"turned", turned, false},
      {"another camera offset", offset, false},
      {"its shadow", shadow, false},
      {"another lid angle", other_lid, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(same_body_shape(body, k.other), k.same) << k.what;
    EXPECT_EQ(same_body_shape(k.other, body), k.same) << k.what;
  }
  // A shadow's softness is kept in canvas pixels: its larger scale shares the ladder.
  EXPECT_TRUE(same_body_shape(shadow, [&] { Layer l = scaled(shadow, 1.5f); return l; }()));
}

// A picture of random bytes: misplaced or stale pixels show.
GpuFrame noise_picture(gpu::Device& device, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(64 * 36 * 3 / 2);
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = std::uint8_t(16 + (seed >> 24) % 220);
  }
  return test::nv12_picture(device, 64, 36, bytes);
}

int worst_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// The canvas-size NV12 output of the current canvas, luma rows then chroma rows.
std::vector<std::uint8_t> nv12_bytes(Compositor& c) {
  auto texture = c.convert_to_nv12(c.width, c.height);
  EXPECT_TRUE(texture.has_value());
  if (!texture) return {};
  gpu::TextureDesc desc = gpu::describe(**texture);
  desc.usage = gpu::Usage::staging;
  desc.bind_flags = 0;
  desc.cpu_access = gpu::cpu_access_read;
  auto staging = c.device.create_texture_2d(desc);
  EXPECT_TRUE(staging.has_value());
  if (!staging) return {};
  c.device.copy_resource(*staging, *texture);
  auto mapped = c.device.map(*staging, 0, gpu::MapType::read);
  EXPECT_TRUE(mapped.has_value());
  if (!mapped) return {};
  std::vector<std::uint8_t> out;
  const auto* base = static_cast<const std::uint8_t*>(mapped->data);
  for (std::uint32_t y = 0; y < c.height * 3 / 2; ++y) {
    out.insert(out.end(), base + std::size_t(y) * mapped->row_pitch, base + std::size_t(y) * mapped->row_pitch + c.width);
  }
  c.device.unmap(*staging, 0);
  return out;
}

// A picture of random bytes within the colours the layer program shows unclipped (luma 60..200,
// chroma 108..148), as a GPU frame and as the decoded frame it came from.
struct TwinPicture {
  GpuFrame gpu;
  AVFrame* cpu = nullptr;
  TwinPicture() = default;
  TwinPicture(const TwinPicture&) = delete;
  TwinPicture& operator=(const TwinPicture&) = delete;
  ~TwinPicture() { av_frame_free(&cpu); }
};

void in_gamut_noise(TwinPicture& out, gpu::Device& device, std::uint32_t seed, int w = 64, int h = 36) {
  std::vector<std::uint8_t> bytes(w * h * 3 / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = std::uint8_t(i < std::size_t(w * h) ? 60 + (seed >> 24) % 141 : 108 + (seed >> 24) % 41);
  }
  out.gpu = test::nv12_picture(device, w, h, bytes);
  out.cpu = av_frame_alloc();
  out.cpu->format = AV_PIX_FMT_NV12;
  out.cpu->width = w;
  out.cpu->height = h;
  ASSERT_GE(av_frame_get_buffer(out.cpu, 0), 0);
  for (int y = 0; y < h; ++y) std::memcpy(out.cpu->data[0] + y * out.cpu->linesize[0], &bytes[y * w], w);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(out.cpu->data[1] + y * out.cpu->linesize[1], &bytes[w * h + y * w], w);
  }
}

// The NV12 frame an export encodes, read back as the export reads it: the canvas-size output, with
// the picture's interior sampled in where the last frame left it to the owner. The frame holds
// zeros before (a level no conversion gives): a part neither read nor sampled shows as one.
std::vector<std::uint8_t> exported_nv12(Compositor& c) {
  if (!c.direct_picture) return nv12_bytes(c);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = int(c.width);
  frame->height = int(c.height);
  EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
  for (int plane = 0; plane < 2; ++plane) {
    const std::uint32_t rows = plane == 0 ? c.height : c.height / 2;
    std::memset(frame->data[plane], 0, std::size_t(frame->linesize[plane]) * rows);
  }
  const auto read = read_back_nv12(c, c.width, c.height, *frame);
  EXPECT_TRUE(read.has_value()) << read.error().text();
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < c.height * 3 / 2; ++y) {
    const std::uint8_t* row = y < c.height ? frame->data[0] + y * frame->linesize[0]
                                           : frame->data[1] + (y - c.height) * frame->linesize[1];
    bytes.insert(bytes.end(), row, row + c.width);
  }
  av_frame_free(&frame);
  return bytes;
}

// The worst difference of two NV12 outputs of the canvas's size, luma and chroma apart.
std::pair<int, int> worst_nv12_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                          std::size_t luma_bytes) {
  if (a.size() != b.size() || a.size() < luma_bytes) return {256, 256};
  std::pair<int, int> worst{0, 0};
  for (std::size_t i = 0; i < a.size(); ++i) {
    int& w = i < luma_bytes ? worst.first : worst.second;
    w = std::max(w, std::abs(int(a[i]) - int(b[i])));
  }
  return worst;
}

// Two NV12 outputs of the canvas's size within `luma` and `chroma` levels of each other.
void expect_nv12_near(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t luma_bytes,
                      int luma, int chroma, const std::string& what = "") {
  const auto [worst_luma, worst_chroma] = worst_nv12_difference(a, b, luma_bytes);
  EXPECT_LE(worst_luma, luma) << "luma" << what;
  EXPECT_LE(worst_chroma, chroma) << "chroma" << what;
}

// The frame an export encodes of `picture` at time t (the canvas reused from nothing), the picture's
// interior left to the export (`direct`) or drawn in full, and what the frame left to the export.
// With `webcam`, its picture is the webcam's, and its decoded frame the compositor's webcam picture
// when `webcam_on_cpu`. Also the frame's draws, counted by pixel program.
struct ExportedFrame {
  std::vector<std::uint8_t> nv12;
  std::optional<DirectPicture> direct;
  std::map<std::string, int> draws;
  std::vector<gpu::Box> laid;  // the boxes of its copy_ps draws (textures laid over a target)
  std::vector<gpu::Box> body;  // the boxes of the device body's draws (its trace, sides and face)
};
ExportedFrame export_frame(Compositor& c, const TwinPicture& picture, float t, const FeatureConfig& config,
                           bool direct, const TwinPicture* webcam = nullptr, bool webcam_on_cpu = false) {
  c.backdrop_cache.reset();
  c.last_backing.reset();
  c.canvas_memo.reset();
  c.canvas_damage.reset();
  c.last_webcam_shadow.reset();
  c.direct_pictures = direct;
  c.luma_with_pictures = true;
  c.screen_picture = picture.cpu;
  c.webcam_picture = webcam && webcam_on_cpu ? webcam->cpu : nullptr;
  c.source_time = c.timeline_time = t;
  c.device.set_trace(true);
  EXPECT_TRUE(render_frame(c, picture.gpu, webcam ? webcam->gpu : picture.gpu, 0.0f, config).has_value());
  std::map<std::string, int> draws;
  std::vector<gpu::Box> laid, body;
  for (const gpu::TraceEvent& e : c.device.take_trace()) {
    if (e.kind != gpu::TraceEvent::Kind::draw) continue;
    ++draws[e.pixel_shader];
    if (e.pixel_shader == "copy_ps" && e.scissor) laid.push_back(*e.scissor);
    const bool body_program = e.pixel_shader == "layer_ps_25" || e.pixel_shader == "layer_ps_39" ||
                              e.pixel_shader == "layer_ps_40" || e.pixel_shader == "layer_ps_41" ||
                              e.pixel_shader == "layer_ps_42";
    if (body_program && e.scissor) body.push_back(*e.scissor);
  }
  c.device.set_trace(false);
  ExportedFrame frame{exported_nv12(c), c.direct_picture, std::move(draws), std::move(laid), std::move(body)};
  c.screen_picture = c.webcam_picture = nullptr;
  c.direct_pictures = c.luma_with_pictures = false;
  return frame;
}

// The depth-of-field copy sampled from the decoded picture on the CPU, shrunk into its mips there
// and uploaded, is the copy the picture program draws and the GPU shrinks, to rounding, at every
// level: noise pictures enlarged, shrunk by exactly two and by another ratio onto the 80 x 45 copy
// (whose third level has odd sides). A frame whose owner hands the decoded picture over takes that
// way (nothing drawn into the copy, no mips made by the GPU), one whose picture is another size
// than the texture the drawn one.
TEST_F(RenderFrameTest, DepthOfFieldCopyFromTheDecodedPictureIsTheDrawnOne) {
  ScreenPlacement p;
  p.depth_of_field = true;
  p.tilt = {-12.0f, -18.0f, -2.0f};
  const auto levels = [&] {
    std::vector<std::vector<std::uint8_t>> all;
    for (std::uint32_t level = 0; level < gpu::describe(*c().dof_target->texture).mip_levels; ++level) {
      all.push_back(test::rgba_level_bytes(c().device, c().dof_target->texture, level));
    }
    return all;
  };
  const auto made_mips = [](const std::vector<gpu::TraceEvent>& trace) {
    return std::any_of(trace.begin(), trace.end(),
                       [](const gpu::TraceEvent& e) { return e.kind == gpu::TraceEvent::Kind::generate_mips; });
  };
  for (const auto& [w, h] : {std::pair{64, 36}, std::pair{160, 90}, std::pair{200, 120}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    TwinPicture picture;
    in_gamut_noise(picture, c().device, 41, w, h);
    auto views = import_decoded_frame(c(), picture.gpu);
    ASSERT_TRUE(views.has_value()) << views.error().text();
    auto drawn = prepare_depth_of_field(c(), p, *views);
    ASSERT_TRUE(drawn.has_value() && *drawn) << (drawn ? "no view" : drawn.error().text());
    const auto drawn_levels = levels();

    c().device.set_trace(true);
    auto sampled = prepare_depth_of_field(c(), p, *views, picture.cpu);
    auto trace = c().device.take_trace();
    c().device.set_trace(false);
    ASSERT_TRUE(sampled.has_value() && *sampled) << (sampled ? "no view" : sampled.error().text());
    EXPECT_FALSE(drew_into(trace, "depth_of_field"));
    EXPECT_FALSE(made_mips(trace));
    const auto sampled_levels = levels();
    ASSERT_EQ(sampled_levels.size(), 5u);
    ASSERT_EQ(sampled_levels[0].size(), std::size_t(80 * 45 * 4));
    ASSERT_EQ(sampled_levels.size(), drawn_levels.size());
    for (std::size_t level = 0; level < drawn_levels.size(); ++level) {
      ASSERT_EQ(sampled_levels[level].size(), drawn_levels[level].size());
      int worst = 0;
      for (std::size_t i = 0; i < drawn_levels[level].size(); ++i) {
        worst = std::max(worst, std::abs(int(drawn_levels[level][i]) - int(sampled_levels[level][i])));
      }
      // The rasteriser works texture coordinates out at its own precision: on noise a sample lands
      // a step or two away now and then. A sample half a texel off, chroma read at luma's places or
      // a level not made from the one above is tens of steps away.
      EXPECT_LE(worst, 4) << "level " << level;
    }
  }

  TwinPicture picture, other_size;
  in_gamut_noise(picture, c().device, 43);
  in_gamut_noise(other_size, c().device, 43, 80, 36);
  c().current_scene = tilted_scene(0);
  c().source_time = 5.0f;
  for (const auto& [cpu, drawn] : {std::pair{picture.cpu, false}, std::pair{other_size.cpu, true}}) {
    c().screen_picture = cpu;
    c().device.set_trace(true);
    EXPECT_TRUE(render_frame(c(), picture.gpu, picture.gpu, 0.0f, plain_config()).has_value());
    auto trace = c().device.take_trace();
    c().device.set_trace(false);
    c().screen_picture = nullptr;
    EXPECT_EQ(drew_into(trace, "depth_of_field"), drawn);
    EXPECT_EQ(made_mips(trace), drawn);
  }
}

// A device shadow soft over tens of pixels is laid from its picture traced at an eighth of its
// scale: inside the quad the frame draws it in, within 16 8-bit steps of the shadow traced in full,
// turned or not, on a 1280 x 720 canvas (softness 27 pixels, the frame's own at that size). The
// ladder's own step (the softness drawn 12 % larger or smaller) accounts for 11 of them at a quarter
// of the scale; a sixteenth of it would be 24 off.
TEST_F(RenderFrameTest, ASoftDeviceShadowLaidFromItsSmallPictureMatchesItsFullTrace) {
  auto made = Compositor::create(*device_, 1280, 720);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& view = *made;
  const auto canvas_after = [&](auto&& draw) {
    bind_canvas_pipeline(view);
    const gpu::Box whole{0, 0, 1280, 720};
    view.device.clear_view(view.targets.canvas_rtv, {0, 0, 0, 0}, std::span<const gpu::Box>(&whole, 1));
    draw();
    auto rgba = view.read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
  };
  for (const std::array<float, 3> turn : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{8, 20, 0}}) {
    SCOPED_TRACE(turn[1]);
    ScreenPlacement p;
    p.content_rect = {0.25f, 0.2f, 0.5f, 0.5f};
    p.prev_content_rect = p.content_rect;
    p.device_style = 1;
    p.device_theme = 1;
    p.bezel = device_insets(1, 1280, 720, 640, 360);
    p.tilt = turn;
    const std::optional<Layer> body = device_frame_mesh(p, 1280, 720);
    ASSERT_TRUE(body.has_value());
    // Its quad grown by `grow`: by the softness as the frame's shadow pass grows it, and by three
    // times that for the trace in full, which its quad would cut (its program reaches twice as far).
    constexpr float kSoftness = 27.0f;
    const auto shadow_of = [&](float grow) {
      Layer shadow = *body;
      const float x0 = std::floor(body->dst[0] * 1280 - grow), y0 = std::floor(body->dst[1] * 720 - grow);
      const float x1 = std::ceil(body->dst[0] * 1280 + body->quad_px[0] + grow);
      const float y1 = std::ceil(body->dst[1] * 720 + body->quad_px[1] + grow);
      shadow.dst = {x0 / 1280, y0 / 720, (x1 - x0) / 1280, (y1 - y0) / 720};
      shadow.quad_px = {x1 - x0, y1 - y0};
      shadow.src[0] += x0 - body->dst[0] * 1280;
      shadow.src[1] += y0 - body->dst[1] * 720;
      shadow.dst_prev[3] = kSoftness;
      shadow.color[3] = 0.45f;
      return shadow;
    };
    view.device_body_ladders = {};
    const auto laid = canvas_after([&] { ASSERT_TRUE(draw_device_layer(view, shadow_of(kSoftness)).has_value()); });
    ASSERT_TRUE(view.device_body_ladders[1].has_value()) << "laid from its ladder";
    const auto traced = canvas_after([&] { ASSERT_TRUE(draw_layer(view, shadow_of(3 * kSoftness)).has_value()); });
    ASSERT_EQ(laid.size(), traced.size());
    // Inside the quad the frame draws it in.
    const Layer drawn = shadow_of(kSoftness);
    int worst = 0;
    for (std::uint32_t y = std::uint32_t(drawn.dst[1] * 720); y < std::uint32_t((drawn.dst[1] + drawn.dst[3]) * 720); ++y) {
      for (std::uint32_t x = std::uint32_t(drawn.dst[0] * 1280); x < std::uint32_t((drawn.dst[0] + drawn.dst[2]) * 1280); ++x) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t i = (std::size_t(y) * 1280 + x) * 4 + k;
          worst = std::max(worst, std::abs(int(laid[i]) - int(traced[i])));
        }
      }
    }
    EXPECT_LE(worst, 16);
    EXPECT_GT(std::count_if(traced.begin(), traced.end(), [](std::uint8_t v) { return v > 60; }), 100000) << "a shadow";
  }
}

// Frames that build on the last canvas (the backdrop kept around a flat opaque picture, square or
// rounded, with a cursor, its click ripple, a caption or a webcam over it; or drawn only around a picture
// that moves or fills the canvas; the NV12 luma written with a square picture, and converted only
// where the canvas changed; a laptop body seen straight, kept with the backdrop and laid again over
// the picture's edge) have the pixels of frames drawn in full, canvas and NV12 output alike; and a
// frame whose canvas holds anything not drawn by counted layer draws (a tilted or moving screen)
// leaves nothing for the next frame to build on.
TEST_F(RenderFrameTest, FramesBuiltOnTheLastCanvasHaveThePixelsOfFramesDrawnInFull) {
  struct Case {
    const char* what;
    const char* background;  // a colour, or "gradient"
    float shadow;
    float padding_before, padding_after;  // the screen moves when they differ
    bool rounded = false;
    FrameStyle frame = FrameStyle::None;
    bool tilt = false;
    bool webcam = false;
    bool kept = true;  // the second frame leaves a canvas to build on
    float zoom_after = 1.0f;  // a zoom of this scale over the third frame
    bool cursor = false;      // a moving cursor, clicking before the third frame
    bool caption = false;     // a caption over the picture's bottom edge
    bool cursor_blur = false;  // the cursor fast and motion-blurred
  };
  const Case cases[] = {
      {"kept backdrop with a shadow", "#336699", 1, 0.5f, 0.5f},
      {"flat colour alone", "#336699", 0, 0.5f, 0.5f},
      {"gradient, the picture shrinks (stale pixels go back)", "gradient", 0, 0.2f, 0.37f},
      {"flat colour, the picture shrinks", "#336699", 0, 0.2f, 0.37f},
      {"the shadow moves with the picture", "#336699", 1, 0.3f, 0.45f, false, FrameStyle::None, false, false, false},
      {"the picture fills the canvas", "gradient", 1, 0.3f, 0.0f, false, FrameStyle::None, false, false, false},
      {"flat colour, a cursor, the picture shrinks from filling the canvas", "#336699", 0, 0.0f, 0.3f, false,
       FrameStyle::None, false, false, true, 1.0f, true},
      {"rounded corners", "#336699", 1, 0.5f, 0.5f, true},
      {"window frame", "gradient", 1, 0.5f, 0.5f, true, FrameStyle::Window},
      {"laptop body over the picture", "#336699", 1, 0.5f, 0.5f, false, FrameStyle::Laptop, false, false, true},
      {"tilted screen", "#336699", 1, 0.5f, 0.5f, false, FrameStyle::None, true, false, false},
      {"webcam over the picture", "#336699", 1, 0.5f, 0.5f, false, FrameStyle::None, false, true},
      {"webcam over a picture that fills the canvas", "#336699", 1, 0.0f, 0.0f, false, FrameStyle::None, false, true,
       false},
      {"rounded corners, the shadow moves with the picture", "#336699", 1, 0.3f, 0.45f, true, FrameStyle::None, false,
       false, false},
      {"rounded corners zoomed in, the shadow around the picture", "#336699", 1, 0.3f, 0.3f, true, FrameStyle::None,
       false, false, false, 1.3f},
      {"rounded corners zoomed to fill the canvas", "gradient", 1, 0.3f, 0.3f, true, FrameStyle::None, false, false,
       false, 2.0f},
      {"window frame zoomed in", "#336699", 1, 0.3f, 0.3f, true, FrameStyle::Window, false, false, false, 1.3f},
      {"cursor and caption over a square picture", "#336699", 1, 0.5f, 0.5f, false, FrameStyle::None, false, false,
       true, 1.0f, true, true},
      {"cursor and caption, flat colour alone", "#336699", 0, 0.5f, 0.5f, false, FrameStyle::None, false, false, true,
       1.0f, true, true},
      {"cursor and caption over a rounded picture", "#336699", 1, 0.5f, 0.5f, true, FrameStyle::None, false, false,
       true, 1.0f, true, true},
      {"cursor and caption, rounded picture on a gradient", "gradient", 1, 0.5f, 0.5f, true, FrameStyle::None, false,
       false, true, 1.0f, true, true},
      {"cursor and caption, rounded picture zoomed in", "#336699", 1, 0.3f, 0.3f, true, FrameStyle::None, false,
       false, false, 1.3f, true, true},
      {"cursor and caption, rounded picture zoomed to fill the canvas", "gradient", 1, 0.3f, 0.3f, true,
       FrameStyle::None, false, false, false, 2.0f, true, true},
      {"motion-blurred cursor over a rounded picture", "#336699", 1, 0.5f, 0.5f, true, FrameStyle::None, false,
       false, true, 1.0f, true, false, true},
      {"motion-blurred cursor and caption, the picture shrinks", "gradient", 0, 0.2f, 0.37f, false,
       FrameStyle::None, false, false, true, 1.0f, true, true, true},
  };
  const GpuFrame first = noise_picture(c().device, 3), second = noise_picture(c().device, 11);
  TwinPicture twin_first, twin_second;
  in_gamut_noise(twin_first, c().device, 5);
  in_gamut_noise(twin_second, c().device, 13);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scene s = k.tilt ? tilted_scene(0) : scene_with("#336699");
    s.effects.depthOfField = false;
    if (std::string(k.background) == "gradient") {
      SceneBackground::Gradient g;
      g.angleDeg = 30.0f;
      g.stops = {"#ff8800", "#0044ff"};
      s.background.value = g;
    } else {
      s.background.value = SceneBackground::Color{k.background};
    }
    s.effects.frame = k.frame;
    s.effects.roundnessFrac = k.rounded ? 0.2f : 0.0f;
    if (k.webcam) s.layout.preset = "corner";  // the webcam over the screen's bottom-right corner
    if (k.caption) {
      SceneAnnotation caption;
      caption.id = "caption";
      caption.kind = "text";
      caption.startSec = 0;
      caption.endSec = 60;
      caption.space = "frame";
      caption.x = 0.1f, caption.y = 0.8f, caption.w = 0.8f, caption.h = 0.12f;
      SceneAnnotationText text;
      text.content = "Save";
      text.color = "#ffffff";
      text.backgroundColor = "rgba(0, 0, 0, 0.6)";
      text.fontSizeRel = 0.08f;
      text.fontFamily = "DejaVu Sans";
      caption.text = text;
      s.annotations = {caption};
    }
    c().current_scene = s;
    c().cursor_track.reset();
    if (k.cursor) {
      c().render_params.cursorSize = 8;
      // Moving all along, with a click between the second and the third frame.
      c().cursor_track = CursorTrack::from_parts({{0.0f, 0.2f, 0.3f}, {10.0f, 0.8f, 0.7f}}, {5.15f}, {},
                                                 {{0.0f, true}});
    }
    c().render_params.cursorMotionBlur = 0.0f;
    if (k.cursor_blur) {
      // About 5 pixels in the last 1/60 s: three samples.
      c().render_params.cursorMotionBlur = 1.0f;
      c().cursor_track = CursorTrack::from_parts({{4.9f, 0.2f, 0.3f}, {5.3f, 0.8f, 0.7f}}, {5.15f}, {},
                                                 {{0.0f, true}});
    }
    c().source_time = 5.0f;
    c().render_params.shadow = k.shadow;
    c().render_params.webcamPresent = k.webcam;
    FeatureConfig config = plain_config();
    config.drop_shadows = k.shadow > 0;
    config.rounded_corners = k.rounded;
    auto frame = [&](const GpuFrame& picture, float padding, float zoom, float t) {
      c().render_params.padding = padding;
      c().cursor_time = t;
      c().timeline_time = t;
      if (k.zoom_after > 1.0f) c().current_scene->zoomRegions.clear();
      if (zoom > 1.0f) {
        SceneZoomRegion z;
        z.endSec = 60.0;
        z.scale = zoom;
        z.focusX = 0.45f;
        z.focusY = 0.55f;
        c().current_scene->zoomRegions = {z};
      }
      EXPECT_TRUE(render_frame(c(), picture, picture, 0.0f, config).has_value());
      auto rgba = c().read_frame_rgba();
      EXPECT_TRUE(rgba.has_value());
      return std::pair{rgba ? rgba->pixels : std::vector<std::uint8_t>{}, nv12_bytes(c())};
    };
    auto forget = [&] {
      c().backdrop_cache.reset();
      c().last_backing.reset();
      c().canvas_memo.reset();
      c().canvas_damage.reset();
    };
    // Built on: with the luma written as the picture is drawn, as exports do.
    forget();
    c().luma_with_pictures = true;
    frame(first, k.padding_before, 1.0f, 5.0f);
    frame(first, k.padding_before, 1.0f, 5.1f);  // a backdrop is kept once it repeats
    const auto built_on = frame(second, k.padding_after, k.zoom_after, 5.2f);
    EXPECT_EQ(c().canvas_memo.has_value(), k.kept);
    if (k.rounded && k.zoom_after < 2.0f && (k.zoom_after > 1.0f || k.padding_after != k.padding_before)) {
      EXPECT_FALSE(c().backdrop_cache.has_value()) << "a backdrop that changed is drawn, not kept";
    }
    forget();
    c().luma_with_pictures = false;
    const auto in_full = frame(second, k.padding_after, k.zoom_after, 5.2f);
    EXPECT_LE(worst_difference(built_on.first, in_full.first), 0) << "canvas";
    EXPECT_LE(worst_difference(built_on.second, in_full.second), 0) << "NV12";

    // With the picture's interior left to the owner, as video exports do: the frame it encodes
    // matches the frame drawn in full within the rounding of the two samplers (the colour's way
    // through RGB on the GPU, chroma sampled per 2 x 2 block on the CPU), frame after frame; the
    // interior is left wherever the picture is flat and nothing but a device stands in its way.
    forget();
    c().luma_with_pictures = true;
    c().direct_pictures = true;
    const auto exported = [&](const TwinPicture& picture, float padding, float zoom, float t) {
      c().screen_picture = picture.cpu;
      frame(picture.gpu, padding, zoom, t);
      auto bytes = exported_nv12(c());
      c().screen_picture = nullptr;
      return bytes;
    };
    const bool leaves_interior = !k.tilt;
    const std::size_t luma_bytes = std::size_t(c().width) * c().height;
    for (const auto& [padding, zoom, t] : {std::tuple{k.padding_before, 1.0f, 5.0f}, std::tuple{k.padding_before, 1.0f, 5.1f},
                                           std::tuple{k.padding_after, k.zoom_after, 5.2f}}) {
      SCOPED_TRACE(t);
      const TwinPicture& picture = t < 5.15f ? twin_first : twin_second;
      const auto direct = exported(picture, padding, zoom, t);
      EXPECT_EQ(c().direct_picture.has_value(), leaves_interior);
      const bool left = c().direct_picture.has_value();
      // The next frame builds on this one as the export's does: measured against a compositor
      // that starts afresh.
      const auto memo = c().canvas_memo;
      const auto damage = c().canvas_damage;
      const auto backdrop = c().backdrop_cache;
      const auto backing = c().last_backing;
      forget();
      c().direct_pictures = false;
      frame(picture.gpu, padding, zoom, t);
      const auto full = nv12_bytes(c());
      expect_nv12_near(direct, full, luma_bytes, 2, 12, ", interior left: " + std::to_string(left));
      c().canvas_memo = memo;
      c().canvas_damage = damage;
      c().backdrop_cache = backdrop;
      c().last_backing = backing;
      c().direct_pictures = true;
    }
    c().direct_pictures = false;
  }
}

// The screen's motion blur with a camera that stands still is the frame without it: every sample
// would read the same place. The pictures (the screen's, the webcam's) are then one sample each,
// drawn by the one-sample programs, so an export still writes the screen's interior on the CPU.
TEST_F(RenderFrameTest, MotionBlurWithAStillCameraIsTheFrameWithoutIt) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 17);
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  for (const float zoom : {1.0f, 1.6f}) {
    SCOPED_TRACE(zoom);
    const auto draw = [&](float blur, bool direct) {
      Scene s = scene_with("#336699");
      s.effects.motionBlur = blur;
      s.effects.roundnessFrac = 0.1f;
      if (zoom > 1.0f) {
        SceneZoomRegion z;
        z.endSec = 60.0;
        z.scale = zoom;
        z.focusX = 0.4f;
        z.focusY = 0.6f;
        s.zoomRegions = {z};
      }
      c().current_scene = s;
      c().render_params.padding = 0.2f;
      c().render_params.shadow = 1;
      c().render_params.webcamPresent = true;
      c().backdrop_cache.reset();
      c().last_backing.reset();
      c().canvas_memo.reset();
      c().canvas_damage.reset();
      c().direct_pictures = direct;
      c().luma_with_pictures = direct;
      c().screen_picture = picture.cpu;
      c().source_time = c().timeline_time = 5.0f;
      c().device.set_trace(true);
      EXPECT_TRUE(render_frame(c(), picture.gpu, picture.gpu, 0.0f, config).has_value());
      for (const gpu::TraceEvent& e : c().device.take_trace()) {
        EXPECT_NE(e.pixel_shader, "layer_ps_1") << "a still picture drawn by the blur's program";
      }
      c().device.set_trace(false);
      const bool left = c().direct_picture.has_value();
      auto bytes = direct ? exported_nv12(c()) : nv12_bytes(c());
      auto rgba = c().read_frame_rgba();
      c().screen_picture = nullptr;
      c().direct_pictures = c().luma_with_pictures = false;
      return std::tuple{rgba ? rgba->pixels : std::vector<std::uint8_t>{}, bytes, left};
    };
    const auto [sharp_rgba, sharp_nv12, sharp_left] = draw(0.0f, false);
    const auto [blurred_rgba, blurred_nv12, blurred_left] = draw(0.5f, false);
    EXPECT_EQ(worst_difference(sharp_rgba, blurred_rgba), 0) << "canvas";
    EXPECT_EQ(worst_difference(sharp_nv12, blurred_nv12), 0) << "NV12";
    const auto [direct_rgba, direct_nv12, direct_left] = draw(0.5f, true);
    const auto [plain_rgba, plain_nv12, plain_left] = draw(0.0f, true);
    EXPECT_TRUE(direct_left) << "the interior is the export's to write";
    EXPECT_EQ(direct_nv12, plain_nv12) << "the export writes the frame it writes without the blur";
  }
  c().render_params = RenderParams{};
}

// A screen zooming with its motion blur: the backdrop is left out where the blur's composite is
// opaque (most of the picture), and the frame is the one a fresh compositor draws after nothing,
// whatever the canvas held before (here a frame of another colour and picture).
TEST_F(RenderFrameTest, MovingBlurredScreenLeavesOutTheBackdropItCovers) {
  Scene s = scene_with("#336699");
  SceneBackground::Gradient g;
  g.angleDeg = 30.0f;
  g.stops = {"#ff8800", "#0044ff"};
  s.background.value = g;
  s.effects.motionBlur = 0.5f;
  s.zoomRegions = {ramped_zoom()};
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  const GpuFrame before = noise_picture(c().device, 7), moving = noise_picture(c().device, 9);
  for (const float roundness : {0.0f, 0.1f}) {
    SCOPED_TRACE(roundness);
    s.effects.roundnessFrac = roundness;
    const auto moving_frame = [&](Compositor& into) {
      into.current_scene = s;
      into.render_params.padding = 0.2f;
      into.render_params.shadow = 1;
      into.source_time = into.timeline_time = 1.1f;  // early on the ramp in: the picture inside the frame
      const FrameLayout layout = frame_layout_for(into, moving, moving, 0.0f, config);
      const BoxSet covered = moving_picture_pixels(into, layout.placement);
      EXPECT_FALSE(covered.empty());
      if (!covered.empty()) {
        const gpu::Box& rows = covered.front();
        EXPECT_GT(std::uint64_t(rows.right - rows.left) * (rows.bottom - rows.top), 160u * 90u / 3);
      }
      EXPECT_TRUE(render_frame(into, moving, moving, 0.0f, config).has_value());
      auto rgba = into.read_frame_rgba();
      EXPECT_TRUE(rgba.has_value());
      return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
    };
    // Another frame first: a red background behind another picture, still.
    Scene other = scene_with("#ff0000");
    c().current_scene = other;
    c().render_params.padding = 0.0f;
    c().source_time = c().timeline_time = 5.0f;
    ASSERT_TRUE(render_frame(c(), before, before, 0.0f, config).has_value());
    const auto built_on = moving_frame(c());

    auto made = Compositor::create(*device_, 160, 90);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    const auto fresh = moving_frame(*made);
    EXPECT_EQ(worst_difference(built_on, fresh), 0);
  }
  c().render_params = RenderParams{};
}

// A screen zooming with its motion blur: the export averages the picture's interior along its
// move on the CPU (a rounded one's rows and columns between its corners; the composite is drawn
// around them, and under a caption over them), and the encoded frame is the frame drawn in full;
// the shadow buffer holds nothing of the interior.
TEST_F(RenderFrameTest, AZoomingBlurredScreenLeftToTheExportIsTheFrameDrawnInFull) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 23);
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  struct Case {
    const char* what;
    float t;        // on the zoom's ramp in (2 s to 4 s, scale 2) or out
    float roundness;
    bool caption;   // a caption over the picture's bottom: the composite settled under it
    bool laptop = false;  // inside a laptop frame: the body's opening lets the picture show
  };
  const Case cases[] = {
      {"early on the ramp in, square", 1.1f, 0.0f, false},
      {"ramp in, rounded, caption over it", 1.3f, 0.1f, true},
      {"ramp out, rounded", 4.4f, 0.1f, false},
      {"inside a laptop frame, ramp in", 1.3f, 0.1f, false, true},
      {"inside a laptop frame, ramp out", 4.4f, 0.0f, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scene s = scene_with("#336699");
    s.effects.motionBlur = 0.5f;
    s.effects.roundnessFrac = k.roundness;
    if (k.laptop) s.effects.frame = FrameStyle::Laptop;
    s.zoomRegions = {ramped_zoom()};
    if (k.caption) {
      SceneAnnotation caption;
      caption.id = "caption";
      caption.kind = "text";
      caption.endSec = 60;
      caption.space = "frame";
      caption.x = 0.1f, caption.y = 0.6f, caption.w = 0.8f, caption.h = 0.12f;
      SceneAnnotationText text;
      text.content = "Save";
      text.color = "#ffffff";
      text.backgroundColor = "rgba(0, 0, 0, 0.6)";
      text.fontSizeRel = 0.08f;
      text.fontFamily = "DejaVu Sans";
      caption.text = text;
      s.annotations = {caption};
    }
    c().current_scene = s;
    c().render_params.padding = 0.2f;
    c().render_params.shadow = 1;
    const auto draw = [&](bool direct) {
      ExportedFrame frame = export_frame(c(), picture, k.t, config, direct);
      EXPECT_EQ(frame.direct.has_value(), direct);
      if (frame.direct) {
        EXPECT_TRUE(frame.direct->trail.has_value());
        const BoxSet& boxes = frame.direct->boxes;
        const gpu::Box& box = boxes.front();
        EXPECT_GT(std::uint64_t(box.right - box.left) * (box.bottom - box.top), 160u * 90u / (k.laptop ? 8 : 4));
        // A rounded picture's columns between its corners, above and below that box, too (and the
        // tall part of a body's opening).
        const bool columns = std::any_of(boxes.begin() + 1, boxes.end(), [&](const gpu::Box& b) {
          return b.bottom <= box.top || b.top >= box.bottom;
        });
        if (!k.laptop) {
          EXPECT_EQ(columns, k.roundness > 0.0f);
        }
      }
      return frame.nv12;
    };
    const auto full = draw(false);
    const auto direct = draw(true);
    expect_nv12_near(direct, full, std::size_t(c().width) * c().height, 2, 6);
  }
  c().render_params = RenderParams{};
}

// A screen zooming with its blur inside a device frame: the body, drawn into the buffer the
// composite averages, is drawn around its opening (transparent there, two pixels in), so not over
// the picture's interior the export averages itself; the encoded frame is the frame drawn in full. A laptop on the ramp in and out, a monitor on the ramp out.
TEST_F(RenderFrameTest, ABodyLaidOverAZoomingBlurredScreenLeavesItsOpeningOut) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 29);
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  struct Case {
    const char* what;
    FrameStyle frame;
    float before, t;  // two frames on the zoom's ramp (2 s to 4 s, scale 2)
  };
  const Case cases[] = {
      {"laptop, ramp in", FrameStyle::Laptop, 1.05f, 1.1f},
      {"laptop, ramp out", FrameStyle::Laptop, 4.5f, 4.4f},
      {"monitor, ramp out", FrameStyle::Monitor, 4.5f, 4.4f},
  };
  const auto area = [](const gpu::Box& b) { return std::uint64_t(b.right - b.left) * (b.bottom - b.top); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scene s = scene_with("#336699");
    s.effects.frame = k.frame;
    s.effects.motionBlur = 0.5f;
    s.zoomRegions = {ramped_zoom()};
    c().current_scene = s;
    c().render_params.padding = 0.3f;
    const auto second_frame = [&](bool direct) {
      forget_device_body();
      (void)export_frame(c(), picture, k.before, config, direct);
      return export_frame(c(), picture, k.t, config, direct);
    };
    const ExportedFrame direct = second_frame(true);
    ASSERT_TRUE(direct.direct.has_value() && direct.direct->trail.has_value());
    // The interior the export averages, and how much of it the body's draws cover.
    std::uint64_t interior = 0, drawn_over = 0;
    for (const gpu::Box& box : direct.direct->boxes) {
      interior += area(box);
      for (const gpu::Box& drawn : direct.body) {
        if (const auto both = box_intersection(box, drawn)) drawn_over += area(*both);
      }
    }
    EXPECT_GT(interior, 160u * 90u / 8);
    EXPECT_FALSE(direct.body.empty());
    EXPECT_LT(drawn_over, interior / 8);
    const ExportedFrame full = second_frame(false);
    expect_nv12_near(direct.nv12, full.nv12, std::size_t(c().width) * c().height, 2, 6);
  }
  c().render_params = RenderParams{};
}

// A live view (no owner writing pictures) averages a zooming blurred screen on the CPU where it is
// opaque, in bands on several threads at this size, and writes it into the canvas: the frame the GPU
// draws alone, within the chroma the CPU takes per 2 x 2 block.
TEST_F(RenderFrameTest, ALiveViewWritesTheBlurredScreenItAveragesIntoTheCanvas) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 31);
  auto made = Compositor::create(*device_, 1280, 720);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& big = *made;
  Scene s = scene_with("#336699");
  s.effects.motionBlur = 0.5f;
  s.zoomRegions = {ramped_zoom()};
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  const auto draw = [&](bool on_cpu) {
    big.current_scene = s;
    big.render_params.padding = 0.2f;
    big.render_params.shadow = 1;
    big.canvas_memo.reset();
    big.canvas_damage.reset();
    big.trails_on_canvas = on_cpu;
    big.screen_picture = picture.cpu;
    big.source_time = big.timeline_time = 1.3f;
    EXPECT_TRUE(render_frame(big, picture.gpu, picture.gpu, 0.0f, config).has_value());
    EXPECT_FALSE(big.direct_picture.has_value()) << "nothing is left to the owner";
    big.screen_picture = nullptr;
    auto rgba = big.read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
  };
  const auto gpu = draw(false);
  const auto cpu = draw(true);
  EXPECT_GT(worst_difference(gpu, cpu), 0) << "the CPU wrote the middle";
  EXPECT_LE(worst_difference(gpu, cpu), 24);
  // Most pixels are the same to a level or two.
  std::size_t close = 0;
  for (std::size_t i = 0; i < gpu.size(); ++i) close += std::abs(int(gpu[i]) - int(cpu[i])) <= 2;
  EXPECT_GT(close, gpu.size() * 9 / 10);
}

// A screen zooming over a still gradient or image background: the backing changes every frame, so
// the background around the picture comes from the copy kept of it alone; each frame, drawn over
// another, is the one a fresh compositor draws, and a background that changes is drawn again.
TEST_F(RenderFrameTest, ZoomingScreenOverAStillBackgroundHasThePixelsOfAFreshFrame) {
  const std::string wallpaper =
      (std::filesystem::temp_directory_path() / ("zoom_wallpaper_" + std::to_string(getpid()) + ".png")).string();
  {
    platform::image::RgbaImage noise(64, 36);
    for (std::size_t i = 0; i < noise.pixels.size(); ++i) {
      noise.pixels[i] = std::uint8_t(i % 4 == 3 ? 255 : (i * 37) % 251);
    }
    const auto png = platform::image::encode_png(noise);
    ASSERT_TRUE(png.has_value());
    std::ofstream(wallpaper, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
  SceneBackground::Gradient gradient;
  gradient.angleDeg = 30.0f;
  gradient.stops = {"#ff8800", "#0044ff"};
  SceneBackground::Gradient other = gradient;
  other.angleDeg = 120.0f;
  SceneBackground::Image image;
  image.path = wallpaper;
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  const GpuFrame picture = noise_picture(c().device, 5);
  auto made = Compositor::create(*device_, 160, 90);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& fresh = *made;
  const struct {
    SceneBackground background;
    float zoom;
  } frames[] = {{{gradient}, 1.2f}, {{gradient}, 1.3f}, {{gradient}, 1.45f}, {{other}, 1.5f},
                {{other}, 1.6f},    {{image}, 1.3f},    {{image}, 1.35f},   {{image}, 1.4f}};
  const auto draw = [&](Compositor& into, const SceneBackground& background, float zoom) {
    Scene s = scene_with("#336699");
    s.background = background;
    s.effects.roundnessFrac = 0.1f;
    SceneZoomRegion z;
    z.endSec = 60.0;
    z.scale = zoom;
    z.focusX = 0.4f;
    z.focusY = 0.6f;
    s.zoomRegions = {z};
    into.current_scene = s;
    into.render_params.padding = 0.3f;
    into.render_params.shadow = 1;
    into.source_time = into.timeline_time = 5.0f;
    EXPECT_TRUE(render_frame(into, picture, picture, 0.0f, config).has_value());
    auto rgba = into.read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
  };
  c().backdrop_cache.reset();
  c().last_backing.reset();
  c().background_alone.reset();
  int kept = 0;
  const GpuFrame stale = noise_picture(c().device, 11);
  for (const auto& f : frames) {
    SCOPED_TRACE(f.zoom);
    // The canvas holds another frame first: whatever the copy leaves out shows.
    c().current_scene = scene_with("#ff0000");
    c().render_params.padding = 0.05f;
    EXPECT_TRUE(render_frame(c(), stale, stale, 0.0f, config).has_value());
    const auto built_on = draw(c(), f.background, f.zoom);
    kept += c().background_alone.has_value();
    fresh.backdrop_cache.reset();
    fresh.last_backing.reset();
    fresh.background_alone.reset();
    fresh.canvas_memo.reset();
    EXPECT_EQ(worst_difference(built_on, draw(fresh, f.background, f.zoom)), 0);
  }
  EXPECT_GE(kept, 5) << "the background alone was kept";

  // A tilted screen drawn over the image onto c() (after a frame of another scene) and onto a fresh
  // compositor: the same pixels, the image copied back onto c()'s canvas; `moving`: whether the
  // screen goes through the shadow buffer.
  const auto tilted_over_image = [&](Scene s, float padding, float t, bool moving) {
    s.background = SceneBackground{image};
    const auto frame = [&](Compositor& into) {
      into.current_scene = s;
      into.render_params.padding = padding;
      into.render_params.shadow = 1;
      into.source_time = into.timeline_time = t;
      into.device.set_trace(true);
      EXPECT_TRUE(render_frame(into, picture, picture, 0.0f, config).has_value());
      const auto trace = into.device.take_trace();
      into.device.set_trace(false);
      EXPECT_EQ(drew_into(trace, "shadow"), moving);
      if (&into == &c()) {
        EXPECT_TRUE(std::ranges::any_of(trace, [](const gpu::TraceEvent& e) {
          return e.kind == gpu::TraceEvent::Kind::copy && !e.targets.empty() && e.targets[0] == "canvas";
        })) << "the image copied back";
      }
      auto rgba = into.read_frame_rgba();
      EXPECT_TRUE(rgba.has_value());
      return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
    };
    c().current_scene = scene_with("#ff0000");
    c().render_params.padding = 0.05f;
    EXPECT_TRUE(render_frame(c(), stale, stale, 0.0f, config).has_value());
    const auto built_on = frame(c());
    fresh.backdrop_cache.reset();
    fresh.last_backing.reset();
    fresh.background_alone.reset();
    fresh.canvas_memo.reset();
    EXPECT_EQ(worst_difference(built_on, frame(fresh)), 0);
  };

  // A screen tilting on its zoom's ramp with motion blur goes through the shadow buffer and has no
  // interior the backdrop may leave out: the image comes back whole from its copy.
  kept = 0;
  for (const float t : {1.3f, 1.4f, 1.5f}) {
    SCOPED_TRACE(t);
    Scene s = tilted_scene(0);
    s.effects.motionBlur = 0.5f;
    s.zoomRegions[0].startSec = 2.0;
    s.zoomRegions[0].scale = 1.6f;
    tilted_over_image(s, 0.2f, t, true);
    kept += c().background_alone.has_value();
  }
  EXPECT_EQ(kept, 3) << "the background alone was kept";

  // A tilted laptop holding its zoom while its body turns a little from frame to frame (here its
  // padding changes): the backing changes every frame, and the image comes back whole from its copy.
  for (const float padding : {0.2f, 0.21f, 0.22f}) {
    SCOPED_TRACE(padding);
    Scene s = tilted_scene(0);
    s.effects.frame = FrameStyle::Laptop;
    tilted_over_image(s, padding, 5.0f, false);
  }
  c().render_params = RenderParams{};
  std::filesystem::remove(wallpaper);
}

// The decoded frame of `picture` as a full-range planar frame of the same bytes: the texture then
// holds what the upload's scaler made of other values.
AVFrame* full_range_copy(const AVFrame& nv12) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUVJ420P;
  f->width = nv12.width;
  f->height = nv12.height;
  EXPECT_GE(av_frame_get_buffer(f, 0), 0);
  for (int y = 0; y < nv12.height; ++y) {
    std::memcpy(f->data[0] + y * f->linesize[0], nv12.data[0] + y * nv12.linesize[0], std::size_t(nv12.width));
  }
  for (int y = 0; y < (nv12.height + 1) / 2; ++y) {
    for (int x = 0; x < (nv12.width + 1) / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = nv12.data[1][y * nv12.linesize[1] + 2 * x];
      f->data[2][y * f->linesize[2] + x] = nv12.data[1][y * nv12.linesize[1] + 2 * x + 1];
    }
  }
  return f;
}

// A full-range recording's decoded frames are not what its texture holds (the upload moves them
// into limited range): the export leaves no picture to itself for them, still or moving, the depth
// of field's copy is drawn from the texture, and a full-range webcam's middle is not written on the
// CPU; the frame is the one drawn in full.
TEST_F(RenderFrameTest, AFullRangePictureIsDrawnFromItsTexture) {
  TwinPicture picture, full_range;
  in_gamut_noise(picture, c().device, 47);
  in_gamut_noise(full_range, c().device, 47);
  av_frame_free(&full_range.cpu);
  full_range.cpu = full_range_copy(*picture.cpu);
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  c().render_params.padding = 0.2f;
  c().render_params.shadow = 1;
  for (const float t : {5.0f, 1.3f}) {  // still, and on a blurred zoom's ramp
    SCOPED_TRACE(t);
    Scene s = scene_with("#336699");
    s.effects.roundnessFrac = 0.2f;
    s.effects.motionBlur = 0.5f;
    s.zoomRegions = {ramped_zoom()};
    c().current_scene = s;
    EXPECT_TRUE(export_frame(c(), picture, t, config, true).direct.has_value()) << "limited range";
    const ExportedFrame direct = export_frame(c(), full_range, t, config, true);
    EXPECT_FALSE(direct.direct.has_value());
    EXPECT_EQ(direct.nv12, export_frame(c(), full_range, t, config, false).nv12);
  }
  c().render_params = RenderParams{};

  c().current_scene = tilted_scene(0);
  c().source_time = 5.0f;
  c().screen_picture = full_range.cpu;
  c().device.set_trace(true);
  EXPECT_TRUE(render_frame(c(), full_range.gpu, full_range.gpu, 0.0f, plain_config()).has_value());
  const auto trace = c().device.take_trace();
  c().device.set_trace(false);
  c().screen_picture = nullptr;
  EXPECT_TRUE(drew_into(trace, "depth_of_field"));

  // A full-range webcam keeps its middle on the GPU.
  Scene s = scene_with("#336699");
  s.layout.preset = "corner";
  s.layout.webcamShape = "circle";
  s.layout.webcamSize = 1.6f;
  c().current_scene = s;
  c().render_params = render_params_from_scene(s);
  c().render_params.webcamPresent = true;
  const ExportedFrame gpu_middle = export_frame(c(), picture, 5.0f, config, true, &full_range);
  const ExportedFrame offered = export_frame(c(), picture, 5.0f, config, true, &full_range, true);
  const auto square_draws = [](const ExportedFrame& f) {
    const auto found = f.draws.find("layer_ps_20");
    return found == f.draws.end() ? 0 : found->second;
  };
  EXPECT_EQ(square_draws(offered), square_draws(gpu_middle));
  EXPECT_EQ(offered.nv12, gpu_middle.nv12);
  c().render_params = RenderParams{};
}

// A rounded picture: the export writes its interior and the rows between its corners above and
// below it, and the encoded frame is the frame drawn in full.
TEST_F(RenderFrameTest, ARoundedPictureLeavesItsRowsBetweenTheCornersToTheExport) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 29);
  Scene s = scene_with("#336699");
  s.effects.roundnessFrac = 0.2f;
  c().current_scene = s;
  c().render_params.padding = 0.2f;
  c().render_params.shadow = 1;
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  config.rounded_corners = true;
  const auto draw = [&](bool direct) {
    ExportedFrame frame = export_frame(c(), picture, 5.0f, config, direct);
    if (direct) {
      EXPECT_TRUE(frame.direct.has_value());
      if (frame.direct) {
        EXPECT_EQ(frame.direct->boxes.size(), 3u) << "the band and two strips";
      }
    }
    return frame.nv12;
  };
  const auto direct = draw(true);
  const auto full = draw(false);
  expect_nv12_near(direct, full, std::size_t(c().width) * c().height, 2, 12);
  c().render_params = RenderParams{};
}

// A blur annotation reads the canvas around it: when the export writes the picture's interior
// itself, the picture is drawn first wherever the blur reaches (and there only), and the encoded
// frame matches the frame drawn in full.
TEST_F(RenderFrameTest, ABlurAnnotationFindsThePictureLeftToTheExport) {
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 21);
  Scene s = scene_with("#336699");
  SceneAnnotation blur;
  blur.id = "blur";
  blur.kind = "blur";
  blur.endSec = 60;
  blur.x = 0.3f, blur.y = 0.3f, blur.w = 0.3f, blur.h = 0.3f;
  c().render_params.padding = 0.2f;
  c().render_params.shadow = 1;
  FeatureConfig config = plain_config();
  config.drop_shadows = true;
  bool light = true;
  const auto draw = [&](bool direct) {
    ExportedFrame frame = export_frame(c(), picture, 5.0f, config, direct);
    // Only the part of the picture a light blur reads is drawn: the rest is still the export's.
    if (light) {
      EXPECT_EQ(frame.direct.has_value(), direct);
    }
    return frame.nv12;
  };
  // A light and a strong blur (deeper levels of the snapshot), and blocks.
  for (const auto& [style, intensity] : {std::pair{"blur", 10.0f}, std::pair{"blur", 40.0f}, std::pair{"blocks", 10.0f}}) {
    SCOPED_TRACE(std::string(style) + " " + std::to_string(intensity));
    blur.blur = SceneAnnotationBlur{style, "oval", "black", intensity, 12, std::nullopt};
    light = intensity < 20.0f;  // a strong one reads the snapshot's small levels, made of the whole canvas
    s.annotations = {blur};
    c().current_scene = s;
    const auto direct = draw(true);
    const auto full = draw(false);
    expect_nv12_near(direct, full, std::size_t(c().width) * c().height, 2, 12);
  }
  c().render_params = RenderParams{};
}

// The pixels a picture surely replaces: a square picture's inner box; for a rounded one drawn in
// pieces, the band of the cross between its corner boxes (k = ceil(1.5 r) + 2 pixels high); none
// for what may let the backdrop show anywhere.
TEST(CanvasReuse, PictureInteriors) {
  struct Case {
    const char* what;
    std::array<float, 4> dst;
    float radius, alpha;
    std::optional<gpu::Box> want;
  };
  const Case cases[] = {
      {"square", {0.1f, 0.2f, 0.5f, 0.5f}, 0, 1, gpu::Box{16, 18, 96, 63}},
      {"rounded: rows k below the top and above the bottom", {0.1f, 0.2f, 0.5f, 0.5f}, 4, 1, gpu::Box{16, 26, 96, 55}},
      {"rounded, partly off the canvas", {-0.2f, 0.5f, 0.5f, 0.9f}, 4, 1, gpu::Box{0, 53, 48, 90}},
      {"rounded, larger than the canvas", {-0.5f, -0.5f, 2.0f, 2.0f}, 10, 1, gpu::Box{0, 0, 160, 90}},
      {"rounded and faded", {0.1f, 0.2f, 0.5f, 0.5f}, 4, 0.5f, std::nullopt},
      {"corners meeting: drawn whole", {0.1f, 0.2f, 0.1f, 0.1f}, 20, 1, std::nullopt},
  };
  for (const Case& k : cases) {
    Layer layer;
    layer.dst = k.dst;
    layer.quad_px = {k.dst[2] * 160, k.dst[3] * 90};
    layer.radius_px = k.radius;
    layer.mode = 0.0f;
    layer.color = {0, 0, 0, k.alpha};
    layer.mb = {1.0f, 0.0f, 0.0f, 0.0f};
    const auto got = picture_interior(layer, 160, 90);
    EXPECT_EQ(got.has_value(), k.want.has_value()) << k.what;
    if (got && k.want) {
      EXPECT_TRUE(got->left == k.want->left && got->top == k.want->top && got->right == k.want->right &&
                  got->bottom == k.want->bottom)
          << k.what << ": " << got->left << "," << got->top << "," << got->right << "," << got->bottom;
    }
  }
}

TEST(CanvasReuse, CoversAndBoxes) {
  struct Case {
    const char* what;
    std::array<float, 4> dst;
    float radius, alpha, taps, mask;
    std::optional<PixelCover> want;
  };
  const Case cases[] = {
      {"whole pixels", {0.1f, 0.2f, 0.5f, 0.5f}, 0, 1, 1, 0, PixelCover{{16, 18, 96, 63}, {16, 18, 96, 63}}},
      {"pixel centres on no edge", {0.1025f, 0.2f, 0.5f, 0.5f}, 0, 1, 1, 0, PixelCover{{16, 18, 96, 63}, {16, 18, 96, 63}}},
      {"a pixel centre on the left edge", {16.5f / 160, 0.2f, 0.5f, 0.5f}, 0, 1, 1, 0,
       PixelCover{{17, 18, 96, 63}, {16, 18, 97, 63}}},
      {"partly off the canvas", {-0.2f, 0.5f, 0.5f, 0.9f}, 0, 1, 1, 0, PixelCover{{0, 45, 48, 90}, {0, 45, 48, 90}}},
      {"rounded", {0.1f, 0.2f, 0.5f, 0.5f}, 4, 1, 1, 0, std::nullopt},
      {"faded", {0.1f, 0.2f, 0.5f, 0.5f}, 0, 0.99f, 1, 0, std::nullopt},
      {"motion samples", {0.1f, 0.2f, 0.5f, 0.5f}, 0, 1, 8, 0, std::nullopt},
      {"person mask", {0.1f, 0.2f, 0.5f, 0.5f}, 0, 1, 1, 1, std::nullopt},
  };
  for (const Case& k : cases) {
    Layer layer;
    layer.dst = k.dst;
    layer.radius_px = k.radius;
    layer.mode = 0.0f;
    layer.color = {0, 0, 0, k.alpha};
    layer.mb = {k.taps, 1.0f, 0.0f, 0.0f};
    layer.fx = {1.0f, 1.0f, k.mask, 0.0f};
    const auto got = opaque_cover(layer, 160, 90);
    EXPECT_EQ(got.has_value(), k.want.has_value()) << k.what;
    if (got && k.want) {
      EXPECT_EQ(*got, *k.want) << k.what << ": inner " << got->inner.left << "," << got->inner.top << ","
                               << got->inner.right << "," << got->inner.bottom << " outer " << got->outer.left
                               << "," << got->outer.top << "," << got->outer.right << "," << got->outer.bottom;
    }
  }

  // A box less another: the rows above and below, then the columns beside.
  const BoxList ring = box_difference({10, 10, 50, 40}, {20, 15, 30, 35});
  ASSERT_EQ(ring.count, 4u);
  std::uint32_t area = 0;
  for (std::uint32_t i = 0; i < ring.count; ++i) {
    const gpu::Box& b = ring.boxes[i];
    area += (b.right - b.left) * (b.bottom - b.top);
  }
  EXPECT_EQ(area, 40u * 30u - 10u * 20u);
  EXPECT_EQ(box_difference({10, 10, 50, 40}, {0, 0, 60, 60}).count, 0u);
  const BoxList apart = box_difference({10, 10, 50, 40}, {60, 0, 70, 60});
  ASSERT_EQ(apart.count, 1u);
  EXPECT_EQ(apart.boxes[0].right, 50u);
  EXPECT_EQ(box_difference({10, 10, 50, 40}, {0, 20, 60, 60}).count, 1u);  // the rows above
  EXPECT_TRUE(box_contains({0, 0, 10, 10}, {2, 2, 2, 9}));  // an empty box
  EXPECT_FALSE(box_contains({0, 0, 10, 10}, {2, 2, 11, 9}));
  EXPECT_EQ(box_intersection({10, 10, 50, 40}, {20, 0, 70, 15}), (gpu::Box{20, 10, 50, 15}));
  EXPECT_FALSE(box_intersection({10, 10, 50, 40}, {50, 0, 70, 60}));  // touching: no pixel shared
  const BoxSet left = boxes_without({{0, 0, 40, 20}, {60, 0, 80, 20}}, {{10, 0, 30, 20}, {70, 0, 90, 10}});
  // The columns either side of the first cut; the rows below the second and the pixels left of it.
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], (gpu::Box{0, 0, 10, 20}));
  EXPECT_EQ(left[1], (gpu::Box{30, 0, 40, 20}));
  EXPECT_EQ(left[2], (gpu::Box{60, 10, 80, 20}));
  EXPECT_EQ(left[3], (gpu::Box{60, 0, 70, 10}));
  const gpu::Box even = box_to_even({3, 5, 8, 9}, 160, 90);
  EXPECT_EQ(even.left, 2u);
  EXPECT_EQ(even.top, 4u);
  EXPECT_EQ(even.right, 8u);
  EXPECT_EQ(even.bottom, 10u);
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

ScreenPlacement device_placement(std::uint8_t style, float W, float H) {
  ScreenPlacement p;
  p.content_rect = {0.3f, 0.2f, 0.4f, 0.5f};
  p.prev_content_rect = p.content_rect;
  p.device_style = style;
  p.device_theme = 0;
  p.bezel = device_insets(style, W, H, 0.4f * W, 0.5f * H);
  return p;
}

// A caption over the picture is drawn over its ink only: the exported frame keeps, outside the
// ink's 2 x 2 blocks, exactly the pixels it has without the caption (the picture left to the export included),
// and matches the frame drawn in full as any exported frame does.
TEST_F(RenderFrameTest, ACaptionChangesTheExportedFrameOnlyUnderItsInk) {
  if (!c().text_renderer) GTEST_SKIP() << "no text renderer";
  TwinPicture picture;
  in_gamut_noise(picture, c().device, 23);
  Scene s = scene_with("#336699");
  SceneAnnotation caption;
  caption.id = "caption";
  caption.kind = "text";
  caption.endSec = 60;
  caption.space = "frame";
  caption.x = 0.1f, caption.y = 0.3f, caption.w = 0.8f, caption.h = 0.4f;
  SceneAnnotationText text;
  text.content = "Hi";
  text.color = "#ffffff";
  text.fontSizeRel = 0.3f;
  text.fontFamily = "DejaVu Sans";
  text.textAlign = "center";
  caption.text = text;
  c().render_params.padding = 0.1f;
  FeatureConfig config = plain_config();
  const auto draw = [&](bool with_caption, bool direct) {
    s.annotations.clear();
    if (with_caption) s.annotations = {caption};
    c().current_scene = s;
    ExportedFrame frame = export_frame(c(), picture, 5.0f, config, direct);
    EXPECT_EQ(frame.direct.has_value(), direct);
    return frame;
  };
  // The draws with a picture program.
  const auto picture_draws = [](const ExportedFrame& frame) {
    int n = 0;
    for (const char* program : {"layer_ps_8", "layer_ps_20", "layer_ps_22"}) {
      n += frame.draws.contains(program) ? frame.draws.at(program) : 0;
    }
    return n;
  };
  const ExportedFrame bare_frame = draw(false, true);
  const ExportedFrame captioned_frame = draw(true, true);
  const std::vector<std::uint8_t>& bare = bare_frame.nv12;
  const std::vector<std::uint8_t>& captioned = captioned_frame.nv12;
  // The picture under the caption's ink is sampled on the CPU and written into the canvas, as the
  // export samples the rest of it: no draw of the picture program.
  EXPECT_EQ(picture_draws(captioned_frame), picture_draws(bare_frame));
  ASSERT_TRUE(c().text_textures.contains("caption"));
  const CachedTexture& texture = c().text_textures.at("caption");
  const auto rect = annotation_rect(caption, CanvasRect{0, 0, 1, 1}, float(c().width), float(c().height));
  ASSERT_TRUE(rect);
  const auto layer = text_layer(*rect, annotation_animation(std::nullopt, 0.0f, 60000.0f), float(c().width),
                                float(c().height));
  ASSERT_TRUE(layer);
  const auto ink = texture_ink_pixels(*layer, texture.ink, texture.width, texture.height, c().width, c().height);
  ASSERT_TRUE(ink);
  const auto quad = quad_cover(*layer, c().width, c().height);
  ASSERT_TRUE(quad);
  const auto area = [](const gpu::Box& b) { return std::size_t(b.right - b.left) * (b.bottom - b.top); };
  ASSERT_GT(area(quad->outer), 2 * area(*ink)) << "the quad is mostly transparent";
  const gpu::Box chroma_ink = box_to_even(*ink, c().width, c().height);
  int inside = 0, outside = 0;
  for (std::uint32_t y = 0; y < c().height; ++y) {
    for (std::uint32_t x = 0; x < c().width; ++x) {
      const std::size_t at = std::size_t(y) * c().width + x;
      if (bare[at] == captioned[at]) continue;
      const gpu::Box& b = chroma_ink;  // the picture is settled in whole 2 x 2 blocks
      (x >= b.left && x < b.right && y >= b.top && y < b.bottom ? inside : outside) += 1;
    }
  }
  const std::size_t luma_bytes = std::size_t(c().width) * c().height;
  for (std::uint32_t y = 0; y < c().height / 2; ++y) {
    for (std::uint32_t x = 0; x < c().width; ++x) {
      const std::size_t at = luma_bytes + std::size_t(y) * c().width + x;
      const std::uint32_t px = x & ~1u, py = 2 * y;
      const bool in_ink = px >= chroma_ink.left && px < chroma_ink.right && py >= chroma_ink.top && py < chroma_ink.bottom;
      if (bare[at] != captioned[at] && !in_ink) ++outside;
    }
  }
  EXPECT_GT(inside, 20) << "the caption shows";
  EXPECT_EQ(outside, 0);
  const auto full = draw(true, false).nv12;
  expect_nv12_near(captioned, full, luma_bytes, 2, 12);
  c().render_params = RenderParams{};
}

// A webcam's opaque middle is sampled on the CPU and written into the canvas when the owner writes
// pictures (an export), as the screen's interior is: the frame it encodes is the frame drawn in
// full within the samplers' rounding, mirrored or not, with one draw of the square picture program
// fewer (the middle's).
TEST_F(RenderFrameTest, AWebcamsMiddleIsWrittenOnTheCpuAsTheExportWritesThePicture) {
  TwinPicture screen;
  in_gamut_noise(screen, c().device, 31);
  TwinPicture webcam;
  in_gamut_noise(webcam, c().device, 37);
  FeatureConfig config = plain_config();
  config.rounded_corners = true;
  config.drop_shadows = true;
  for (const bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirrored" : "as recorded");
    Scene s = scene_with("#336699");
    s.layout.preset = "corner";
    s.layout.webcamShape = "circle";
    s.layout.webcamMirror = mirror;
    s.layout.webcamSize = 1.6f;
    c().current_scene = s;
    c().render_params = render_params_from_scene(s);
    c().render_params.webcamPresent = true;
    c().render_params.padding = 0.1f;
    const ExportedFrame full = export_frame(c(), screen, 5.0f, config, false, &webcam);
    const ExportedFrame gpu_middle = export_frame(c(), screen, 5.0f, config, true, &webcam);
    const ExportedFrame cpu_middle = export_frame(c(), screen, 5.0f, config, true, &webcam, true);
    EXPECT_EQ(cpu_middle.draws.at("layer_ps_20"), gpu_middle.draws.at("layer_ps_20") - 1)
        << "the middle is not drawn on the GPU";
    expect_nv12_near(cpu_middle.nv12, full.nv12, std::size_t(c().width) * c().height, 2, 12);
  }
  c().render_params = RenderParams{};
}

TEST_F(RenderFrameTest, DeviceModelSilhouetteAndScreenOpening) {
  const float W = 160, H = 90;
  auto draw_on_white = [&](const Layer& layer) {
    bind_canvas_pipeline(c());
    c().device.clear_render_target_view(c().targets.canvas_rtv, {1, 1, 1, 1});
    EXPECT_TRUE(draw_layer(c(), layer).has_value());
    auto rgba = c().read_frame_rgba();
    platform::image::RgbaImage image(rgba->width, rgba->height);
    image.pixels = rgba->pixels;
    return image;
  };
  for (std::uint8_t style : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    SCOPED_TRACE(int(style));
    auto mesh = device_frame_mesh(device_placement(style, W, H), W, H);
    ASSERT_TRUE(mesh.has_value());
    // The device: the opening is transparent (white shows), the bezel just inside the body
    // outline is drawn.
    const auto body = draw_on_white(*mesh);
    expect_colour(at(body, 80, 40), {1, 1, 1, 1}, 1.0f / 255, "screen opening");
    EXPECT_LT(at(body, 80, 18)[0], 0.5f) << "top bezel";
    // The silhouette (softness 4): black over the body, white far from it.
    Layer shadow = *mesh;
    shadow.dst_prev[3] = 4.0f;
    const auto silhouette = draw_on_white(shadow);
    expect_colour(at(silhouette, 80, 40), {0, 0, 0, 1}, 1.0f / 255, "silhouette centre");
    expect_colour(at(silhouette, 2, 2), {1, 1, 1, 1}, 1.0f / 255, "far corner");
    // Below the body only the laptop (deck) and the monitor (stand) cover the background.
    const float below = at(silhouette, 80, 66)[0];
    if (style == 2) {
      EXPECT_GT(below, 0.9f);
    } else {
      EXPECT_LT(below, 0.5f);
    }
  }
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

// A rounded picture drawn in pieces (corners rounded, the cross between them square) has the
// pixels of one draw of the rounded program, for plain, joined, fractional, clipped and small
// quads; the pieces are used only where there is room for them.
TEST_F(RenderFrameTest, RoundedPictureInPiecesHasThePixelsOfOneDraw) {
  Compositor& k = c();
  std::vector<std::uint8_t> bytes(64 * 36 * 3 / 2);
  std::uint32_t seed = 7;
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = std::uint8_t(16 + (seed >> 24) % 220);
  }
  const GpuFrame picture = test::nv12_picture(k.device, 64, 36, bytes);
  auto views = import_decoded_frame(k, picture);
  ASSERT_TRUE(views.has_value());
  struct Case {
    const char* what;
    std::array<float, 4> dst;
    float radius;
    std::array<float, 4> mb;
    float alpha;
    std::size_t draws;
  };
  const Case cases[] = {
      {"plain", {0.1f, 0.1f, 0.8f, 0.8f}, 8, {1, 0, 0, 0}, 1, 7},
      {"joined under a title bar", {0.1f, 0.1f, 0.8f, 0.8f}, 10, {1, 0, 6, 1}, 1, 7},
      {"fractional and faded", {0.123f, 0.077f, 0.61f, 0.7f}, 5.3f, {1, 0, 0, 0}, 0.7f, 7},
      {"partly off the canvas", {-0.1f, 0.5f, 0.6f, 0.7f}, 12, {1, 0, 0, 0}, 1, 7},
      {"too small for pieces", {0.4f, 0.4f, 0.1f, 0.1f}, 10, {1, 0, 0, 0}, 1, 1},
  };
  for (const Case& k2 : cases) {
    SCOPED_TRACE(k2.what);
    Layer layer;
    layer.dst = k2.dst;
    layer.src = {0, 0, 1, 1};
    layer.quad_px = {k2.dst[2] * 160.0f, k2.dst[3] * 90.0f};
    layer.radius_px = k2.radius;
    layer.mode = 0;
    layer.color = {0, 0, 0, k2.alpha};
    layer.mb = k2.mb;
    auto draw_with = [&](bool pieces) {
      bind_canvas_pipeline(k);
      k.device.clear_render_target_view(k.targets.canvas_rtv, {0.1f, 0.2f, 0.3f, 1});
      k.device.set_shader_resource(0, views->luma);
      k.device.set_shader_resource(1, views->chroma);
      k.device.set_trace(true);
      auto drawn = pieces ? draw_picture_layer(k, layer) : draw_layer(k, layer);
      EXPECT_TRUE(drawn.has_value());
      const std::size_t draws = k.device.take_trace().size();
      k.device.set_trace(false);
      if (pieces) {
        EXPECT_EQ(draws, k2.draws);
      }
      auto rgba = k.read_frame_rgba();
      EXPECT_TRUE(rgba.has_value());
      return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
    };
    const auto whole = draw_with(false);
    const auto pieces = draw_with(true);
    ASSERT_EQ(whole.size(), pieces.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) differing += whole[i] != pieces[i];
    EXPECT_EQ(differing, 0u);
  }
  k.device.set_shader_resource(0, nullptr);
  k.device.set_shader_resource(1, nullptr);
}

}  // namespace
}  // namespace skylume
