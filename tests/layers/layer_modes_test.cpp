// Each branch of the layer pixel shader against a CPU reference of its formulas, at a table of
// pixel centres on a 64 x 64 canvas (with a tolerance for 8-bit storage and float differences).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "compositor/src/frame/footage/device_body.hpp"
#include "compositor/src/frame/footage/footage_pass.hpp"
#include "compositor/src/frame/frame_layout.hpp"
#include "compositor/src/timeline/device_mesh.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "tests/layers/layers_fixture.hpp"

namespace layers_test {
namespace {

constexpr float kTol = 2.5f / 255.0f;

struct Point {
  std::uint32_t x, y;
};

// Premultiplied output of a flat colour with coverage alpha.
Rgba premultiplied(const std::array<float, 4>& color, float alpha) {
  return {color[0] * alpha, color[1] * alpha, color[2] * alpha, alpha};
}

TEST(LayerDispatch, BranchTableFollowsHalfIntegerThresholds) {
  const struct {
    float mode;
    int branch;
  } cases[] = {{-1.0f, 0},  {0.0f, 0},  {0.49f, 0}, {0.7f, 1},  {1.0f, 1},   {1.4f, 1},
               {1.6f, 2},   {2.7f, 2},  {3.0f, 2},  {3.6f, 4},  {5.0f, 5},   {12.0f, 12},
               {17.4f, 17}, {17.9f, 18}, {25.0f, 18}, {18.0f, 18}, {std::nanf(""), 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(skylume::layer_branch(c.mode), c.branch) << "mode " << c.mode;
  }
  EXPECT_EQ(skylume::layer_family(0.0f), skylume::LayerFamily::video);
  EXPECT_EQ(skylume::layer_family(2.7f), skylume::LayerFamily::flat);
  EXPECT_EQ(skylume::layer_family(12.0f), skylume::LayerFamily::projected_shadow);
  EXPECT_EQ(skylume::layer_family(25.0f), skylume::LayerFamily::screen_motion_blur);
  EXPECT_EQ(skylume::layer_family(9.0f), skylume::LayerFamily::arrow);
  EXPECT_EQ(skylume::layer_family(13.0f), skylume::LayerFamily::cursor_annotation);
  EXPECT_EQ(skylume::layer_family(11.0f), skylume::LayerFamily::text);
  EXPECT_EQ(skylume::layer_family(10.4f), skylume::LayerFamily::blur_region);
  Layer region = full_layer(10);
  EXPECT_EQ(skylume::layer_family(region), skylume::LayerFamily::pixelated_region_flat);
  region.fx[0] = 1;
  EXPECT_EQ(skylume::layer_family(region), skylume::LayerFamily::blur_region_flat);
  region.mb[2] = 1;
  EXPECT_EQ(skylume::layer_family(region), skylume::LayerFamily::blur_region);
  // Variants only where the Layer rules out what they leave out (NaN keeps the full program).
  Layer video = full_layer(0);
  video.radius_px = 8;
  video.mb = {1, 1, 0, 0};
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video_plain);
  video.mb = {8, 0.0005f, 0, 0};
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video_plain);
  video.radius_px = 0;
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video_square);
  video.radius_px = std::nanf("");
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video_plain);
  video.radius_px = 0;
  video.mb = {8, 0.5f, 0, 0};
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video);
  video.mb = {1, 0, 0, 0};
  video.fx = {1, 1, 1, 0};
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video);
  video.fx = {0, 0, 0, 0};
  video.mb = {std::nanf(""), std::nanf(""), 0, 0};
  EXPECT_EQ(skylume::layer_family(video), skylume::LayerFamily::video);
  Layer gradient = full_layer(5);
  EXPECT_EQ(skylume::layer_family(gradient), skylume::LayerFamily::gradient_static);
  gradient.fx[3] = 2;
  EXPECT_EQ(skylume::layer_family(gradient), skylume::LayerFamily::gradient);
  Layer image = full_layer(6.2f);
  EXPECT_EQ(skylume::layer_family(image), skylume::LayerFamily::image_static);
  image.fx[3] = std::nanf("");
  EXPECT_EQ(skylume::layer_family(image), skylume::LayerFamily::image);
  Layer blur = full_layer(18);
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur_rect);
  blur.trail_a = {1, 1, 0, 0};
  blur.trail_b = {1, 1, 0, 0};
  blur.fx = {0.1f, 0.1f, 0.8f, 0.9f};
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur_buffer);
  blur.fx = {0.1f, 0.1f, 0.8f, 0.91f};  // reaching past the canvas
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur_rect);
  blur.fx = {0.1f, 0.1f, 0.8f, 0.9f};
  blur.trail_mb[3] = 2;  // depth of field
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur);
  blur.trail_mb[3] = 0;
  blur.mb[2] = 1;  // a moving quad: bilinear, projective, or either (NaN)
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur_bilinear);
  blur.mb[3] = 1;
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur_projective);
  blur.mb[3] = std::nanf("");
  EXPECT_EQ(skylume::layer_family(blur), skylume::LayerFamily::screen_motion_blur);
  // A projective tilted screen leaves out its trail when it has none to follow.
  Layer tilted = full_layer(8);
  tilted.fx = {10, 4, 60, 8};
  tilted.src_prev = {56, 60, 2, 50};
  tilted.dst_prev = {64, 48, 0, 1};
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_projective_still);
  EXPECT_EQ(skylume::tilted_inside_family(tilted), skylume::LayerFamily::tilted_video_projective_inside_still);
  tilted.trail_a = {12, 6, 62, 10};
  tilted.trail_b = tilted.src_prev;
  tilted.trail_mb = {5, 1, 0, 0};
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_projective);
  EXPECT_EQ(skylume::tilted_inside_family(tilted), skylume::LayerFamily::tilted_video_projective_inside);
  tilted.trail_mb = {5, std::nanf(""), 0, 0};
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_projective);
  tilted.trail_mb = {5, 0.001f, 0, 0};
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_projective_still);
  tilted.trail_mb = {5, 1, 0, 0};
  tilted.trail_a = tilted.fx;
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_projective_still);
  // The same through a bilinear quad, or either (NaN).
  tilted.dst_prev[3] = 0;
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_bilinear_still);
  EXPECT_EQ(skylume::tilted_inside_family(tilted), skylume::LayerFamily::tilted_video_bilinear_inside_still);
  tilted.trail_a = {12, 6, 62, 10};
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video_bilinear);
  EXPECT_EQ(skylume::tilted_inside_family(tilted), skylume::LayerFamily::tilted_video_bilinear_inside);
  tilted.dst_prev[3] = std::nanf("");
  EXPECT_EQ(skylume::layer_family(tilted), skylume::LayerFamily::tilted_video);
  // The family source is the embedded shader with the family defined right after #version.
  const std::string source = skylume::layer_ps_source(skylume::LayerFamily::flat);
  EXPECT_EQ(source.rfind("#version 450\n#define LAYER_FAMILY 2\n", 0), 0u);
}

TEST(LayerModes, SolidRoundedRectangleEdges) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::array<float, 4> color{1.0f, 0.5f, 0.25f, 0.8f};
  for (float radius : {12.0f, 32.0f}) {
    Layer layer = full_layer(1);
    layer.color = color;
    layer.radius_px = radius;
    const Pixels out = canvas->draw(layer);
    const Point points[] = {{32, 32}, {0, 0}, {1, 1}, {2, 3}, {4, 4}, {6, 2}, {63, 63}, {60, 61},
                            {0, 32}, {10, 3}, {3, 10}, {58, 5}};
    for (const Point& p : points) {
      const float d = rounded_rect_distance(p.x + 0.5f - 32, p.y + 0.5f - 32, 32, 32, radius);
      const float alpha = color[3] * aa_coverage(d);
      expect_near_rgba(out.at(p.x, p.y), premultiplied(color, alpha), kTol,
                       ("radius " + std::to_string(radius) + " at " + std::to_string(p.x) + "," +
                        std::to_string(p.y)).c_str());
    }
  }
  // Without a radius there is no edge test: opaque to the border.
  Layer square = full_layer(1);
  square.color = {0, 1, 0, 1};
  const Pixels flat = canvas->draw(square);
  expect_near_rgba(flat.at(0, 0), {0, 1, 0, 1}, kTol, "square corner");
  expect_near_rgba(flat.at(63, 63), {0, 1, 0, 1}, kTol, "square corner");
}

TEST(LayerModes, JoinedShapeSquaresTheTopCorners) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  for (float extension : {0.0f, 6.0f, 40.0f}) {
    Layer layer = full_layer(1);
    layer.color = {1, 1, 1, 1};
    layer.radius_px = 16;
    layer.mb = {0, 0, extension, 1};
    const Pixels out = canvas->draw(layer);
    const Point points[] = {{0, 0}, {2, 2}, {5, 1}, {0, 63}, {2, 61}, {63, 0}, {32, 32}};
    for (const Point& p : points) {
      const float d = joined_distance(p.x + 0.5f - 32, p.y + 0.5f - 32, 32, 32, 16, extension);
      const float a = aa_coverage(d);
      expect_near_rgba(out.at(p.x, p.y), {a, a, a, a}, kTol,
                       ("extension " + std::to_string(extension)).c_str());
    }
    if (extension == 0.0f) {
      const float plain = aa_coverage(rounded_rect_distance(-31.5f, -31.5f, 32, 32, 16));
      EXPECT_NEAR(out.at(0, 0)[3], plain, kTol) << "e = 0 is the plain rounded rectangle";
    }
  }
}

TEST(LayerModes, SoftRectangleShadowFalloff) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer layer = full_layer(2);
  layer.color = {0.2f, 0.1f, 0.0f, 0.6f};
  layer.radius_px = 10;
  layer.fx = {12, 0, 0, 0};
  const Pixels out = canvas->draw(layer);
  for (std::uint32_t x = 0; x < 32; x += 3) {
    const float d = rounded_rect_distance(x + 0.5f - 32, 0.5f, 20, 20, 10);
    const float alpha = (1 - smooth_step(0, 12, d)) * 0.6f;
    expect_near_rgba(out.at(x, 32), premultiplied(layer.color, alpha), kTol,
                     ("falloff x " + std::to_string(x)).c_str());
  }
  // Mode 3 is the same branch, and so is any value between 1.5 and 3.5.
  for (float mode : {3.0f, 2.7f}) {
    layer.mode = mode;
    const Pixels same = canvas->draw(layer);
    EXPECT_EQ(same.bytes, out.bytes) << "mode " << mode;
  }
}

// The gradient's stop function on the CPU.
std::array<float, 3> gradient_ref(const std::array<std::array<float, 4>, 4>& s, float x) {
  std::array<float, 3> c{s[0][0], s[0][1], s[0][2]};
  for (int k = 1; k < 4; ++k) {
    const float t = std::clamp((x - s[k - 1][3]) / std::max(s[k][3] - s[k - 1][3], 0.00001f), 0.0f, 1.0f);
    for (int i = 0; i < 3; ++i) c[i] = c[i] + (s[k][i] - c[i]) * t;
  }
  return c;
}

