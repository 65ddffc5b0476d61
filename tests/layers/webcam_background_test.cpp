// The webcam's replacement background, image layers with their cover crop, the blur pass, and the
// webcam picture's opaque middle (under which its shadow is left out), on a 64 x 64 compositor.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/image_textures.hpp"
#include "compositor/src/frame/background/webcam_background.hpp"
#include "compositor/src/frame/webcam/webcam_pass.hpp"
#include "platform/image/image.hpp"
#include "tests/layers/layers_fixture.hpp"

namespace layers_test {
namespace {

constexpr float kTol = 2.5f / 255.0f;

struct Fixture {
  Canvas* canvas = nullptr;
  std::optional<skylume::Compositor> compositor;

  explicit Fixture(Canvas* c) : canvas(c) {
    auto made = skylume::Compositor::create(skylume::GpuDevice{c->device, 0xb100, true}, 64, 64);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (made) compositor.emplace(std::move(*made));
  }
  // What the frame passes bind before drawing on the canvas.
  void bind_canvas() {
    skylume::Compositor& c = *compositor;
    c.device.clear_state();
    c.device.clear_render_target_view(c.targets.canvas_rtv, {0, 0, 0, 0});
    c.device.set_render_target(c.targets.canvas_rtv);
    c.device.set_viewport({0, 0, float(c.width), float(c.height), 0, 1});
    c.device.set_vertex_shader(c.layer_vs);
    c.device.set_pixel_shader(c.layer_ps);
    c.device.set_sampler(0, c.sampler);
    c.device.set_topology(gpu::Topology::triangle_strip);
    c.device.set_blend_state(c.blend_over);
  }
  Pixels canvas_pixels() { return read_texture(compositor->device, compositor->targets.canvas); }
};

constexpr std::array<float, 4> kRect{0.25f, 0.25f, 0.5f, 0.5f};  // 32 x 32 pixels at (16, 16)
constexpr std::array<float, 2> kQuad{32, 32};

float corner_alpha(std::uint32_t x, std::uint32_t y, float radius) {
  return aa_coverage(rounded_rect_distance(x + 0.5f - 32, y + 0.5f - 32, 16, 16, radius));
}

TEST(WebcamBackground, NoBackgroundOrBadColourIsBlack) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  skylume::SceneBackground bad{skylume::SceneBackground::Color{"not a colour"}};
  for (const std::optional<skylume::SceneBackground>& background : {std::optional<skylume::SceneBackground>{}, std::optional(bad)}) {
    f.bind_canvas();
    skylume::draw_webcam_background(*f.compositor, background, kRect, kQuad, 8);
    const Pixels out = f.canvas_pixels();
    expect_near_rgba(out.at(32, 32), {0, 0, 0, 1}, kTol, "inside");
    expect_near_rgba(out.at(8, 8), {0, 0, 0, 0}, 0, "outside the rectangle");
    const float a = corner_alpha(16, 16, 8);
    expect_near_rgba(out.at(16, 16), {0, 0, 0, a}, kTol, "rounded corner");
  }
}

TEST(WebcamBackground, ColourFillsTheRoundedRectangle) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  f.bind_canvas();
  skylume::draw_webcam_background(*f.compositor, skylume::SceneBackground{skylume::SceneBackground::Color{"#ff8000"}},
                                  kRect, kQuad, 10);
  const Pixels out = f.canvas_pixels();
  expect_near_rgba(out.at(30, 40), {1, 128.0f / 255, 0, 1}, kTol, "colour");
  const float a = corner_alpha(17, 46, 10);
  expect_near_rgba(out.at(17, 46), {a, a * 128.0f / 255, 0, a}, kTol, "corner");
}

TEST(WebcamBackground, GradientIgnoresItsMotion) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  skylume::SceneBackground::Gradient gradient;
  gradient.angleDeg = 90;
  gradient.stops = {"#000000", "#ffffff"};
  gradient.offsets = {0, 1};
  std::vector<Pixels> drawn;
  for (auto motion : {skylume::BackgroundMotion::None, skylume::BackgroundMotion::Waves, skylume::BackgroundMotion::Aurora}) {
    gradient.motion = motion;
    f.bind_canvas();
    skylume::draw_webcam_background(*f.compositor, skylume::SceneBackground{gradient}, kRect, kQuad, 0);
    drawn.push_back(f.canvas_pixels());
  }
  EXPECT_EQ(drawn[0].bytes, drawn[1].bytes);
  EXPECT_EQ(drawn[0].bytes, drawn[2].bytes);
  // Left to right across the quad.
  for (std::uint32_t x : {16u, 30u, 47u}) {
    const float g = (x - 16 + 0.5f) / 32;
    expect_near_rgba(drawn[0].at(x, 30), {g, g, g, 1}, kTol, "gradient");
  }
}

