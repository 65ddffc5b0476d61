// The compositor on the software device: canvas sizes, read-back, NV12 output against a CPU
// BT.709 reference, the scaled set, the blur pair, failures injected into creation and mapping,
// the scene slot and the configurations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"

namespace {

using namespace skylume;

class CompositorTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = create_d3d_device(true);
    if (!made) GTEST_SKIP() << "no software device: " << made.error().text();
    gpu_device = *made;
  }

  Compositor make(std::uint32_t w, std::uint32_t h) {
    auto c = Compositor::create(gpu_device, w, h);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return std::move(*c);
  }

  // Fills the canvas with straight RGBA8 pixels (rows top first, tightly packed).
  static void fill_canvas(Compositor& c, const std::vector<std::uint8_t>& rgba) {
    c.device.update_subresource(c.targets.canvas, 0, nullptr, rgba.data(), c.width * 4);
  }

  struct Nv12 {
    std::uint32_t w, h;
    std::vector<std::uint8_t> y, uv;  // tight planes
  };
  static Nv12 read_nv12(Compositor& c, const gpu::TexturePtr& texture) {
    gpu::TextureDesc d = gpu::describe(*texture);
    d.usage = gpu::Usage::staging;
    d.bind_flags = 0;
    d.cpu_access = gpu::cpu_access_read;
    auto staging = *c.device.create_texture_2d(d);
    c.device.copy_resource(staging, texture);
    auto m = c.device.map(staging, 0, gpu::MapType::read);
    EXPECT_TRUE(m.has_value());
    Nv12 out{d.width, d.height, {}, {}};
    const auto* p = static_cast<const std::uint8_t*>(m->data);
    for (std::uint32_t y = 0; y < d.height; ++y) {
      out.y.insert(out.y.end(), p + y * m->row_pitch, p + y * m->row_pitch + d.width);
    }
    for (std::uint32_t y = 0; y < d.height / 2; ++y) {
      const auto* row = p + (d.height + y) * m->row_pitch;
      out.uv.insert(out.uv.end(), row, row + (d.width / 2) * 2);
    }
    c.device.unmap(staging, 0);
    return out;
  }

  GpuDevice gpu_device;
};

// BT.709 limited range, as the conversion passes define it.
double ref_luma(double r, double g, double b) { return 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) + 16.0; }
double ref_cb(double r, double g, double b) {
  return (b - (0.2126 * r + 0.7152 * g + 0.0722 * b)) * 120.715675 + 128.0;
}
double ref_cr(double r, double g, double b) {
  return (r - (0.2126 * r + 0.7152 * g + 0.0722 * b)) * 142.24028 + 128.0;
}

TEST(CanvasSize, RoundsToEvenAndAtLeastTwo) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 2}, {1, 2}, {2, 2}, {3, 4}, {719, 720}, {853, 854}, {1080, 1080}, {1279, 1280},
      {0xFFFFFFFEu, 0xFFFFFFFEu}, {0xFFFFFFFFu, 0xFFFFFFFEu}};
  for (auto [in, out] : cases) EXPECT_EQ(canvas_dimension(in), out) << in;
}

TEST_F(CompositorTest, CreateRoundsTheCanvas) {
  Compositor tiny = make(0, 0);
  EXPECT_EQ(tiny.width, 2u);
  EXPECT_EQ(tiny.height, 2u);
  EXPECT_EQ(gpu::describe(*tiny.targets.canvas).width, 2u);
  EXPECT_TRUE(tiny.is_warp);
  Compositor hd = make(1279, 719);
  EXPECT_EQ(hd.width, 1280u);
  EXPECT_EQ(hd.height, 720u);
  ASSERT_TRUE(hd.ensure_blur_pyramid().has_value());
  ASSERT_TRUE(hd.ensure_snapshot().has_value());
  EXPECT_EQ(hd.targets.half.width, 640u);
  EXPECT_EQ(hd.targets.quarter.width, 320u);
  EXPECT_EQ(hd.targets.eighth.height, 90u);
  EXPECT_EQ(gpu::describe(*hd.targets.snapshot).mip_levels, 11u);
  EXPECT_FALSE(hd.current_scene.has_value());
  EXPECT_EQ(hd.render_params, RenderParams{});
  EXPECT_FALSE(hd.scaled_nv12.has_value());
}

