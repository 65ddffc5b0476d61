// Entrance animations, text keys and the layers of each annotation kind (no GPU).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "compositor/src/frame/annotations/annotation_animation.hpp"
#include "compositor/src/frame/annotations/annotations.hpp"
#include "compositor/src/frame/annotations/blur_annotations.hpp"
#include "compositor/src/frame/annotations/text_renderer.hpp"

namespace skylume {
namespace {

TEST(AnnotationAnimation, EdgeCasesOfTheNamedAnimations) {
  const float m = 500.0f / 700.0f - 1.0f;  // pop at 500 ms: back ease-out above 1
  const float pop_500 = 1.0f + 2.70158f * m * m * m + 1.70158f * m * m;
  const float exit_fade = 1.0f - std::pow(1.0f - 1.0f / 3.0f, 3.0f);
  const struct {
    const char* name;  // nullptr: no animation given
    float elapsed, duration;
    AnnotationAnimation want;
  } cases[] = {
      {nullptr, 0, 5000, {1, 1, 0, 0, 1}},
      {"none", 0, 5000, {1, 1, 0, 0, 1}},
      {"fade", 0, 5000, {0, 1, 0, 0, 1}},
      {"fade", 350, 5000, {0.875f, 1, 0, 0, 1}},
      {"fade", 4900, 5000, {exit_fade, 1, 0, 0, 1}},
      {"fade", 175, 500, {0.875f, 1, 0, 0, 1}},   // a 500 ms text enters in 350 ms
      {"fade", 350, 500, {1, 1, 0, 0, 1}},
      {"fade", 425, 500, {0.875f, 1, 0, 0, 1}},   // and leaves in 150 ms
      {"fade", 10, 0, {1, 1, 0, 0, 1}},           // no duration: no animation time
      {"Fade", 0, 5000, {1, 1, 0, 0, 1}},         // names are exact
      {"rise", 0, 1000, {0, 1, 0, 18, 1}},
      {"rise", 700, 1000, {1, 1, 0, 0, 1}},
      {"pop", 0, 5000, {0, 0.72f, 0, 0, 1}},
      {"pop", 500, 5000, {1 - std::pow(1 - 500.0f / 700.0f, 3.0f), pop_500, 0, 0, 1}},
      {"slide-left", 0, 5000, {0, 1, -28, 0, 1}},
      {"typewriter", 0, 5000, {1, 1, 0, 0, 0}},
      {"typewriter", 350, 5000, {1, 1, 0, 0, 0.5f}},
      {"typewriter", 700, 5000, {1, 1, 0, 0, 1}},
      {"typewriter", 4850, 5000, {1, 1, 0, 0, 0.5f}},  // runs backwards in the exit
      {"pulse", 350, 5000, {1, 1.06f, 0, 0, 1}},
      {"pulse", 700, 5000, {1, 1, 0, 0, 1}},
      {"pulse", 4990, 5000, {1, 1, 0, 0, 1}},   // no exit
      {"sparkle", 0, 5000, {1, 1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto got = annotation_animation(
        c.name ? std::optional<std::string_view>(c.name) : std::nullopt, c.elapsed, c.duration);
    const std::string what = std::string(c.name ? c.name : "(none)") + " at " + std::to_string(c.elapsed) +
                             " of " + std::to_string(c.duration);
    EXPECT_NEAR(got.opacity, c.want.opacity, 1e-4) << what;
    EXPECT_NEAR(got.scale, c.want.scale, 1e-4) << what;
    EXPECT_NEAR(got.dx, c.want.dx, 1e-4) << what;
    EXPECT_NEAR(got.dy, c.want.dy, 1e-4) << what;
    EXPECT_NEAR(got.reveal, c.want.reveal, 1e-4) << what;
  }
  EXPECT_GT(pop_500, 1.0f);  // the overshoot
}

TextKey sample_key() {
  TextKey key;
  key.content = "Hi";
  key.family = "DejaVu Sans";
  key.text_align = "left";
  key.vertical_align = "top";
  key.color = {1, 0.5f, 0, 1};
  key.background = {0, 0, 0, 0};
  key.width = 200;
  key.height = 60;
  key.size = 24;
  key.bold = true;
  key.underline = true;
  return key;
}

TEST(TextKey, HashIsFnv1aOverTheFieldsWithoutSeparators) {
  // Pinned against an independent computation of the byte sequence.
  EXPECT_EQ(text_key_hash(sample_key()), 0x9f5c9cf657b5700aull);
  TextKey other = sample_key();
  other.vertical_align = "bottom";
  EXPECT_NE(text_key_hash(other), text_key_hash(sample_key()));

  // Without separators two different keys hash alike; the key bytes tell them apart.
  TextKey a = sample_key(), b = sample_key();
  a.content = "Hi Noto ";
  a.family = "Sans";
  b.content = "Hi ";
  b.family = "Noto Sans";
  EXPECT_EQ(text_key_hash(a), text_key_hash(b));
  EXPECT_NE(text_key_bytes(a), text_key_bytes(b));
  EXPECT_EQ(text_key_bytes(a), text_key_bytes(TextKey(a)));
}

TEST(AnnotationRect, DegenerateAndHugeBoxesGiveNothing) {
  const CanvasRect frame{0.25f, 0.25f, 0.5f, 0.5f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SceneAnnotation a;
  a.kind = "text";
  const struct {
    float x, y, w, h;
    bool frame_space, drawn;
  } cases[] = {
      {0, 0, 1, 1, true, true},     {0, 0, 1, 1, false, true},   {0, 0, 0, 0.5f, true, false},
      {0, 0, -1, 0.5f, true, false}, {0, 0, nan, 0.5f, true, false}, {nan, 0, 0.5f, 0.5f, true, false},
      {0, 0, 1e30f, 1, true, false}, {0, 0, inf, 1, true, false},  {0, 0, 3, 1, false, false},
  };
  for (const auto& c : cases) {
    a.x = c.x, a.y = c.y, a.w = c.w, a.h = c.h;
    a.space = c.frame_space ? std::optional<std::string>("frame") : std::nullopt;
    const auto r = annotation_rect(a, frame, 160, 90);
    EXPECT_EQ(r.has_value(), c.drawn) << c.x << " " << c.w << " " << c.h;
  }
  a = SceneAnnotation{};
  a.w = a.h = 1;
  EXPECT_EQ(*annotation_rect(a, frame, 160, 90), frame);
}

TEST(AnnotationLayers, ImageFitsInsideItsBoxAndArrowUsesACentredDesignSquare) {
  // A 200 x 100 picture in a square box: full width, half height, centred vertically.
  const auto image = image_layer({0.25f, 0.0f, 0.5f, 1.0f}, 200, 100, 200, 100);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mode, 7);
  EXPECT_NEAR(image->dst[0], 0.25f, 1e-6);
  EXPECT_NEAR(image->dst[1], 0.25f, 1e-6);
  EXPECT_NEAR(image->dst[2], 0.5f, 1e-6);
  EXPECT_NEAR(image->dst[3], 0.5f, 1e-6);
  EXPECT_FALSE(image_layer({0, 0, 1, 1}, 0, 10, 100, 100));

  // A 400 x 200-pixel box: s = 2, x0 = 100, y0 = 0; unknown directions draw the right arrow.
  SceneAnnotationFigure figure{"right", "#00ff00", 6};
  const Layer right = figure_layer({0, 0, 1, 1}, figure, 400, 200);
  EXPECT_EQ(right.mode, 9);
  EXPECT_EQ(right.fx, (std::array<float, 4>{140, 100, 260, 100}));
  EXPECT_EQ(right.src_prev, (std::array<float, 4>{260, 100, 230, 70}));
  EXPECT_EQ(right.dst_prev, (std::array<float, 4>{260, 100, 230, 130}));
  EXPECT_EQ(right.mb, (std::array<float, 4>{1, 6, 0, 0}));
  EXPECT_EQ(right.color, (std::array<float, 4>{0, 1, 0, 1}));
  for (const char* other : {"Right", "UP", ""}) {
    figure.direction = other;
    EXPECT_EQ(figure_layer({0, 0, 1, 1}, figure, 400, 200).fx, right.fx) << other;
  }
  figure.direction = "up";
  EXPECT_EQ(figure_layer({0, 0, 1, 1}, figure, 400, 200).src_prev, (std::array<float, 4>{200, 40, 170, 70}));
}

TEST(AnnotationLayers, TextFollowsItsAnimation) {
  const CanvasRect box{0.1f, 0.2f, 0.4f, 0.2f};
  // "rise" at its start on a 1920 x 1080 canvas: 18 pixels lower, transparent.
  const auto rise = text_layer(box, annotation_animation("rise", 0, 5000), 1920, 1080);
  ASSERT_TRUE(rise);
  EXPECT_EQ(rise->mode, 11);
  EXPECT_NEAR(rise->dst[1], 0.2f + 18.0f / 1080.0f, 1e-6);
  EXPECT_NEAR(rise->color[3], 0.0f, 1e-6);
  // "typewriter" halfway: the drawn width and the texture rectangle shrink together.
  const auto typed = text_layer(box, annotation_animation("typewriter", 350, 5000), 1920, 1080);
  ASSERT_TRUE(typed);
  EXPECT_NEAR(typed->dst[2], 0.2f, 1e-6);
  EXPECT_NEAR(typed->src[2], 0.5f, 1e-6);
  EXPECT_NEAR(typed->quad_px[0], 0.2f * 1920, 1e-3);
  EXPECT_FALSE(text_layer(box, annotation_animation("typewriter", 0, 5000), 1920, 1080));
  // "pop" at its start: 0.72 of the box about its centre.
  const auto pop = text_layer(box, annotation_animation("pop", 0, 5000), 1920, 1080);
  EXPECT_NEAR(pop->dst[2], 0.4f * 0.72f, 1e-6);
  EXPECT_NEAR(pop->dst[0] + pop->dst[2] / 2, 0.3f, 1e-6);
}

TEST(AnnotationText, OnlyWhiteSpaceIsNotText) {
  EXPECT_FALSE(has_visible_text(""));
  EXPECT_FALSE(has_visible_text(" \n\t\r "));
  EXPECT_FALSE(has_visible_text("\xC2\xA0\xE2\x80\x83\xE3\x80\x80"));  // no-break, em and ideographic spaces
  EXPECT_TRUE(has_visible_text("  a "));
  EXPECT_TRUE(has_visible_text("\xC3\xA9"));
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

TEST(BlurAnnotation, LevelPairOfABlurAmount) {
  // A 200 x 100 canvas has levels 0 to 7.
  const struct {
    float amount;
    int upper, lower;
    float fraction;
  } cases[] = {
      {1, 0, 1, 0},       {0.2f, 0, 1, 0},   {std::nanf(""), 0, 1, 0}, {8, 3, 4, 0},
      {12, 3, 4, 0.5849625f}, {127.9f, 6, 7, 0.9989f}, {128, 7, 7, 0}, {65536, 7, 7, 0},
  };
  for (const auto& k : cases) {
    const BlurLevels got = blur_level_pair(k.amount, 200, 100);
    EXPECT_EQ(got.upper, k.upper) << k.amount;
    EXPECT_EQ(got.lower, k.lower) << k.amount;
    EXPECT_NEAR(got.fraction, k.fraction, 1e-4) << k.amount;
  }
}

TEST(BlurAnnotation, RegionsFollowTheScreenContent) {
  const float W = 200, H = 100;
  ScreenPlacement flat;
  flat.frame_rect = {0.1f, 0.1f, 0.5f, 0.5f};
  flat.content_rect = flat.prev_content_rect = {0.0f, 0.0f, 1.0f, 1.0f};  // zoom 2: A twice R
  SceneAnnotation a;
  a.kind = "blur";
  a.x = 0.25f, a.y = 0.25f, a.w = 0.5f, a.h = 0.5f;
  a.blur = SceneAnnotationBlur{"blur", "oval", "white", 10, 12, std::nullopt};

  // Flat at zoom 2: intensity 10 becomes 20 and the region grows by 2 pixels on every side.
  auto layer = blur_annotation_layer(a, flat, W, H);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->mode, 10);
  EXPECT_EQ(layer->fx, (std::array<float, 4>{1, 20, 1, 0}));
  EXPECT_NEAR(layer->dst[0], 0.25f - 2 / W, 1e-6);
  EXPECT_NEAR(layer->dst[3], 0.5f + 4 / H, 1e-6);
  EXPECT_NEAR(layer->quad_px[0], 0.5f * W + 4, 1e-3);
  // Blur 20 lies between levels 4 and 5; the lower one's weight rides in mb.y.
  EXPECT_EQ(layer->mb[0], 0.0f);
  EXPECT_NEAR(layer->mb[1], std::log2(20.0f) - 4.0f, 1e-6);
  EXPECT_EQ(layer->mb[2], 0.0f);
  EXPECT_EQ(layer->mb[3], 0.0f);

  // Blocks at zoom 1 ("pixelate", intensity ignored), tint flag set, black tint.
  ScreenPlacement one = flat;
  one.content_rect = one.prev_content_rect = one.frame_rect;
  a.blur->style = "pixelate";
  a.blur->color = "black";
  layer = blur_annotation_layer(a, one, W, H);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->fx, (std::array<float, 4>{0, 12, 1, 1}));
  EXPECT_EQ(layer->color, (std::array<float, 4>{0, 0, 0, 1}));

  // A clip rectangle that cuts the region draws a rectangle; one that misses it draws nothing.
  one.clip_rect = ScreenClip{{0.3f, 0.0f, 1.0f, 1.0f}, 0, 0};
  layer = blur_annotation_layer(a, one, W, H);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->fx[2], 0);
  EXPECT_NEAR(layer->dst[0], 0.3f, 1e-6);
  one.clip_rect = ScreenClip{{0.9f, 0.9f, 0.1f, 0.1f}, 0, 0};
  EXPECT_FALSE(blur_annotation_layer(a, one, W, H));

  // The screen's motion blur with the content moving: both places, as a rectangle.
  ScreenPlacement moving = flat;
  moving.content_rect = moving.frame_rect;
  moving.prev_content_rect = {0.2f, 0.1f, 0.5f, 0.5f};
  moving.motion_taps = 8;
  moving.motion_strength = 1;
  layer = blur_annotation_layer(a, moving, W, H);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->fx[2], 0);
  EXPECT_NEAR(layer->dst[0], 0.1f + 0.125f - 1 / W, 1e-6);
  EXPECT_NEAR(layer->dst[2], 0.25f + 0.1f + 2 / W, 1e-6);

