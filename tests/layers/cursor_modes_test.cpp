// The cursor branches of the layer shader: the built-in cursor (4) and the click ripple (16)
// against references of their formulas, and the sculpted cursor (15) in every style: a lit,
// non-empty shape with a shadow on the canvas plane, its materials, the glass over the canvas
// picture and the supersampled silhouettes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "compositor/src/frame/cursor/cursor_draw.hpp"
#include "compositor/src/frame/cursor/cursor_sdf.hpp"
#include "compositor/src/frame/cursor/sculpt.hpp"
#include "compositor/src/timeline/frame_geometry.hpp"
#include "tests/layers/layers_fixture.hpp"

namespace layers_test {
namespace {

constexpr float kTol = 2.5f / 255.0f;

Layer builtin(float size, float opacity, std::array<float, 4> clip) {
  Layer l = full_layer(4);
  l.quad_px = {size, size};
  l.dst = {0.5f - 0.5f * size / 64, 0.5f - 0.5f * size / 64, size / 64, size / 64};
  l.color = {1, 1, 1, opacity};
  l.fx = clip;
  return l;
}

TEST(CursorModes, BuiltInCursorDotHaloRingAndClip) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // A 40-pixel cursor centred on the canvas: dot radius 6.8, halo to 10.8, ring 12.6 to 16.2.
  const Pixels got = canvas->draw(builtin(40, 0.8f, {-1, -1, 3, 3}));
  struct Case {
    float d;       // distance from the centre, pixels (to the right of it)
    Rgba want;
  };
  const auto ref = [](float d, float o) {
    const float W = 40;
    const float dot = 1 - smooth_step(0.17f * W - 1.5f, 0.17f * W + 1.5f, d);
    const float halo = (1 - smooth_step(0.17f * W + 1.5f, 0.17f * W + 4, d)) * (1 - dot);
    const float ring = smooth_step(0.315f * W - 1.5f, 0.315f * W, d) * (1 - smooth_step(0.405f * W, 0.405f * W + 1.5f, d));
    const float c = ring + dot;
    const float a = std::clamp(std::clamp(c, 0.0f, 1.0f) * o + 0.35f * halo * o, 0.0f, 1.0f);
    return Rgba{a * c, a * c, a * c, a};
  };
  for (float d : {0.5f, 4.5f, 9.5f, 11.5f, 14.5f, 19.5f}) {
    expect_near_rgba(got.at(std::uint32_t(32 + d - 0.5f), 32), ref(std::hypot(d, 0.5f), 0.8f), kTol,
                     ("distance " + std::to_string(d)).c_str());
  }
  // The halo is dark: alpha without colour.
  const Rgba halo = got.at(41, 32);
  EXPECT_GT(halo[3], 0.1f);
  EXPECT_LT(halo[0], 0.02f);
  // A clip rectangle that leaves out the cursor's position draws nothing, even inside the quad.
  const Pixels clipped = canvas->draw(builtin(40, 1, {0, 0, 0.3f, 1}));
  EXPECT_EQ(clipped.at(32, 32), (Rgba{0, 0, 0, 0}));
}

TEST(CursorModes, ClickRippleRingGlowAndCut) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  Layer l = full_layer(16);
  l.fx = {0, 0, 64, 0};
  l.src_prev = {64, 64, 0, 64};
  l.dst_prev = {0, 0, 1, 1};
  l.src = {0.6f, 0.05f, 0.9f, 0.3f};
  l.radius_px = 2.0f / 64;
  l.mb = {0, 0.3f, 0.2f, 0};
  l.color = {1, 0.5f, 0.25f, 1};
  const auto ref = [&](float u, float v) {
    const float rho = std::hypot(2 * u - 1, 2 * v - 1);
    const float e = rho - 0.6f;
    const float ring = 1 - smooth_step(0.05f - l.radius_px, 0.05f + l.radius_px, std::fabs(e));
    const float R = ring * 0.9f;
    const float glow = std::exp(-e * e / (6 * 0.05f * 0.05f + l.radius_px * l.radius_px));
    const float fill = std::exp(-rho * rho / (0.3f * 0.3f)) * 0.2f;
    const float G = std::clamp(0.3f * glow + fill, 0.0f, 1.0f);
    return Rgba{R * 1.0f, R * 0.5f, R * 0.25f, R + (1 - R) * G};
  };
  const Pixels got = canvas->draw(l);
  for (std::uint32_t x : {32u, 40u, 51u, 60u}) {
    const float u = (x + 0.5f) / 64, v = 32.5f / 64;
    expect_near_rgba(got.at(x, 32), ref(u, v), 3.5f / 255, ("ripple x " + std::to_string(x)).c_str());
  }
  EXPECT_GT(got.at(51, 32)[0], 0.5f) << "the ring carries the colour";
  // dst_prev maps the quad onto [0.5, 1.5] across: the right half is cut away.
  l.dst_prev = {0.5f, 0, 1, 1};
  const Pixels cut = canvas->draw(l);
  EXPECT_EQ(cut.at(51, 32), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(cut.at(12, 32), got.at(12, 32));
  EXPECT_GT(cut.at(12, 32)[3], 0.3f);
}

TEST(CursorModes, ProjectedSpriteMapsTheWholeTextureAndClips) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  // A 2 x 2 sprite: red, green / blue, half-transparent white; the quad is the canvas's right half.
  const std::vector<std::uint8_t> texels{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  const auto sprite = make_rgba(canvas->device, 2, 2, texels);
  Layer l = full_layer(13);
  l.fx = {32, 0, 64, 0};
  l.src_prev = {64, 64, 32, 64};
  l.dst_prev = {0, 0, 1, 1};
  l.color = {1, 1, 1, 0.5f};
  const Pixels got = canvas->draw(l, {nullptr, nullptr, sprite});
  EXPECT_EQ(got.at(10, 10), (Rgba{0, 0, 0, 0})) << "outside the quad";
  expect_near_rgba(got.at(33, 1), Rgba{0.5f, 0, 0, 0.5f}, kTol, "top-left texel");
  expect_near_rgba(got.at(62, 62), Rgba{0.25f, 0.25f, 0.25f, 0.25f}, 3 * kTol, "bottom-right texel");
  l.dst_prev = {0, 0, 0.6f, 1};
  const Pixels clipped = canvas->draw(l, {nullptr, nullptr, sprite});
  EXPECT_EQ(clipped.at(62, 62), (Rgba{0, 0, 0, 0}));
  EXPECT_GT(clipped.at(34, 1)[3], 0.4f);
}

// An R16F texture of a field.
gpu::SrvPtr make_field(gpu::Device& device, const skylume::SpriteField& field) {
  std::vector<std::uint16_t> halves;
  for (float v : field.values) halves.push_back(skylume::half_from_float_truncated(v));
  gpu::TextureDesc desc;
  desc.width = field.width;
  desc.height = field.height;
  desc.format = gpu::Format::r16f;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData data{halves.data(), field.width * 2};
  auto texture = device.create_texture_2d(desc, std::span(&data, 1));
  EXPECT_TRUE(texture.has_value());
  auto view = device.create_shader_resource_view(*texture);
  EXPECT_TRUE(view.has_value());
  return *view;
}

// A 16 x 16 orange sprite whose opaque part is a square of 12 pixels from (2, 2).
platform::image::RgbaImage square_sprite() {
  platform::image::RgbaImage image(16, 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint8_t* p = image.pixels.data() + (y * 16 + x) * 4;
      const bool in = x >= 2 && x < 14 && y >= 2 && y < 14;
      p[0] = 240, p[1] = 140, p[2] = 40, p[3] = in ? 255 : 0;
    }
  }
  return image;
}

