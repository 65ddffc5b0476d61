// The cursor in the frame render on the software device: where it lands (flat and tilted
// screen), click ripples in and out of their window, motion blur along the motion, auto-hide,
// look settings that are not finite, sprites that cannot be read, distance fields over the limit,
// the newest-clicks cap, the prism snapshot, and the targets made only by the first frame that
// needs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "compositor/src/frame/cursor/cursor_pass.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "platform/image/image.hpp"
#include "tests/support/gpu_pictures.hpp"
#include "tests/support/png_files.hpp"

namespace skylume {
namespace {

namespace fs = std::filesystem;
using test_support::png_header_only;

GpuFrame flat_picture(gpu::Device& device, std::uint32_t w, std::uint32_t h) {
  const auto bytes = test::flat_nv12_bytes(w, h, 120, 128, 128);
  GpuFrame frame = test::nv12_picture(device, w, h, bytes);
  EXPECT_TRUE(frame.texture != nullptr);
  return frame;
}

Scene cursor_scene() {
  Scene s;
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.sourceEndSec = 100.0;
  s.clips = {clip};
  s.layout.preset = "no-webcam";
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#336699"};
  s.cursor.show = true;
  s.cursor.size = 8;
  return s;
}

Scene tilted(Scene s) {
  SceneZoomRegion z;
  z.endSec = 100.0;
  z.scale = 1.0f;
  z.focusX = 0.5f;
  z.focusY = 0.5f;
  z.rotation = "left";
  s.zoomRegions = {z};
  return s;
}

CursorTrack track_of(std::vector<TrackPoint> points, std::vector<float> clicks = {}) {
  return CursorTrack::from_parts(std::move(points), std::move(clicks), {}, {{0.0f, true}});
}

// A PNG file of w x h opaque orange pixels.
std::vector<std::uint8_t> png_bytes(std::uint32_t w, std::uint32_t h) {
  return test_support::png_of(w, h, {240, 140, 40, 255});
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class CursorFrameTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test::make_suite_compositor(device_, compositor_, 160, 90);
    if (!device_) return;
    dir_ = fs::temp_directory_path() / ("skylume_cursor_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    test::release_suite_compositor(device_, compositor_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void SetUp() override {
    if (!compositor_) GTEST_SKIP() << "no software device";
    c().current_scene.reset();
    c().cursor_track.reset();
    c().render_params = RenderParams{};
    c().render_params.cursorSize = 8;  // about 23 pixels on this canvas
    screen_ = flat_picture(c().device, 64, 36);
  }

  Compositor& c() { return *compositor_; }

  std::vector<std::uint8_t> render_at(float t) {
    c().source_time = t;
    c().cursor_time = t;
    c().timeline_time = t;
    FeatureConfig config;
    config.id = "test";
    auto done = render_frame(c(), screen_, screen_, 0.0f, config);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    auto rgba = c().read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    return rgba ? rgba->pixels : std::vector<std::uint8_t>{};
  }
  // The frame at t with the cursor and with the same track hidden (the track also moves the
  // screen: its lean follows the cursor).
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> with_and_without(float t) {
    auto with = render_at(t);
    std::optional<CursorTrack> track = std::move(c().cursor_track);
    c().cursor_track = track ? std::optional(CursorTrack::from_parts(track->positions, track->clicks,
                                                                     track->cursor_types, {{0.0f, false}}))
                             : std::nullopt;
    auto without = render_at(t);
    c().cursor_track = std::move(track);
    return {with, without};
  }

  // Per-pixel change (sum of channel differences, 0..3).
  static float change(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int x, int y) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) sum += std::fabs(float(a[(y * 160 + x) * 4 + k]) - float(b[(y * 160 + x) * 4 + k])) / 255;
    return sum;
  }
  struct Blob {
    float total = 0, cx = 0, cy = 0, sx = 0, sy = 0;  // weight, centroid, spread (std. deviation)
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
  };
  static Blob blob(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, float threshold = 0.05f) {
    Blob r;
    for (int y = 0; y < 90; ++y) {
      for (int x = 0; x < 160; ++x) {
        const float d = change(a, b, x, y);
        if (d < threshold) continue;
        r.total += d;
        r.cx += d * (x + 0.5f);
        r.cy += d * (y + 0.5f);
        r.x0 = std::min(r.x0, x), r.y0 = std::min(r.y0, y), r.x1 = std::max(r.x1, x), r.y1 = std::max(r.y1, y);
      }
    }
    if (r.total > 0) r.cx /= r.total, r.cy /= r.total;
    for (int y = 0; y < 90 && r.total > 0; ++y) {
      for (int x = 0; x < 160; ++x) {
        const float d = change(a, b, x, y);
        if (d < threshold) continue;
        r.sx += d * (x + 0.5f - r.cx) * (x + 0.5f - r.cx) / r.total;
        r.sy += d * (y + 0.5f - r.cy) * (y + 0.5f - r.cy) / r.total;
      }
    }
    r.sx = std::sqrt(r.sx), r.sy = std::sqrt(r.sy);
    return r;
  }

