// The GPU layer on the machine's EGL device (llvmpipe here): Direct3D conventions, the empty slot,
// blending, NV12 planes, mips, padded pitches, cross-thread dynamic textures, injected failures.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace {

using namespace gpu;

constexpr const char* kFullscreenVs = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec2 uv;
void main() {
  uv = vec2(float((gl_VertexID & 1) * 2), float(gl_VertexID & 2));
  gl_Position = vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
})";

// A quad as a strip of four vertices, top-left, top-right, bottom-left, bottom-right, from the
// rectangle (x, y, w, h) in canvas fractions, y down; a negative width mirrors it.
constexpr const char* kQuadVs = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
layout(std140, binding = 0) uniform Params { vec4 rect; vec4 color; };
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec2 p = rect.xy + corner * rect.zw;
  gl_Position = vec4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
})";

constexpr const char* kSolidPs = R"(#version 450
layout(std140, binding = 0) uniform Params { vec4 rect; vec4 color; };
layout(location = 0) out vec4 result;
void main() { result = color; })";

constexpr const char* kCopyPs = R"(#version 450
layout(binding = 0) uniform sampler2D tex0;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;
void main() { result = texture(tex0, uv); })";

constexpr const char* kSlot3Ps = R"(#version 450
layout(binding = 3) uniform sampler2D tex3;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 result;
void main() { result = texture(tex3, uv) + vec4(0.0, 0.0, 0.0, 0.0); })";

// The address of a description built in the call's full expression.
template <class T>
const T* ptr(const T& value) {
  return &value;
}

struct Params {
  std::array<float, 4> rect;
  std::array<float, 4> color;
};

class GpuLayer : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = create_device(AdapterKind::software);
    if (!made) GTEST_SKIP() << "no software EGL device: " << made.error().text();
    device = *made;
    fullscreen = *device.create_vertex_shader("fullscreen_vs", kFullscreenVs);
    quad = *device.create_vertex_shader("quad_vs", kQuadVs);
    solid = *device.create_pixel_shader("solid_ps", kSolidPs);
    copy = *device.create_pixel_shader("copy_ps", kCopyPs);
    sampler = *device.create_sampler_state(SamplerDesc{});
    params = *device.create_buffer(
        BufferDesc{sizeof(Params), Usage::dynamic, bind_constant_buffer, cpu_access_write});
  }

  TexturePtr target(std::uint32_t w, std::uint32_t h, Format f = Format::rgba8) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.bind_flags = bind_render_target | bind_shader_resource;
    return *device.create_texture_2d(d);
  }

  TexturePtr staging_like(const TexturePtr& t, std::uint32_t w = 0, std::uint32_t h = 0) {
    TextureDesc d = describe(*t);
    if (w) d.width = w, d.height = h, d.mip_levels = 1;
    d.usage = Usage::staging;
    d.bind_flags = 0;
    d.cpu_access = cpu_access_read;
    d.misc_flags = 0;
    return *device.create_texture_2d(d);
  }

  // Reads subresource 0 back as tight rows of bpp bytes per pixel.
  std::vector<std::uint8_t> read(const TexturePtr& t) {
    auto staging = staging_like(t);
    device.copy_resource(staging, t);
    auto m = device.map(staging, 0, MapType::read);
    EXPECT_TRUE(m.has_value());
    const TextureDesc& d = describe(*t);
    const std::uint32_t row = d.width * bytes_per_pixel(d.format);
    std::vector<std::uint8_t> out(std::size_t(row) * d.height);
    for (std::uint32_t y = 0; y < d.height; ++y) {
      std::memcpy(out.data() + y * row, static_cast<std::uint8_t*>(m->data) + y * m->row_pitch, row);
    }
    device.unmap(staging, 0);
    return out;
  }

  void set_params(const Params& p) {
    auto m = device.map(params, MapType::write_discard);
    ASSERT_TRUE(m.has_value());
    std::memcpy(m->data, &p, sizeof p);
    device.unmap(params);
  }

  void draw_quad(const RtvPtr& rtv, std::uint32_t w, std::uint32_t h, const Params& p,
                 const BlendPtr& blend = nullptr, std::array<float, 4> factor = {1, 1, 1, 1}) {
    set_params(p);
    device.set_render_target(rtv);
    device.set_viewport(Viewport{0, 0, float(w), float(h), 0, 1});
    device.set_vertex_shader(quad);
    device.set_pixel_shader(solid);
    device.set_constant_buffer(params);
    device.set_blend_state(blend, factor);
    device.set_topology(Topology::triangle_strip);
    device.draw(4);
  }

  void draw_copy(const RtvPtr& rtv, std::uint32_t w, std::uint32_t h, const SrvPtr& source) {
    device.set_render_target(rtv);
    device.set_viewport(Viewport{0, 0, float(w), float(h), 0, 1});
    device.set_vertex_shader(fullscreen);
    device.set_pixel_shader(copy);
    device.set_sampler(0, sampler);
    device.set_shader_resource(0, source);
    device.set_blend_state(nullptr);
    device.set_topology(Topology::triangle_list);
    device.draw(3);
    device.set_shader_resource(0, nullptr);
  }

  Device device;
  VertexShaderPtr fullscreen, quad;
  PixelShaderPtr solid, copy;
  SamplerPtr sampler;
  BufferPtr params;
};

