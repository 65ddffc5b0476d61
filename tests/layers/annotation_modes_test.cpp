// The annotation branches of layer_ps against CPU references: the arrow's strokes (mode 9), the
// pixelated, tinted and oval regions of a snapshot (mode 10) and premultiplied text (mode 11).

#include <cmath>

#include "tests/layers/layers_fixture.hpp"

namespace layers_test {
namespace {

constexpr float kTol = 2.5f / 255.0f;

// A 64 x 64 picture: red grows with x, green with y, blue 90, opaque.
std::vector<std::uint8_t> ramp_texels() {
  std::vector<std::uint8_t> texels(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = &texels[(y * 64 + x) * 4];
      p[0] = std::uint8_t(x * 4), p[1] = std::uint8_t(y * 4), p[2] = 90, p[3] = 255;
    }
  return texels;
}

TEST(AnnotationModes, ArrowStrokesHaveAOnePixelEdge) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer layer = full_layer(9);
  layer.color = {0.2f, 0.8f, 0.4f, 1};
  layer.fx = {10, 32.5f, 54, 32.5f};        // horizontal shaft through pixel centres of row 32
  layer.src_prev = {54, 32.5f, 54, 32.5f};  // head strokes of zero length: points
  layer.dst_prev = {54, 32.5f, 54, 32.5f};
  const struct {
    float half_width;
    std::uint32_t x, y;
    float alpha;
  } cases[] = {
      {0, 30, 32, 0.5f},  // a zero-width stroke still draws half coverage on its line
      {2, 30, 32, 1},     {2, 30, 34, 0.5f}, {2, 30, 35, 0}, {2, 30, 29, 0},
      {2, 7, 32, 0},      // beyond the round end: 2.5 px from the start
      {2, 9, 32, 1},
  };
  for (const auto& c : cases) {
    layer.mb = {1, c.half_width, 0, 0};
    const Pixels out = canvas->draw(layer);
    const Rgba want{0.2f * c.alpha, 0.8f * c.alpha, 0.4f * c.alpha, c.alpha};
    expect_near_rgba(out.at(c.x, c.y), want, kTol, "arrow");
  }
}

TEST(AnnotationModes, PixelateTintAndOvalReadTheSnapshot) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto texels = ramp_texels();
  const std::vector<gpu::SrvPtr> views{nullptr, nullptr, make_rgba(canvas->device, 64, 64, texels)};
  Layer layer = full_layer(10);
  layer.dst = {0.125f, 0.125f, 0.75f, 0.75f};  // 48 x 48 pixels from (8, 8)
  layer.quad_px = {48, 48};
  layer.color = {1, 1, 1, 1};
  // Blocks of 8 pixels aligned to the region: every pixel shows its block's centre.
  layer.fx = {0, 8, 0, 0};
  Pixels out = canvas->draw(layer, views);
  for (auto [x, y] : {std::pair{9u, 9u}, {20u, 30u}, {55u, 40u}}) {
    const float cx = 8 + (std::floor((x + 0.5f - 8) / 8) + 0.5f) * 8, cy = 8 + (std::floor((y + 0.5f - 8) / 8) + 0.5f) * 8;
    expect_near_rgba(out.at(x, y), sample_bilinear(texels, 64, 64, cx / 64, cy / 64), kTol, "block centre");
  }
  expect_near_rgba(out.at(4, 4), {0, 0, 0, 0}, kTol, "outside the region");
  // A block size below 1 is one pixel; the tint goes halfway to the colour.
  layer.fx = {0, 0.3f, 0, 1};
  layer.color = {0, 0, 0, 1};
  out = canvas->draw(layer, views);
  const Rgba texel = sample_bilinear(texels, 64, 64, 30.5f / 64, 20.5f / 64);
  expect_near_rgba(out.at(30, 20), {texel[0] / 2, texel[1] / 2, texel[2] / 2, 1}, kTol, "tinted");
  // The oval: the region's corners are empty, its centre full.
  layer.fx = {0, 1, 1, 0};
  out = canvas->draw(layer, views);
  EXPECT_NEAR(out.at(10, 10)[3], 0, kTol);
  EXPECT_NEAR(out.at(32, 32)[3], 1, kTol);
  EXPECT_NEAR(out.at(32, 9)[3], 1, kTol);  // the ellipse touches the region's edges
}

// A blurred region mixes the two single levels bound in slots 2 and 6 by the lower one's weight.
TEST(AnnotationModes, BlurMixesItsTwoLevelsByTheirWeight) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  auto flat = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> texels(8 * 8 * 4);
    for (std::size_t i = 0; i < texels.size(); i += 4) texels[i] = r, texels[i + 1] = g, texels[i + 2] = b, texels[i + 3] = 255;
    return make_rgba(canvas->device, 8, 8, texels);
  };
  const auto upper = flat(200, 40, 0), lower = flat(0, 240, 100);
  const std::vector<gpu::SrvPtr> views{nullptr, nullptr, upper, nullptr, nullptr, nullptr, lower};
  Layer layer = full_layer(10);
  layer.color = {1, 1, 1, 1};
  for (float weight : {0.0f, 0.25f, 1.0f}) {
    layer.fx = {1, 12, 0, 0};
    layer.mb = {0, weight, 0, 0};
    const Pixels out = canvas->draw(layer, views);
    const Rgba want{(200 * (1 - weight)) / 255, (40 + 200 * weight) / 255, (100 * weight) / 255, 1};
    expect_near_rgba(out.at(32, 32), want, kTol, "blurred");
  }
}

TEST(AnnotationModes, TextIsPremultipliedTimesOpacity) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  std::vector<std::uint8_t> texels(64 * 64 * 4);
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    texels[i] = 100, texels[i + 1] = 50, texels[i + 2] = 0, texels[i + 3] = 128;  // premultiplied
  }
  const std::vector<gpu::SrvPtr> views{nullptr, nullptr, make_rgba(canvas->device, 64, 64, texels)};
  Layer layer = full_layer(11);
  layer.color = {1, 1, 1, 0.5f};
  const Pixels out = canvas->draw(layer, views);
  expect_near_rgba(out.at(20, 20), {50 / 255.0f, 25 / 255.0f, 0, 64 / 255.0f}, kTol, "text");
}

}  // namespace
}  // namespace layers_test