  static GpuDevice* device_;
  static Compositor* compositor_;
  static fs::path dir_;
  GpuFrame screen_;
};

GpuDevice* CursorFrameTest::device_ = nullptr;
Compositor* CursorFrameTest::compositor_ = nullptr;
fs::path CursorFrameTest::dir_;

// (u, v) through the footage quad's corners (canvas fractions), bilinear or projective.
std::array<float, 2> through_footage(const FootageCorners& f, float u, float v) {
  const float ax = f.corners[0], ay = f.corners[1], bx = f.corners[2], by = f.corners[3];
  const float cx = f.corners[4], cy = f.corners[5], dx = f.corners[6], dy = f.corners[7];
  if (!f.projective) {
    return {ax + u * (bx - ax) + v * (dx - ax) + u * v * (ax - bx + cx - dx),
            ay + u * (by - ay) + v * (dy - ay) + u * v * (ay - by + cy - dy)};
  }
  // Square-to-quad homography.
  const double sx = ax - bx + cx - dx, sy = ay - by + cy - dy;
  const double d1x = bx - cx, d1y = by - cy, d2x = dx - cx, d2y = dy - cy;
  const double den = d1x * d2y - d1y * d2x;
  const double g = (sx * d2y - sy * d2x) / den, h = (d1x * sy - d1y * sx) / den;
  const double w = g * u + h * v + 1;
  return {float(((bx - ax + g * bx) * u + (dx - ax + h * dx) * v + ax) / w),
          float(((by - ay + g * by) * u + (dy - ay + h * dy) * v + ay) / w)};
}

TEST_F(CursorFrameTest, CursorCentreLiesWhereTheTrackPutsIt) {
  c().cursor_track = track_of({{0.0f, 0.2f, 0.3f}, {2.0f, 0.8f, 0.7f}});
  for (bool tilt : {false, true}) {
    c().current_scene = tilt ? tilted(cursor_scene()) : cursor_scene();
    for (float t : {0.5f, 1.5f}) {
      const auto [with, without] = with_and_without(t);
      const Blob b = blob(with, without);
      ASSERT_GT(b.total, 10.0f) << "tilt " << tilt << " t " << t;
      ASSERT_TRUE(c().last_footage.has_value());
      const float u = 0.2f + 0.6f * t / 2, v = 0.3f + 0.4f * t / 2;
      const auto want = through_footage(*c().last_footage, u, v);
      EXPECT_NEAR(b.cx, want[0] * 160, 0.75f) << "tilt " << tilt << " t " << t;
      EXPECT_NEAR(b.cy, want[1] * 90, 0.75f) << "tilt " << tilt << " t " << t;
    }
  }
  EXPECT_TRUE(c().last_footage->projective || c().last_footage->corners[0] != 0.0f);
}