std::array<int, 4> pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x,
                         std::uint32_t y) {
  const std::uint8_t* p = rgba.data() + (std::size_t(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void expect_near(std::array<int, 4> got, std::array<int, 4> want, int tolerance) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

TEST_F(GpuLayer, DeviceReportsItsRendererAndLevel) {
  EXPECT_TRUE(device.info().is_software);
  EXPECT_EQ(device.info().feature_level, 0xb100u);
  EXPECT_FALSE(device.info().hardware_video_decode);
  EXPECT_FALSE(device.info().renderer.empty());
}

TEST_F(GpuLayer, ErrorTextsCarryTheCode) {
  EXPECT_EQ(make_error("Paramètre incorrect.", 0x80070057).text(), "Paramètre incorrect. (0x80070057)");
  EXPECT_EQ(make_error("", hr::unexpected).text(), "0x8000FFFF");
  EXPECT_EQ(format_code(0x887A0004), "0x887A0004");
}

// Row 0 is the top: a quad over the top half of the target lands in the rows read back first,
// both when drawn and when an uploaded texture is sampled.
TEST_F(GpuLayer, RowZeroIsTheTop) {
  auto t = target(4, 4);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  draw_quad(rtv, 4, 4, {{0, 0, 1, 0.5f}, {1, 0, 0, 1}});
  auto rgba = read(t);
  expect_near(pixel(rgba, 4, 0, 0), {255, 0, 0, 255}, 0);
  expect_near(pixel(rgba, 4, 3, 1), {255, 0, 0, 255}, 0);
  expect_near(pixel(rgba, 4, 0, 2), {0, 0, 0, 255}, 0);

  // Left half viewport: the viewport's x and y count from the top-left too.
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  set_params({{0, 0, 1, 1}, {0, 1, 0, 1}});
  device.set_render_target(rtv);
  device.set_viewport(Viewport{0, 0, 2, 1, 0, 1});
  device.draw(4);
  rgba = read(t);
  expect_near(pixel(rgba, 4, 1, 0), {0, 255, 0, 255}, 0);
  expect_near(pixel(rgba, 4, 2, 0), {0, 0, 0, 255}, 0);
  expect_near(pixel(rgba, 4, 1, 1), {0, 0, 0, 255}, 0);

  // An uploaded picture whose first row is blue samples blue at the top.
  std::vector<std::uint8_t> picture(4 * 4 * 4, 0);
  for (int x = 0; x < 4; ++x) picture[x * 4 + 2] = 255, picture[x * 4 + 3] = 255;
  TextureDesc d;
  d.width = d.height = 4;
  d.usage = Usage::immutable;
  d.bind_flags = bind_shader_resource;
  SubresourceData init{picture.data(), 16};
  auto image = *device.create_texture_2d(d, std::span(&init, 1));
  auto srv = *device.create_shader_resource_view(image);
  draw_copy(rtv, 4, 4, srv);
  rgba = read(t);
  expect_near(pixel(rgba, 4, 2, 0), {0, 0, 255, 255}, 0);
  expect_near(pixel(rgba, 4, 2, 3), {0, 0, 0, 0}, 0);
}

// gl_FragCoord counts like SV_Position: (0.5, 0.5) is the centre of the top-left pixel.
TEST_F(GpuLayer, FragCoordCountsFromTheTopLeft) {
  auto coords = *device.create_pixel_shader("coords_ps", R"(#version 450
layout(location = 0) out vec4 result;
void main() { result = vec4(gl_FragCoord.x / 8.0, gl_FragCoord.y / 8.0, 0.0, 1.0); })");
  auto t = target(8, 8);
  auto rtv = *device.create_render_target_view(t);
  device.set_render_target(rtv);
  device.set_viewport(Viewport{0, 0, 8, 8, 0, 1});
  device.set_vertex_shader(fullscreen);
  device.set_pixel_shader(coords);
  device.set_blend_state(nullptr);
  device.set_topology(Topology::triangle_list);
  device.draw(3);
  auto rgba = read(t);
  expect_near(pixel(rgba, 8, 0, 0), {16, 16, 0, 255}, 1);
  expect_near(pixel(rgba, 8, 7, 1), {239, 48, 0, 255}, 1);
}

TEST_F(GpuLayer, TwoRenderTargets) {
  auto both = *device.create_pixel_shader("two_ps", R"(#version 450
layout(location = 0) out vec4 first;
layout(location = 1) out vec4 second;
void main() { first = vec4(1.0, 0.0, 0.0, 1.0); second = vec4(0.0, 0.0, 1.0, 1.0); })");
  auto a = target(2, 2), b = target(2, 2);
  std::array<RtvPtr, 2> rtvs{*device.create_render_target_view(a), *device.create_render_target_view(b)};
  device.set_render_targets(rtvs);
  device.set_viewport(Viewport{0, 0, 2, 2, 0, 1});
  device.set_vertex_shader(fullscreen);
  device.set_pixel_shader(both);
  device.set_blend_state(nullptr);
  device.set_topology(Topology::triangle_list);
  device.draw(3);
  expect_near(pixel(read(a), 2, 1, 1), {255, 0, 0, 255}, 0);
  expect_near(pixel(read(b), 2, 1, 1), {0, 0, 255, 255}, 0);
}

// ClearView clears its rectangles only (rows from the top), whatever the scissor; a draw after it
// keeps its own scissor.
TEST_F(GpuLayer, ClearViewClearsItsRectanglesOnly) {
  auto t = target(4, 4);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  const std::uint64_t writes = write_count(*t);
  device.set_scissor(Box{0, 0, 1, 1});
  const Box rects[2] = {Box{1, 0, 3, 1}, Box{0, 3, 4, 4}};
  device.clear_view(rtv, {0, 1, 0, 1}, rects);
  EXPECT_EQ(write_count(*t), writes + 1);
  auto rgba = read(t);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const bool inside = (x >= 1 && x < 3 && y == 0) || y == 3;
      expect_near(pixel(rgba, 4, x, y), inside ? std::array{0, 255, 0, 255} : std::array{0, 0, 0, 255}, 0);
    }
  }
  draw_quad(rtv, 4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}});
  rgba = read(t);
  expect_near(pixel(rgba, 4, 0, 0), {255, 255, 255, 255}, 0);
  expect_near(pixel(rgba, 4, 2, 2), {0, 0, 0, 255}, 0);
  device.set_scissor(std::nullopt);
}

