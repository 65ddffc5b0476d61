// The per-frame layout evaluation, without a GPU: frame times, presets, zoom at t and at the
// previous time, crops, camera-full-screen weights, click punch windows, corner radii, insets and
// the footage quad.
#include "compositor/src/frame/frame_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace skylume {
namespace {

constexpr float kEps = 1e-5f;

Scene base_scene(const std::string& preset = "no-webcam") {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.sourceStartSec = 0.0;
  clip.sourceEndSec = 10.0;
  s.clips = {clip};
  s.layout.preset = preset;
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#102030"};
  return s;
}

FrameLayoutInputs inputs(const Scene* scene, float W = 1920, float H = 1080) {
  FrameLayoutInputs in;
  in.scene = scene;
  in.canvas_w = W;
  in.canvas_h = H;
  in.screen_w = 1920;
  in.screen_h = 1080;
  in.webcam_w = 640;
  in.webcam_h = 480;
  return in;
}

void expect_rect(const CanvasRect& got, const CanvasRect& want, float eps = kEps) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.w, want.w, eps);
  EXPECT_NEAR(got.h, want.h, eps);
}

TEST(FrameLayout, FrameTimes) {
  // No slots: frame index / 60 for every time; previous time one frame earlier.
  auto in = inputs(nullptr);
  in.frame_index = 0;
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_EQ(L.t, 0.0f);
  EXPECT_EQ(L.anim_time, 0.0f);
  EXPECT_NEAR(L.prev_t, -1.0f / 60.0f, 1e-7);

  in.frame_index = 90;
  in.source_time = 7.25f;
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.t, 7.25f);
  EXPECT_EQ(L.anim_time, 1.5f);
  EXPECT_EQ(L.cursor_t, 1.5f);
  in.timeline_time = 3.0f;
  in.cursor_time = 7.0f;
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.anim_time, 3.0f);
  EXPECT_EQ(L.cursor_t, 7.0f);

  // A speed region of 2x: one output frame earlier is two source frames earlier.
  Scene s = base_scene();
  s.speedRegions = {SceneSpeedRegion{std::nullopt, 0.0, 10.0, 2.0}};
  auto sin = inputs(&s);
  sin.source_time = 5.0f;
  L = evaluate_frame_layout(sin);
  EXPECT_NEAR(L.prev_t, 5.0f - 2.0f / 60.0f, 1e-5);
  // A region of another clip does not apply.
  s.speedRegions[0].clipIndex = 3;
  L = evaluate_frame_layout(sin);
  EXPECT_NEAR(L.prev_t, 5.0f - 1.0f / 60.0f, 1e-5);
}