TEST_F(CursorFrameTest, ClickRippleOnlyInsideItsWindow) {
  const fs::path sprite = dir_ / "arrow.png";
  write_file(sprite, png_bytes(12, 12));
  Scene s = cursor_scene();
  s.cursor.cursorSprites["arrow"] = SceneCursorSprite{sprite.string(), 0.0f, 0.0f, std::nullopt};
  c().current_scene = s;
  c().render_params.cursorModel3d = true;
  c().cursor_track = track_of({{0.0f, 0.5f, 0.5f}, {5.0f, 0.5f, 0.5f}}, {1.0f});
  struct Case {
    float t;
    bool ripple;
  };
  for (const Case& k : {Case{1.03f, false}, Case{1.25f, true}, Case{1.6f, false}}) {
    const auto [with, without] = with_and_without(k.t);
    // The sprite hangs down and right of its hotspot (and its shadow further so): the up-left
    // quadrant around the click is the ripple's alone.
    int changed = 0;
    for (int y = 45 - 14; y < 45 - 1; ++y) {
      for (int x = 80 - 14; x < 80 - 1; ++x) changed += change(with, without, x, y) > 0.04f;
    }
    if (k.ripple) {
      EXPECT_GT(changed, 15) << "t " << k.t;
    } else {
      EXPECT_EQ(changed, 0) << "t " << k.t;
    }
    EXPECT_GT(blob(with, without).total, 5.0f) << "the cursor itself, t " << k.t;
  }
}

TEST_F(CursorFrameTest, MotionBlurSmearsAlongTheMotionNotAcross) {
  c().current_scene = cursor_scene();
  c().cursor_track = track_of({{0.0f, 0.2f, 0.5f}, {0.1f, 0.8f, 0.5f}});
  const auto sharp = with_and_without(0.08f);
  const Blob a = blob(sharp.first, sharp.second);
  c().render_params.cursorMotionBlur = 1.0f;
  const auto smeared = with_and_without(0.08f);
  const Blob b = blob(smeared.first, smeared.second, 0.02f);
  EXPECT_GE((b.x1 - b.x0) - (a.x1 - a.x0), 10) << "longer along x";
  EXPECT_GT(b.sx, 1.4f * a.sx) << "spread along x";
  EXPECT_NEAR(b.sy, a.sy, 0.1f * a.sy) << "not across";
  EXPECT_LT(b.cx, a.cx - 2) << "the trail lies behind the cursor";
  EXPECT_NEAR(b.cy, a.cy, 0.5f);
}

// The motion-blurred cursor costs its own box: the samples are summed and laid on the canvas
// there only (no clear or draw of the whole accumulation target), and a frame after another one
// whose sum overlapped it is the frame a fresh compositor draws.
TEST_F(CursorFrameTest, MotionBlurIsSummedInTheCursorsBoxOnly) {
  Scene s = cursor_scene();
  s.effects.padding = 0.1f;
  s.effects.shadow = 1.0f;
  s.effects.roundnessFrac = 0.05f;
  c().current_scene = s;
  c().cursor_track = track_of({{0.0f, 0.2f, 0.5f}, {0.1f, 0.8f, 0.5f}});
  c().render_params.cursorMotionBlur = 1.0f;
  (void)render_at(0.06f);  // its sum overlaps the next one's
  c().device.set_trace(true);
  const auto after = render_at(0.07f);
  const auto trace = c().device.take_trace();
  c().device.set_trace(false);
  int sums = 0;
  for (const gpu::TraceEvent& e : trace) {
    const bool into = std::find(e.targets.begin(), e.targets.end(), "accumulation") != e.targets.end();
    EXPECT_FALSE(e.kind == gpu::TraceEvent::Kind::clear && into) << "no clear of the whole target";
    if (e.kind != gpu::TraceEvent::Kind::draw || e.slots[0] != "accumulation") continue;
    ++sums;
    ASSERT_TRUE(e.scissor.has_value()) << "the sum is laid inside a box";
    const gpu::Box& b = *e.scissor;
    EXPECT_LT((b.right - b.left) * (b.bottom - b.top), 160u * 90u / 8) << "the cursor's box, not the canvas";
  }
  EXPECT_EQ(sums, 1);

  auto made = Compositor::create(*device_, 160, 90);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& fresh = *made;
  fresh.current_scene = s;
  fresh.render_params = c().render_params;
  fresh.cursor_track = c().cursor_track;
  fresh.source_time = fresh.cursor_time = fresh.timeline_time = 0.07f;
  FeatureConfig config;
  config.id = "test";
  ASSERT_TRUE(render_frame(fresh, screen_, screen_, 0.0f, config).has_value());
  auto reference = fresh.read_frame_rgba();
  ASSERT_TRUE(reference.has_value());
  EXPECT_TRUE(after == reference->pixels);
  // And it is a blur: wider along the motion than the sharp cursor.
  c().render_params.cursorMotionBlur = 0.0f;
  const auto sharp = with_and_without(0.07f);
  c().render_params.cursorMotionBlur = 1.0f;
  const auto smeared = with_and_without(0.07f);
  EXPECT_GT(blob(smeared.first, smeared.second, 0.02f).sx, 1.4f * blob(sharp.first, sharp.second).sx);
}

