// Annotations drawn by render_frame on the software device (160 x 90 canvases): where the ink
// lands, when texts are rasterised, the time window, the caches, blur regions and the order of
// the two passes; and the render_frame tool on a scene with one annotation of each kind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compositor/src/frame/annotations/annotation_animation.hpp"
#include "compositor/src/frame/annotations/annotations.hpp"
#include "compositor/src/frame/annotations/blur_annotations.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/frame/annotations/text_renderer.hpp"
#include "platform/image/image.hpp"
#include "tests/support/gpu_pictures.hpp"
#include "tests/support/media_process.hpp"
#include "tests/support/png_files.hpp"

namespace skylume {
namespace {

namespace fs = std::filesystem;
using platform::image::RgbaImage;

constexpr std::uint32_t kW = 160, kH = 90;

// NV12 bytes: `square`-pixel luma squares of 40 and 200 (checkered) or flat black, chroma (u, v)
// (neutral by default).
std::vector<std::uint8_t> nv12_bytes(std::uint32_t w, std::uint32_t h, bool checkered, std::uint8_t u = 128,
                                     std::uint8_t v = 128, std::uint32_t square = 8) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3 / 2, u);
  for (std::size_t i = std::size_t{w} * h + 1; i < bytes.size(); i += 2) bytes[i] = v;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      bytes[std::size_t{y} * w + x] = !checkered ? 16 : ((x / square + y / square) % 2 ? 200 : 40);
    }
  }
  return bytes;
}

GpuFrame picture(gpu::Device& device, bool checkered, std::uint8_t u = 128, std::uint8_t v = 128,
                 std::uint32_t square = 8) {
  const auto bytes = nv12_bytes(kW, kH, checkered, u, v, square);
  GpuFrame frame = test::nv12_picture(device, kW, kH, bytes);
  EXPECT_TRUE(frame.texture != nullptr);
  return frame;
}

Scene base_scene() {
  Scene s;
  s.layout.preset = "no-webcam";
  s.effects.depthOfField = false;
  s.background.value = SceneBackground::Color{"#000000"};
  return s;
}

SceneAnnotation framed(const char* id, const char* kind, float x, float y, float w, float h) {
  SceneAnnotation a;
  a.id = id;
  a.kind = kind;
  a.startSec = 0;
  a.endSec = 10;
  a.space = "frame";
  a.x = x, a.y = y, a.w = w, a.h = h;
  return a;
}

SceneAnnotation text_annotation(const char* id, const char* content, const char* align) {
  SceneAnnotation a = framed(id, "text", 0.1f, 0.2f, 0.6f, 0.5f);
  SceneAnnotationText t;
  t.content = content;
  t.color = "#ffffff";
  t.fontSizeRel = 0.4f;
  t.fontFamily = "DejaVu Sans";
  t.textAlign = align;
  a.text = t;
  return a;
}

SceneAnnotation arrow(const char* id, float x, float y, float w, float h) {
  SceneAnnotation a = framed(id, "figure", x, y, w, h);
  a.figure = SceneAnnotationFigure{"right", "#00ff00", 8};
  return a;
}

// Pixel boxes, inclusive-exclusive, of a frame-space rectangle grown by `margin` pixels.
struct Box {
  int x0, y0, x1, y1;
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
Box box_of(float x, float y, float w, float h, int margin) {
  return {int(std::floor(x * kW)) - margin, int(std::floor(y * kH)) - margin,
          int(std::ceil((x + w) * kW)) + margin, int(std::ceil((y + h) * kH)) + margin};
}

int channel_diff(const RgbaImage& a, const RgbaImage& b, std::uint32_t x, std::uint32_t y) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(int(a.pixel(x, y)[i]) - int(b.pixel(x, y)[i])));
  return d;
}