TEST(FrameLayout, PresetRows) {
  struct Case {
    const char* preset;
    CanvasRect screen;  // after the aspect fit of a 16:9 picture on a 16:9 canvas
    float screen_px;
    SceneRect webcam;
  };
  const float dual_w = 0.5625f * 1080.0f * (16.0f / 9.0f) / 1920.0f;
  const Case cases[] = {
      {"dual-frame", {0.035f + (0.6f - dual_w) / 2, 0.22f, dual_w, 0.5625f}, 20,
       {0.7f, 0.25925925f, 0.27083334f, 0.4814815f}},
      {"vertical-stack", {0.24f, 0.04f, 0.52f, 0.52f}, 20,
       {0.40625f, 0.6f, 0.1875f, 0.33333334f}},
      {"no-webcam", {0, 0, 1, 1}, 24, {2, 2, 0, 0}},
      {"Dual-Frame", {0, 0, 1, 1}, 24, {0.8125f, 0.6666667f, 0.16666667f, 0.2962963f}},
      {"", {0, 0, 1, 1}, 24, {0.8125f, 0.6666667f, 0.16666667f, 0.2962963f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    Scene s = base_scene(c.preset);
    FrameLayout L = evaluate_frame_layout(inputs(&s));
    expect_rect(L.screen_rect.now, c.screen, 1e-4f);
    expect_rect(L.placement.content_rect, c.screen, 1e-4f);
    EXPECT_EQ(L.preset.now.screen_px, c.screen_px);
    EXPECT_EQ(L.preset.now.webcam, c.webcam);
    EXPECT_EQ(L.preset.prev, L.preset.now);
    EXPECT_EQ(L.placement.preset, std::optional<std::string>(c.preset));
  }
}

TEST(FrameLayout, PaddingScalesTheScreenAboutItsCentre) {
  Scene s = base_scene();
  auto in = inputs(&s);
  in.params.padding = 0.5f;  // s = 0.8
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.screen_scale, 0.8f, kEps);
  expect_rect(L.placement.content_rect, {0.1f, 0.1f, 0.8f, 0.8f});
  // The pixel scale divides the screen's pixel size by s: the design's 1080 reference again.
  EXPECT_NEAR(L.pixel_scale, 1080.0f, 0.01f);
}

TEST(FrameLayout, NoSceneFollowsTheDemoAnimation) {
  auto in = inputs(nullptr);
  in.features.zoom_animation = true;
  in.features.motion_blur_taps = 8;
  in.frame_index = 180;  // zoom 1.8 at 3 s
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.zoom.now.scale, 1.8f, 1e-5);
  EXPECT_LT(L.zoom.prev.scale, 1.8f);
  // The demo slot (0.05, 0.05, 0.9, 0.9) shows the window around the pan point (0.5, 0.32): the
  // whole picture is laid out 1.8 times larger.
  const float half = 1.0f / 3.6f;
  expect_rect(L.placement.content_rect,
              {0.05f - (0.5f - half) / (2 * half) * 0.9f, 0.05f - (0.32f - half) / (2 * half) * 0.9f,
               1.62f, 1.62f},
              1e-4f);
  EXPECT_LT(L.placement.prev_content_rect.w, 1.62f);
  EXPECT_EQ(L.placement.motion_taps, 8.0f);
  EXPECT_EQ(L.placement.motion_strength, 1.0f);
  EXPECT_EQ(L.placement.device_style, 6);
  EXPECT_EQ(L.placement.device_theme, 2);
  EXPECT_FALSE(L.placement.depth_of_field);
  EXPECT_EQ(L.camera_switch_progress, -1.0f);
  // One tap: no motion blur.
  in.features.motion_blur_taps = 1;
  EXPECT_EQ(evaluate_frame_layout(in).placement.motion_strength, 0.0f);
}

TEST(FrameLayout, ZoomAtTimeAndPreviousTime) {
  Scene s = base_scene();
  SceneZoomRegion z;
  z.startSec = 1.0;
  z.endSec = 6.0;
  z.scale = 2.0f;
  z.focusX = 0.25f;
  z.focusY = 0.25f;
  s.zoomRegions = {z};
  s.effects.motionBlur = 1.0f;
  auto in = inputs(&s);
  in.source_time = 3.0f;  // fully zoomed
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.zoom.now.scale, 2.0f, 1e-4);
  // Window A is the top-left quarter; the content is twice the canvas, anchored at the origin.
  EXPECT_NEAR(L.visible_window.now.x0, 0.0f, 1e-5);
  EXPECT_NEAR(L.visible_window.now.x1, 0.5f, 1e-5);
  expect_rect(L.placement.content_rect, {0, 0, 2, 2}, 1e-4f);
  EXPECT_EQ(L.placement.motion_taps, 16.0f);
  EXPECT_EQ(L.placement.motion_strength, 1.0f);

  // On the ramp (before the region's start) the previous time is less zoomed than t.
  in.source_time = 0.7f;
  L = evaluate_frame_layout(in);
  EXPECT_GT(L.zoom.now.scale, L.zoom.prev.scale);
  EXPECT_GT(L.placement.content_rect.w, L.placement.prev_content_rect.w);
  // The footage quad of a flat screen is the content rectangle's corners.
  const CanvasRect& c = L.placement.content_rect;
  const std::array<float, 8> want{c.x, c.y, c.x + c.w, c.y, c.x + c.w, c.y + c.h, c.x, c.y + c.h};
  EXPECT_EQ(L.footage.corners, want);
  EXPECT_FALSE(L.footage.projective);
}