TEST_F(CompositorTest, ReadFrameIsTopRowFirstWithoutPadding) {
  Compositor c = make(1920, 1080);
  std::vector<std::uint8_t> picture(std::size_t(1920) * 1080 * 4, 0);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> v) {
    std::memcpy(&picture[(std::size_t(y) * 1920 + x) * 4], v.data(), 4);
  };
  put(0, 0, {1, 2, 3, 4});
  put(1919, 0, {5, 6, 7, 8});
  put(0, 1, {9, 10, 11, 12});
  put(1919, 1079, {13, 14, 15, 16});
  fill_canvas(c, picture);
  auto frame = c.read_frame_rgba();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  ASSERT_EQ(frame->pixels.size(), 8'294'400u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->pixels.begin(), frame->pixels.begin() + 4),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(frame->pixels[1919 * 4], 5);
  EXPECT_EQ(frame->pixels[1920 * 4], 9);
  EXPECT_EQ(frame->pixels[8'294'400 - 4], 13);
}

TEST_F(CompositorTest, Nv12OfFlatColours) {
  struct Case {
    std::array<float, 4> rgba;
    int y, cb, cr;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 235, 128, 128},
      {{0, 0, 0, 1}, 16, 128, 128},
      {{1, 0, 0, 1}, 63, 102, 240},
  };
  Compositor c = make(64, 36);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.y);
    c.device.clear_render_target_view(c.targets.canvas_rtv, k.rgba);
    for (auto [w, h] : {std::pair{64u, 36u}, std::pair{30u, 18u}}) {
      auto texture = c.convert_to_nv12(w, h);
      ASSERT_TRUE(texture.has_value());
      Nv12 n = read_nv12(c, *texture);
      ASSERT_EQ(n.w, w);
      for (std::uint8_t v : n.y) ASSERT_NEAR(v, k.y, 1);
      for (std::size_t i = 0; i < n.uv.size(); i += 2) {
        ASSERT_NEAR(n.uv[i], k.cb, 1);
        ASSERT_NEAR(n.uv[i + 1], k.cr, 1);
      }
    }
  }
}

// A varied picture at a size whose chroma plane is odd (19 x 11): every luma sample against the
// per-pixel reference, every chroma sample against the reference of its 2 x 2 block's average.
TEST_F(CompositorTest, Nv12MatchesTheCpuReference) {
  Compositor c = make(38, 22);
  std::vector<std::uint8_t> picture(38 * 22 * 4);
  for (std::uint32_t y = 0; y < 22; ++y) {
    for (std::uint32_t x = 0; x < 38; ++x) {
      std::uint8_t* p = &picture[(y * 38 + x) * 4];
      p[0] = std::uint8_t((x * 37 + y * 11) % 256);
      p[1] = std::uint8_t((x * 5 + y * 53) % 256);
      p[2] = std::uint8_t((x * y * 7 + 40) % 256);
      p[3] = 255;
    }
  }
  fill_canvas(c, picture);
  c.device.set_trace(true);
  auto texture = c.convert_to_nv12(38, 22);
  ASSERT_TRUE(texture.has_value());
  EXPECT_EQ(*texture, c.targets.nv12);
  EXPECT_FALSE(c.scaled_nv12.has_value());
  auto trace = c.device.take_trace();
  c.device.set_trace(false);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].pixel_shader, "nv12_luma_ps");
  EXPECT_EQ(trace[0].slots[0], "canvas");
  EXPECT_EQ(trace[1].pixel_shader, "nv12_chroma_ps");
  EXPECT_EQ(trace[1].targets[0], "nv12.chroma");
  EXPECT_EQ(trace[1].viewport.width, 19.0f);
  EXPECT_EQ(trace[1].viewport.height, 11.0f);
  EXPECT_EQ(trace[1].blend, "blend_opaque");

  Nv12 n = read_nv12(c, *texture);
  auto at = [&](std::uint32_t x, std::uint32_t y, int ch) {
    return picture[(y * 38 + x) * 4 + ch] / 255.0;
  };
  for (std::uint32_t y = 0; y < 22; ++y) {
    for (std::uint32_t x = 0; x < 38; ++x) {
      ASSERT_NEAR(n.y[y * 38 + x], ref_luma(at(x, y, 0), at(x, y, 1), at(x, y, 2)), 1.0)
          << x << "," << y;
    }
  }
  for (std::uint32_t y = 0; y < 11; ++y) {
    for (std::uint32_t x = 0; x < 19; ++x) {
      double rgb[3] = {0, 0, 0};
      for (int ch = 0; ch < 3; ++ch) {
        rgb[ch] = (at(2 * x, 2 * y, ch) + at(2 * x + 1, 2 * y, ch) + at(2 * x, 2 * y + 1, ch) +
                   at(2 * x + 1, 2 * y + 1, ch)) / 4;
      }
      ASSERT_NEAR(n.uv[(y * 19 + x) * 2], ref_cb(rgb[0], rgb[1], rgb[2]), 1.0) << x << "," << y;
      ASSERT_NEAR(n.uv[(y * 19 + x) * 2 + 1], ref_cr(rgb[0], rgb[1], rgb[2]), 1.0) << x << "," << y;
    }
  }
}