class AnnotationRender : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::make_suite_compositor(device_, compositor_, kW, kH); }
  static void TearDownTestSuite() { test::release_suite_compositor(device_, compositor_); }
  void SetUp() override {
    if (!compositor_) GTEST_SKIP() << "no software device";
    c().render_params = RenderParams{};
    c().source_time.reset();
    dark_ = picture(c().device, false);
    checkered_ = picture(c().device, true);
    dir_ = test_support::temp_dir() / "annotation_render";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Compositor& c() { return *compositor_; }

  RgbaImage render(const Scene& scene, float t, const GpuFrame& screen) {
    c().replace_scene(scene);
    c().source_time = t;
    FeatureConfig config;
    config.id = "test";
    auto done = render_frame(c(), screen, screen, 0.0f, config);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    auto rgba = c().read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    RgbaImage image(rgba->width, rgba->height);
    image.pixels = rgba->pixels;
    return image;
  }

  // A w x h straight-alpha PNG of one colour, written into the test directory.
  std::string png_file(const char* name, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    const auto png = test_support::png_of(w, h, rgba);
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return path;
  }

  static GpuDevice* device_;
  static Compositor* compositor_;
  GpuFrame dark_, checkered_;
  fs::path dir_;
};

GpuDevice* AnnotationRender::device_ = nullptr;
Compositor* AnnotationRender::compositor_ = nullptr;

TEST_F(AnnotationRender, TextInkLiesInItsBoxAndFollowsItsAlignment) {
  ASSERT_TRUE(c().text_renderer) << "the text renderer did not start";
  const Box box = box_of(0.1f, 0.2f, 0.6f, 0.5f, 1);
  const struct {
    const char* align;
    float lo, hi;  // the ink's centre, as a fraction of the box's width
  } cases[] = {{"left", 0.0f, 0.35f}, {"center", 0.35f, 0.65f}, {"right", 0.65f, 1.0f}};
  for (const auto& k : cases) {
    Scene scene = base_scene();
    scene.annotations = {text_annotation("t", "Hi", k.align)};
    const RgbaImage image = render(scene, 1.0f, dark_);
    double sum = 0, weight = 0;
    int outside = 0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const int v = image.pixel(x, y)[0];
        if (v < 100) continue;
        if (!box.holds(int(x), int(y))) ++outside;
        sum += double(x) * v;
        weight += v;
      }
    }
    ASSERT_GT(weight, 0) << k.align;
    EXPECT_EQ(outside, 0) << k.align;
    const float centre = float((sum / weight - 0.1 * kW) / (0.6 * kW));
    EXPECT_GT(centre, k.lo) << k.align;
    EXPECT_LT(centre, k.hi) << k.align;
  }
}

TEST_F(AnnotationRender, TextIsRasterisedOnlyWhenItsKeyChanges) {
  ASSERT_TRUE(c().text_renderer);
  TextRenderer& renderer = *c().text_renderer;
  Scene scene = base_scene();
  scene.annotations = {text_annotation("t", "Hi Noto ", "left")};
  scene.annotations[0].text->fontFamily = "Sans";
  const struct {
    const char* content;
    const char* family;
    const char* vertical;
    std::uint64_t renders;  // added by the frame
  } steps[] = {
      {"Hi Noto ", "Sans", "", 1},
      {"Hi Noto ", "Sans", "", 0},   // unchanged: cached
      {"Hi ", "Noto Sans", "", 1},   // the same hash, another key
      {"Hi ", "Noto Sans", "top", 1},
      {"Hi ", "Noto Sans", "top", 0},
  };
  for (const auto& s : steps) {
    scene.annotations[0].text->content = s.content;
    scene.annotations[0].text->fontFamily = s.family;
    scene.annotations[0].text->verticalAlign = *s.vertical ? std::optional<std::string>(s.vertical) : std::nullopt;
    const std::uint64_t before = renderer.renders;
    render(scene, 1.0f, dark_);
    EXPECT_EQ(renderer.renders - before, s.renders) << s.content << "/" << s.family << "/" << s.vertical;
  }
  // Only white space: nothing rasterised, nothing drawn.
  scene.annotations[0].text->content = " \n ";
  const std::uint64_t before = renderer.renders;
  const RgbaImage blank = render(scene, 1.0f, dark_);
  EXPECT_EQ(renderer.renders, before);
  for (std::size_t i = 0; i < blank.pixels.size(); i += 4) ASSERT_LT(blank.pixels[i], 40);
}