TEST(FrameLayout, TiltedZoomGivesATiltedFootageQuad) {
  Scene s = base_scene();
  SceneZoomRegion z;
  z.startSec = 0.0;
  z.endSec = 10.0;
  z.scale = 1.0f;
  z.focusX = 0.5f;
  z.focusY = 0.5f;
  z.rotation = "left";
  s.zoomRegions = {z};
  auto in = inputs(&s, 320, 180);
  in.source_time = 5.0f;
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NE(L.placement.tilt, (std::array<float, 3>{0, 0, 0}));
  // The tilted quad is not the flat rectangle and lies inside the canvas (the fit shrinks it).
  EXPECT_NE(L.footage.corners, (std::array<float, 8>{0, 0, 1, 0, 1, 1, 0, 1}));
  for (float v : L.footage.corners) {
    EXPECT_GE(v, -1e-4f);
    EXPECT_LE(v, 1.0001f);
  }
  EXPECT_FALSE(L.footage.projective);  // projective only with a device body
  s.effects.frame = FrameStyle::Laptop;
  L = evaluate_frame_layout(in);
  EXPECT_TRUE(L.footage.projective);
}

TEST(FrameLayout, CropNarrowsTheScreenAndTheSourceWindow) {
  Scene s = base_scene();
  s.cropByClip = {SceneCrop{0.25f, 0.0f, 0.5f, 1.0f}};
  auto in = inputs(&s);
  in.screen_su = 0.5f;  // picture is half the decoder texture's width
  in.screen_w = 1920;
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.crop_w, 0.5f, kEps);
  // The cropped picture is 960 x 1080: a slot of that aspect, centred.
  expect_rect(L.screen_rect.now, {0.25f, 0.0f, 0.5f, 1.0f}, 1e-5f);
  // The source window is in texture coordinates: crop fractions times the source scale.
  EXPECT_NEAR(L.placement.source_window[0], 0.125f, kEps);
  EXPECT_NEAR(L.placement.source_window[2], 0.375f, kEps);
  EXPECT_NEAR(L.placement.source_window[3], 1.0f, kEps);
  expect_rect(L.placement.content_rect, L.screen_rect.now);

  // A crop of another clip, or a tiny crop, is the whole picture.
  s.activeClipIndex = 1;
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.crop_w, 1.0f);
  s.activeClipIndex = 0;
  s.cropByClip = {SceneCrop{0.5f, 0.5f, 0.00001f, 0.5f}};
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.crop_w, 1.0f);
  EXPECT_EQ(L.crop_h, 1.0f);
}

TEST(FrameLayout, ScreenCoverClipsToTheSlot) {
  Scene s = base_scene();
  s.layout.screenRect = SceneRect{0.0f, 0.0f, 0.5f, 1.0f};
  s.layout.screenCover = true;
  s.effects.frame = FrameStyle::WindowDark;
  FrameLayout L = evaluate_frame_layout(inputs(&s));
  ASSERT_TRUE(L.placement.clip_rect);
  expect_rect(L.placement.clip_rect->rect, {0.0f, 0.0f, 0.5f, 1.0f});
  EXPECT_EQ(L.placement.clip_rect->flags, 1);  // window style
  EXPECT_EQ(L.placement.device_style, 0);
  EXPECT_EQ(L.placement.device_theme, 1);
  // The source window is narrowed to the slot's aspect (960 x 1080 of a 1920 x 1080 picture).
  EXPECT_NEAR(L.placement.source_window[0], 0.25f, 1e-5);
  EXPECT_NEAR(L.placement.source_window[2], 0.75f, 1e-5);
  expect_rect(L.placement.content_rect, {0.0f, 0.0f, 0.5f, 1.0f}, 1e-5f);
}