TEST(LayerModes, GradientStopsAndEqualOffsets) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::array<std::array<std::array<float, 4>, 4>, 3> stop_sets{{
      {{{1, 0, 0, 0.0f}, {0, 1, 0, 0.3f}, {0, 0, 1, 0.6f}, {1, 1, 1, 1.0f}}},
      {{{1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}, {0, 0, 1, 0.5f}, {1, 1, 0, 0.5f}}},  // all equal
      {{{0.2f, 0.4f, 0.6f, 0.0f}, {0.2f, 0.4f, 0.6f, 0.0f}, {0.9f, 0.1f, 0.3f, 1.0f}, {0.9f, 0.1f, 0.3f, 1.0f}}},
  }};
  for (std::size_t set = 0; set < stop_sets.size(); ++set) {
    const auto& s = stop_sets[set];
    Layer layer = full_layer(5);
    layer.color = s[0];
    layer.src_prev = s[1];
    layer.dst_prev = s[2];
    layer.src = s[3];
    layer.fx = {1, 0, 0, 0};  // angle 90 degrees: left to right
    const Pixels out = canvas->draw(layer);
    for (std::uint32_t x : {0u, 10u, 19u, 31u, 32u, 40u, 50u, 63u}) {
      const float g = (x + 0.5f) / 64.0f;
      const auto c = gradient_ref(s, g);
      expect_near_rgba(out.at(x, 17), {c[0], c[1], c[2], 1}, kTol,
                       ("stop set " + std::to_string(set) + " x " + std::to_string(x)).c_str());
    }
  }
}

TEST(LayerModes, GradientDiagonalDirectionAndRoundedCorners) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer layer = full_layer(5);
  layer.color = {0, 0, 0, 0};
  layer.src_prev = {1, 1, 1, 1};
  layer.dst_prev = {1, 1, 1, 1};
  layer.src = {1, 1, 1, 1};
  const float a = 135.0f * 0.017453292f;  // towards the bottom right
  layer.fx = {std::sin(a), -std::cos(a), 0, 0};
  layer.radius_px = 16;
  const Pixels out = canvas->draw(layer);
  const Point points[] = {{32, 32}, {10, 40}, {50, 20}, {20, 30}, {0, 0}, {62, 62}};
  for (const Point& p : points) {
    const float cx = (p.x + 0.5f) / 64 - 0.5f, cy = (p.y + 0.5f) / 64 - 0.5f;
    const float L = std::fabs(layer.fx[0]) + std::fabs(layer.fx[1]);
    const float g = std::clamp((cx * layer.fx[0] + cy * layer.fx[1]) / L + 0.5f, 0.0f, 1.0f);
    const float alpha = aa_coverage(rounded_rect_distance(p.x + 0.5f - 32, p.y + 0.5f - 32, 32, 32, 16));
    expect_near_rgba(out.at(p.x, p.y), {g * alpha, g * alpha, g * alpha, alpha}, kTol, "diagonal");
  }
}

TEST(LayerModes, GradientDriftAndWavesMotion) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::array<std::array<float, 4>, 4> s{{{0, 0, 0, 0}, {1, 0, 0, 0.33f}, {0, 1, 0, 0.66f}, {0, 0, 1, 1}}};
  constexpr float kPi = 3.14159265f;
  for (float kind : {1.0f, 3.0f}) {
    const float t = 2.5f;
    Layer layer = full_layer(5);
    layer.color = s[0];
    layer.src_prev = s[1];
    layer.dst_prev = s[2];
    layer.src = s[3];
    layer.fx = {1, 0, t, kind};
    layer.mb = {1, 0, 0, 0};
    const Pixels out = canvas->draw(layer);
    for (const Point p : {Point{5, 5}, Point{20, 40}, Point{33, 12}, Point{58, 50}}) {
      const float cx = (p.x + 0.5f) / 64 - 0.5f, cy = (p.y + 0.5f) / 64 - 0.5f;
      float dx = 1, dy = 0;
      std::array<float, 3> c;
      if (kind == 1.0f) {
        const float r = (kPi / 6) * std::sin(kPi * t / 10);
        const float rx = dx * std::cos(r) - dy * std::sin(r), ry = dx * std::sin(r) + dy * std::cos(r);
        const float sigma = 0.2f * std::sin(2 * kPi * t / 15);
        const float g = (cx * rx + cy * ry) / std::max(std::fabs(rx) + std::fabs(ry), 0.0001f) + 0.5f;
        c = gradient_ref(s, std::clamp(g + sigma, 0.0f, 1.0f));
      } else {
        const float g = cx + 0.5f;
        const float q = cy;  // dot(c, (-dy, dx))
        const float w = std::sin(2 * kPi * (3 * (g - 0.5f) + 0.04f * std::sin(2 * kPi * (1.5f * q + 0.1f * t)) - t / 6));
        c = gradient_ref(s, std::clamp(g + 0.18f * w, 0.0f, 1.0f));
        for (float& v : c) v = w > 0 ? v + (1 - v) * 0.07f * w : v * (1 + 0.07f * w);
      }
      expect_near_rgba(out.at(p.x, p.y), {c[0], c[1], c[2], 1}, 4.0f / 255, kind == 1 ? "drift" : "waves");
    }
  }
}

TEST(LayerModes, ImageShowsItsSourceRectangleOpaque) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // 4 x 4 texels of distinct colours, some transparent: the image's alpha is not used.
  std::vector<std::uint8_t> texels(4 * 4 * 4);
  for (int i = 0; i < 16; ++i) {
    texels[i * 4 + 0] = std::uint8_t(i * 16);
    texels[i * 4 + 1] = std::uint8_t(255 - i * 12);
    texels[i * 4 + 2] = std::uint8_t((i * 97) % 256);
    texels[i * 4 + 3] = std::uint8_t(i % 2 ? 0 : 255);
  }
  auto image = make_rgba(canvas->device, 4, 4, texels);
  Layer layer = full_layer(6);
  layer.src = {0.25f, 0.0f, 0.75f, 1.0f};  // a cover crop of a 2:1 picture into a square
  const Pixels out = canvas->draw(layer, {nullptr, nullptr, image});
  for (const Point p : {Point{3, 3}, Point{20, 50}, Point{32, 32}, Point{60, 10}}) {
    const float u = 0.25f + 0.5f * (p.x + 0.5f) / 64, v = (p.y + 0.5f) / 64;
    const Rgba want = sample_bilinear(texels, 4, 4, u, v);
    expect_near_rgba(out.at(p.x, p.y), {want[0], want[1], want[2], 1}, 3.0f / 255, "image");
  }
}

TEST(LayerModes, PlainTextureKeepsStraightAlphaAndClips) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::vector<std::uint8_t> texel{200, 100, 50, 128};
  auto image = make_rgba(canvas->device, 1, 1, texel);
  Layer layer = full_layer(7);
  layer.color = {0, 0, 0, 0.5f};
  layer.fx = {0.25f, 0.0f, 0.5f, 1.0f};  // clip: the middle half of the columns
  const Pixels out = canvas->draw(layer, {nullptr, nullptr, image});
  const float alpha = 128.0f / 255 * 0.5f;
  expect_near_rgba(out.at(32, 10), {200.0f / 255 * alpha, 100.0f / 255 * alpha, 50.0f / 255 * alpha, alpha},
                   kTol, "inside the clip");
  expect_near_rgba(out.at(5, 10), {0, 0, 0, 0}, 0, "left of the clip");
  expect_near_rgba(out.at(60, 10), {0, 0, 0, 0}, 0, "right of the clip");
}

// A 64 x 64 NV12 picture whose luma ramps along x and whose U ramps along y.
Nv12 ramp_video(gpu::Device& device) {
  return make_nv12(
      device, 64, 64, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(16 + x * 3); },
      [](std::uint32_t, std::uint32_t y) { return std::array<std::uint8_t, 2>{std::uint8_t(60 + y * 4), 128}; });
}
// The ramp's colour at a texture coordinate (bilinear sampling of linear ramps, inside the edges).
std::array<float, 3> ramp_rgb(float u, float v) {
  const float y = 16 + (u * 64 - 0.5f) * 3;
  const float cu = 60 + (v * 32 - 0.5f) * 4;
  return nv12_rgb(y, cu, 128);
}

TEST(LayerModes, VideoSamplesKnownNv12Values) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const struct {
    std::uint8_t y, u, v;
  } colours[] = {{16, 128, 128}, {235, 128, 128}, {63, 102, 240}, {173, 42, 146}, {32, 240, 118}, {126, 128, 128}};
  for (const auto& c : colours) {
    const Nv12 video = make_nv12(
        canvas->device, 16, 16, [&](std::uint32_t, std::uint32_t) { return c.y; },
        [&](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 2>{c.u, c.v}; });
    Layer layer = full_layer(0);
    layer.color = {0, 0, 0, 1};
    layer.mb = {1, 0, 0, 0};
    const Pixels out = canvas->draw(layer, {video.luma, video.chroma});
    const auto rgb = nv12_rgb(c.y, c.u, c.v);
    // No radius: opaque up to the border.
    for (const Point p : {Point{0, 0}, Point{31, 17}, Point{63, 63}}) {
      expect_near_rgba(out.at(p.x, p.y), {rgb[0], rgb[1], rgb[2], 1}, kTol, "nv12 colour");
    }
  }
}

TEST(LayerModes, VideoMotionBlurAveragesAlongTheMotion) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = ramp_video(canvas->device);
  Layer layer = full_layer(0);
  layer.color = {0, 0, 0, 1};
  // The previous frame showed the picture 8 pixels further right on the canvas.
  layer.src_prev = {0, 0, 1, 1};
  layer.dst_prev = {0.125f, 0, 1, 1};
  const Pixels single = [&] {
    Layer one = layer;
    one.mb = {1, 1, 0, 0};  // one sample
    return canvas->draw(one, {video.luma, video.chroma});
  }();
  layer.mb = {8, 0.5f, 0, 0};
  const Pixels out = canvas->draw(layer, {video.luma, video.chroma});
  for (std::uint32_t x : {20u, 30u, 45u}) {
    const float u = (x + 0.5f) / 64, v = (20 + 0.5f) / 64;
    const float prev = (u - 0.125f);
    const float m = (u - prev) * 0.5f;
    std::array<float, 3> sum{};
    for (int i = 0; i < 8; ++i) {
      const auto c = ramp_rgb(u - m * (1 - i / 7.0f), v);
      for (int k = 0; k < 3; ++k) sum[k] += c[k] / 8;
    }
    expect_near_rgba(out.at(x, 20), {sum[0], sum[1], sum[2], 1}, kTol, "blurred");
    const auto c = ramp_rgb(u, v);
    expect_near_rgba(single.at(x, 20), {c[0], c[1], c[2], 1}, kTol, "one sample");
  }
}