TEST(WebcamBackground, MissingImagePrintsTheLineAndDrawsBlack) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  const std::string path = "/nonexistent/webcam-bg.png";
  f.bind_canvas();
  testing::internal::CaptureStderr();
  skylume::draw_webcam_background(*f.compositor, skylume::SceneBackground{skylume::SceneBackground::Image{path}},
                                  kRect, kQuad, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[compositor] fond webcam \"" + path + "\" : wallpaper " + path +
                     ": No such file or directory\n");
  expect_near_rgba(f.canvas_pixels().at(32, 32), {0, 0, 0, 1}, kTol, "black instead");
  EXPECT_TRUE(f.compositor->image_textures.empty());
}

TEST(WebcamBackground, ImageIsCoverCroppedIntoTheQuad) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  // A 4 x 2 picture, twice as wide as the square quad: columns red, green, blue, white.
  platform::image::RgbaImage image(4, 2);
  const std::uint8_t colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) std::copy(colours[x], colours[x] + 4, image.pixel(x, y));
  const std::string path = (std::filesystem::temp_directory_path() / "layers_cover_test.png").string();
  {
    const auto png = *platform::image::encode_png(image);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  f.bind_canvas();
  skylume::draw_webcam_background(*f.compositor, skylume::SceneBackground{skylume::SceneBackground::Image{path}},
                                  kRect, kQuad, 0);
  std::filesystem::remove(path);
  const Pixels out = f.canvas_pixels();
  // src = (0.25, 0, 0.75, 1): the quad's left edge is the green column's left edge.
  std::vector<std::uint8_t> texels(image.pixels.begin(), image.pixels.end());
  for (std::uint32_t x : {16u, 20u, 31u, 32u, 44u, 47u}) {
    const float u = 0.25f + 0.5f * (x - 16 + 0.5f) / 32;
    const Rgba want = sample_bilinear(texels, 4, 2, u, 0.5f);
    expect_near_rgba(out.at(x, 30), {want[0], want[1], want[2], 1}, 3.0f / 255, "cover crop");
  }
  EXPECT_EQ(f.compositor->image_textures.size(), 1u);
}

TEST(ImageLayer, CoverCropTable) {
  const struct {
    float image, target;
    std::array<float, 4> src;
  } cases[] = {{2.0f, 1.0f, {0.25f, 0, 0.75f, 1}},
               {0.5f, 1.0f, {0, 0.25f, 1, 0.75f}},
               {16.0f / 9, 16.0f / 9, {0, 0, 1, 1}},
               {1.0f, 2.0f, {0, 0.25f, 1, 0.75f}}};
  for (const auto& c : cases) {
    const auto src = skylume::cover_crop(c.image, c.target);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(src[i], c.src[i], 1e-6) << c.image << " into " << c.target;
  }
}

TEST(BlurPass, ZeroOffsetCopiesTheSource) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  skylume::Compositor& c = *f.compositor;
  ASSERT_TRUE(c.ensure_blur_pyramid().has_value());
  std::vector<std::uint8_t> texels(64 * 64 * 4);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::uint8_t((i * 37) % 251);
  auto source = make_rgba(c.device, 64, 64, texels);
  auto target = skylume::create_rgba_target(c.device, 64, 64);
  ASSERT_TRUE(target.has_value());
  c.device.set_trace(true);
  skylume::blur_pass(c, target->rtv, source, c.blur_down_ps, 64, 64, {1.0f / 64, 1.0f / 64, 0, 0});
  const auto trace = c.device.take_trace();
  c.device.set_trace(false);
  const Pixels out = read_texture(c.device, gpu::texture_of(*target->rtv));
  EXPECT_EQ(out.bytes, texels);
  // One opaque 3-vertex draw; slot 0 emptied afterwards.
  ASSERT_FALSE(trace.empty());
  const auto& draw = trace.back();
  EXPECT_EQ(draw.kind, gpu::TraceEvent::Kind::draw);
  EXPECT_EQ(draw.vertex_count, 3u);
  EXPECT_EQ(draw.blend, "blend_opaque");
  EXPECT_EQ(draw.viewport.width, 64.0f);
  // The next draw sees nothing at slot 0.
  c.device.set_trace(true);
  f.bind_canvas();
  skylume::draw_webcam_background(c, std::nullopt, kRect, kQuad, 0);
  const auto after = c.device.take_trace();
  c.device.set_trace(false);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().slots[0], "");
}