TEST(FrameLayout, CameraFullscreenLargestWeightWins) {
  Scene s = base_scene();
  s.cameraFullscreenRegions = {SceneCameraFullscreenRegion{std::nullopt, 0.0, 10.0},
                               SceneCameraFullscreenRegion{std::nullopt, 4.9, 20.0}};
  auto in = inputs(&s);
  in.source_time = 5.0f;  // the first region is at full weight, the second just starting
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.camera_fullscreen.now, 1.0f, 1e-5);
  EXPECT_NEAR(L.camera_switch_progress, 1.0f, 1e-5);
  // On the ramp-in the weight is eased: above the linear ramp.
  in.source_time = 0.5f;
  L = evaluate_frame_layout(in);
  const float linear = 0.5f / 1.01505f;
  EXPECT_GT(L.camera_fullscreen.now, linear);
  EXPECT_NEAR(L.camera_switch_progress, (linear - 0.5f) * 2.0f, 1e-4);
  EXPECT_LT(L.camera_fullscreen.prev, L.camera_fullscreen.now);
  // No regions: weight 0, progress -1.
  s.cameraFullscreenRegions.clear();
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.camera_fullscreen.now, 0.0f);
  EXPECT_EQ(L.camera_switch_progress, -1.0f);
}

TEST(FrameLayout, WebcamReactiveZoomAndAspect) {
  Scene s = base_scene("");
  s.layout.webcamReactiveZoom = true;
  SceneZoomRegion z;
  z.startSec = 0.0;
  z.endSec = 10.0;
  z.scale = 2.0f;
  z.focusX = 0.5f;
  z.focusY = 0.5f;
  s.zoomRegions = {z};
  auto in = inputs(&s);
  in.source_time = 5.0f;
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_NEAR(L.webcam_size_factor.now, 0.7f, 1e-5);
  EXPECT_NEAR(L.webcam_aspect, 640.0f / 480.0f, 1e-5);
  in.params.webcamShape = 1;
  EXPECT_EQ(evaluate_frame_layout(in).webcam_aspect, 1.0f);
  in.webcam_h = 0;
  in.params.webcamShape = 3;
  EXPECT_EQ(evaluate_frame_layout(in).webcam_aspect, 0.01f);
}

CursorTrack click_track(std::vector<float> clicks, Vec2 at = {0.5f, 0.5f}) {
  std::vector<TrackPoint> positions{{0.0f, at.x, at.y}, {10.0f, at.x, at.y}};
  return CursorTrack::from_parts(positions, std::move(clicks), {}, {{0.0f, true}});
}