TEST_F(CursorFrameTest, AutoHideFadesAfterIdling) {
  c().current_scene = cursor_scene();
  c().cursor_track = track_of({{0.0f, 0.4f, 0.4f}, {10.0f, 0.4f, 0.4f}});
  c().render_params.cursorAutoHide = true;
  const auto visible = with_and_without(0.5f);
  const auto fading = with_and_without(1.65f);
  const auto gone = with_and_without(5.0f);
  const float full = blob(visible.first, visible.second, 0.01f).total;
  const float half = blob(fading.first, fading.second, 0.01f).total;
  EXPECT_GT(full, 10.0f);
  EXPECT_GT(half, 0.2f * full);
  EXPECT_LT(half, 0.8f * full);
  EXPECT_EQ(gone.first, gone.second);
  c().render_params.cursorAutoHide = false;
  const auto kept = with_and_without(5.0f);
  EXPECT_NEAR(blob(kept.first, kept.second, 0.01f).total, full, 0.05f * full);
}

TEST_F(CursorFrameTest, LookSettingsThatAreNotFiniteDrawNoCursor) {
  c().current_scene = cursor_scene();
  c().cursor_track = track_of({{0.0f, 0.4f, 0.4f}, {10.0f, 0.6f, 0.4f}}, {0.9f});
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    const char* what;
    void (*edit)(RenderParams&, float);
    float value;
  };
  const Case cases[] = {
      {"size NaN", [](RenderParams& p, float v) { p.cursorSize = v; }, nan},
      {"size inf", [](RenderParams& p, float v) { p.cursorSize = v; }, inf},
      {"bounce NaN", [](RenderParams& p, float v) { p.cursorClickBounce = v; }, nan},
      {"blur inf", [](RenderParams& p, float v) { p.cursorMotionBlur = v; }, inf},
      {"blur NaN", [](RenderParams& p, float v) { p.cursorMotionBlur = v; }, nan},
  };
  for (const Case& k : cases) {
    c().render_params = RenderParams{};
    c().render_params.cursorSize = 8;
    k.edit(c().render_params, k.value);
    const auto [with, without] = with_and_without(1.0f);
    EXPECT_EQ(with, without) << k.what;
  }
}