TEST(LayerModes, VideoPersonMaskEffects) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = make_nv12(
      canvas->device, 16, 16, [](std::uint32_t, std::uint32_t) { return std::uint8_t(180); },
      [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 2>{100, 150}; });
  std::vector<std::uint8_t> mask(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) mask[y * 16 + x] = x < 8 ? 255 : 0;  // person on the left
  auto mask_view = make_r8(canvas->device, 16, 16, mask);
  const auto rgb = nv12_rgb(180, 100, 150);
  const std::vector<gpu::SrvPtr> views{video.luma, video.chroma, nullptr, mask_view};

  Layer layer = full_layer(0);
  layer.color = {0.1f, 0.9f, 0.3f, 1};
  layer.mb = {1, 0, 0, 0};
  layer.fx = {1, 1, 1, 0};  // cut-out
  Pixels out = canvas->draw(layer, views);
  expect_near_rgba(out.at(8, 30), {rgb[0], rgb[1], rgb[2], 1}, kTol, "cut-out person");
  expect_near_rgba(out.at(56, 30), {0, 0, 0, 0}, kTol, "cut-out surroundings");

  layer.fx = {1, 1, 3, 0};  // colour replacement
  out = canvas->draw(layer, views);
  expect_near_rgba(out.at(8, 30), {rgb[0], rgb[1], rgb[2], 1}, kTol, "kept person");
  expect_near_rgba(out.at(56, 30), {0.1f, 0.9f, 0.3f, 1}, kTol, "replaced surroundings");

  layer.fx = {1, 1, 2, 1};  // blurred surroundings of a flat picture: the same colour, opaque
  out = canvas->draw(layer, views);
  expect_near_rgba(out.at(56, 30), {rgb[0], rgb[1], rgb[2], 1}, 3.0f / 255, "blurred surroundings");

  // The mask is read at uv / fx.xy (the picture's extent in the texture): with an extent of 0.5
  // the mask spans the left half of the quad, so its person half is the left quarter.
  layer.fx = {0.5f, 0.5f, 1, 0};
  out = canvas->draw(layer, views);
  expect_near_rgba(out.at(8, 8), {rgb[0], rgb[1], rgb[2], 1}, kTol, "scaled mask, person");
  expect_near_rgba(out.at(40, 8), {0, 0, 0, 0}, kTol, "scaled mask, clamped to the empty side");
}

TEST(LayerModes, TiltedVideoMapsThroughTheQuad) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = ramp_video(canvas->device);
  const Vec2 A{12, 6}, B{54, 10}, C{58, 58}, D{4, 52};
  for (bool projective : {false, true}) {
    Layer layer = full_layer(8);
    layer.fx = {A[0], A[1], B[0], B[1]};
    layer.src_prev = {C[0], C[1], D[0], D[1]};
    layer.dst_prev = {64, 64, 0, projective ? 1.0f : 0.0f};
    const Pixels out = canvas->draw(layer, {video.luma, video.chroma});
    auto forward = [&](Vec2 t) {
      return projective ? forward_projective(t, A, B, C, D) : forward_bilinear(t, A, B, C, D);
    };
    const Point inside[] = {{30, 30}, {20, 15}, {45, 45}, {15, 45}, {50, 20}};
    for (const Point& p : inside) {
      const auto t = invert_newton({p.x + 0.5f, p.y + 0.5f}, forward);
      ASSERT_TRUE(t.has_value());
      const auto c = ramp_rgb((*t)[0], (*t)[1]);
      expect_near_rgba(out.at(p.x, p.y), {c[0], c[1], c[2], 1}, 3.0f / 255,
                       projective ? "projective" : "bilinear");
    }
    for (const Point p : {Point{1, 1}, Point{62, 2}, Point{62, 62}}) {
      expect_near_rgba(out.at(p.x, p.y), {0, 0, 0, 0}, 0, "outside the quad");
    }
  }
}

TEST(LayerModes, TiltedVideoFrameCornersAndBottomOnlyClip) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = make_nv12(
      canvas->device, 16, 16, [](std::uint32_t, std::uint32_t) { return std::uint8_t(235); },
      [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 2>{128, 128}; });
  // An axis-aligned quad: (u, v) = px / 64, the frame's own size 64 x 64 with radius 12.
  Layer layer = full_layer(8);
  layer.fx = {0, 0, 64, 0};
  layer.src_prev = {64, 64, 0, 64};
  layer.dst_prev = {64, 64, 0, 0};
  layer.radius_px = 12;
  Pixels out = canvas->draw(layer, {video.luma, video.chroma});
  for (const Point p : {Point{0, 0}, Point{2, 2}, Point{61, 62}, Point{32, 32}}) {
    const float a = aa_coverage(rounded_rect_distance(p.x + 0.5f - 32, p.y + 0.5f - 32, 32, 32, 12));
    expect_near_rgba(out.at(p.x, p.y), {a, a, a, a}, kTol, "frame corner");
  }
  // A negative clip radius rounds only the bottom corners of the quad's clip.
  layer.radius_px = 0;
  layer.color = {0, 0, 0, -12};
  out = canvas->draw(layer, {video.luma, video.chroma});
  expect_near_rgba(out.at(0, 0), {1, 1, 1, 1}, kTol, "square top corner");
  const float a = aa_coverage(rounded_rect_distance(-31.5f, 31.5f, 32, 32, 12));
  expect_near_rgba(out.at(0, 63), {a, a, a, a}, kTol, "rounded bottom corner");
}

TEST(LayerModes, TiltedVideoCountsPointsWithinTwoPercentAsInside) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const Nv12 video = make_nv12(
      canvas->device, 16, 16, [](std::uint32_t, std::uint32_t) { return std::uint8_t(235); },
      [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 2>{128, 128}; });
  // A 48-pixel quad from 8 to 56: one pixel-centre left of its edge is u = -0.5 / 48 (inside the
  // tolerance, covered by the frame's antialiased edge); the next is u = -1.5 / 48 (outside).
  for (bool projective : {false, true}) {
    Layer layer = full_layer(8);
    layer.fx = {8, 8, 56, 8};
    layer.src_prev = {56, 56, 8, 56};
    layer.dst_prev = {48, 48, 0, projective ? 1.0f : 0.0f};
    const Pixels out = canvas->draw(layer, {video.luma, video.chroma});
    const float a = aa_coverage(0.5f);
    expect_near_rgba(out.at(7, 30), {a, a, a, a}, kTol, "within 2 %");
    expect_near_rgba(out.at(6, 30), {0, 0, 0, 0}, 0, "beyond 2 %");
    expect_near_rgba(out.at(8, 30), {1, 1, 1, 1}, kTol, "inside");
  }
}

TEST(LayerModes, ProjectedShadowOfAnAlignedQuad) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer layer = full_layer(12);
  layer.fx = {8, 8, 56, 8};
  layer.src_prev = {56, 56, 8, 56};
  layer.radius_px = 6;
  layer.color = {0, 0, 0.5f, 0.7f};
  layer.mb = {0, 10, 1, 0};
  const Pixels out = canvas->draw(layer);
  for (const Point p : {Point{32, 32}, Point{8, 32}, Point{4, 32}, Point{1, 20}, Point{10, 10}, Point{3, 3}, Point{60, 59}}) {
    // The inset rectangle 14..50 square, distance minus r: a rectangle with round corners.
    const float x = p.x + 0.5f, y = p.y + 0.5f;
    const float d = rounded_rect_distance(x - 32, y - 32, 18, 18, 0) - 6;
    const float alpha = (1 - smooth_step(0, 10, d)) * 0.7f;
    expect_near_rgba(out.at(p.x, p.y), premultiplied(layer.color, alpha), kTol, "projected shadow");
  }
  // The optional clip rectangle cuts the right half away.
  layer.dst_prev = {0, 0, 32, 64};
  const Pixels clipped = canvas->draw(layer);
  expect_near_rgba(clipped.at(50, 32), {0, 0, 0, 0}, kTol, "clipped away");
  expect_near_rgba(clipped.at(20, 32), out.at(20, 32), kTol, "kept");
}

TEST(LayerModes, WindowFrameBodyBorderAndDots) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer layer = full_layer(14);
  layer.fx = {0, 0, 64, 0};
  layer.src_prev = {64, 64, 0, 64};
  layer.dst_prev = {64, 64, 14, 2};  // window size, title bar T = 14, line width 2
  layer.radius_px = 8;
  layer.color = {0.9f, 0.9f, 0.9f, 1};
  layer.mb = {0.2f, 0.2f, 0.2f, 1};
  const Pixels out = canvas->draw(layer);
  expect_near_rgba(out.at(32, 40), {0.9f, 0.9f, 0.9f, 1}, kTol, "body");
  expect_near_rgba(out.at(0, 40), {0.2f, 0.2f, 0.2f, 1}, 0.05f, "border line");
  expect_near_rgba(out.at(32, 13), {0.2f, 0.2f, 0.2f, 1}, 0.05f, "title-bar separator");
  const float x1 = std::max(8 + 0.394f * 14, 0.714f * 14);
  expect_near_rgba(out.at(std::uint32_t(x1), 7), {1.0f, 0.373f, 0.341f, 1}, 0.05f, "red dot");
  expect_near_rgba(out.at(std::uint32_t(x1 + 0.714f * 14), 7), {0.996f, 0.737f, 0.18f, 1}, 0.05f, "yellow dot");
  expect_near_rgba(out.at(std::uint32_t(x1 + 1.428f * 14), 7), {0.157f, 0.784f, 0.251f, 1}, 0.05f, "green dot");
}

// A canvas-sized layer texture: opaque colour ramps where the layer was drawn (the middle half).
std::vector<std::uint8_t> drawn_layer_texels() {
  std::vector<std::uint8_t> texels(64 * 64 * 4, 0);
  for (int y = 16; y < 48; ++y)
    for (int x = 16; x < 48; ++x) {
      std::uint8_t* p = &texels[(y * 64 + x) * 4];
      p[0] = std::uint8_t(x * 4);
      p[1] = std::uint8_t(y * 4);
      p[2] = 90;
      p[3] = 255;
    }
  return texels;
}

// What a composite reads: the ramp video's planes (slots 0 and 1) and the drawn layer of
// drawn_layer_texels (slot 2).
std::vector<gpu::SrvPtr> composite_views(gpu::Device& device) {
  const Nv12 video = ramp_video(device);
  return {video.luma, video.chroma, make_rgba(device, 64, 64, drawn_layer_texels())};
}