// The webcam picture's opaque middle: every pixel of it comes out of the picture's own draw fully
// opaque (drawn on transparent black), so the shadow drawn around it only gives the canvas the
// pixels of the shadow drawn in full under the picture. Pictures that may be translucent have none.
TEST(WebcamPicture, OpaqueCoreIsOpaqueInTheDrawnPicture) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = make_nv12(
      canvas->device, 32, 32, [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(16 + x * 5 + y); },
      [](std::uint32_t x, std::uint32_t y) { return std::array<std::uint8_t, 2>{std::uint8_t(90 + x * 4), std::uint8_t(200 - y * 3)}; });
  auto picture = [](std::array<float, 4> px_rect, std::array<float, 2> quad, float radius) {
    Layer layer;
    layer.dst = {px_rect[0] / kSize, px_rect[1] / kSize, px_rect[2] / kSize, px_rect[3] / kSize};
    layer.src = {0, 0, 1, 1};
    layer.src_prev = layer.src;
    layer.dst_prev = layer.dst;
    layer.quad_px = quad;
    layer.radius_px = radius;
    layer.color = {0, 0, 0, 1};
    layer.fx = {1, 1, 0, 0};
    layer.mb = {1, 0, 1, 0};
    return layer;
  };
  struct Case {
    const char* what;
    Layer layer;
  };
  std::vector<Case> cases = {
      {"circle", picture({8, 8, 48, 48}, {48, 48}, 24)},
      {"small radius", picture({4, 12, 56, 40}, {56, 40}, 6)},
      {"square", picture({10.5f, 17.25f, 40, 30}, {40, 30}, 0)},
      {"circle past the left edge", picture({-20, 6, 52, 52}, {52, 52}, 26)},
      {"quad pixels twice the canvas's", picture({8, 8, 48, 48}, {96, 96}, 48)},
  };
  Layer moving = picture({8, 8, 48, 48}, {48, 48}, 24);
  moving.mb = {6, 1, 1, 0};
  moving.dst_prev = {4.0f / kSize, 6.0f / kSize, 44.0f / kSize, 44.0f / kSize};
  cases.push_back({"circle with motion samples", moving});
  for (const Case& c : cases) {
    const auto core = skylume::webcam_opaque_core(c.layer, kSize, kSize);
    ASSERT_TRUE(core.has_value()) << c.what;
    EXPECT_LT(core->left, core->right) << c.what;
    EXPECT_LT(core->top, core->bottom) << c.what;
    EXPECT_LE(core->right, kSize) << c.what;
    EXPECT_LE(core->bottom, kSize) << c.what;
    const Pixels out = canvas->draw(c.layer, {video.luma, video.chroma});
    std::uint32_t translucent = 0;
    for (std::uint32_t y = core->top; y < core->bottom; ++y) {
      for (std::uint32_t x = core->left; x < core->right; ++x) translucent += out.bytes[(y * kSize + x) * 4 + 3] != 255;
    }
    EXPECT_EQ(translucent, 0u) << c.what;
  }
  // A person mask, an opacity under 1, the joined shape, another mode, a quad that is not finite.
  Layer masked = picture({8, 8, 48, 48}, {48, 48}, 24);
  masked.fx[2] = 1;
  Layer faded = masked;
  faded.fx[2] = 0;
  faded.color[3] = 0.5f;
  Layer joined = faded;
  joined.color[3] = 1;
  joined.mb[3] = 1;
  Layer solid = joined;
  solid.mb[3] = 0;
  solid.mode = 1;
  Layer broken = solid;
  broken.mode = 0;
  broken.dst[2] = std::nanf("");
  for (const Layer& layer : {masked, faded, joined, solid, broken}) {
    EXPECT_FALSE(skylume::webcam_opaque_core(layer, kSize, kSize).has_value());
  }
}