TEST(FrameLayout, ClickPunchWindow) {
  Scene s = base_scene();
  s.cursor.show = true;
  s.cursor.clickImpact = true;
  struct Case {
    const char* name;
    float click;
    Vec2 at;
    bool want_punch;
  };
  const Case cases[] = {
      {"0.1 s ago", 4.9f, {0.3f, 0.5f}, true},
      {"0.3 s ago", 4.7f, {0.3f, 0.5f}, false},
      {"in the future", 5.1f, {0.3f, 0.5f}, false},
      {"outside the crop", 4.9f, {0.05f, 0.5f}, false},
  };
  s.cropByClip = {SceneCrop{0.1f, 0.0f, 0.8f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorTrack track = click_track({c.click}, c.at);
    auto in = inputs(&s);
    in.track = &track;
    in.source_time = 5.0f;
    FrameLayout L = evaluate_frame_layout(in);
    if (c.want_punch) {
      const float e = 0.1f / 0.26f;
      const float k = std::sin(6.2831853f * e) * (1 - e) * (1 - e) / -0.61f;
      EXPECT_NEAR(L.impact.punch, std::clamp(k, -1.0f, 1.0f), 1e-3);
      EXPECT_NE(L.impact.impulse[1], 0.0f);  // left of centre: turns about y
      EXPECT_NEAR(L.impact.impulse[0], 0.0f, 1e-6);
      EXPECT_EQ(L.placement.orbit_push, L.impact.punch);
      // The punch scales the content about its centre.
      EXPECT_NE(L.placement.content_rect.w, L.screen_rect.now.w);
    } else {
      EXPECT_EQ(L.impact.punch, 0.0f);
      EXPECT_EQ(L.impact.impulse, (std::array<float, 2>{0, 0}));
    }
  }
  // A burst of clicks: only the newest kMaxFrameClicks count. 50000 clicks 0.2 s old (each
  // pushing the sum up) followed by 32 clicks 0.1 s old (each pulling it down): the punch is the
  // newest ones' alone.
  {
    std::vector<float> burst(50000, 4.8f);
    burst.insert(burst.end(), kMaxFrameClicks, 4.9f);
    CursorTrack many = click_track(burst, {0.3f, 0.5f});
    auto in = inputs(&s);
    in.track = &many;
    in.source_time = 5.0f;
    const FrameLayout L = evaluate_frame_layout(in);
    EXPECT_LT(L.impact.punch, -0.5f);
  }
  // An active blur annotation with its settings switches the impact off.
  CursorTrack track = click_track({4.9f}, {0.3f, 0.5f});
  SceneAnnotation blur;
  blur.kind = "blur";
  blur.startSec = 4.0;
  blur.endSec = 6.0;
  blur.blur = SceneAnnotationBlur{};
  s.annotations = {blur};
  auto in = inputs(&s);
  in.track = &track;
  in.source_time = 5.0f;
  EXPECT_EQ(evaluate_frame_layout(in).impact.punch, 0.0f);
  // A speed of 2 or more at t switches it off too.
  s.annotations.clear();
  s.speedRegions = {SceneSpeedRegion{std::nullopt, 0.0, 10.0, 2.0}};
  EXPECT_EQ(evaluate_frame_layout(in).impact.punch, 0.0f);
}

TEST(FrameLayout, ScreenCornerRadius) {
  CornerRadiusFrame f;
  f.rounded_corners = true;
  f.canvas_w = 1920;
  f.canvas_h = 1080;
  f.preset_px = 24;
  f.look_roundness = 1;
  // No scene, no frame: the preset's pixel value times the look roundness.
  EXPECT_EQ(screen_corner_radius(f, std::nullopt, std::nullopt, 0, 1920, 1080), 24.0f);
  // No scene, a frame style: never rounded.
  f.style = 1;
  EXPECT_EQ(screen_corner_radius(f, std::nullopt, std::nullopt, 0, 1920, 1080), 0.0f);
  // With a scene: v x roundnessFrac without a frame; r x m x k with one.
  f.has_scene = true;
  f.roundness_frac = 0.02f;
  f.pixel_scale = 1080;
  f.style = 6;
  EXPECT_NEAR(screen_corner_radius(f, std::nullopt, std::nullopt, 0, 1920, 1080), 21.6f, 1e-3);
  EXPECT_NEAR(screen_corner_radius(f, 0.1f, std::nullopt, 0, 1000, 500), 50.0f, 1e-4);
  // Blend toward the region's state.
  EXPECT_NEAR(screen_corner_radius(f, 0.1f, 0.2f, 0.5f, 1000, 500), 75.0f, 1e-3);
  f.style = 2;  // phone: k 0.08, m = clamp(0.02 * 1080 / 64, 0, 1) = 0.3375
  EXPECT_NEAR(screen_corner_radius(f, std::nullopt, std::nullopt, 0, 960, 540),
              540.0f * 0.3375f * 0.08f, 1e-3);
  f.rounded_corners = false;
  EXPECT_EQ(screen_corner_radius(f, 0.1f, 0.2f, 1, 1000, 500), 0.0f);
}

TEST(FrameLayout, ScreenRadiusOfRoundnessFracOnTheOutput) {
  // Without a device frame roundnessFrac is a fraction of the shorter side of the screen's place
  // before padding shrinks it; with one it scales the frame's own radius, full from 64/1080 up.
  struct Case {
    const char* what;
    float W, H, padding;
    const char* preset;
    FrameStyle frame;
    float frac, radius_px;
  };
  const Case cases[] = {
      {"full frame 1080p", 1920, 1080, 0.0f, "no-webcam", FrameStyle::None, 0.02f, 21.6f},
      {"padding keeps it", 1920, 1080, 0.5f, "no-webcam", FrameStyle::None, 0.02f, 21.6f},
      {"720p output", 1280, 720, 0.0f, "no-webcam", FrameStyle::None, 0.02f, 14.4f},
      {"dual-frame slot", 1920, 1080, 0.0f, "dual-frame", FrameStyle::None, 0.02f, 0.02f * 607.5f},
      {"half the shorter side at most", 1920, 1080, 0.5f, "no-webcam", FrameStyle::None, 1.0f, 432.0f},
      {"window, part way", 1920, 1080, 0.0f, "no-webcam", FrameStyle::Window, 0.02f,
       1080.0f * (0.02f * 1080.0f / 64.0f) * 0.035f},
      {"window, full", 1920, 1080, 0.5f, "no-webcam", FrameStyle::Window, 0.1f, 864.0f * 0.035f},
      {"phone, full", 1920, 1080, 0.0f, "no-webcam", FrameStyle::Phone, 1.0f, 1080.0f * 0.08f},
      {"laptop, square", 1920, 1080, 0.0f, "no-webcam", FrameStyle::Laptop, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s = base_scene(c.preset);
    s.effects.frame = c.frame;
    s.effects.roundnessFrac = c.frac;
    auto in = inputs(&s, c.W, c.H);
    in.features.rounded_corners = true;
    in.params.padding = c.padding;
    EXPECT_NEAR(evaluate_frame_layout(in).placement.screen_radius_px, c.radius_px, 1e-2);
  }
}

TEST(FrameLayout, DeviceInsetsAndOuterRadius) {
  // Full canvas: r = 1080.
  auto k = device_insets(1, 1920, 1080, 1920, 1080);
  EXPECT_NEAR(k[0], 1080 * 0.0409f / 1920, 1e-7);
  EXPECT_NEAR(k[3], 1080 * 0.0462f / 1080, 1e-7);
  k = device_insets(0, 1920, 1080, 1920, 1080);
  EXPECT_NEAR(k[0], 1.296f / 1920, 1e-7);
  // At least one pixel.
  k = device_insets(0, 160, 90, 160, 90);
  EXPECT_NEAR(k[0], 1.0f / 160, 1e-7);
  EXPECT_EQ(device_insets(6, 1920, 1080, 1920, 1080), (std::array<float, 4>{0, 0, 0, 0}));

  Scene s = base_scene();
  s.effects.frame = FrameStyle::Laptop;
  s.effects.frameTheme = FrameTheme::Dark;
  auto in = inputs(&s);
  in.params.padding = 0.5f;
  FrameLayout L = evaluate_frame_layout(in);
  EXPECT_EQ(L.placement.device_style, 1);
  EXPECT_EQ(L.placement.device_theme, 1);
  EXPECT_NEAR(L.placement.bezel_radius, 0.046f * 1080 * 0.8f, 1e-2);
  EXPECT_EQ(L.placement.bezel, device_insets(1, 1920, 1080, 1536, 864));
  s.effects.frame = FrameStyle::WindowLight;
  L = evaluate_frame_layout(in);
  EXPECT_EQ(L.placement.device_style, 0);
  EXPECT_EQ(L.placement.device_theme, 0);
}

}  // namespace
}  // namespace skylume