// A scissor rectangle (rows from the top) limits draws, not clears; none draws everywhere again.
TEST_F(GpuLayer, ScissorLimitsDrawsButNotClears) {
  auto t = target(4, 4);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  device.set_scissor(Box{1, 0, 3, 2});
  draw_quad(rtv, 4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}});
  auto rgba = read(t);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x < 3 && y < 2;
      expect_near(pixel(rgba, 4, x, y), inside ? std::array{255, 255, 255, 255} : std::array{0, 0, 0, 255}, 0);
    }
  }
  device.clear_render_target_view(rtv, {1, 0, 0, 1});
  expect_near(pixel(read(t), 4, 3, 3), {255, 0, 0, 255}, 0);
  device.set_scissor(std::nullopt);
  draw_quad(rtv, 4, 4, {{0, 0, 1, 1}, {0, 0, 1, 1}});
  expect_near(pixel(read(t), 4, 3, 3), {0, 0, 255, 255}, 0);
}

TEST_F(GpuLayer, NegativeWidthQuadIsCulled) {
  auto t = target(4, 4);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  draw_quad(rtv, 4, 4, {{1, 0, -1, 1}, {1, 1, 1, 1}});
  expect_near(pixel(read(t), 4, 1, 1), {0, 0, 0, 255}, 0);
  draw_quad(rtv, 4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}});
  expect_near(pixel(read(t), 4, 1, 1), {255, 255, 255, 255}, 0);
}