TEST(LayerModes, ScreenMotionBlurOfAMovingRectangle) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto texels = drawn_layer_texels();
  const std::vector<gpu::SrvPtr> views = composite_views(canvas->device);
  const std::array<float, 4> current{0.25f, 0.25f, 0.5f, 0.5f}, previous{0.3125f, 0.25f, 0.5f, 0.5f};

  Layer layer = full_layer(18);
  layer.fx = current;
  layer.dst_prev = previous;
  layer.src = {0, 0, 1, 1};
  layer.quad_px = {32, 32};
  layer.mb = {6, 1, 0, 0};
  const Pixels out = canvas->draw(layer, views);
  std::array<float, 4> video_box{};  // where samples read the video (picture fractions), none by default
  std::array<float, 4> video_columns{};  // a second such box
  auto reference = [&](std::uint32_t x, std::uint32_t y, int n, float strength) {
    const float cx = (x + 0.5f) / 64, cy = (y + 0.5f) / 64;
    // Samples at most a pixel apart along the pixel's own trail, at most n, at least 2.
    if (n > 2) {
      std::array<float, 4> r;
      for (int k = 0; k < 4; ++k) r[k] = current[k] + strength * (previous[k] - current[k]);
      const float qx = current[0] + (cx - r[0]) / r[2] * current[2];
      const float qy = current[1] + (cy - r[1]) / r[3] * current[3];
      const float trail = std::hypot((qx - cx) * 64, (qy - cy) * 64);
      if (trail + 1 < float(n)) n = std::max(2, int(std::ceil(trail)) + 1);
    }
    Rgba sum{};
    float count = 0;
    for (int i = 0; i < std::min(n, 16); ++i) {
      const float lambda = n > 1 ? strength * (1 - float(i) / float(n - 1)) : 0.0f;
      std::array<float, 4> r;
      for (int k = 0; k < 4; ++k) r[k] = current[k] + lambda * (previous[k] - current[k]);
      const float u = (cx - r[0]) / r[2], v = (cy - r[1]) / r[3];
      const float qx = current[0] + u * current[2], qy = current[1] + v * current[3];
      const auto inside = [&](const std::array<float, 4>& b) { return u >= b[0] && u <= b[2] && v >= b[1] && v <= b[3]; };
      if (inside(video_box) || inside(video_columns)) {
        const auto c = ramp_rgb(u, v);
        sum[0] += c[0], sum[1] += c[1], sum[2] += c[2], sum[3] += 1;
        count += 1;
      } else if (qx >= 0 && qx <= 1 && qy >= 0 && qy <= 1) {
        const Rgba s = sample_bilinear(texels, 64, 64, qx, qy);
        for (int k = 0; k < 4; ++k) sum[k] += s[k];
        count += 1;
      } else if (rounded_rect_distance(u * 32 - 16, v * 32 - 16, 16, 16, 0) < -2) {
        const auto c = ramp_rgb(u, v);
        sum[0] += c[0], sum[1] += c[1], sum[2] += c[2], sum[3] += 1;
        count += 1;
      }
    }
    for (float& s : sum) s /= std::max(count, 1.0f);
    return sum;
  };
  for (const Point p : {Point{20, 30}, Point{30, 30}, Point{44, 20}, Point{50, 30}, Point{5, 5}}) {
    expect_near_rgba(out.at(p.x, p.y), reference(p.x, p.y, 6, 1), 3.0f / 255, "moving rectangle");
  }
  // With the picture's interior named, the samples that land there read the video itself (here a
  // ramp other than the drawn layer's), the others the drawn layer.
  video_box = {0.25f, 0.25f, 0.75f, 0.75f};
  layer.trail_a = video_box;
  const Pixels with_video = canvas->draw(layer, views);
  for (const Point p : {Point{20, 30}, Point{30, 30}, Point{44, 20}, Point{50, 30}, Point{5, 5}}) {
    expect_near_rgba(with_video.at(p.x, p.y), reference(p.x, p.y, 6, 1), 3.0f / 255, "video inside");
  }
  EXPECT_GT(std::fabs(with_video.at(30, 30)[0] - out.at(30, 30)[0]), 0.05f) << "the middle reads the video";
  // A rounded picture's interior as a band and the columns between its corners: samples in either
  // read the video.
  video_box = {0.0f, 0.3f, 1.0f, 0.7f};
  video_columns = {0.3f, 0.0f, 0.7f, 1.0f};
  layer.trail_a = video_box;
  layer.trail_b = video_columns;
  const Pixels with_columns = canvas->draw(layer, views);
  for (const Point p : {Point{20, 30}, Point{30, 18}, Point{30, 45}, Point{44, 20}, Point{17, 17}, Point{5, 5}}) {
    expect_near_rgba(with_columns.at(p.x, p.y), reference(p.x, p.y, 6, 1), 3.0f / 255, "video in the band and columns");
  }
  EXPECT_GT(std::fabs(with_columns.at(30, 18)[0] - out.at(30, 18)[0]), 0.05f) << "a column reads the video";
  video_box = {};
  video_columns = {};
  layer.trail_a = {};
  layer.trail_b = {};
  // A rectangle that grows about its centre (a zoom) moves its middle less than its edges: fewer
  // samples there, as many as the trail needs; 16 asked for.
  const std::array<float, 4> grown{0.2f, 0.2f, 0.6f, 0.6f};
  layer.dst_prev = current;
  layer.fx = grown;
  layer.quad_px = {38.4f, 38.4f};
  layer.mb = {16, 1, 0, 0};
  const Pixels zoomed = canvas->draw(layer, views);
  auto zoom_reference = [&](std::uint32_t x, std::uint32_t y) {
    const float cx = (x + 0.5f) / 64, cy = (y + 0.5f) / 64;
    const float u = (cx - current[0]) / current[2], v = (cy - current[1]) / current[3];
    const float qx = grown[0] + u * grown[2], qy = grown[1] + v * grown[3];
    const float trail = std::hypot((qx - cx) * 64, (qy - cy) * 64);
    const int n = trail + 1 < 16 ? std::max(2, int(std::ceil(trail)) + 1) : 16;
    Rgba sum{};
    float count = 0;
    for (int i = 0; i < n; ++i) {
      const float lambda = 1 - float(i) / float(n - 1);
      std::array<float, 4> r;
      for (int k = 0; k < 4; ++k) r[k] = grown[k] + lambda * (current[k] - grown[k]);
      const float a = (cx - r[0]) / r[2], b = (cy - r[1]) / r[3];
      const float sx = grown[0] + a * grown[2], sy = grown[1] + b * grown[3];
      const Rgba t = sample_bilinear(texels, 64, 64, sx, sy);
      for (int k = 0; k < 4; ++k) sum[k] += t[k];
      count += 1;
    }
    for (float& t : sum) t /= count;
    return sum;
  };
  for (const Point p : {Point{32, 32}, Point{28, 36}, Point{18, 20}, Point{50, 48}}) {
    expect_near_rgba(zoomed.at(p.x, p.y), zoom_reference(p.x, p.y), 3.0f / 255, "zoom");
  }
  layer.fx = current;
  layer.dst_prev = previous;
  layer.quad_px = {32, 32};
  // One sample is the layer as drawn (no 0/0 for a single tap).
  layer.mb = {1, 1, 0, 0};
  const Pixels one = canvas->draw(layer, views);
  for (const Point p : {Point{20, 30}, Point{40, 40}}) {
    expect_near_rgba(one.at(p.x, p.y), sample_bilinear(texels, 64, 64, (p.x + 0.5f) / 64, (p.y + 0.5f) / 64),
                     kTol, "single sample");
  }
  // Nothing maps into the quad: transparent black.
  expect_near_rgba(out.at(2, 60), {0, 0, 0, 0}, 0, "no sample");
}

TEST(LayerModes, ScreenMotionBlurOfAMovingQuad) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto texels = drawn_layer_texels();
  auto drawn = make_rgba(canvas->device, 64, 64, texels);
  const Nv12 video = ramp_video(canvas->device);
  // Current corners = the drawn middle half; previous corners equal: every sample is the layer.
  Layer layer = full_layer(18);
  layer.fx = {0.25f, 0.25f, 0.75f, 0.25f};
  layer.src_prev = {0.75f, 0.75f, 0.25f, 0.75f};
  layer.trail_a = layer.fx;
  layer.trail_b = layer.src_prev;
  layer.quad_px = {32, 32};
  layer.mb = {4, 1, 1, 0};
  const Pixels out = canvas->draw(layer, {video.luma, video.chroma, drawn});
  for (const Point p : {Point{20, 20}, Point{40, 30}}) {
    expect_near_rgba(out.at(p.x, p.y), sample_bilinear(texels, 64, 64, (p.x + 0.5f) / 64, (p.y + 0.5f) / 64),
                     kTol, "still quad");
  }
  // A quad that slid 1.6 pixels right since the frame before: a pixel's samples follow its own
  // trail, at most a pixel apart (3 of the 16 asked for), reading the drawn layer where the quad
  // puts the pixel's point at each sample (transparent beside the drawn middle).
  const float shift = 1.6f / 64;
  layer.trail_a = {layer.fx[0] - shift, layer.fx[1], layer.fx[2] - shift, layer.fx[3]};
  layer.trail_b = {layer.src_prev[0] - shift, layer.src_prev[1], layer.src_prev[2] - shift, layer.src_prev[3]};
  layer.mb = {16, 1, 1, 0};
  const Pixels slid = canvas->draw(layer, {video.luma, video.chroma, drawn});
  for (const Point p : {Point{16, 30}, Point{17, 30}, Point{30, 40}, Point{47, 20}}) {
    const float cx = (p.x + 0.5f) / 64, cy = (p.y + 0.5f) / 64;
    Rgba sum{};
    float count = 0;
    for (int i = 0; i < 3; ++i) {
      const float lambda = 1.0f - float(i) / 2.0f;
      const float qx = cx + lambda * shift;  // where the point under the pixel then lies now
      const Rgba s = sample_bilinear(texels, 64, 64, qx, cy);
      for (int k = 0; k < 4; ++k) sum[k] += s[k];
      count += 1;
    }
    for (float& v : sum) v /= std::max(count, 1.0f);
    expect_near_rgba(slid.at(p.x, p.y), sum, 3.0f / 255, "slid quad");
  }
}