  // The frame space: the canvas rectangle grown by one pixel, always an oval when asked.
  a.space = "frame";
  layer = blur_annotation_layer(a, one, W, H);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->fx[2], 1);
  EXPECT_NEAR(layer->dst[0], 0.25f - 1 / W, 1e-6);

  // Degenerate sizes draw nothing.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    a.w = bad;
    EXPECT_FALSE(blur_annotation_layer(a, one, W, H)) << bad;
  }
}

TEST(BlurAnnotation, TiltedScreenGivesAProjectedQuad) {
  ScreenPlacement tilted;
  tilted.frame_rect = tilted.content_rect = tilted.prev_content_rect = {0.1f, 0.1f, 0.8f, 0.8f};
  tilted.tilt = {10, 20, 0};
  SceneAnnotation a;
  a.kind = "blur";
  a.x = 0, a.y = 0, a.w = 1, a.h = 1;
  a.blur = SceneAnnotationBlur{"blur", "oval", "white", 4, 12, std::nullopt};
  const auto layer = blur_annotation_layer(a, tilted, 320, 180);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->mb[2], 1);
  // Every corner lies inside the region's pixel box.
  for (float v : {layer->src_prev[0], layer->src_prev[2], layer->dst_prev[0], layer->dst_prev[2]}) {
    EXPECT_GE(v, -1e-3);
    EXPECT_LE(v, layer->quad_px[0] + 1e-3);
  }
  for (float v : {layer->src_prev[1], layer->src_prev[3], layer->dst_prev[1], layer->dst_prev[3]}) {
    EXPECT_GE(v, -1e-3);
    EXPECT_LE(v, layer->quad_px[1] + 1e-3);
  }
  EXPECT_GE(layer->fx[1], 4);
  // A blur between two levels keeps the lower one's weight beside the projected quad's flags.
  a.blur->intensity = 5;
  const auto between = blur_annotation_layer(a, tilted, 320, 180);
  ASSERT_TRUE(between);
  EXPECT_EQ(between->mb[2], 1);
  EXPECT_GT(between->mb[1], 0.0f);
  EXPECT_NEAR(between->mb[1], blur_level_pair(between->fx[1], 320, 180).fraction, 1e-6);
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