TEST_F(GpuLayer, EmptySlotReadsZero) {
  auto slot3 = *device.create_pixel_shader("slot3_ps", kSlot3Ps);
  auto t = target(2, 2);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {1, 1, 1, 1});
  device.set_render_target(rtv);
  device.set_viewport(Viewport{0, 0, 2, 2, 0, 1});
  device.set_vertex_shader(fullscreen);
  device.set_pixel_shader(slot3);
  device.set_topology(Topology::triangle_list);
  device.draw(3);
  expect_near(pixel(read(t), 2, 1, 1), {0, 0, 0, 0}, 0);
}

// Additive blending with a per-draw factor: eight draws of white at 1/8 sum to white.
TEST_F(GpuLayer, BlendFactorAccumulates) {
  BlendDesc add;
  add.enable = true;
  add.src = add.src_alpha = Blend::blend_factor;
  add.dest = add.dest_alpha = Blend::one;
  auto accumulate = *device.create_blend_state(add);
  auto t = target(2, 2);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 0});
  for (int i = 0; i < 8; ++i) {
    draw_quad(rtv, 2, 2, {{0, 0, 1, 1}, {1, 0.5f, 1, 1}}, accumulate, {0.125f, 0.125f, 0.125f, 0.125f});
  }
  expect_near(pixel(read(t), 2, 0, 0), {255, 128, 255, 255}, 4);

  BlendDesc over;
  over.enable = true;
  over.src = over.src_alpha = Blend::one;
  over.dest = over.dest_alpha = Blend::inv_src_alpha;
  auto premultiplied = *device.create_blend_state(over);
  device.clear_render_target_view(rtv, {0, 0, 1, 1});
  draw_quad(rtv, 2, 2, {{0, 0, 1, 1}, {0.5f, 0, 0, 0.5f}}, premultiplied);
  expect_near(pixel(read(t), 2, 0, 0), {128, 0, 128, 255}, 2);
}

// The decoder's path: NV12 written through a map (luma rows, then interleaved chroma rows at
// height x pitch), copied into slice 1 of an NV12 array, read back plane by plane.
TEST_F(GpuLayer, Nv12SliceCopyKeepsBothPlanes) {
  const std::uint32_t w = 6, h = 4;
  TextureDesc dyn;
  dyn.width = w;
  dyn.height = h;
  dyn.format = Format::nv12;
  dyn.usage = Usage::dynamic;
  dyn.bind_flags = bind_shader_resource;
  dyn.cpu_access = cpu_access_write;
  auto upload = *device.create_texture_2d(dyn);
  auto m = device.map(upload, 0, MapType::write_discard);
  ASSERT_TRUE(m.has_value());
  ASSERT_GE(m->row_pitch, 256u);
  auto* bytes = static_cast<std::uint8_t*>(m->data);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) bytes[y * m->row_pitch + x] = std::uint8_t(10 * y + x);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      bytes[(h + y) * m->row_pitch + 2 * x] = std::uint8_t(100 + 10 * y + x);
      bytes[(h + y) * m->row_pitch + 2 * x + 1] = std::uint8_t(200 + 10 * y + x);
    }
  device.unmap(upload, 0);

  TextureDesc arr = dyn;
  arr.usage = Usage::default_;
  arr.cpu_access = 0;
  arr.array_size = 2;
  auto array = *device.create_texture_2d(arr);
  device.copy_subresource_region(array, 1, 0, 0, upload, 0);

  TextureDesc st = arr;
  st.usage = Usage::staging;
  st.bind_flags = 0;
  st.cpu_access = cpu_access_read;
  st.array_size = 1;
  auto staging = *device.create_texture_2d(st);
  device.copy_subresource_region(staging, 0, 0, 0, array, 1);
  auto r = device.map(staging, 0, MapType::read);
  ASSERT_TRUE(r.has_value());
  auto* got = static_cast<std::uint8_t*>(r->data);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) EXPECT_EQ(got[y * r->row_pitch + x], 10 * y + x);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      EXPECT_EQ(got[(h + y) * r->row_pitch + 2 * x], 100 + 10 * y + x);
      EXPECT_EQ(got[(h + y) * r->row_pitch + 2 * x + 1], 200 + 10 * y + x);
    }
  device.unmap(staging, 0);

  // The plane views sample the planes: R8 the luma, R8G8 the chroma.
  auto luma = *device.create_shader_resource_view(
      array, ptr(ShaderResourceViewDesc{Format::r8, 0, 1, 1, 1}));
  auto out = target(w, h);
  auto out_rtv = *device.create_render_target_view(out);
  draw_copy(out_rtv, w, h, luma);
  auto rgba = read(out);
  EXPECT_EQ(pixel(rgba, w, 3, 2)[0], 23);
  EXPECT_EQ(pixel(rgba, w, 3, 2)[1], 0);
  auto chroma = *device.create_shader_resource_view(
      array, ptr(ShaderResourceViewDesc{Format::rg8, 0, 1, 1, 1}));
  auto half = target(w / 2, h / 2);
  auto half_rtv = *device.create_render_target_view(half);
  draw_copy(half_rtv, w / 2, h / 2, chroma);
  rgba = read(half);
  expect_near(pixel(rgba, w / 2, 2, 1), {112, 212, 0, 255}, 0);
}