// A quad turning through projective quads (its far side grows from frame to frame): each of a
// pixel's samples reads the drawn layer where its own interpolated quad puts the pixel's point
// (found here by Newton's method, apart from the program's closed forms), as many samples as the
// pixel's trail needs; the program reading only the drawn layer draws the same.
TEST(LayerModes, ScreenMotionBlurOfATurningQuadFollowsEachSamplesQuad) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // Opaque ramps up and down by 60 steps a texel, across and along: a sample a tenth of a texel
  // off its point shows.
  std::vector<std::uint8_t> texels(64 * 64 * 4);
  const auto ramp = [](int k) { return std::uint8_t(std::abs(k % 8 - 4) * 60); };
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = &texels[(std::size_t(y) * 64 + x) * 4];
      p[0] = ramp(x), p[1] = ramp(y), p[2] = 90, p[3] = 255;
    }
  }
  const Nv12 video = ramp_video(canvas->device);
  const std::vector<gpu::SrvPtr> views{video.luma, video.chroma, make_rgba(canvas->device, 64, 64, texels)};
  using Quad = std::array<Vec2, 4>;  // A, B, C, D (canvas fractions), clockwise from the top left
  const Quad now{{{0.2f, 0.22f}, {0.8f, 0.12f}, {0.85f, 0.85f}, {0.15f, 0.75f}}};
  const Quad before{{{0.2f, 0.27f}, {0.75f, 0.2f}, {0.8f, 0.78f}, {0.18f, 0.7f}}};
  Layer layer = full_layer(18);
  layer.fx = {now[0][0], now[0][1], now[1][0], now[1][1]};
  layer.src_prev = {now[2][0], now[2][1], now[3][0], now[3][1]};
  layer.trail_a = {before[0][0], before[0][1], before[1][0], before[1][1]};
  layer.trail_b = {before[2][0], before[2][1], before[3][0], before[3][1]};
  layer.quad_px = {48, 48};
  layer.mb = {16, 1, 1, 1};
  using F = skylume::LayerFamily;
  ASSERT_EQ(skylume::layer_family(layer), F::screen_motion_blur_projective);
  const Pixels own = canvas->draw(layer, views);
  const Pixels alone = canvas->draw_as(layer, F::screen_motion_blur_projective_buffer, views);

  // Where the pixel's point, under the quad `lambda` of the way back, lies in the drawn layer.
  const auto point_then = [&](Vec2 p, float lambda) -> std::optional<Vec2> {
    Quad q;
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 2; ++k) q[i][k] = now[i][k] + lambda * (before[i][k] - now[i][k]);
    }
    const auto t = invert_newton(p, [&](Vec2 t) { return forward_projective(t, q[0], q[1], q[2], q[3]); });
    if (!t) return std::nullopt;
    return forward_projective(*t, now[0], now[1], now[2], now[3]);
  };
  int checked = 0, bent = 0;
  for (std::uint32_t y = 16; y < 48; y += 3) {
    for (std::uint32_t x = 16; x < 48; x += 3) {
      const Vec2 p{(x + 0.5f) / 64, (y + 0.5f) / 64};
      const std::optional<Vec2> oldest = point_then(p, 1.0f);
      ASSERT_TRUE(oldest.has_value());
      const float trail = std::hypot((*oldest)[0] - p[0], (*oldest)[1] - p[1]) * 64;
      // A trail close to a whole number of texels may be counted either way by the program.
      if (std::fabs(trail - std::round(trail)) < 0.05f) continue;
      const int n = trail + 1 < 16 ? std::max(2, int(std::ceil(trail)) + 1) : 16;
      Rgba want{};
      for (int i = 0; i < n; ++i) {
        const std::optional<Vec2> q = point_then(p, 1.0f - float(i) / float(n - 1));
        ASSERT_TRUE(q.has_value());
        const Rgba s = sample_bilinear(texels, 64, 64, (*q)[0], (*q)[1]);
        for (int k = 0; k < 4; ++k) want[k] += s[k] / float(n);
      }
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y << " trail " << trail);
      expect_near_rgba(own.at(x, y), want, 3.0f / 255, "its own program");
      expect_near_rgba(alone.at(x, y), want, 3.0f / 255, "the program reading only the drawn layer");
      ++checked;
      bent += trail > 3 ? 1 : 0;
    }
  }
  EXPECT_GT(checked, 80);
  EXPECT_GT(bent, 20) << "trails long enough for the points to bend away from a straight line";
}

// Draws a composite with its own program and with `reading_layer` (the program that reads only the
// drawn layer): no pixel inside `box` may differ; returns how many differ outside it.
std::size_t expect_drawn_layer_alone_serves(layers_test::Canvas& canvas, const Layer& layer,
                                            const std::optional<gpu::Box>& box, skylume::LayerFamily reading_layer,
                                            const std::vector<gpu::SrvPtr>& views) {
  EXPECT_TRUE(box.has_value());
  if (!box) return 0;
  EXPECT_GT((box->right - box->left) * (box->bottom - box->top), 64u * 64u / 4u) << "a useful box";
  const Pixels own = canvas.draw(layer, views);
  const Pixels alone = canvas.draw_as(layer, reading_layer, views);
  std::size_t inside_count = 0, outside_count = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::size_t i = (std::size_t{y} * 64 + x) * 4;
      const bool same = std::equal(own.bytes.begin() + i, own.bytes.begin() + i + 4, alone.bytes.begin() + i);
      const bool inside = x >= box->left && x < box->right && y >= box->top && y < box->bottom;
      (inside ? inside_count : outside_count) += same ? 0 : 1;
    }
  }
  EXPECT_EQ(inside_count, 0u);
  return outside_count;
}

// A moving rectangle's composite reading no interior from the video: where composite_samples_on_canvas
// says its samples stay on the canvas, the program reading only the drawn layer draws its pixels
// exactly; outside, samples read the video beyond the canvas (the box is not too large to matter).
TEST(LayerDispatch, TheDrawnLayerAloneServesWhereTheCompositesSamplesStayOnTheCanvas) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::vector<gpu::SrvPtr> views = composite_views(canvas->device);
  const struct {
    std::array<float, 4> now, before;
    float strength;
    bool reads_past;  // whether samples of pixels on the canvas land beyond it
  } cases[] = {
      {{-0.25f, -0.2f, 1.5f, 1.4f}, {0.0f, 0.05f, 1.0f, 0.9f}, 1.0f, true},    // zooming in past the canvas
      {{-0.1f, 0.1f, 1.1f, 0.8f}, {0.1f, 0.1f, 1.1f, 0.8f}, 0.5f, true},       // sliding in across its left edge
      {{0.1f, -0.05f, 0.8f, 0.8f}, {-0.2f, -0.3f, 1.4f, 1.4f}, 1.0f, false},   // zooming out: samples move inward
  };
  for (const auto& c : cases) {
    Layer layer = full_layer(18);
    layer.fx = c.now;
    layer.dst_prev = c.before;
    layer.quad_px = {c.now[2] * 64, c.now[3] * 64};
    layer.src = {0.05f, 0.05f, 0.95f, 0.95f};
    layer.radius_px = 6;
    layer.color = {0, 0, 0, 1};
    layer.mb = {12, c.strength, 0, 0};
    layer.trail_a = {1, 1, 0, 0};
    layer.trail_b = {1, 1, 0, 0};
    ASSERT_EQ(skylume::layer_family(layer), skylume::LayerFamily::screen_motion_blur_rect);
    const std::optional<gpu::Box> box = skylume::composite_samples_on_canvas(layer, 64, 64);
    const std::size_t differ_outside =
        expect_drawn_layer_alone_serves(*canvas, layer, box, skylume::LayerFamily::screen_motion_blur_buffer, views);
    if (!box) continue;
    if (c.reads_past) {
      EXPECT_GT(differ_outside, 0u) << "the video beyond the canvas is read outside the box";
    } else {
      EXPECT_EQ(*box, (gpu::Box{2, 2, 62, 62})) << "the whole canvas but its margin";
    }
  }
  // A composite that names an interior read from the video has no such box.
  Layer named = full_layer(18);
  named.fx = {0.1f, 0.1f, 0.8f, 0.8f};
  named.dst_prev = {0.2f, 0.2f, 0.6f, 0.6f};
  named.mb = {12, 1, 0, 0};
  named.trail_a = {0.1f, 0.1f, 0.9f, 0.9f};
  EXPECT_FALSE(skylume::composite_samples_on_canvas(named, 64, 64).has_value());
}

// Whether a box of `set` holds the pixel (x, y).
bool holds_pixel(const skylume::BoxSet& set, std::uint32_t x, std::uint32_t y) {
  return std::any_of(set.begin(), set.end(),
                     [&](const gpu::Box& b) { return x >= b.left && x < b.right && y >= b.top && y < b.bottom; });
}

// The same for a tilted screen's composite moving through projective or bilinear quads: inside the
// box tilted_composite_samples_on_canvas gives, and outside the pixels where
// tilted_composite_video_reach says a sample may read the video, the program reading only the drawn
// layer draws it exactly.
TEST(LayerDispatch, TheDrawnLayerAloneServesWhereATiltedCompositesSamplesStayOnTheCanvas) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::vector<gpu::SrvPtr> views = composite_views(canvas->device);
  using Quad = std::array<float, 8>;  // A, B, C, D (canvas fractions), clockwise from the top left
  const struct {
    Quad now, before;
    bool reads_past;
    bool useful_box = true;  // most of the canvas's samples land on it
  } cases[] = {
      // Turning and zooming in past the canvas.
      {{-0.3f, -0.2f, 1.25f, -0.1f, 1.3f, 1.25f, -0.25f, 1.15f}, {0.0f, 0.05f, 0.95f, 0.1f, 1.0f, 0.9f, 0.05f, 0.95f}, true},
      // Turning back inside it.
      {{0.1f, 0.12f, 0.88f, 0.1f, 0.9f, 0.85f, 0.12f, 0.9f}, {0.05f, 0.1f, 0.9f, 0.05f, 0.92f, 0.95f, 0.08f, 0.9f}, false},
      // Sliding up past the right edge, the canvas around it: the trail of the picture's part now
      // beyond the edge lies below where it stands.
      {{0.45f, 0.2f, 1.2f, 0.25f, 1.15f, 0.7f, 0.5f, 0.75f}, {0.15f, 0.5f, 0.9f, 0.55f, 0.85f, 1.0f, 0.2f, 1.05f}, true, false},
  };
  for (const auto& c : cases) for (const bool bilinear : {false, true}) {
    SCOPED_TRACE(testing::Message() << "bilinear " << bilinear << " reads past " << c.reads_past);
    Layer layer = full_layer(18);
    layer.fx = {c.now[0], c.now[1], c.now[2], c.now[3]};
    layer.src_prev = {c.now[4], c.now[5], c.now[6], c.now[7]};
    layer.trail_a = {c.before[0], c.before[1], c.before[2], c.before[3]};
    layer.trail_b = {c.before[4], c.before[5], c.before[6], c.before[7]};
    layer.src = {0.05f, 0.05f, 0.95f, 0.95f};
    layer.quad_px = {60, 50};
    layer.radius_px = 4;
    layer.color = {0.2f, -0.1f, 0, 1};
    layer.mb = {12, 0.8f, 1, bilinear ? 0.0f : 1.0f};
    layer.trail_mb = {0.5f, 0.1f, 0, 3};
    using F = skylume::LayerFamily;
    ASSERT_EQ(skylume::layer_family(layer), bilinear ? F::screen_motion_blur_bilinear : F::screen_motion_blur_projective);
    const F reading_layer = bilinear ? F::screen_motion_blur_bilinear_buffer : F::screen_motion_blur_projective_buffer;
    if (c.useful_box) {
      const std::size_t differ_outside = expect_drawn_layer_alone_serves(
          *canvas, layer, skylume::tilted_composite_samples_on_canvas(layer, 64, 64), reading_layer, views);
      if (c.reads_past) {
        EXPECT_GT(differ_outside, 0u) << "the video beyond the canvas is read outside the box";
      }
    }
    const std::optional<skylume::BoxSet> reach = skylume::tilted_composite_video_reach(layer, 64, 64);
    ASSERT_TRUE(reach.has_value());
    EXPECT_EQ(reach->empty(), !c.reads_past) << "the picture stands inside the canvas now, or not";
    const Pixels own = canvas->draw(layer, views);
    const Pixels alone = canvas->draw_as(layer, reading_layer, views);
    std::size_t beyond = 0, within = 0, reached = 0;
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const bool in_reach = holds_pixel(*reach, x, y);
        reached += in_reach ? 1 : 0;
        (in_reach ? within : beyond) += own.at(x, y) == alone.at(x, y) ? 0 : 1;
      }
    }
    EXPECT_EQ(beyond, 0u) << "outside the video's reach";
    if (c.reads_past) {
      EXPECT_GT(within, 0u) << "the video is read within its reach";
    }
    if (!c.useful_box) {
      EXPECT_LT(reached, 64u * 64u * 3u / 4u) << "the canvas around the picture is left out";
    }
  }
}