TEST_F(CompositorTest, ScaledSetIsMadeOncePerSize) {
  Compositor c = make(1920, 1080);
  c.device.clear_render_target_view(c.targets.canvas_rtv, {1, 0, 0, 1});
  auto first = c.convert_to_nv12(1280, 720);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(c.scaled_nv12.has_value());
  EXPECT_EQ(c.scaled_nv12->width, 1280u);
  auto second = c.convert_to_nv12(1280, 720);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  Nv12 n = read_nv12(c, *second);
  EXPECT_NEAR(n.y[720 * 1280 / 2 + 640], 63, 1);
  EXPECT_NEAR(n.uv[1], 240, 1);

  auto other = c.convert_to_nv12(854, 480);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  EXPECT_EQ(c.scaled_nv12->width, 854u);
  EXPECT_EQ(gpu::describe(**other).height, 480u);
  n = read_nv12(c, *other);
  EXPECT_NEAR(n.y.back(), 63, 1);
  EXPECT_NEAR(n.uv[n.uv.size() - 2], 102, 1);

  // A failed new set leaves the one held.
  const gpu::TexturePtr held = c.scaled_nv12->nv12;
  c.device.inject_faults(gpu::FaultInjection{3, 0, gpu::hr::out_of_memory});
  auto failed = c.convert_to_nv12(640, 360);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "injected creation failure (0x8007000E)");
  EXPECT_EQ(c.scaled_nv12->nv12, held);
  EXPECT_EQ(c.scaled_nv12->width, 854u);
}

// The dual-filter pair on a flat colour: down to the half level and back returns the colour.
TEST_F(CompositorTest, BlurDownThenUpKeepsAFlatColour) {
  Compositor c = make(64, 48);
  c.device.clear_render_target_view(c.targets.canvas_rtv, {0.2f, 0.4f, 0.6f, 1});
  auto pass = [&](const gpu::RtvPtr& target, const gpu::SrvPtr& source,
                  const gpu::PixelShaderPtr& shader, float w, float h, float sw, float sh) {
    Layer layer;
    layer.fx = {1.0f / sw, 1.0f / sh, 2.5f, 0};
    auto m = c.device.map(c.layer_buffer, gpu::MapType::write_discard);
    ASSERT_TRUE(m.has_value());
    std::memcpy(m->data, &layer, sizeof layer);
    c.device.unmap(c.layer_buffer);
    c.device.set_blend_state(c.blend_opaque);
    c.device.set_render_target(target);
    c.device.set_shader_resource(0, source);
    c.device.set_vertex_shader(c.fullscreen_vs);
    c.device.set_pixel_shader(shader);
    c.device.set_sampler(0, c.sampler);
    c.device.set_constant_buffer(c.layer_buffer);
    c.device.set_viewport(gpu::Viewport{0, 0, w, h, 0, 1});
    c.device.set_topology(gpu::Topology::triangle_list);
    c.device.draw(3);
    c.device.set_shader_resource(0, nullptr);
  };
  ASSERT_TRUE(c.ensure_blur_pyramid().has_value());
  pass(c.targets.half.rtv, c.targets.canvas_srv, c.blur_down_ps, 32, 24, 64, 48);
  pass(c.targets.canvas_rtv, c.targets.half.srv, c.blur_up_ps, 64, 48, 32, 24);
  auto frame = c.read_frame_rgba();
  ASSERT_TRUE(frame.has_value());
  const int want[4] = {51, 102, 153, 255};
  for (std::size_t i = 0; i < frame->pixels.size(); ++i) {
    ASSERT_NEAR(frame->pixels[i], want[i % 4], 1) << i;
  }
}