// A dynamic texture written through map and copied before anything sampled it gives its latest
// bytes, whole or in part, and still samples them itself afterwards.
TEST_F(GpuLayer, CopyFromAWrittenDynamicTextureTakesItsLatestContent) {
  TextureDesc d;
  d.width = d.height = 8;
  d.usage = Usage::dynamic;
  d.bind_flags = bind_shader_resource;
  d.cpu_access = cpu_access_write;
  auto source = *device.create_texture_2d(d);
  const auto fill = [&](std::uint8_t value) {
    auto m = device.map(source, 0, MapType::write_discard);
    ASSERT_TRUE(m.has_value());
    for (int y = 0; y < 8; ++y) std::memset(static_cast<std::uint8_t*>(m->data) + y * m->row_pitch, value, 32);
    device.unmap(source, 0);
  };
  auto copy = target(8, 8);
  auto view = *device.create_shader_resource_view(source);
  auto out = target(8, 8);
  auto rtv = *device.create_render_target_view(out);

  fill(10);
  device.copy_subresource_region(copy, 0, 0, 0, source, 0);
  expect_near(pixel(read(copy), 8, 7, 7), {10, 10, 10, 10}, 0);
  draw_copy(rtv, 8, 8, view);
  expect_near(pixel(read(out), 8, 3, 3), {10, 10, 10, 10}, 0);

  fill(20);  // after the GPU has seen the source once
  const Box box{2, 2, 6, 6};
  device.copy_subresource_region(copy, 0, 0, 0, source, 0, &box);
  const auto got = read(copy);
  expect_near(pixel(got, 8, 0, 0), {20, 20, 20, 20}, 0);
  expect_near(pixel(got, 8, 3, 3), {20, 20, 20, 20}, 0);
  expect_near(pixel(got, 8, 4, 4), {10, 10, 10, 10}, 0);
  expect_near(pixel(got, 8, 7, 0), {10, 10, 10, 10}, 0);
  draw_copy(rtv, 8, 8, view);
  expect_near(pixel(read(out), 8, 6, 6), {20, 20, 20, 20}, 0);
}