// A tilted picture through a projective or a bilinear quad, as tilted_picture_pixels splits it:
// inside its edges the program without the edges' distances draws it exactly; along them
// (antialiased) the two differ; outside both the picture draws nothing. With rounded corners of
// either kind, edges joined to a square top, and the quad's own corners rounded.
TEST(LayerDispatch, TheTiltedPictureInsideItsEdgesNeedsNoEdgeDistances) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::vector<gpu::SrvPtr> views = composite_views(canvas->device);
  const struct {
    float radius, joined, quad_radius;
    bool trail;
    bool bilinear = false;
  } cases[] = {{20, 0, 0, false}, {6, 0, 0, false},  {20, 4, 0, false},       {0, 0, 40, false},
               {6, 0, -40, false}, {20, 0, 0, true}, {6, 0, -40, true},        {20, 0, 0, false, true},
               {20, 4, 0, false, true}, {0, 0, 40, false, true}, {6, 0, -40, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << " joined " << c.joined << " quad " << c.quad_radius
                                    << " trail " << c.trail << " bilinear " << c.bilinear);
    Layer layer = full_layer(8);
    layer.fx = {2, 4, 62, 1};          // A, B (quad pixels): turned, the far side smaller
    layer.src_prev = {61, 63, 3, 60};  // C, D
    layer.dst_prev = {64, 60, c.joined > 0 ? 1.0f : 0.0f, c.bilinear ? 0.0f : 1.0f};  // the picture's size, its pixels
    layer.radius_px = c.radius;
    layer.color = {0.2f, -0.1f, c.joined, c.quad_radius};
    layer.src = {0.05f, 0.05f, 0.95f, 0.95f};
    layer.quad_px = {64, 64};
    layer.mb = {0.5f, 0.1f, 0, 3};  // a depth of field across the picture
    if (c.trail) {
      layer.trail_a = {0, 3, 60, 1};
      layer.trail_b = {59, 62, 1, 58};
      layer.trail_mb = {6, 1, 0, 0};
    }
    using F = skylume::LayerFamily;
    ASSERT_EQ(skylume::layer_family(layer), c.bilinear ? (c.trail ? F::tilted_video_bilinear : F::tilted_video_bilinear_still)
                                                       : (c.trail ? F::tilted_video_projective : F::tilted_video_projective_still));
    const auto pixels = skylume::tilted_picture_pixels(layer, 64, 64);
    ASSERT_TRUE(pixels.has_value());
    const Pixels own = canvas->draw(layer, views, true);  // the whole program
    const Pixels inside_only = canvas->draw_as(layer, skylume::tilted_inside_family(layer), views);
    std::uint32_t inside = 0, edges_differ = 0;
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const bool same = own.at(x, y) == inside_only.at(x, y);
        if (holds_pixel(pixels->inside, x, y)) {
          ++inside;
          ASSERT_TRUE(same) << "inside at " << x << "," << y;
          ASSERT_FALSE(holds_pixel(pixels->edges, x, y)) << "both at " << x << "," << y;
        } else if (holds_pixel(pixels->edges, x, y)) {
          edges_differ += same ? 0 : 1;
        } else {
          ASSERT_EQ(own.at(x, y), (Rgba{0, 0, 0, 0})) << "drawn outside at " << x << "," << y;
        }
      }
    }
    EXPECT_GT(inside, 64u * 64u / 3u) << "a useful inside";
    EXPECT_GT(edges_differ, 0u) << "the edges lie outside the inside";
  }
}

// The body of a device of `style` around a screen of `side` of the 64 x 64 canvas in its middle,
// turned by `turn` (degrees), themed dark and light in turn.
std::optional<Layer> device_body_layer(std::uint8_t style, const std::array<float, 3>& turn, float side) {
  skylume::ScreenPlacement p;
  p.content_rect = {0.5f - side / 2, 0.45f - side / 2, side, side};
  p.prev_content_rect = p.content_rect;
  p.device_style = style;
  p.bezel = skylume::device_insets(style, 64, 64, side * 64, side * 64);
  p.device_theme = style % 2;
  p.tilt = turn;
  return skylume::device_frame_mesh(p, 64, 64);
}

// The body's opening, which its program leaves transparent, is left out of its draws: every pixel
// body_opening_pixels names is transparent when the body is drawn, seen straight or turned, and
// they hold a good part of the opening (on this small canvas its two-pixel margin weighs).
TEST(LayerDispatch, TheBodysOpeningPixelsAreTransparent) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  int bodies = 0;
  for (const std::uint8_t style : {1, 2, 3}) {
    for (const std::array<float, 3> turn : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{10, 20, 0},
                                           std::array<float, 3>{-8, -25, 3}}) {
      const std::optional<Layer> body = device_body_layer(style, turn, 0.6f);
      if (!body) continue;
      ++bodies;
      const skylume::BoxSet holes = skylume::body_opening_pixels(*body, 64, 64);
      ASSERT_FALSE(holes.empty()) << "style " << int(style) << " turned " << turn[1];
      const Pixels drawn = canvas->draw(*body);
      std::uint32_t area = 0;
      for (const gpu::Box& box : holes) {
        for (std::uint32_t y = box.top; y < box.bottom; ++y) {
          for (std::uint32_t x = box.left; x < box.right; ++x) {
            ++area;
            ASSERT_EQ(drawn.at(x, y), (Rgba{0, 0, 0, 0})) << "style " << int(style) << " at " << x << "," << y;
          }
        }
      }
      // The picture is 38 x 38 pixels: its opening's cross two pixels in, seen straight, is 30 x 30.
      EXPECT_GE(area, turn[1] == 0 ? 30u * 30u : 20u * 20u) << "style " << int(style) << " turned " << turn[1];
    }
  }
  EXPECT_EQ(bodies, 9);
}

// A body layer made for a kBigCanvas-pixel square canvas seen through the 64 x 64 window whose
// top left corner is (x0, y0) of it: its quad moved by that much, every pixel-sized field kept.
constexpr std::uint32_t kBigCanvas = 4096;
Layer body_through_window(const Layer& big, std::uint32_t x0, std::uint32_t y0) {
  constexpr float kBig = float(kBigCanvas);
  Layer layer = big;
  layer.dst = {(big.dst[0] * kBig - float(x0)) / float(kSize), (big.dst[1] * kBig - float(y0)) / float(kSize),
               big.dst[2] * kBig / float(kSize), big.dst[3] * kBig / float(kSize)};
  return layer;
}