TEST_F(CursorFrameTest, UnreadableSpritesGiveTheBuiltInCursorAndOneLine) {
  const auto truncated = [] {
    auto b = png_bytes(16, 16);
    b.resize(b.size() / 2);
    return b;
  }();
  write_file(dir_ / "truncated.png", truncated);
  write_file(dir_ / "text.png", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
  write_file(dir_ / "huge.png", png_header_only(20000, 20000));
  fs::create_directories(dir_ / "folder.png");
  ::mkfifo((dir_ / "fifo.png").c_str(), 0600);
  struct Case {
    std::string name;
    int lines;
  };
  const Case cases[] = {{"truncated.png", 1}, {"text.png", 1},    {"huge.png", 1},
                        {"folder.png", 1},    {"fifo.png", 1},    {"missing.png", 1},
                        {"text.png/under-a-file.png", 1}};
  c().cursor_track = track_of({{0.0f, 0.4f, 0.4f}, {10.0f, 0.4f, 0.4f}});
  c().current_scene = cursor_scene();
  const auto builtin = render_at(1.0f);
  for (const Case& k : cases) {
    Scene s = cursor_scene();
    s.cursor.cursorSprites["arrow"] = SceneCursorSprite{(dir_ / k.name).string(), 0.0f, 0.0f, std::nullopt};
    c().current_scene = s;
    testing::internal::CaptureStderr();
    const auto first = render_at(1.0f);
    const auto second = render_at(1.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    int lines = 0;
    for (std::size_t at = err.find("[curseur]"); at != std::string::npos; at = err.find("[curseur]", at + 1)) ++lines;
    EXPECT_EQ(lines, k.lines) << k.name << ": " << err;
    // The line names the file.
    EXPECT_EQ(err.rfind("[curseur] sprite " + (dir_ / k.name).string() + " : ", 0), 0u) << err;
    if (k.name == "missing.png") {
      EXPECT_TRUE(err.ends_with(" : No such file or directory\n")) << err;
    }
    EXPECT_EQ(first, builtin) << k.name;
    EXPECT_EQ(second, builtin) << k.name;
  }
}

TEST_F(CursorFrameTest, DistanceFieldOverTheLimitIsReportedOnceAndTheSpriteDrawnFlat) {
  const fs::path wide = dir_ / "wide.png";
  write_file(wide, png_bytes(520, 40));  // a 2080 x 160 field: over the 2048 limit
  Scene s = cursor_scene();
  s.cursor.cursorSprites["arrow"] = SceneCursorSprite{wide.string(), 0.0f, 0.0f, std::nullopt};
  c().current_scene = s;
  c().render_params.cursorModel3d = true;
  c().render_params.cursorSize = 30;
  c().cursor_track = track_of({{0.0f, 0.4f, 0.4f}, {10.0f, 0.4f, 0.4f}});
  testing::internal::CaptureStderr();
  const auto [with, without] = with_and_without(1.0f);
  render_at(1.2f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[curseur] champ de \"" + wide.string() + "\" : "), 0u) << err;
  EXPECT_EQ(err.find("[curseur]", 1), std::string::npos) << err;
  EXPECT_TRUE(c().sdf_failed.contains(wide.string()));
  EXPECT_FALSE(c().sdf_cache.contains(wide.string()));
  EXPECT_GT(blob(with, without).total, 5.0f) << "the plain sprite";
}

TEST_F(CursorFrameTest, RipplesTakeOnlyTheNewestClicks) {
  Scene s = cursor_scene();
  s.cursor.cursorSprites["arrow"] = SceneCursorSprite{"unused.png", 0.0f, 0.0f, std::nullopt};
  c().current_scene = s;
  c().render_params.cursorModel3d = true;
  std::vector<float> clicks;
  for (int i = 0; i < 100000; ++i) clicks.push_back(0.6f + 0.3f * float(i) / 100000);
  c().cursor_track = track_of({{0.0f, 0.5f, 0.5f}, {5.0f, 0.5f, 0.5f}}, clicks);
  c().cursor_time = 1.0f;
  c().source_time = 1.0f;
  FeatureConfig config;
  const FrameLayout layout = frame_layout_for(c(), screen_, screen_, 0.0f, config);
  const auto frame = plan_cursor_frame(c(), layout, config, ScreenPicture{64, 36, 1, 1});
  ASSERT_TRUE(frame.has_value());
  EXPECT_GT(frame->ripples.size(), 0u);
  EXPECT_LE(frame->ripples.size(), kMaxFrameClicks);
}

TEST_F(CursorFrameTest, PrismThemeSeesACopyOfTheCanvasInTheSnapshot) {
  const fs::path sprite = dir_ / "prism.png";
  write_file(sprite, png_bytes(12, 12));
  Scene s = cursor_scene();
  s.cursor.cursorSprites["arrow"] = SceneCursorSprite{sprite.string(), 0.0f, 0.0f, "prism-glow/arrow"};
  c().current_scene = s;
  c().render_params.cursorModel3d = true;
  c().cursor_track = track_of({{0.0f, 0.5f, 0.5f}, {5.0f, 0.5f, 0.5f}});
  c().device.set_trace(true);
  const auto [with, without] = with_and_without(1.0f);
  const auto trace = c().device.take_trace();
  c().device.set_trace(false);
  bool copied = false, sampled = false;
  for (const auto& e : trace) {
    if (e.kind == gpu::TraceEvent::Kind::copy && !e.targets.empty() && e.targets[0] == "snapshot" &&
        e.source == "canvas") {
      copied = true;
    }
    if (e.kind == gpu::TraceEvent::Kind::draw && copied && e.slots[5] == "snapshot") sampled = true;
  }
  EXPECT_TRUE(copied);
  EXPECT_TRUE(sampled);
  EXPECT_GT(blob(with, without).total, 5.0f);
}

// A frame of a scene without motion blur, blur regions or a prism cursor (a padded, shadowed,
// rounded screen with the built-in cursor and a click) neither makes nor touches the targets of
// those passes; the first motion-blurred cursor makes the accumulation target and draws through it,
// and the frame is the one a compositor that had the target from the start draws.
TEST_F(CursorFrameTest, TargetsOnlySomeScenesUseAreMadeByTheFirstFrameThatNeedsThem) {
  auto made = Compositor::create(*device_, 160, 90);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& k = *made;
  Scene s = cursor_scene();
  s.effects.padding = 0.1f;
  s.effects.shadow = 1.0f;
  s.effects.roundnessFrac = 0.03f;
  k.current_scene = s;
  k.render_params.cursorSize = 8;
  k.cursor_track = track_of({{0.0f, 0.2f, 0.5f}, {0.1f, 0.8f, 0.5f}}, {0.05f});
  const auto render = [&](Compositor& into) {
    into.source_time = into.cursor_time = into.timeline_time = 0.08f;
    FeatureConfig config;
    config.id = "test";
    auto done = render_frame(into, screen_, screen_, 0.0f, config);
    EXPECT_TRUE(done.has_value()) << done.error().text();
  };
  const auto names_in = [](const std::vector<gpu::TraceEvent>& trace) {
    std::set<std::string> names;
    for (const auto& e : trace) {
      names.insert(e.targets.begin(), e.targets.end());
      names.insert(e.slots.begin(), e.slots.end());
      names.insert(e.source);
    }
    return names;
  };
  const std::vector<std::string> lazy = {"staging", "half", "quarter", "eighth", "accumulation", "snapshot", "shadow"};

  k.device.set_trace(true);
  render(k);
  auto names = names_in(k.device.take_trace());
  for (const std::string& name : lazy) EXPECT_EQ(names.count(name), 0u) << name;
  EXPECT_EQ(names.count("canvas"), 1u);
  EXPECT_FALSE(k.targets.staging || k.targets.accumulation || k.targets.snapshot || k.targets.half.rtv ||
               k.targets.quarter.rtv || k.targets.eighth.rtv || k.targets.shadow.rtv || k.blur_down_ps || k.blur_up_ps ||
               k.gaussian_ps);

  k.render_params.cursorMotionBlur = 1.0f;
  render(k);
  names = names_in(k.device.take_trace());
  k.device.set_trace(false);
  EXPECT_EQ(names.count("accumulation"), 1u);
  ASSERT_TRUE(k.targets.accumulation);
  EXPECT_FALSE(k.targets.snapshot || k.targets.half.rtv);
  auto lazily = k.read_frame_rgba();
  ASSERT_TRUE(lazily.has_value());

  // The same frame from a compositor whose optional targets exist before its first frame.
  auto eager = Compositor::create(*device_, 160, 90);
  ASSERT_TRUE(eager.has_value());
  for (auto r : {eager->ensure_accumulation(), eager->ensure_snapshot(), eager->ensure_blur_pyramid(),
                 eager->ensure_readback_staging()}) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  eager->current_scene = s;
  eager->render_params = k.render_params;
  eager->cursor_track = k.cursor_track;
  eager->render_params.cursorMotionBlur = 0.0f;
  render(*eager);
  eager->render_params.cursorMotionBlur = 1.0f;
  render(*eager);
  auto reference = eager->read_frame_rgba();
  ASSERT_TRUE(reference.has_value());
  EXPECT_TRUE(lazily->pixels == reference->pixels);
}

}  // namespace
}  // namespace skylume