TEST_F(AnnotationRender, AnnotationsAreDrawnOnlyInTheirTimeWindow) {
  Scene scene = base_scene();
  scene.annotations = {arrow("a", 0.1f, 0.1f, 0.5f, 0.5f), arrow("never", 0.6f, 0.6f, 0.3f, 0.3f)};
  scene.annotations[0].startSec = 2;
  scene.annotations[0].endSec = 5;
  scene.annotations[1].startSec = 3;
  scene.annotations[1].endSec = 3;
  const struct {
    float t;
    bool drawn;
  } cases[] = {{1.99f, false}, {2.0f, true}, {4.99f, true}, {5.0f, false}, {3.0f, true}};
  for (const auto& k : cases) {
    const RgbaImage image = render(scene, k.t, dark_);
    int green = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) green += image.pixels[i + 1] > 128;
    EXPECT_EQ(green > 0, k.drawn) << "t = " << k.t;
    for (std::uint32_t y = 54; y < kH; ++y) {  // the empty-window arrow's area stays dark
      for (std::uint32_t x = 96; x < kW; ++x) ASSERT_LT(image.pixel(x, y)[1], 40) << "t = " << k.t;
    }
  }
}

TEST_F(AnnotationRender, ImagesAndArrowsLandInTheirRectanglesAndCachesKeepOnlyWhatIsShown) {
  const std::string red = png_file("red.png", 20, 10, {255, 0, 0, 255});
  Scene scene = base_scene();
  // Three ids name one file; a 2:1 picture in a 48 x 36-pixel box is 48 x 24, centred.
  for (const char* id : {"i1", "i2", "i3"}) {
    SceneAnnotation image = framed(id, "image", 0.05f, 0.1f, 0.3f, 0.4f);
    image.imagePath = red;
    scene.annotations.push_back(image);
  }
  scene.annotations.push_back(arrow("a", 0.5f, 0.5f, 0.4f, 0.4f));
  const std::size_t images_before = c().image_textures.size();
  const RgbaImage frame = render(scene, 1.0f, dark_);
  const Box picture_box{8, 9 + 6, 8 + 48, 9 + 6 + 24};
  const Box arrow_box = box_of(0.5f, 0.5f, 0.4f, 0.4f, 1);
  int red_in = 0, green_in = 0, stray = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const std::uint8_t* p = frame.pixel(x, y);
      const bool is_red = p[0] > 128 && p[1] < 64, is_green = p[1] > 128 && p[0] < 64;
      const Box grown_picture{picture_box.x0 - 1, picture_box.y0 - 1, picture_box.x1 + 1, picture_box.y1 + 1};
      const bool lit = p[0] > 40 || p[1] > 40 || p[2] > 40;
      if (is_red && grown_picture.holds(int(x), int(y))) ++red_in;
      if (is_green && arrow_box.holds(int(x), int(y))) ++green_in;
      if (lit && !grown_picture.holds(int(x), int(y)) && !arrow_box.holds(int(x), int(y))) ++stray;
    }
  }
  EXPECT_GE(red_in, 48 * 24 - 8);
  EXPECT_GT(green_in, 40);
  EXPECT_EQ(stray, 0);
  EXPECT_EQ(c().image_textures.size(), images_before + 1);  // decoded once for three ids
  EXPECT_EQ(c().annotation_images.size(), 3u);

  // A frame that shows none of them drops the per-annotation entries.
  Scene later = base_scene();
  later.annotations = {text_annotation("t", "Hi", "left")};
  render(later, 1.0f, dark_);
  EXPECT_EQ(c().annotation_images.size(), 0u);
  EXPECT_EQ(c().text_textures.size(), c().text_renderer ? 1u : 0u);
  render(base_scene(), 1.0f, dark_);
  EXPECT_EQ(c().text_textures.size(), 0u);
}