// Every creation of the construction can fail; the error comes back unchanged.
TEST_F(CompositorTest, CreationFailuresAreReturnedUnchanged) {
  std::uint32_t made_after = 0;
  for (std::uint32_t nth = 1; nth < 100 && made_after == 0; ++nth) {
    SCOPED_TRACE(nth);
    gpu_device.device.inject_faults(gpu::FaultInjection{nth, 0, gpu::hr::out_of_memory});
    auto c = Compositor::create(gpu_device, 16, 16);
    if (c.has_value()) {
      made_after = nth;
    } else {
      EXPECT_EQ(c.error().text(), "injected creation failure (0x8007000E)");
    }
  }
  // The construction makes 17 objects (the targets and passes only some scenes use are not among
  // them): a failure injected after them fails nothing.
  EXPECT_EQ(made_after, 18u);
}

// The targets made on first use: a failed creation returns its error and keeps nothing, the next
// call makes them, a call with them made creates nothing, and a resize drops them.
TEST_F(CompositorTest, TargetsMadeOnFirstUse) {
  Compositor c = make(64, 48);
  EXPECT_FALSE(c.targets.staging || c.targets.accumulation || c.targets.snapshot || c.targets.half.rtv ||
               c.targets.shadow.rtv);
  using Ensure = platform::Result<void> (Compositor::*)();
  struct Case {
    const char* name;
    Ensure ensure;
    std::uint32_t creations;  // objects the call makes
  };
  const Case cases[] = {{"staging", &Compositor::ensure_readback_staging, 1},
                        {"pyramid", &Compositor::ensure_blur_pyramid, 12},
                        {"accumulation", &Compositor::ensure_accumulation, 3},
                        {"snapshot", &Compositor::ensure_snapshot, 2},
                        {"shadow", &Compositor::ensure_shadow_target, 3}};
  const auto made = [&](const char* name) {
    const std::string n = name;
    if (n == "staging") return c.targets.staging != nullptr;
    if (n == "pyramid") return c.targets.half.rtv && c.targets.quarter.rtv && c.targets.eighth.rtv && c.blur_down_ps;
    if (n == "accumulation") return c.targets.accumulation && c.targets.accumulation_rtv && c.targets.accumulation_srv;
    if (n == "shadow") return c.targets.shadow.rtv && c.targets.shadow.srv;
    return c.targets.snapshot && c.targets.snapshot_srv;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.device.inject_faults(gpu::FaultInjection{k.creations, 0, gpu::hr::out_of_memory});
    auto failed = (c.*k.ensure)();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "injected creation failure (0x8007000E)");
    if (std::string(k.name) != "pyramid") {
      EXPECT_FALSE(made(k.name));  // the pyramid keeps its targets
    }
    c.device.inject_faults(gpu::FaultInjection{k.creations + 1, 0, gpu::hr::out_of_memory});
    ASSERT_TRUE((c.*k.ensure)().has_value());
    EXPECT_TRUE(made(k.name));
    c.device.inject_faults(gpu::FaultInjection{1, 0, gpu::hr::out_of_memory});
    EXPECT_TRUE((c.*k.ensure)().has_value()) << "made already: nothing created";
  }
  c.device.inject_faults(gpu::FaultInjection{});
  EXPECT_EQ(gpu::describe(*c.targets.snapshot).mip_levels, 7u);
  ASSERT_TRUE(c.resize_targets(32, 16).has_value());
  EXPECT_FALSE(c.targets.staging || c.targets.accumulation || c.targets.snapshot || c.targets.half.rtv ||
               c.targets.shadow.rtv);
  ASSERT_TRUE(c.ensure_snapshot().has_value());
  EXPECT_EQ(gpu::describe(*c.targets.snapshot).width, 32u);
  auto frame = c.read_frame_rgba();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pixels.size(), 32u * 16 * 4);
}