// The sculpted cursor on a 64 x 64 canvas seen straight on, its hotspot at (20, 16).
Layer sculpted(std::uint32_t style, float size, const skylume::CursorPose& pose = {}) {
  skylume::CursorScreenState state;
  state.point = {20.0f / 64, 16.0f / 64};
  state.frame_center_px = {32, 32};
  state.frame_size_px = {64, 64};
  state.canvas_px = {64, 64};
  state.projection = skylume::fit_tilted_quad(64, 64, {0, 0, 0}, {0, 0, 0});
  skylume::SculptParams params;
  if (style == 0) {
    params.aspect = {1, 1};
    params.hotspot = {0.125f, 0.125f};
    params.top = 0.125f;
  } else {
    static const char* names[] = {"studio-ink", "prism-glow", "pop-coral", "pixel-candy", "star-sprout"};
    const auto theme = skylume::sculpt_theme(std::string(names[(style - 1) / 2]) +
                                             ((style - 1) % 2 ? "/pointer" : "/arrow"));
    const auto& r = theme->record;
    params.aspect = {r[0], r[1]};
    params.hotspot = {r[2], r[3]};
    params.top = r[4];
    params.shape = {r[5], r[6]};
    params.theme = theme->index;
  }
  auto layer = skylume::sculpted_cursor_layer(state, params, size, 1.0f, pose, {-1, -1, 3, 3});
  EXPECT_TRUE(layer.has_value());
  return layer.value_or(Layer{});
}