// A webcam shadow that repeats is laid from the copy kept of it: over a canvas that already holds
// something, the pixels of the shadow drawn over it, on the first frame (drawn), the second (kept
// and laid) and after (laid); a shadow that changes is drawn again and kept anew.
TEST(WebcamPicture, KeptShadowHasThePixelsOfTheShadowDrawn) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  skylume::Compositor& c = *f.compositor;
  Layer under;
  under.dst = {0.05f, 0.1f, 0.8f, 0.85f};
  under.quad_px = {51.2f, 54.4f};
  under.mode = 5;  // a gradient: every pixel different
  under.color = {0.9f, 0.2f, 0.1f, 0.0f};
  under.src_prev = {0.1f, 0.3f, 0.9f, 0.5f};
  under.dst_prev = {0.2f, 0.8f, 0.4f, 0.8f};
  under.src = {0.3f, 0.9f, 0.6f, 1.0f};
  under.fx = {0.6f, -0.8f, 0.0f, 0.0f};
  auto shadow = [](std::array<float, 4> dst, float radius, float softness, float alpha) {
    Layer l;
    l.dst = dst;
    l.quad_px = {dst[2] * kSize, dst[3] * kSize};
    l.radius_px = radius;
    l.mode = 2;
    l.color = {0, 0, 0, alpha};
    l.fx = {softness, 0, 0, 0};
    l.mb = {0, 1, 1, 0};
    return l;
  };
  const Layer shadows[] = {
      shadow({0.2f, 0.25f, 0.6f, 0.6f}, 19.2f, 6.0f, 0.35f),
      shadow({0.2f, 0.25f, 0.6f, 0.6f}, 19.2f, 6.0f, 0.35f),
      shadow({0.2f, 0.25f, 0.6f, 0.6f}, 19.2f, 6.0f, 0.35f),
      shadow({0.13f, 0.31f, 0.71f, 0.52f}, 5.0f, 9.5f, 0.2f),  // changed: drawn
      shadow({0.13f, 0.31f, 0.71f, 0.52f}, 5.0f, 9.5f, 0.2f),  // kept anew
  };
  // Around a middle left out, as under the webcam's opaque core.
  const std::vector<gpu::Box> boxes = {{0, 0, 64, 26}, {0, 26, 24, 44}, {40, 26, 64, 44}, {0, 44, 64, 64}};
  c.last_webcam_shadow.reset();
  c.webcam_shadow.reset();
  int frame = 0;
  for (const Layer& s : shadows) {
    auto draw = [&](bool through_pass) {
      f.bind_canvas();
      EXPECT_TRUE(skylume::draw_layer(c, under).has_value());
      if (through_pass) {
        EXPECT_TRUE(skylume::draw_webcam_shadow(c, s, boxes).has_value());
      } else {
        for (const gpu::Box& box : boxes) {
          c.device.set_scissor(box);
          EXPECT_TRUE(skylume::draw_layer(c, s).has_value());
        }
        c.device.set_scissor(std::nullopt);
      }
      return f.canvas_pixels();
    };
    const Pixels drawn = draw(false);
    const Pixels passed = draw(true);
    EXPECT_EQ(passed.bytes, drawn.bytes) << "frame " << frame;
    EXPECT_EQ(c.webcam_shadow.has_value(), frame == 1 || frame == 2 || frame == 4) << "frame " << frame;
    ++frame;
  }
}

// The picture drawn in pieces has the pixels of the picture drawn in one draw, over a canvas that
// already holds something (the pieces blend over it as the single draw does).
TEST(WebcamPicture, PiecesHaveThePixelsOfOneDraw) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Fixture f(canvas);
  ASSERT_TRUE(f.compositor);
  skylume::Compositor& c = *f.compositor;
  const Nv12 video = make_nv12(
      c.device, 32, 32, [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(16 + x * 5 + y); },
      [](std::uint32_t x, std::uint32_t y) { return std::array<std::uint8_t, 2>{std::uint8_t(90 + x * 4), std::uint8_t(200 - y * 3)}; });
  Layer under;
  under.dst = {0.1f, 0.05f, 0.8f, 0.9f};
  under.quad_px = {51.2f, 57.6f};
  under.mode = 1;
  under.color = {0.2f, 0.6f, 0.4f, 0.7f};
  const std::array<float, 4> rects[] = {{0.125f, 0.125f, 0.75f, 0.75f}, {0.0625f, 0.1875f, 0.875f, 0.625f}, {-0.3f, 0.1f, 0.8f, 0.8f}};
  const float radii[] = {24, 6, 25.6f};
  for (int i = 0; i < 3; ++i) {
    for (const float taps : {1.0f, 5.0f}) {
      Layer layer;
      layer.dst = rects[i];
      layer.src = {0, 0, 1, 1};
      layer.src_prev = layer.src;
      layer.dst_prev = {rects[i][0] + 0.05f, rects[i][1] - 0.03f, rects[i][2] * 0.9f, rects[i][3] * 0.9f};
      layer.quad_px = {rects[i][2] * kSize, rects[i][3] * kSize};
      layer.radius_px = radii[i];
      layer.color = {0, 0, 0, 1};
      layer.fx = {1, 1, 0, 0};
      layer.mb = {taps, 1, 1, 0};
      ASSERT_TRUE(skylume::webcam_opaque_core(layer, kSize, kSize).has_value());
      auto draw = [&](bool pieces) {
        f.bind_canvas();
        EXPECT_TRUE(skylume::draw_layer(c, under).has_value());
        const gpu::SrvPtr planes[2] = {video.luma, video.chroma};
        c.device.set_shader_resources(0, planes);
        EXPECT_TRUE((pieces ? skylume::draw_webcam_picture(c, layer) : skylume::draw_layer(c, layer)).has_value());
        return f.canvas_pixels();
      };
      const Pixels whole = draw(false);
      const Pixels pieces = draw(true);
      EXPECT_EQ(pieces.bytes, whole.bytes) << "case " << i << ", " << taps << " taps";
    }
  }
}

}  // namespace
}  // namespace layers_test