// Where body_face_pixels says the ray meets the lid's flat front face, the face's own program
// draws what the body's program draws (to a step of 8-bit rounding): laptop, phone and monitor,
// dark and light, seen straight and turned, on a 4096-pixel canvas through windows over the corners
// of the face's largest pieces, where its edges, band and camera lie close by; elsewhere in the
// windows the face's program draws otherwise (the opening, the rounded rim), so the pixels matter.
// At that scale too the opening's pixels (body_opening_pixels, a thousandth of its size in) are
// transparent.
TEST(LayerDispatch, TheBodysFrontFaceIsDrawnAsTheBodyDrawsIt) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  std::uint32_t windows = 0, differ_elsewhere = 0, opening_pixels = 0;
  std::array<std::uint32_t, 4> face_pixels{};  // by style
  for (const std::uint8_t style : {1, 2, 3}) {
    for (const std::uint8_t theme : {0, 1}) {
      for (const std::array<float, 3> turn : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{10, 20, 0},
                                             std::array<float, 3>{-8, -25, 3}}) {
        skylume::ScreenPlacement p;
        p.content_rect = {0.2f, 0.15f, 0.6f, 0.6f};
        p.prev_content_rect = p.content_rect;
        p.device_style = style;
        p.bezel = skylume::device_insets(style, kBigCanvas, kBigCanvas, 0.6f * kBigCanvas, 0.6f * kBigCanvas);
        p.device_theme = theme;
        p.tilt = turn;
        const std::optional<Layer> big = skylume::device_frame_mesh(p, kBigCanvas, kBigCanvas);
        ASSERT_TRUE(big) << "style " << int(style);
        skylume::BoxSet pieces = skylume::body_face_pixels(*big, kBigCanvas, kBigCanvas);
        std::sort(pieces.begin(), pieces.end(), [](const gpu::Box& a, const gpu::Box& b) {
          return std::uint64_t(a.right - a.left) * (a.bottom - a.top) > std::uint64_t(b.right - b.left) * (b.bottom - b.top);
        });
        pieces.resize(std::min<std::size_t>(pieces.size(), 3));
        // Windows over a piece's top left and bottom right corners: face and what lies beside it.
        std::vector<std::array<std::uint32_t, 2>> corners;
        for (const gpu::Box& piece : pieces) {
          corners.push_back({piece.left, piece.top});
          corners.push_back({piece.right, piece.bottom});
        }
        for (const auto& [cx, cy] : corners) {
          const auto from = [](std::uint32_t centre) {
            return std::uint32_t(std::clamp<std::int64_t>(std::int64_t(centre) - 32, 0, kBigCanvas - kSize));
          };
          const std::uint32_t x0 = from(cx), y0 = from(cy);
          const Layer body = body_through_window(*big, x0, y0);
          const std::string what = "style " + std::to_string(style) + " theme " + std::to_string(theme) + " turned " +
                                   std::to_string(turn[0]) + "," + std::to_string(turn[1]) + " window at " +
                                   std::to_string(x0) + "," + std::to_string(y0);
          const skylume::BoxSet face = skylume::body_face_pixels(body, kSize, kSize);
          const skylume::BoxSet opening = skylume::body_opening_pixels(body, kSize, kSize);
          const Pixels own = canvas->draw(body);
          const Pixels front = canvas->draw_as(body, skylume::LayerFamily::device_body_face);
          ++windows;
          for (std::uint32_t y = 0; y < kSize; ++y) {
            for (std::uint32_t x = 0; x < kSize; ++x) {
              const Rgba a = own.at(x, y), b = front.at(x, y);
              float most = 0.0f;
              for (std::size_t i = 0; i < 4; ++i) most = std::max(most, std::fabs(a[i] - b[i]));
              if (holds_pixel(face, x, y)) {
                ++face_pixels[style];
                ASSERT_LE(most, 1.5f / 255.0f) << what << " at " << x << "," << y;
              } else {
                differ_elsewhere += most > 1.5f / 255.0f;
              }
              if (holds_pixel(opening, x, y)) {
                ++opening_pixels;
                ASSERT_EQ(a, (Rgba{0, 0, 0, 0})) << what << " opening at " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GE(windows, 60u);
  for (const std::uint8_t style : {1, 2, 3}) EXPECT_GT(face_pixels[style], 2000u) << "a useful face, style " << int(style);
  EXPECT_GT(differ_elsewhere, 0u);
  EXPECT_GT(opening_pixels, 0u);
}

// Where body_sides_pixels says a straight body's rays and normals keep clear of its rounded
// corners (and, for `alone`, of its base or stand), the sides' programs draw what the body's
// program draws (to a step of 8-bit rounding), and so does the program of the body alone outside
// `near_part`: laptop, phone and monitor, dark and light, on a 4096-pixel canvas and at a tenth of
// that, through windows over the corners of the sides' largest pieces, where the rounded corners,
// the opening's edge, the rim and the base lie close by. A turned body has none.
TEST(LayerDispatch, TheBodysSidesAreDrawnAsTheBodyDrawsThem) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  std::uint32_t windows = 0;
  std::array<std::uint32_t, 4> alone_pixels{}, with_part_pixels{}, clear_pixels{};  // by style
  for (const std::uint8_t style : {1, 2, 3}) {
    for (const std::uint8_t theme : {0, 1}) {
      for (const float size : {0.6f, 0.06f}) {
        skylume::ScreenPlacement p;
        p.content_rect = {0.2f, 0.15f, size, size};
        p.prev_content_rect = p.content_rect;
        p.device_style = style;
        p.bezel = skylume::device_insets(style, kBigCanvas, kBigCanvas, size * kBigCanvas, size * kBigCanvas);
        p.device_theme = theme;
        const std::optional<Layer> big = skylume::device_frame_mesh(p, kBigCanvas, kBigCanvas);
        ASSERT_TRUE(big) << "style " << int(style);
        const skylume::BodySides sides = skylume::body_sides_pixels(*big, kBigCanvas, kBigCanvas);
        for (const auto& [set, family] : {std::pair{&sides.alone, skylume::LayerFamily::device_body_sides},
                                          std::pair{&sides.with_part, skylume::LayerFamily::device_body_sides_with_part}}) {
          skylume::BoxSet pieces = *set;
          std::sort(pieces.begin(), pieces.end(), [](const gpu::Box& a, const gpu::Box& b) {
            return std::uint64_t(a.right - a.left) * (a.bottom - a.top) > std::uint64_t(b.right - b.left) * (b.bottom - b.top);
          });
          pieces.resize(std::min<std::size_t>(pieces.size(), 3));
          for (const gpu::Box& piece : pieces) {
            for (const auto& [cx, cy] : {std::array<std::uint32_t, 2>{piece.left, piece.top},
                                         std::array<std::uint32_t, 2>{piece.right, piece.bottom}}) {
              const auto from = [](std::uint32_t centre) {
                return std::uint32_t(std::clamp<std::int64_t>(std::int64_t(centre) - 32, 0, kBigCanvas - kSize));
              };
              const std::uint32_t x0 = from(cx), y0 = from(cy);
              const Layer body = body_through_window(*big, x0, y0);
              const skylume::BodySides seen = skylume::body_sides_pixels(body, kSize, kSize);
              const skylume::BoxSet& drawn_by = family == skylume::LayerFamily::device_body_sides ? seen.alone : seen.with_part;
              ASSERT_TRUE(seen.seen);
              const Pixels own = canvas->draw(body);
              const Pixels other = canvas->draw_as(body, family);
              const Pixels without_part = canvas->draw_as(body, skylume::LayerFamily::device_body_alone);
              ++windows;
              for (std::uint32_t y = 0; y < kSize; ++y) {
                for (std::uint32_t x = 0; x < kSize; ++x) {
                  const bool sides_pixel = holds_pixel(drawn_by, x, y), clear_of_part = !holds_pixel(seen.near_part, x, y);
                  if (!sides_pixel && !clear_of_part) continue;
                  const Rgba a = own.at(x, y), b = sides_pixel ? other.at(x, y) : without_part.at(x, y);
                  float most = 0.0f;
                  for (std::size_t i = 0; i < 4; ++i) most = std::max(most, std::fabs(a[i] - b[i]));
                  ++(!sides_pixel ? clear_pixels
                                  : family == skylume::LayerFamily::device_body_sides ? alone_pixels : with_part_pixels)[style];
                  ASSERT_LE(most, 1.5f / 255.0f) << "style " << int(style) << " theme " << int(theme) << " size "
                                                 << size << " family " << int(sides_pixel ? family : skylume::LayerFamily::device_body_alone)
                                                 << " window at " << x0 << "," << y0 << " pixel " << x << "," << y;
                }
              }
            }
          }
        }
      }
    }
    skylume::ScreenPlacement turned;
    turned.content_rect = {0.2f, 0.15f, 0.6f, 0.6f};
    turned.prev_content_rect = turned.content_rect;
    turned.device_style = style;
    turned.bezel = skylume::device_insets(style, kBigCanvas, kBigCanvas, 0.6f * kBigCanvas, 0.6f * kBigCanvas);
    turned.device_theme = 0;
    turned.tilt = {10, 20, 0};
    const std::optional<Layer> body = skylume::device_frame_mesh(turned, kBigCanvas, kBigCanvas);
    ASSERT_TRUE(body);
    const skylume::BodySides none = skylume::body_sides_pixels(*body, kBigCanvas, kBigCanvas);
    EXPECT_TRUE(!none.seen && none.alone.empty() && none.with_part.empty()) << "style " << int(style);
  }
  EXPECT_GE(windows, 40u);
  for (const std::uint8_t style : {1, 2, 3}) EXPECT_GT(alone_pixels[style], 2000u) << "style " << int(style);
  EXPECT_GT(with_part_pixels[1], 500u) << "the laptop's base";
  for (const std::uint8_t style : {1, 2, 3}) EXPECT_GT(clear_pixels[style], 2000u) << "style " << int(style);
}

// A body or its shadow draws nothing outside body_reach_pixels, the only pixels its draws trace:
// laptop, phone and monitor, seen straight, turned and from below, the shadow soft and moved by
// its offset as the frame's shadow pass moves it; and the reach leaves out a good part of the
// canvas once the model is turned (else it would spare nothing).
TEST(LayerDispatch, ABodyDrawsNothingOutsideItsReach) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  std::uint32_t turned_reach = 0, turned = 0;
  for (const std::uint8_t style : {1, 2, 3}) {
    for (const std::array<float, 3> turn : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{10, 20, 0},
                                           std::array<float, 3>{-8, -25, 3}, std::array<float, 3>{-30, 10, 0}}) {
      const std::optional<Layer> body = device_body_layer(style, turn, 0.4f);
      ASSERT_TRUE(body) << "style " << int(style);
      Layer shadow = *body;
      shadow.dst_prev[3] = 6.0f;
      shadow.color[3] = 0.5f;
      shadow.src[0] -= 2.0f;  // moved 2 pixels right and down by its offset
      shadow.src[1] -= 2.0f;
      for (const Layer& layer : {*body, shadow}) {
        const std::string what = std::string(layer.dst_prev[3] > 0 ? "shadow" : "body") + " of style " +
                                 std::to_string(style) + " turned " + std::to_string(turn[0]) + "," +
                                 std::to_string(turn[1]);
        const skylume::BoxSet reach = skylume::body_reach_pixels(layer, 64, 64);
        const Pixels drawn = canvas->draw(layer);
        std::uint32_t area = 0, inked = 0;
        for (std::uint32_t y = 0; y < 64; ++y) {
          for (std::uint32_t x = 0; x < 64; ++x) {
            const bool inside = holds_pixel(reach, x, y);
            area += inside;
            if (drawn.at(x, y) == Rgba{0, 0, 0, 0}) continue;
            ++inked;
            ASSERT_TRUE(inside) << what << " draws at " << x << "," << y;
          }
        }
        EXPECT_GT(inked, 100u) << what;
        if (turn[1] != 0 && layer.dst_prev[3] == 0) {
          turned_reach += area;
          turned += 1;
        }
      }
    }
  }
  EXPECT_LT(turned_reach, turned * 64u * 64u * 3u / 4u);
}

TEST(LayerDispatch, NonIntegerModesDrawTheirBranch) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const std::vector<gpu::SrvPtr> views = composite_views(canvas->device);
  auto layer_for = [](float mode) {
    Layer layer = full_layer(mode);
    layer.color = {0.3f, 0.6f, 0.9f, 1};
    layer.radius_px = 9;
    layer.fx = {0.25f, 0.25f, 0.5f, 0.5f};
    layer.dst_prev = {0.25f, 0.25f, 0.5f, 0.5f};
    layer.mb = {3, 1, 0, 0};
    return layer;
  };
  const struct {
    float mode, same_as;
  } cases[] = {{2.7f, 2}, {17.9f, 18}, {25, 18}, {-1, 0}, {0.7f, 1}, {1.4f, 1}};
  for (const auto& c : cases) {
    // Drawn with the whole program, against the smaller program chosen for the integer mode.
    const Pixels got = canvas->draw(layer_for(c.mode), views, true);
    const Pixels want = canvas->draw(layer_for(c.same_as), views);
    EXPECT_EQ(got.bytes, want.bytes) << "mode " << c.mode << " draws as " << c.same_as;
  }
}

TEST(LayerDispatch, EveryChosenProgramDrawsWhatTheWholeProgramDraws) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto texels = drawn_layer_texels();
  auto drawn = make_rgba(canvas->device, 64, 64, texels);
  const Nv12 video = ramp_video(canvas->device);
  std::vector<std::uint8_t> mask(16 * 16);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::uint8_t(i * 7);
  auto mask_view = make_r8(canvas->device, 16, 16, mask);
  const std::vector<gpu::SrvPtr> views{video.luma, video.chroma, drawn, mask_view};
  std::vector<Layer> layers;
  auto add = [&](float mode, auto&& edit) {
    Layer layer = full_layer(mode);
    layer.color = {0.3f, 0.6f, 0.9f, 0.9f};
    layer.radius_px = 9;
    edit(layer);
    layers.push_back(layer);
  };
  add(0, [](Layer& l) { l.mb = {1, 0, 0, 0}; });                                             // plain
  add(0, [](Layer& l) { l.mb = {1, 0, 12, 1}; l.radius_px = 0; });                            // square
  add(0, [](Layer& l) { l.mb = {6, 0.8f, 0, 0}; l.src_prev = {0, 0, 1, 1}; l.dst_prev = {0.1f, 0, 1, 1}; });
  add(0, [](Layer& l) { l.mb = {1, 0, 0, 0}; l.fx = {1, 1, 2, 0.5f}; });                     // blurred surroundings
  add(0, [](Layer& l) { l.mb = {1, 0, 12, 1}; l.fx = {1, 1, 3, 0}; });                       // replace, joined
  add(1, [](Layer& l) { l.mb = {0, 0, 10, 1}; });
  add(2, [](Layer& l) { l.fx = {7, 0, 0, 0}; });
  for (float kind : {0.0f, 1.0f, 2.0f, 3.0f}) {
    add(5, [&](Layer& l) { l.src_prev = {1, 0, 0, 0.4f}; l.dst_prev = {0, 1, 0, 0.7f}; l.src = {0, 0, 1, 1}; l.fx = {0.6f, -0.8f, 7, kind}; l.mb = {1, 0, 0, 0}; });
    add(6, [&](Layer& l) { l.src = {0.1f, 0.2f, 0.9f, 0.8f}; l.fx = {0, 0, 5, kind}; l.mb = {1.3f, 0, 0, 0}; });
  }
  add(7, [](Layer& l) { l.fx = {0, 0, 1, 1}; });
  add(8, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.dst_prev = {64, 48, 1, 1}; l.color = {0.3f, -0.2f, 8, 6}; l.mb = {0.5f, 0.2f, 0, 3}; l.trail_a = {12, 6, 62, 10}; l.trail_b = {58, 62, 4, 52}; l.trail_mb = {5, 1, 0, 0}; });
  add(8, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.dst_prev = {64, 48, 1, 0}; l.color = {0.3f, -0.2f, 8, 6}; l.mb = {0.5f, 0.2f, 0, 3}; l.trail_a = {12, 6, 62, 10}; l.trail_b = {58, 62, 4, 52}; l.trail_mb = {5, 1, 0, 0}; });  // bilinear
  // Projective and still: no trail asked for, or one whose corners are where the picture stands.
  add(8, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.dst_prev = {64, 48, 1, 1}; l.color = {0.3f, -0.2f, 8, 6}; l.mb = {0.5f, 0.2f, 0, 3}; });
  add(8, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.dst_prev = {64, 48, 0, 1}; l.color = {0.3f, -0.2f, 0, -6}; l.mb = {0.5f, 0.2f, 0, 3}; l.trail_a = l.fx; l.trail_b = l.src_prev; l.trail_mb = {5, 1, 0, 0}; });
  add(8, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.dst_prev = {64, 48, 0, 0}; l.color = {0.3f, -0.2f, 8, 6}; l.mb = {0.5f, 0.2f, 0, 3}; });  // bilinear, still
  add(9, [](Layer& l) { l.fx = {10, 32, 54, 32}; l.src_prev = {54, 32, 40, 20}; l.dst_prev = {54, 32, 40, 44}; l.mb = {1, 3, 0, 0}; });
  add(10, [](Layer& l) { l.fx = {1, 4, 0, 1}; });                                            // blur, tinted
  add(10, [](Layer& l) { l.fx = {0, 6, 1, 0}; });                                            // blocks, oval
  add(10, [](Layer& l) { l.fx = {1, 2, 0, 0}; l.mb = {0, 0, 1, 1}; l.dst_prev = {4, 6, 60, 2}; l.src_prev = {58, 60, 6, 56}; });
  add(11, [](Layer&) {});
  add(12, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.mb = {0, 8, 1, 4}; l.dst_prev = {0, 0, 40, 64}; });
  add(14, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.src = {1, 0, 0, 0}; l.dst_prev = {64, 48, 10, 1.5f}; l.mb = {0.1f, 0.1f, 0.1f, 1}; });
  add(18, [](Layer& l) { l.fx = {0.25f, 0.25f, 0.75f, 0.3f}; l.src_prev = {0.7f, 0.75f, 0.2f, 0.7f}; l.trail_a = {0.3f, 0.25f, 0.8f, 0.3f}; l.trail_b = {0.75f, 0.75f, 0.25f, 0.7f}; l.quad_px = {32, 32}; l.mb = {5, 1, 1, 1}; l.trail_mb = {0.5f, 0, 0, 4}; });
  add(18, [](Layer& l) { l.fx = {0.25f, 0.25f, 0.5f, 0.5f}; l.dst_prev = {0.3f, 0.2f, 0.5f, 0.5f}; l.quad_px = {32, 32}; l.mb = {7, 0.8f, 0, 0}; });
  add(18, [](Layer& l) { l.fx = {0.25f, 0.25f, 0.75f, 0.3f}; l.src_prev = {0.7f, 0.75f, 0.2f, 0.7f}; l.trail_a = {0.3f, 0.25f, 0.8f, 0.3f}; l.trail_b = {0.75f, 0.75f, 0.25f, 0.7f}; l.quad_px = {32, 32}; l.mb = {5, 1, 1, 0}; l.trail_mb = {0.5f, 0, 0, 4}; });  // bilinear
  // A moving rectangle without an interior read from the video: inside the canvas (only the drawn
  // layer is read), reaching past it (the video beyond it), and with depth of field.
  for (const std::array<float, 4> now : {std::array<float, 4>{0.2f, 0.25f, 0.6f, 0.5f}, std::array<float, 4>{-0.2f, 0.1f, 1.3f, 0.8f}}) {
    for (const float plane : {0.0f, 4.0f}) {
      add(18, [&](Layer& l) { l.fx = now; l.dst_prev = {0.3f, 0.2f, 0.5f, 0.5f}; l.quad_px = {now[2] * 64, now[3] * 64}; l.mb = {7, 0.8f, 0, 0}; l.trail_a = {1, 1, 0, 0}; l.trail_b = {1, 1, 0, 0}; l.trail_mb = {0.5f, 0, 0, plane}; l.color = {0, 0, 0, 1}; });
    }
  }
  add(13, [](Layer& l) { l.fx = {10, 4, 60, 8}; l.src_prev = {56, 60, 2, 50}; l.mb = {1, 0, 0, 0}; l.dst_prev = {0, 0, 0.8f, 1}; });
  add(4, [](Layer& l) { l.quad_px = {40, 40}; l.dst = {0.2f, 0.2f, 0.625f, 0.625f}; l.fx = {0, 0, 0.6f, 1}; });
  add(16, [](Layer& l) { l.fx = {0, 0, 64, 4}; l.src_prev = {60, 64, 2, 60}; l.dst_prev = {0.1f, 0, 1, 1}; l.src = {0.6f, 0.05f, 0.9f, 0.3f}; l.radius_px = 0.03f; l.mb = {1, 0.3f, 0.2f, 0}; });
  add(15, [](Layer& l) { l.fx = {0.1f, -0.05f, 0, 0.2f}; l.src = {-30, -30, 115, 36}; l.src_prev = {0, 0, 20, 0.1f}; l.dst_prev = {0, 0, 1, 1}; l.mb = {60, 60, 0, 0}; l.radius_px = 0.6f; l.color = {-0.1f, -0.05f, 1, 1}; l.trail_a = {5, 0.1275f, 0.0935f, 0}; l.quad_px = {64, 64}; });
  add(15, [](Layer& l) { l.fx = {0.1f, -0.05f, 0, 0.2f}; l.src = {-30, -30, 115, 36}; l.src_prev = {0, 0, 20, 0.1f}; l.dst_prev = {0, 0, 1, 1}; l.mb = {60, 60, 0, 0}; l.radius_px = 0.63089f; l.color = {-0.0143f, -0.0646f, 1, 1}; l.trail_a = {3, 0.042945f, 0.115951f, 0}; l.quad_px = {64, 64}; });
  add(15, [](Layer& l) { l.fx = {0.1f, -0.05f, 0, 0.2f}; l.src = {-30, -30, 115, 36}; l.src_prev = {0, 0, 20, 0.1f}; l.dst_prev = {0, 0, 1, 1}; l.mb = {60, 60, 0, 0}; l.radius_px = 0.6f; l.color = {-0.1f, -0.05f, 1, 1}; l.trail_a = {8, 0.11475f, 0.18275f, 0}; l.quad_px = {64, 64}; });
  // The device bodies and their shadows, seen straight and turned.
  for (const std::uint8_t style : {1, 2, 3, 4, 5}) {
    for (const float turn : {0.0f, 20.0f}) {
      skylume::ScreenPlacement p;
      p.content_rect = {0.3f, 0.2f, 0.4f, 0.5f};
      p.prev_content_rect = p.content_rect;
      p.device_style = style;
      p.device_theme = style % 2;
      p.bezel = skylume::device_insets(style, 64, 64, 0.4f * 64, 0.5f * 64);
      p.tilt = {turn * 0.5f, turn, 0.0f};
      const std::optional<Layer> body = skylume::device_frame_mesh(p, 64, 64);
      if (!body) continue;
      layers.push_back(*body);
      Layer shadow = *body;
      shadow.color[3] = 0.45f;
      shadow.dst_prev[3] = 6.0f;
      layers.push_back(shadow);
    }
  }
  ASSERT_GE(std::count_if(layers.begin(), layers.end(), [](const Layer& l) { return l.mode == 17.0f; }), 8);
  for (const Layer& layer : layers) {
    const Pixels whole = canvas->draw(layer, views, true);
    const Pixels chosen = canvas->draw(layer, views);
    EXPECT_EQ(whole.bytes, chosen.bytes) << "mode " << layer.mode << " family "
                                         << int(skylume::layer_family(layer));
    // Something was drawn.
    EXPECT_NE(std::count(chosen.bytes.begin(), chosen.bytes.end(), 0), std::ptrdiff_t(chosen.bytes.size()))
        << "mode " << layer.mode;
  }
  // A program leaves out the other modes' branches (the software rasteriser would run them for
  // every pixel): the first layer of each mode is transparent through another mode's program.
  const auto family_mode = [](skylume::LayerFamily f) -> float {
    using F = skylume::LayerFamily;
    switch (f) {
      case F::tilted_video: case F::tilted_video_projective: case F::tilted_video_projective_inside:
      case F::tilted_video_projective_still: case F::tilted_video_projective_inside_still:
      case F::tilted_video_bilinear: case F::tilted_video_bilinear_still: case F::tilted_video_bilinear_inside:
      case F::tilted_video_bilinear_inside_still:
        return 8;
      case F::screen_motion_blur: case F::screen_motion_blur_rect: case F::screen_motion_blur_buffer:
      case F::screen_motion_blur_projective: case F::screen_motion_blur_projective_buffer:
      case F::screen_motion_blur_bilinear: case F::screen_motion_blur_bilinear_buffer:
        return 18;
      default:
        return -1;
    }
  };
  std::vector<float> seen;
  for (const Layer& layer : layers) {
    const float mode = float(skylume::layer_branch(layer.mode));
    if (std::find(seen.begin(), seen.end(), mode) != seen.end()) continue;
    seen.push_back(mode);
    for (std::size_t i = 1; i < skylume::kLayerFamilyCount; ++i) {
      const auto family = static_cast<skylume::LayerFamily>(i);
      if (family == skylume::LayerFamily::video_square_luma) continue;  // needs its second target
      // The tilted picture's and the composite's many programs against every other mode, and every
      // other program against those two modes.
      const float own = family_mode(family);
      if (own >= 0 ? own == mode : (mode != 8 && mode != 18)) continue;
      const Pixels other = canvas->draw_as(layer, family, views);
      EXPECT_EQ(std::count(other.bytes.begin(), other.bytes.end(), 0), std::ptrdiff_t(other.bytes.size()))
          << "mode " << mode << " through family " << i;
    }
  }
}

}  // namespace
}  // namespace layers_test

namespace layers_test {
namespace {

TEST(LayerDispatch, ProgramSetMakesEachProgramOnceOnDemand) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  skylume::LayerProgramSet set;
  Layer solid = full_layer(1);
  auto first = set.program_for(canvas->device, solid);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  solid.mode = 2;  // the same family
  auto again = set.program_for(canvas->device, solid);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  std::size_t made = 0;
  for (const auto& p : set.made()) made += p ? 1 : 0;
  EXPECT_EQ(made, 1u);
  EXPECT_TRUE(set.made()[std::size_t(skylume::LayerFamily::flat)]);

  // A failed creation is returned and retried later.
  canvas->device.inject_faults({1, 0, gpu::hr::out_of_memory});
  auto failed = set.program_for(canvas->device, full_layer(15));
  canvas->device.inject_faults({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text().find("(0x8007000E)") != std::string::npos, true) << failed.error().text();
  auto retried = set.program_for(canvas->device, full_layer(15));
  ASSERT_TRUE(retried.has_value());
  EXPECT_TRUE(set.made()[std::size_t(skylume::LayerFamily::sculpted_cursor)]);
}

}  // namespace
}  // namespace layers_test