TEST(CursorModes, EverySculptedStyleDrawsALitShapeWithAShadow) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  auto field = skylume::build_sprite_field(square_sprite(), 2048);
  ASSERT_TRUE(field.has_value());
  const auto sdf = make_field(canvas->device, *field);
  const auto img = make_rgba(canvas->device, 16, 16, square_sprite().pixels);
  std::vector<std::uint8_t> grey(64 * 64 * 4, 128);
  const auto under = make_rgba(canvas->device, 64, 64, grey);
  const std::vector<gpu::SrvPtr> views{nullptr, nullptr, img, nullptr, sdf, under};
  for (std::uint32_t style = 0; style <= 10; ++style) {
    const Layer layer = sculpted(style, 36);
    const Pixels got = canvas->draw(layer, views);
    int covered = 0, shadow = 0;
    float lo = 1, hi = 0;
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const Rgba p = got.at(x, y);
        if (p[3] > 0.97f) {
          ++covered;
          const float l = (p[0] + p[1] + p[2]) / 3;
          lo = std::min(lo, l);
          hi = std::max(hi, l);
        } else if (p[3] > 0.04f && std::max({p[0], p[1], p[2]}) < 0.02f) {
          ++shadow;
        }
      }
    }
    EXPECT_GT(covered, 40) << "style " << style;
    EXPECT_GT(hi - lo, 0.08f) << "style " << style << ": shading varies over the shape";
    EXPECT_GT(hi, 0.2f) << "style " << style << ": lit";
    EXPECT_GT(shadow, 8) << "style " << style << ": a cast shadow";
    if (style == 7 || style == 8) {
      // The voxel cursor: nothing solid left of its grid (columns below 0 are empty).
      const int grid_left = style == 7 ? 19 : 8;
      for (std::uint32_t y = 0; y < 64; ++y) {
        for (int x = 0; x < grid_left - 2; ++x) {
          EXPECT_LT(got.at(std::uint32_t(x), y)[3], 0.97f) << "style " << style << " at " << x << ", " << y;
        }
      }
    }
    // Outside the clip rectangle nothing at all.
    Layer clipped = layer;
    clipped.dst_prev = {2, 2, 1, 1};
    const Pixels none = canvas->draw(clipped, views);
    EXPECT_EQ(std::count(none.bytes.begin(), none.bytes.end(), 0), std::ptrdiff_t(none.bytes.size()))
        << "style " << style;
  }
}

TEST(CursorModes, SculptedCardBehindTheCameraOrWithoutProjectionDrawsNothing) {
  skylume::CursorScreenState state;
  state.point = {0.5f, 0.5f};
  state.frame_size_px = {64, 64};
  state.canvas_px = {64, 64};
  const skylume::SculptParams params;
  EXPECT_FALSE(skylume::sculpted_cursor_layer(state, params, 30, 1, {}, {0, 0, 1, 1}).has_value());
  state.projection = skylume::fit_tilted_quad(64, 64, {0, 0, 0}, {0, 0, 0});
  EXPECT_TRUE(skylume::sculpted_cursor_layer(state, params, 30, 1, {}, {0, 0, 1, 1}).has_value());
  EXPECT_FALSE(skylume::sculpted_cursor_layer(state, params, 0, 1, {}, {0, 0, 1, 1}).has_value());
  // A card lifted past the camera.
  skylume::CursorPose high;
  high.lift = 1e5f;
  EXPECT_FALSE(skylume::sculpted_cursor_layer(state, params, 30, 1, high, {0, 0, 1, 1}).has_value());
}

// The views of a sculpted draw: sprite, its field and a uniform picture on the canvas plane.
struct SculptViews {
  gpu::SrvPtr img, sdf;
  // `border`: the value of the picture's outermost texels (the rest is `picture`).
  std::vector<gpu::SrvPtr> with(gpu::Device& device, std::uint8_t picture, int border = -1) const {
    std::vector<std::uint8_t> bytes(64 * 64 * 4, picture);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::size_t x = i / 4 % 64, y = i / 4 / 64;
      if (border >= 0 && (x == 0 || y == 0 || x == 63 || y == 63)) bytes[i] = bytes[i + 1] = bytes[i + 2] = std::uint8_t(border);
      bytes[i + 3] = 255;
    }
    return {nullptr, nullptr, img, nullptr, sdf, make_rgba(device, 64, 64, bytes)};
  }
};
SculptViews sculpt_views(gpu::Device& device) {
  auto field = skylume::build_sprite_field(square_sprite(), 2048);
  EXPECT_TRUE(field.has_value());
  return {make_rgba(device, 16, 16, square_sprite().pixels), make_field(device, *field)};
}