TEST(TextRendererFonts, FontDirectoryFromTheEnvironment) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("annot_env_fonts_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(dejavu)) GTEST_SKIP() << "DejaVu fonts not installed";
  fs::copy_file(dejavu, dir / "a.otf", fs::copy_options::overwrite_existing);
  ::setenv("TREVALO_FONTS_DIR", dir.c_str(), 1);
  testing::internal::CaptureStderr();
  auto good = TextRenderer::create();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)->fonts().has_private_fonts());

  std::ofstream(dir / "z.ttf") << "not a font";
  testing::internal::CaptureStderr();
  auto fallback = TextRenderer::create();
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE((*fallback)->fonts().has_private_fonts());
  EXPECT_EQ(line.rfind("[text] polices embarquées non chargées (", 0), 0u) << line;
  EXPECT_NE(line.find(") : polices du système\n"), std::string::npos) << line;
  ::unsetenv("TREVALO_FONTS_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

// The ink box of a text texture: the pixels whose alpha is not 0, whatever their colour bytes.
TEST(TextInk, BoxOfThePixelsWithAlpha) {
  struct Pixel {
    std::uint32_t x, y;
    std::uint8_t alpha;
  };
  const struct {
    std::vector<Pixel> pixels;
    gpu::Box box;
  } cases[] = {
      {{}, {}},
      {{{3, 2, 1}}, {3, 2, 4, 3}},
      {{{0, 0, 255}, {7, 4, 9}}, {0, 0, 8, 5}},
      {{{5, 1, 0}}, {}},  // colour bytes without alpha: transparent
      {{{2, 3, 80}, {6, 1, 0}, {4, 4, 1}}, {2, 3, 5, 5}},
  };
  for (const auto& k : cases) {
    std::vector<std::uint8_t> bgra(8 * 5 * 4, 0);
    for (const Pixel& p : k.pixels) {
      std::uint8_t* at = bgra.data() + (std::size_t{p.y} * 8 + p.x) * 4;
      at[0] = at[1] = at[2] = 200;
      at[3] = p.alpha;
    }
    const gpu::Box box = ink_box(bgra, 8, 5);
    EXPECT_EQ(box.left, k.box.left);
    EXPECT_EQ(box.top, k.box.top);
    EXPECT_EQ(box.right, k.box.right);
    EXPECT_EQ(box.bottom, k.box.bottom);
  }
}

}  // namespace
}  // namespace skylume