// Texts and arrows are drawn over the pixels their ink may reach only: each frame must hold exactly
// the pixels of the same layer drawn over its whole quad, on a picture where any blend shows.
TEST_F(AnnotationRender, TextsAndArrowsGiveThePixelsOfTheirWholeQuad) {
  ASSERT_TRUE(c().text_renderer);
  auto boxed_text = [](const char* animation) {
    SceneAnnotation a = text_annotation("t", "Save it", "center");
    a.x = 0.05f, a.y = 0.3f, a.w = 0.9f, a.h = 0.4f;
    a.text->fontSizeRel = 0.3f;
    a.text->backgroundColor = "rgba(0, 0, 0, 0.6)";
    a.text->animation = animation;
    return a;
  };
  auto directed = [](const char* direction, float stroke) {
    SceneAnnotation a = arrow("a", 0.3f, 0.1f, 0.5f, 0.6f);
    a.figure->direction = direction;
    a.figure->strokeWidth = stroke;
    return a;
  };
  const struct {
    SceneAnnotation annotation;
    float t;  // seconds after the annotation's start
  } cases[] = {
      {boxed_text("fade"), 0.1f},        // fading in over its box
      {boxed_text("pop"), 0.05f},        // scaled about its centre
      {boxed_text("typewriter"), 0.4f},  // partly revealed
      {boxed_text("none"), 1.0f},
      {directed("down-left", 6), 1.0f},
      {directed("up", 12), 1.0f},
      {directed("right", 1), 1.0f},
  };
  const float W = float(kW), H = float(kH);
  for (const auto& k : cases) {
    const SceneAnnotation& a = k.annotation;
    Scene scene = base_scene();
    scene.annotations = {a};
    const RgbaImage drawn = render(scene, k.t, checkered_);
    const auto rect = annotation_rect(a, CanvasRect{0, 0, 1, 1}, W, H);
    ASSERT_TRUE(rect);
    std::optional<Layer> layer;
    gpu::SrvPtr view;
    if (a.text) {
      ASSERT_TRUE(c().text_textures.contains("t")) << a.text->animation.value_or("");
      view = c().text_textures.at("t").view;
      layer = text_layer(*rect, annotation_animation(*a.text->animation, k.t * 1000.0f, 10000.0f), W, H);
    } else {
      layer = figure_layer(*rect, *a.figure, W, H);
    }
    ASSERT_TRUE(layer);
    // The same frame without it, then the layer over its whole quad.
    const RgbaImage under = render(base_scene(), k.t, checkered_);
    bind_canvas_pipeline(c());
    c().device.set_shader_resource(2, view);
    ASSERT_TRUE(draw_layer(c(), *layer).has_value());
    c().device.set_shader_resource(2, nullptr);
    auto whole = c().read_frame_rgba();
    ASSERT_TRUE(whole.has_value());
    int changed = 0, differ = 0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const std::uint8_t* p = drawn.pixel(x, y);
        const std::uint8_t* q = whole->pixels.data() + (std::size_t{y} * kW + x) * 4;
        if (!std::equal(p, p + 4, q)) ++differ;
        if (channel_diff(drawn, under, x, y) > 0) ++changed;
      }
    }
    const std::string name = a.text ? "text " + *a.text->animation : "arrow " + a.figure->direction;
    EXPECT_GT(changed, 20) << name;
    EXPECT_EQ(differ, 0) << name;
  }
}

TEST_F(AnnotationRender, ImagePathsThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = (dir_ / "zero.png").string();
  fs::create_symlink("/dev/zero", zero);
  Scene scene = base_scene();
  for (const std::string& path : {fifo, zero, dir_.string() + "/"}) {
    SceneAnnotation image = framed(path.c_str(), "image", 0, 0, 1, 1);
    image.imagePath = path;
    scene.annotations.push_back(image);
  }
  const RgbaImage frame = render(scene, 1.0f, dark_);  // would block on the FIFO or read forever
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) ASSERT_LT(frame.pixels[i], 40);
  EXPECT_EQ(c().annotation_images.size(), 0u);
}