TEST(CursorModes, SculptedStyleRoundsShadowOnlyRaysAndOpacity) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto views = sculpt_views(canvas->device).with(canvas->device, 128);
  // A fractional style index rounds to the nearest style.
  struct Rounding {
    float given;
    std::uint32_t drawn_as;
  };
  for (const Rounding& r : {Rounding{0.4f, 0}, Rounding{2.6f, 3}, Rounding{9.6f, 10}}) {
    Layer l = sculpted(r.drawn_as, 34);
    const Pixels want = canvas->draw(l, views);
    l.trail_a[0] = r.given;
    EXPECT_EQ(canvas->draw(l, views).bytes, want.bytes) << "style " << r.given;
  }
  // At opacity 0.6 the object's pixels carry at most 0.6 of alpha, and pixels whose rays miss the
  // object (black: only the cast shadow) at most half of it.
  for (std::uint32_t style : {0u, 3u, 7u, 9u}) {
    Layer l = sculpted(style, 34);
    l.color[3] = 0.6f;
    const Pixels got = canvas->draw(l, views);
    float shadow_max = 0, alpha_max = 0;
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const Rgba p = got.at(x, y);
        alpha_max = std::max(alpha_max, p[3]);
        if (p[0] + p[1] + p[2] == 0) shadow_max = std::max(shadow_max, p[3]);
      }
    }
    // Partly covered pixels add the shadow under the rest: 0.6 c + (1 - 0.6 c) 0.3 at most.
    EXPECT_GE(alpha_max, 0.6f - 1.5f / 255) << "style " << style;
    EXPECT_LE(alpha_max, 0.72f + 1.5f / 255) << "style " << style;
    EXPECT_GT(shadow_max, 0.05f) << "style " << style << ": a shadow";
    EXPECT_LE(shadow_max, 0.3f + 1.5f / 255) << "style " << style;
  }
}

// Glass pixels (opaque, coloured) of a prism cursor drawn over three uniform pictures on the
// canvas plane: black, the grey 73 (0.064 in linear light) and white, each with a border of
// another value (white, grey, black) that a ray clamped to the picture's edge would show.
struct GlassDraws {
  Pixels black, grey, white;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> glass;
};
GlassDraws glass_draws(Canvas* canvas, const Layer& l) {
  const auto views = sculpt_views(canvas->device);
  GlassDraws g{canvas->draw(l, views.with(canvas->device, 0, 255)), canvas->draw(l, views.with(canvas->device, 73, 73)),
               canvas->draw(l, views.with(canvas->device, 255, 0)), {}};
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      if (g.grey.at(x, y)[3] > 0.99f) g.glass.push_back({x, y});
    }
  }
  return g;
}
float channel_gap(const Pixels& a, const Pixels& b, std::uint32_t x, std::uint32_t y) {
  float gap = 0;
  for (int c = 0; c < 3; ++c) gap = std::max(gap, std::fabs(a.at(x, y)[c] - b.at(x, y)[c]));
  return gap;
}

TEST(CursorModes, GlassRefractsThePictureOnTheCanvasAndGreyBeyondIt) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  for (std::uint32_t style : {3u, 4u}) {
    // Resting on the canvas: the body shows the picture under it, brighter over white.
    const GlassDraws flat = glass_draws(canvas, sculpted(style, 34));
    ASSERT_GT(flat.glass.size(), 40u) << "style " << style;
    int refracting = 0, ordered = 0;
    for (const auto& [x, y] : flat.glass) {
      if (channel_gap(flat.black, flat.white, x, y) > 0.05f) ++refracting;
      const Rgba b = flat.black.at(x, y), g = flat.grey.at(x, y), w = flat.white.at(x, y);
      if (b[1] <= g[1] + 1.5f / 255 && g[1] <= w[1] + 1.5f / 255) ++ordered;
    }
    EXPECT_GT(refracting, int(flat.glass.size()) / 4) << "style " << style;
    EXPECT_EQ(ordered, int(flat.glass.size())) << "style " << style;
    // Lifted high and pitched steeply, many rays leaving the base land far off the small canvas:
    // there the picture does not matter, not even its edge texels (black inside with a white or
    // a black border give the same glass), and the constant grey is seen.
    skylume::CursorPose pose;
    pose.lift = 1.2f;
    pose.pitch = 1.1f;
    const Layer high_layer = sculpted(style, 34, pose);
    const GlassDraws high = glass_draws(canvas, high_layer);
    const Pixels dark = canvas->draw(high_layer, sculpt_views(canvas->device).with(canvas->device, 0, 0));
    int outside = 0, edge_seen = 0;
    for (const auto& [x, y] : high.glass) {
      if (channel_gap(high.black, dark, x, y) > 1.5f / 255) ++edge_seen;
      if (channel_gap(high.black, high.white, x, y) < 1.5f / 255) {
        ++outside;
        EXPECT_LT(channel_gap(high.grey, high.black, x, y), 1.5f / 255) << x << ", " << y;
      }
    }
    EXPECT_GT(outside, int(high.glass.size()) / 4) << "style " << style;
    // Only the few rays that land on the border texels themselves see it.
    EXPECT_LE(edge_seen, int(high.glass.size()) / 50) << "style " << style;
  }
}