// An NV12 texture read straight into caller memory: each plane at its own pitch, the bytes past a
// row left alone; destinations that cannot hold the planes are refused with nothing written.
TEST_F(GpuLayer, ReadSubresourceFillsEachPlaneAtItsOwnPitch) {
  const std::uint32_t w = 6, h = 4;
  std::vector<std::uint8_t> source((h + h / 2) * w);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(3 * i + 1);
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = Format::nv12;
  d.bind_flags = bind_shader_resource | bind_render_target;
  const SubresourceData initial{source.data(), w};
  auto texture = *device.create_texture_2d(d, std::span(&initial, 1));
  set_name(*texture, "picture");

  const std::uint32_t luma_pitch = 9, chroma_pitch = 10;
  std::vector<std::uint8_t> luma(luma_pitch * h, 0xEE), chroma(chroma_pitch * h / 2, 0xEE);
  const PlaneDestination planes[2] = {{luma.data(), luma_pitch, luma.size()}, {chroma.data(), chroma_pitch, chroma.size()}};
  device.set_trace(true);
  ASSERT_TRUE(device.read_subresource(texture, 0, planes).has_value());
  const auto trace = device.take_trace();
  device.set_trace(false);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < luma_pitch; ++x) {
      EXPECT_EQ(luma[y * luma_pitch + x], x < w ? source[y * w + x] : 0xEE) << x << "," << y;
    }
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < chroma_pitch; ++x) {
      EXPECT_EQ(chroma[y * chroma_pitch + x], x < w ? source[(h + y) * w + x] : 0xEE) << x << "," << y;
    }
  }
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kind, TraceEvent::Kind::copy);
  EXPECT_EQ(trace[0].targets, std::vector<std::string>{"memory"});
  EXPECT_EQ(trace[0].source, "picture");

  std::vector<std::uint8_t> untouched(64, 0x5A);
  auto* u = untouched.data();
  TextureDesc st = d;
  st.usage = Usage::staging;
  st.bind_flags = 0;
  st.cpu_access = cpu_access_read;
  auto staging = *device.create_texture_2d(st);
  struct Refused {
    const char* why;
    TexturePtr texture;
    std::uint32_t sub;
    std::vector<PlaneDestination> planes;
    std::optional<Box> box;
  };
  const std::vector<Refused> refused = {
      {"staging source", staging, 0, {{u, 8, 32}, {u, 8, 16}}, {}},
      {"no such subresource", texture, 1, {{u, 8, 32}, {u, 8, 16}}, {}},
      {"one plane for two", texture, 0, {{u, 8, 32}}, {}},
      {"null plane", texture, 0, {{u, 8, 32}, {nullptr, 8, 16}}, {}},
      {"luma pitch below a row", texture, 0, {{u, 5, 32}, {u, 8, 16}}, {}},
      {"chroma pitch not whole pairs", texture, 0, {{u, 8, 32}, {u, 7, 16}}, {}},
      {"luma rows past the capacity", texture, 0, {{u, 8, 29}, {u, 8, 16}}, {}},
      {"chroma rows past the capacity", texture, 0, {{u, 8, 32}, {u, 8, 13}}, {}},
      {"box past the right edge", texture, 0, {{u, 8, 32}, {u, 8, 16}}, Box{2, 0, 8, 2}},
      {"empty box", texture, 0, {{u, 8, 32}, {u, 8, 16}}, Box{2, 2, 2, 4}},
      {"box at odd coordinates", texture, 0, {{u, 8, 32}, {u, 8, 16}}, Box{1, 0, 3, 2}},
      {"box rows past the capacity", texture, 0, {{u, 8, 9}, {u, 8, 16}}, Box{0, 0, 4, 2}},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.why);
    auto r = device.read_subresource(k.texture, k.sub, k.planes, k.box ? &*k.box : nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("(0x80070057)"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(64, 0x5A));
  // The smallest destinations that hold the planes are taken.
  EXPECT_TRUE(device.read_subresource(texture, 0, std::vector<PlaneDestination>{{u, 8, 30}, {u + 30, 8, 14}}).has_value());

  // A box: only its texels, each plane's destination at the box's first one (chroma halved).
  std::fill(luma.begin(), luma.end(), 0xEE);
  std::fill(chroma.begin(), chroma.end(), 0xEE);
  const Box box{2, 2, 6, 4};
  const PlaneDestination at_box[2] = {{luma.data() + 2 * luma_pitch + 2, luma_pitch, luma.size() - 2 * luma_pitch - 2},
                                      {chroma.data() + chroma_pitch + 2, chroma_pitch, chroma.size() - chroma_pitch - 2}};
  ASSERT_TRUE(device.read_subresource(texture, 0, at_box, &box).has_value());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < luma_pitch; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2;
      EXPECT_EQ(luma[y * luma_pitch + x], inside ? source[y * w + x] : 0xEE) << x << "," << y;
    }
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < chroma_pitch; ++x) {
      const bool inside = x >= 2 && x < 6 && y == 1;
      EXPECT_EQ(chroma[y * chroma_pitch + x], inside ? source[(h + y) * w + x] : 0xEE) << x << "," << y;
    }
  }
}

TEST_F(GpuLayer, GenerateMipsFillsEveryLevel) {
  TextureDesc d;
  d.width = 64;
  d.height = 32;
  d.mip_levels = 0;
  d.bind_flags = bind_render_target | bind_shader_resource;
  d.misc_flags = misc_generate_mips;
  auto t = *device.create_texture_2d(d);
  EXPECT_EQ(describe(*t).mip_levels, 7u);
  auto rtv = *device.create_render_target_view(t);
  auto srv = *device.create_shader_resource_view(t);
  device.clear_render_target_view(rtv, {0.2f, 0.4f, 0.6f, 1});
  device.generate_mips(srv);
  for (std::uint32_t mip : {3u, 6u}) {
    auto staging = staging_like(t, 64 >> mip, std::max(1u, 32u >> mip));
    EXPECT_EQ(describe(*staging).width, mip == 3 ? 8u : 1u);
    device.copy_subresource_region(staging, 0, 0, 0, t, mip);
    auto m = device.map(staging, 0, MapType::read);
    ASSERT_TRUE(m.has_value());
    auto* p = static_cast<std::uint8_t*>(m->data);
    expect_near({p[0], p[1], p[2], p[3]}, {51, 102, 153, 255}, 1);
    device.unmap(staging, 0);
  }
}