// A picture that cannot be decoded costs one decode and one line over any number of frames, until
// its file changes; the line says it is an annotation image.
TEST_F(AnnotationRender, ABrokenImageIsDecodedAndToldOnceUntilItsFileChanges) {
  const std::string path = png_file("broken.png", 64, 64, {255, 0, 0, 255});
  fs::resize_file(path, fs::file_size(path) / 2);
  Scene scene = base_scene();
  SceneAnnotation image = framed("pic", "image", 0, 0, 1, 1);
  image.imagePath = path;
  scene.annotations = {image};

  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 20; ++frame) render(scene, 1.0f, dark_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[annotation image] pic: annotation image " + path + ": truncated PNG data\n");
  EXPECT_TRUE(c().image_failures.contains(path));

  png_file("broken.png", 64, 64, {255, 0, 0, 255});
  testing::internal::CaptureStderr();
  const RgbaImage frame = render(scene, 1.0f, dark_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(frame.pixel(kW / 2, kH / 2)[0], 200);
  EXPECT_FALSE(c().image_failures.contains(path));
}

TEST_F(AnnotationRender, BlurChangesTheScreenUnderItAndNothingOutside) {
  const RgbaImage plain = render(base_scene(), 1.0f, checkered_);
  Scene scene = base_scene();
  SceneAnnotation blur = framed("b", "blur", 0.25f, 0.25f, 0.5f, 0.5f);
  blur.blur = SceneAnnotationBlur{"blur", "rectangle", "white", 8, 12, std::nullopt};
  scene.annotations = {blur};
  const RgbaImage blurred = render(scene, 1.0f, checkered_);
  const Box region = box_of(0.25f, 0.25f, 0.5f, 0.5f, 2);
  int changed = 0, outside = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const int d = channel_diff(plain, blurred, x, y);
      if (region.holds(int(x), int(y))) changed += d > 30;
      else outside += d > 2;
    }
  }
  EXPECT_GT(changed, 40 * 22 / 2);
  EXPECT_EQ(outside, 0);
}

// The blur pass fills its snapshot only where the regions read it; the frame must be the one the
// whole-canvas snapshot (every level regenerated) gives, within 1/255. Before each partial frame
// the snapshot holds another picture's levels, so a texel the partial fill missed shows.
TEST_F(AnnotationRender, PartialSnapshotGivesTheWholeCanvasPixels) {
  std::vector<std::uint8_t> bytes(std::size_t{kW} * kH * 3 / 2, 128);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = std::uint8_t(16 + (seed >> 24) % 220);
  }
  const GpuFrame noise = test::nv12_picture(c().device, kW, kH, bytes);
  ASSERT_TRUE(noise.texture != nullptr);

  struct Case {
    const char* what;
    const char* style;
    const char* shape;
    float intensity, block;
    float x, y, w, h;
  };
  const Case cases[] = {
      {"light blur", "blur", "rectangle", 1.5f, 8, 0.2f, 0.2f, 0.3f, 0.4f},
      {"blur of levels 3 and 4", "blur", "rectangle", 10, 8, 0.33f, 0.41f, 0.27f, 0.33f},
      {"strong blur at the corner", "blur", "rectangle", 40, 8, 0.0f, 0.0f, 0.25f, 0.3f},
      {"blur at the far edges", "blur", "oval", 5, 8, 0.71f, 0.63f, 0.29f, 0.37f},
      {"the whole canvas", "blur", "rectangle", 3, 8, 0.0f, 0.0f, 1.0f, 1.0f},
      {"pixelated", "pixelate", "rectangle", 8, 7, 0.55f, 0.1f, 0.4f, 0.5f},
  };
  std::shared_ptr<BlurSnapshot> switches = std::make_shared<BlurSnapshot>();
  c().blur_snapshot = switches;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scene scene = base_scene();
    SceneAnnotation blur = framed("b", "blur", k.x, k.y, k.w, k.h);
    blur.blur = SceneAnnotationBlur{k.style, k.shape, "white", k.intensity, k.block, std::nullopt};
    SceneAnnotation second = framed("b2", "blur", 0.05f, 0.6f, 0.2f, 0.3f);  // another, apart
    second.blur = SceneAnnotationBlur{"blur", "rectangle", "black", 6, 8, std::nullopt};
    scene.annotations = {blur, second};
    c().blur_snapshot->whole_canvas = true;
    render(scene, 1.0f, checkered_);  // stale levels of another picture everywhere
    c().blur_snapshot->whole_canvas = false;
    const RgbaImage partial = render(scene, 1.0f, noise);
    c().blur_snapshot->whole_canvas = true;
    const RgbaImage whole = render(scene, 1.0f, noise);
    c().blur_snapshot->whole_canvas = false;
    int worst = 0, differing = 0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const int d = channel_diff(partial, whole, x, y);
        worst = std::max(worst, d);
        differing += d > 1;
      }
    }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(differing, 0);
  }
}