TEST(CursorModes, SculptedSilhouettesAreSupersampled) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto views = sculpt_views(canvas->device).with(canvas->device, 128);
  // Every style's silhouette is smooth: partly covered pixels between covered and empty ones,
  // with several distinct levels. The glass body is met by ray and triangle, hit or miss, so its
  // partly covered pixels come only from averaging the three extra samples taken at an edge.
  for (std::uint32_t style = 0; style <= 10; ++style) {
    const Pixels got = canvas->draw(sculpted(style, 34), views);
    std::set<int> levels;
    int partial = 0;
    for (std::uint32_t y = 1; y < 63; ++y) {
      for (std::uint32_t x = 1; x < 63; ++x) {
        const Rgba p = got.at(x, y);
        if (p[0] + p[1] + p[2] < 0.05f || p[3] > 0.97f) continue;
        ++partial;
        levels.insert(int(p[3] * 10));
      }
    }
    const bool glass = style == 3 || style == 4;
    EXPECT_GT(partial, glass ? 20 : 10) << "style " << style;
    EXPECT_GE(levels.size(), glass ? 4u : 5u) << "style " << style;
  }
}

TEST(CursorModes, SculptedThemesShowTheirMaterials) {
  LAYERS_CANVAS_OR_SKIP(canvas);
  const auto views = sculpt_views(canvas->device).with(canvas->device, 128);
  using Test = bool (*)(const Rgba&);
  const Test cream = [](const Rgba& p) { return std::min({p[0], p[1], p[2]}) > 0.75f; };
  const Test ink = [](const Rgba& p) { return std::max({p[0], p[1], p[2]}) < 0.25f; };
  const Test coral = [](const Rgba& p) { return p[0] > 0.8f && p[1] < 0.7f && p[2] < 0.6f && p[1] > p[2] - 0.05f; };
  const Test yellow = [](const Rgba& p) { return p[0] > 0.8f && p[1] > 0.65f && p[2] < 0.45f; };
  const Test navy = [](const Rgba& p) { return p[2] > p[0] + 0.12f && p[2] > p[1] + 0.05f && p[2] < 0.7f; };
  const Test purple = [](const Rgba& p) { return p[0] > p[1] + 0.08f && p[2] > p[0] - 0.03f && p[0] < 0.6f; };
  const Test pink = [](const Rgba& p) { return p[0] > 0.85f && p[2] > p[1] + 0.05f && p[1] < 0.8f; };
  const Test mint = [](const Rgba& p) { return p[1] > p[0] + 0.05f && p[1] > p[2] && p[1] > 0.7f; };
  struct Case {
    std::uint32_t style;
    std::vector<std::pair<const char*, Test>> seen;
  };
  const std::vector<Case> cases{
      {1, {{"cream cushion", cream}}},
      {2, {{"cream cushion", cream}, {"ink border", ink}}},
      {5, {{"coral sheet", coral}, {"yellow strokes", yellow}, {"navy body", navy}}},
      {6, {{"yellow sheet", yellow}, {"navy body", navy}}},
      {7, {{"purple outline", purple}, {"pink cells", pink}}},
      {8, {{"purple outline", purple}, {"pink cells", pink}}},
      {9, {{"mint cushion", mint}, {"yellow star", yellow}, {"navy border", navy}}},
      {10, {{"cream cushion", cream}, {"yellow star", yellow}, {"navy border", navy}}},
  };
  for (const Case& c : cases) {
    const Pixels got = canvas->draw(sculpted(c.style, 40), views);
    for (const auto& [name, test] : c.seen) {
      int n = 0;
      for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) n += got.at(x, y)[3] > 0.99f && test(got.at(x, y)) ? 1 : 0;
      }
      EXPECT_GE(n, 3) << "style " << c.style << ": " << name;
    }
  }
}

}  // namespace
}  // namespace layers_test