TEST_F(GpuLayer, ReadBackHonoursPaddedPitch) {
  auto t = target(3, 2);
  auto rtv = *device.create_render_target_view(t);
  device.clear_render_target_view(rtv, {0, 0, 0, 1});
  draw_quad(rtv, 3, 2, {{0, 0.5f, 1, 0.5f}, {1, 1, 0, 1}});
  auto staging = staging_like(t);
  device.copy_resource(staging, t);
  auto m = device.map(staging, 0, MapType::read);
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->row_pitch, 12u);
  EXPECT_EQ(m->row_pitch % 256, 0u);
  auto* p = static_cast<std::uint8_t*>(m->data);
  expect_near({p[8], p[9], p[10], p[11]}, {0, 0, 0, 255}, 0);
  const std::uint8_t* row1 = p + m->row_pitch;
  expect_near({row1[8], row1[9], row1[10], row1[11]}, {255, 255, 0, 255}, 0);
  device.unmap(staging, 0);
}

// A decoder thread creates and fills a dynamic texture; the owner thread draws it.
TEST_F(GpuLayer, DynamicTextureWrittenOnAnotherThread) {
  TexturePtr made;
  SrvPtr view;
  std::thread worker([&] {
    TextureDesc d;
    d.width = d.height = 8;
    d.usage = Usage::dynamic;
    d.bind_flags = bind_shader_resource;
    d.cpu_access = cpu_access_write;
    auto t = device.create_texture_2d(d);
    ASSERT_TRUE(t.has_value());
    auto m = device.map(*t, 0, MapType::write_discard);
    ASSERT_TRUE(m.has_value());
    for (int y = 0; y < 8; ++y) {
      auto* row = static_cast<std::uint8_t*>(m->data) + y * m->row_pitch;
      for (int x = 0; x < 8; ++x) {
        row[x * 4] = std::uint8_t(y * 30), row[x * 4 + 1] = 7, row[x * 4 + 2] = 0, row[x * 4 + 3] = 255;
      }
    }
    device.unmap(*t, 0);
    view = *device.create_shader_resource_view(*t);
    made = *t;
  });
  worker.join();
  ASSERT_TRUE(view);
  auto out = target(8, 8);
  auto rtv = *device.create_render_target_view(out);
  draw_copy(rtv, 8, 8, view);
  auto rgba = read(out);
  expect_near(pixel(rgba, 8, 4, 5), {150, 7, 0, 255}, 0);

  // A second write from another thread replaces the content; a release there is queued.
  std::thread again([&] {
    auto m = device.map(made, 0, MapType::write_discard);
    ASSERT_TRUE(m.has_value());
    for (int y = 0; y < 8; ++y) std::memset(static_cast<std::uint8_t*>(m->data) + y * m->row_pitch, 200, 32);
    device.unmap(made, 0);
  });
  again.join();
  draw_copy(rtv, 8, 8, view);
  expect_near(pixel(read(out), 8, 0, 0), {200, 200, 200, 200}, 0);
  std::thread release([&] { view.reset(); made.reset(); });
  release.join();
  draw_copy(rtv, 8, 8, nullptr);
}

TEST_F(GpuLayer, InjectedCreationAndMapFailures) {
  device.inject_faults(FaultInjection{2, 0, hr::out_of_memory});
  TextureDesc d;
  d.width = d.height = 4;
  d.bind_flags = bind_render_target;
  EXPECT_TRUE(device.create_texture_2d(d).has_value());
  auto second = device.create_texture_2d(d);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "injected creation failure (0x8007000E)");
  EXPECT_TRUE(device.create_texture_2d(d).has_value());

  auto t = target(2, 2);
  auto staging = staging_like(t);
  device.inject_faults(FaultInjection{0, 1, hr::device_removed});
  auto m = device.map(staging, 0, MapType::read);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "injected map failure (0x887A0005)");
  EXPECT_TRUE(device.map(staging, 0, MapType::read).has_value());
  device.unmap(staging, 0);
}