// A frame with a webcam of its own (rectangle at 64 x 54 pixels from (80, 18), drawn by the webcam
// pass) and a blur region over the webcam and the screen around it: the screen under the region
// changes, the webcam's pixels are those of the same frame without the blur, and nothing changes
// outside the region.
TEST_F(AnnotationRender, BlurOverTheWebcamLeavesTheWebcamAsItWas) {
  Scene scene = base_scene();
  SceneClip clip;
  clip.screenPath = "screen.mp4";
  clip.webcamPath = "webcam.mp4";
  clip.sourceEndSec = 10.0;
  scene.clips = {clip};
  scene.layout.preset = "default";
  scene.layout.webcamShape = "rectangle";
  scene.layout.webcamRect = SceneRect{0.5f, 0.2f, 0.4f, 0.6f};
  c().render_params.webcamPresent = true;
  c().render_params.webcamShape = 0;
  // A reddish checkerboard of 4-pixel squares: any blur over it would show.
  const GpuFrame webcam = picture(c().device, true, 90, 200, 4);

  auto frame = [&](const Scene& s) {
    c().replace_scene(s);
    c().source_time = 1.0f;
    FeatureConfig config;
    config.id = "test";
    auto done = render_frame(c(), checkered_, webcam, 0.0f, config);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    auto rgba = c().read_frame_rgba();
    EXPECT_TRUE(rgba.has_value());
    RgbaImage image(kW, kH);
    if (rgba) image.pixels = rgba->pixels;
    return image;
  };
  const RgbaImage plain = frame(scene);
  SceneAnnotation blur = framed("b", "blur", 0.3f, 0.1f, 0.65f, 0.8f);
  blur.blur = SceneAnnotationBlur{"blur", "rectangle", "white", 6, 12, std::nullopt};
  scene.annotations = {blur};
  const RgbaImage blurred = frame(scene);

  const Box webcam_box{80, 18, 80 + 64, 18 + 54};
  const Box inner{webcam_box.x0 + 2, webcam_box.y0 + 2, webcam_box.x1 - 2, webcam_box.y1 - 2};
  const Box grown{webcam_box.x0 - 2, webcam_box.y0 - 2, webcam_box.x1 + 2, webcam_box.y1 + 2};
  const Box region = box_of(0.3f, 0.1f, 0.65f, 0.8f, 2);
  // The webcam is there at all: its red chroma, unlike the grey screen.
  const std::uint8_t* centre = plain.pixel(112, 45);
  EXPECT_GT(int(centre[0]) - int(centre[2]), 20);
  int webcam_changed = 0, screen_changed = 0, outside = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const int d = channel_diff(plain, blurred, x, y);
      if (inner.holds(int(x), int(y))) webcam_changed += d > 1;
      else if (region.holds(int(x), int(y)) && !grown.holds(int(x), int(y))) screen_changed += d > 30;
      else if (!region.holds(int(x), int(y))) outside += d > 2;
    }
  }
  EXPECT_EQ(webcam_changed, 0);
  EXPECT_GT(screen_changed, 500);
  EXPECT_EQ(outside, 0);
}