TEST_F(CompositorTest, ReadFrameFailsWhenTheStagingCannotBeMapped) {
  Compositor c = make(8, 8);
  c.device.inject_faults(gpu::FaultInjection{0, 1, gpu::hr::device_removed});
  auto frame = c.read_frame_rgba();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "injected map failure (0x887A0005)");
  EXPECT_TRUE(c.read_frame_rgba().has_value());
}

TEST_F(CompositorTest, SegmentationModeAndFrameCache) {
  Compositor c = make(8, 8);
  {
    std::lock_guard lock(c.latest_mask->mutex);
    c.latest_mask->mask = std::vector<std::uint8_t>(4, 1);
  }
  c.set_synchronous_segmentation(false);  // unchanged: nothing dropped
  EXPECT_TRUE(c.latest_mask->mask.has_value());
  c.set_synchronous_segmentation(true);
  EXPECT_TRUE(c.synchronous_segmentation);
  EXPECT_FALSE(c.latest_mask->mask.has_value());
  c.segmentation_disabled = true;
  c.set_synchronous_segmentation(false);
  EXPECT_TRUE(c.segmentation_disabled);

  gpu::TextureDesc d;
  d.width = d.height = 4;
  d.format = gpu::Format::nv12;
  d.bind_flags = gpu::bind_shader_resource;
  auto decoder_texture = *c.device.create_texture_2d(d);
  std::weak_ptr<gpu::Texture> copy;
  {
    FrameTextures entry;
    entry.texture = *c.device.create_texture_2d(d);
    copy = entry.texture;
    c.frame_textures.emplace(decoder_texture, std::move(entry));
  }
  c.clear_frame_texture_cache();
  EXPECT_TRUE(c.frame_textures.empty());
  EXPECT_TRUE(copy.expired());
}

TEST_F(CompositorTest, SceneSlot) {
  Compositor c = make(4, 4);
  EXPECT_FALSE(c.snapshot_scene().has_value());
  Scene scene;
  scene.output.width = 640;
  scene.clips.resize(1);
  scene.clips[0].screenPath = "/tmp/a.mp4";
  c.replace_scene(scene);
  auto copy = c.snapshot_scene();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, scene);
  copy->clips[0].screenPath = "/tmp/b.mp4";
  copy->output.width = 1;
  EXPECT_EQ(c.current_scene->clips[0].screenPath, "/tmp/a.mp4");
  EXPECT_EQ(c.current_scene->output.width, 640u);
  c.replace_scene(std::nullopt);
  EXPECT_FALSE(c.current_scene.has_value());
}

TEST(FeatureLadder, NineStepsEndingWithEverything) {
  auto ladder = feature_ladder();
  ASSERT_EQ(ladder.size(), 9u);
  EXPECT_EQ(ladder[0].id, "C0");
  EXPECT_EQ(ladder[0].label, "décode + encode, aucun composite");
  const FeatureConfig& last = ladder.back();
  EXPECT_EQ(last.id, "C8");
  EXPECT_EQ(last.label, "+ flou de mouvement (vélocité, 8 taps)");
  EXPECT_EQ(last.background_blur, 0.5f);
  EXPECT_EQ(last.motion_blur_taps, 8u);
  EXPECT_TRUE(last.background_layout && last.rounded_corners && last.drop_shadows &&
              last.zoom_animation && last.layout_animation && last.custom_cursor);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ladder[i].background_blur, 0.0f) << i;
  EXPECT_EQ(ladder[4].id, "C4");
  EXPECT_EQ(ladder[4].background_blur, 0.5f);
  EXPECT_TRUE(ladder[3].drop_shadows);
  EXPECT_FALSE(ladder[3].zoom_animation);
  EXPECT_TRUE(ladder[6].layout_animation);
  EXPECT_FALSE(ladder[6].custom_cursor);
  EXPECT_EQ(ladder[7].motion_blur_taps, 1u);
}

}  // namespace