TEST_F(GpuLayer, InvalidDescriptionsAreRefused) {
  TextureDesc odd;
  odd.width = 5;
  odd.height = 4;
  odd.format = Format::nv12;
  odd.bind_flags = bind_shader_resource;
  auto made = device.create_texture_2d(odd);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text().find("(0x80070057)"), std::string::npos);
  auto t = target(2, 2);
  EXPECT_FALSE(device.map(t, 0, MapType::read).has_value());  // not a staging texture
}

// Binding a texture as a render target removes it from the resource slots, and the trace shows
// what each draw used.
TEST_F(GpuLayer, RenderTargetUnbindsItsResourceAndTraceRecordsIt) {
  auto a = target(2, 2);
  set_name(*a, "a");
  auto a_rtv = *device.create_render_target_view(a);
  auto a_srv = *device.create_shader_resource_view(a);
  device.clear_render_target_view(a_rtv, {1, 0, 0, 1});
  device.set_trace(true);
  device.set_shader_resource(0, a_srv);
  device.set_render_target(a_rtv);  // drops slot 0
  device.set_viewport(Viewport{0, 0, 2, 2, 0, 1});
  device.set_vertex_shader(fullscreen);
  device.set_pixel_shader(copy);
  device.set_topology(Topology::triangle_list);
  device.draw(3);
  auto trace = device.take_trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].pixel_shader, "copy_ps");
  EXPECT_EQ(trace[0].targets, std::vector<std::string>{"a"});
  EXPECT_EQ(trace[0].slots[0], "");
  EXPECT_EQ(trace[0].blend, "opaque");
  expect_near(pixel(read(a), 2, 0, 0), {0, 0, 0, 0}, 0);  // the slot read as empty
}

// Only the subresource a target writes is unbound: a level drawn from the level above it keeps
// that level's view, while a view that also covers the target's level is dropped.
TEST_F(GpuLayer, TargetMipLeavesOtherMipsReadable) {
  TextureDesc d;
  d.width = 4;
  d.height = 4;
  d.mip_levels = 2;
  d.bind_flags = bind_render_target | bind_shader_resource;
  auto t = *device.create_texture_2d(d);
  auto level0 = *device.create_render_target_view(t);
  RenderTargetViewDesc second;
  second.mip_slice = 1;
  auto level1 = *device.create_render_target_view(t, &second);
  ShaderResourceViewDesc one;
  one.mip_levels = 1;
  auto top = *device.create_shader_resource_view(t, &one);
  auto whole = *device.create_shader_resource_view(t);
  device.clear_render_target_view(level0, {0.2f, 0.4f, 0.6f, 1});
  device.clear_render_target_view(level1, {1, 1, 1, 1});
  auto level1_pixel = [&] {
    auto staging = staging_like(t, 2, 2);
    device.copy_subresource_region(staging, 0, 0, 0, t, 1);
    auto m = device.map(staging, 0, MapType::read);
    std::array<int, 4> p{-1, -1, -1, -1};
    if (m) {
      auto* b = static_cast<std::uint8_t*>(m->data);
      p = {b[0], b[1], b[2], b[3]};
      device.unmap(staging, 0);
    }
    return p;
  };

  draw_copy(level1, 2, 2, top);
  expect_near(level1_pixel(), {51, 102, 153, 255}, 1);  // level 0 was read

  device.set_trace(true);
  device.set_shader_resource(0, whole);  // refused: it covers level 1
  device.draw(3);
  auto trace = device.take_trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].slots[0], "");
  expect_near(level1_pixel(), {0, 0, 0, 0}, 0);  // the slot read as empty
}

}  // namespace

namespace {

// A render thread that ends while objects of its device are still held elsewhere: releasing them
// afterwards only frees memory.
TEST(GpuLayerThreads, ObjectsOutliveTheOwnerThread) {
  gpu::TexturePtr texture;
  gpu::RtvPtr view;
  std::thread owner([&] {
    auto device = gpu::create_device(gpu::AdapterKind::software);
    if (!device) return;
    gpu::TextureDesc d;
    d.width = d.height = 4;
    d.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
    texture = *device->create_texture_2d(d);
    view = *device->create_render_target_view(texture);
    device->clear_render_target_view(view, {1, 0, 0, 1});
  });
  owner.join();
  if (!texture) GTEST_SKIP() << "no software EGL device";
  EXPECT_EQ(gpu::describe(*texture).width, 4u);
  view.reset();
  texture.reset();  // the last reference: the device goes with it, off its owner thread
}

}  // namespace