#ifdef RENDER_FRAME_TOOL
// The tool on a scene with one text, one arrow, one image and one blur: against the same scene
// without annotations, pixels change inside each rectangle and nowhere else.
TEST_F(AnnotationRender, ToolDrawsEachKindInItsRectangleOnly) {
  const std::string nv12 = (dir_ / "screen.yuv").string();
  const auto bytes = nv12_bytes(kW, kH, true);
  std::ofstream(nv12, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const std::string image = png_file("logo.png", 16, 16, {255, 40, 0, 255});
  const struct {
    float x, y, w, h;
  } rects[] = {{0.05f, 0.05f, 0.4f, 0.35f}, {0.55f, 0.05f, 0.4f, 0.35f}, {0.05f, 0.55f, 0.3f, 0.4f},
               {0.55f, 0.55f, 0.4f, 0.4f}};
  auto place = [&](int i) {
    char text[160];
    std::snprintf(text, sizeof text, R"("startSec":0,"endSec":10,"space":"frame","x":%g,"y":%g,"w":%g,"h":%g)",
                  rects[i].x, rects[i].y, rects[i].w, rects[i].h);
    return std::string(text);
  };
  const std::string annotations =
      "[{\"id\":\"t\",\"kind\":\"text\"," + place(0) +
      R"(,"text":{"content":"Ab","color":"#ffff00","backgroundColor":"transparent","fontSizeRel":0.6,"fontFamily":"DejaVu Sans","fontWeight":"bold","fontStyle":"","textDecoration":"","textAlign":"center"}},)" +
      "{\"id\":\"f\",\"kind\":\"figure\"," + place(1) + R"(,"figure":{"direction":"up-right","color":"#00ff00","strokeWidth":8}},)" +
      "{\"id\":\"i\",\"kind\":\"image\"," + place(2) + ",\"imagePath\":\"" + image + "\"}," +
      "{\"id\":\"b\",\"kind\":\"blur\"," + place(3) +
      R"(,"blur":{"style":"blur","shape":"rectangle","color":"white","intensity":6,"blockSize":10}}])";
  auto scene_json = [&](const std::string& list) {
    return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle","webcamMirror":false,"webcamReactiveZoom":false},)"
           R"("effects":{"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
           R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
           R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,"clipToBounds":false,"theme":"t"},)"
           R"("output":{"width":160,"height":90},"annotations":)" + list + "}";
  };
  auto run = [&](const char* name, const std::string& list) {
    const std::string scene = (dir_ / (std::string(name) + ".json")).string();
    std::ofstream(scene) << scene_json(list);
    const std::string out = (dir_ / (std::string(name) + ".png")).string();
    std::string output;
    EXPECT_EQ(test_support::run({RENDER_FRAME_TOOL, "--out", out, "--nv12", nv12, "--nv12-size", "160x90", "--scene",
                                 scene, "--time", "1", "--size", "160x90"},
                                &output, test_support::Stderr::capture),
              0)
        << output;
    auto decoded = platform::image::decode_image_file(out);
    EXPECT_TRUE(decoded.has_value()) << out;
    return decoded ? *decoded : RgbaImage();
  };
  const RgbaImage without = run("without", "[]");
  const RgbaImage with = run("with", annotations);
  ASSERT_EQ(without.width, kW);
  ASSERT_EQ(with.width, kW);
  int changed[4] = {0, 0, 0, 0}, outside = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const int d = channel_diff(without, with, x, y);
      bool inside = false;
      for (int i = 0; i < 4; ++i) {
        if (box_of(rects[i].x, rects[i].y, rects[i].w, rects[i].h, 2).holds(int(x), int(y))) {
          inside = true;
          changed[i] += d > 30;
        }
      }
      if (!inside) outside += d > 2;
    }
  }
  for (int i = 0; i < 4; ++i) EXPECT_GT(changed[i], 60) << "annotation " << i;
  EXPECT_EQ(outside, 0);
}
#endif

}  // namespace
}  // namespace skylume
