#include "tests/layers/layers_fixture.hpp"

#include "compositor/shaders/shaders.hpp"
#include "tests/support/gpu_pictures.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace layers_test {

Pixels read_texture(gpu::Device& device, const gpu::TexturePtr& texture) {
  const gpu::TextureDesc desc = gpu::describe(*texture);
  Pixels out;
  out.bytes = skylume::test::rgba_level_bytes(device, texture, 0);
  EXPECT_FALSE(out.bytes.empty()) << "texture read back";
  if (out.bytes.empty()) return out;
  out.width = desc.width;
  out.height = desc.height;
  return out;
}

Canvas* Canvas::get() {
  static std::unique_ptr<Canvas> canvas = []() -> std::unique_ptr<Canvas> {
    auto device = gpu::create_device(gpu::AdapterKind::software);
    if (!device) return nullptr;
    auto c = std::make_unique<Canvas>();
    c->device = *device;
    auto vs = c->device.create_vertex_shader("layer_vs", skylume::shaders::source("layer_vs"));
    EXPECT_TRUE(vs.has_value()) << (vs ? "" : vs.error().text());
    if (!vs) return nullptr;
    c->vs = std::move(*vs);
    gpu::BufferDesc buffer;
    buffer.byte_width = sizeof(skylume::LayerConstants);
    buffer.usage = gpu::Usage::dynamic;
    buffer.cpu_access = gpu::cpu_access_write;
    c->constants = *c->device.create_buffer(buffer);
    c->sampler = *c->device.create_sampler_state(gpu::SamplerDesc{});
    gpu::BlendDesc over;
    over.enable = true;
    over.src = over.src_alpha = gpu::Blend::one;
    over.dest = over.dest_alpha = gpu::Blend::inv_src_alpha;
    c->over = *c->device.create_blend_state(over);
    gpu::TextureDesc target;
    target.width = target.height = kSize;
    target.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
    c->target = *c->device.create_texture_2d(target);
    c->rtv = *c->device.create_render_target_view(c->target);
    return c;
  }();
  return canvas.get();
}

void Canvas::begin(const std::vector<gpu::SrvPtr>& views) {
  device.clear_state();
  device.clear_render_target_view(rtv, {0, 0, 0, 0});
  device.set_render_target(rtv);
  device.set_viewport({0, 0, float(kSize), float(kSize), 0, 1});
  device.set_blend_state(over);
  device.set_sampler(0, sampler);
  device.set_topology(gpu::Topology::triangle_strip);
  device.set_vertex_shader(vs);
  for (std::size_t i = 0; i < views.size(); ++i) device.set_shader_resource(std::uint32_t(i), views[i]);
}

Pixels Canvas::draw_all(const std::vector<Layer>& layers, const std::vector<gpu::SrvPtr>& views) {
  begin(views);
  for (const Layer& layer : layers) {
    auto program = programs.program_for(device, layer);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().text());
    if (!program) continue;
    device.set_pixel_shader(*program);
    EXPECT_TRUE(skylume::upload_layer_constants(device, constants, layer).has_value());
    device.draw(4);
  }
  return read_texture(device, target);
}

Pixels Canvas::draw(const Layer& layer, const std::vector<gpu::SrvPtr>& views, bool whole) {
  if (!whole) return draw_all({layer}, views);
  begin(views);
  if (!whole_program) {
    auto made = device.create_pixel_shader("layer_ps", skylume::layer_ps_source(skylume::LayerFamily::all));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (made) whole_program = *made;
  }
  device.set_pixel_shader(whole_program);
  EXPECT_TRUE(skylume::upload_layer_constants(device, constants, layer).has_value());
  device.draw(4);
  return read_texture(device, target);
}

Pixels Canvas::draw_as(const Layer& layer, skylume::LayerFamily family, const std::vector<gpu::SrvPtr>& views) {
  begin(views);
  auto program = programs.program_of(device, family);
  EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().text());
  if (program) {
    device.set_pixel_shader(*program);
    EXPECT_TRUE(skylume::upload_layer_constants(device, constants, layer).has_value());
    device.draw(4);
  }
  return read_texture(device, target);
}

Layer full_layer(float mode) {
  Layer layer;
  layer.dst = {0, 0, 1, 1};
  layer.src = {0, 0, 1, 1};
  layer.quad_px = {float(kSize), float(kSize)};
  layer.mode = mode;
  return layer;
}

Nv12 make_nv12(gpu::Device& device, std::uint32_t width, std::uint32_t height,
               const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& luma,
               const std::function<std::array<std::uint8_t, 2>(std::uint32_t, std::uint32_t)>& chroma,
               gpu::Usage usage, std::uint32_t slices) {
  std::vector<std::vector<std::uint8_t>> planes(slices);
  std::vector<gpu::SubresourceData> initial;
  for (std::uint32_t s = 0; s < slices; ++s) {
    auto& data = planes[s];
    data.resize(std::size_t{width} * (height + height / 2));
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) data[std::size_t{y} * width + x] = std::uint8_t(luma(x, y) + s * 40);
    for (std::uint32_t y = 0; y < height / 2; ++y)
      for (std::uint32_t x = 0; x < width / 2; ++x) {
        auto uv = chroma(x, y);
        data[std::size_t{height + y} * width + 2 * x] = uv[0];
        data[std::size_t{height + y} * width + 2 * x + 1] = uv[1];
      }
    initial.push_back({data.data(), width});
  }
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = gpu::Format::nv12;
  desc.array_size = slices;
  desc.usage = usage;
  desc.bind_flags = gpu::bind_shader_resource;
  if (usage == gpu::Usage::dynamic) desc.cpu_access = gpu::cpu_access_write;
  Nv12 out;
  auto texture = device.create_texture_2d(desc, initial);
  EXPECT_TRUE(texture.has_value()) << (texture ? "" : texture.error().text());
  if (!texture) return out;
  out.texture = *texture;
  if (slices == 1) {
    gpu::ShaderResourceViewDesc view;
    view.format = gpu::Format::r8;
    out.luma = *device.create_shader_resource_view(out.texture, &view);
    view.format = gpu::Format::rg8;
    out.chroma = *device.create_shader_resource_view(out.texture, &view);
  }
  return out;
}

gpu::SrvPtr make_rgba(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint8_t>& bytes) {
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData initial{bytes.data(), width * 4};
  auto texture = device.create_texture_2d(desc, std::span(&initial, 1));
  EXPECT_TRUE(texture.has_value());
  return *device.create_shader_resource_view(*texture);
}

gpu::SrvPtr make_r8(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& bytes) {
  gpu::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = gpu::Format::r8;
  desc.usage = gpu::Usage::immutable;
  desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData initial{bytes.data(), width};
  auto texture = device.create_texture_2d(desc, std::span(&initial, 1));
  EXPECT_TRUE(texture.has_value());
  return *device.create_shader_resource_view(*texture);
}

// ---- References -------------------------------------------------------------------------------

float smooth_step(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

float aa_coverage(float d) { return 1 - smooth_step(0, 1.5f, d); }

float rounded_rect_distance(float px, float py, float hx, float hy, float r) {
  const double qx = std::fabs(px) - hx, qy = std::fabs(py) - hy;
  const double m = std::min(hx, hy);
  if (r <= 0 || m <= 0) {
    return float(std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0));
  }
  const double t = std::clamp(2 * (r / m - 0.5), 0.0, 1.0);
  const double n = 3 - t * t * (3 - 2 * t);
  const double re = std::min(m, r * (1 - std::pow(2.0, -0.5)) / (1 - std::pow(2.0, -1 / n)));
  const double ax = std::max(qx + re, 0.0), ay = std::max(qy + re, 0.0);
  if (ax > 0 && ay > 0) {
    const double L = std::pow(std::pow(ax, n) + std::pow(ay, n), 1 / n);
    const double gx = std::pow(ax / L, n - 1), gy = std::pow(ay / L, n - 1);
    return float((L - re) / std::hypot(gx, gy));
  }
  return float(std::max(ax, ay) + std::min(std::max(qx + re, qy + re), 0.0) - re);
}

float joined_distance(float px, float py, float hx, float hy, float r, float e) {
  const float d1 = rounded_rect_distance(px, py, hx, hy, py < 0 ? 0 : r);
  const float d2 = rounded_rect_distance(px, py + e / 2, hx, hy + e / 2, r);
  return std::max(d1, d2);
}

std::array<float, 3> nv12_rgb(float y, float u, float v) {
  const float yy = y - 16, uu = u - 128, vv = v - 128;
  auto sat = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  return {sat(yy / 219 + 0.00703035761f * vv), sat(yy / 219 - 0.000836160732f * uu - 0.00208973233f * vv),
          sat(yy / 219 + 0.00828392897f * uu)};
}

Rgba sample_bilinear(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                     std::uint32_t height, float u, float v) {
  const float x = u * width - 0.5f, y = v * height - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const float wx = x - fx, wy = y - fy;
  auto texel = [&](int tx, int ty, int c) {
    tx = std::clamp(tx, 0, int(width) - 1);
    ty = std::clamp(ty, 0, int(height) - 1);
    return rgba[(std::size_t(ty) * width + tx) * 4 + c] / 255.0f;
  };
  Rgba out{};
  for (int c = 0; c < 4; ++c) {
    const int x0 = int(fx), y0 = int(fy);
    const float top = texel(x0, y0, c) * (1 - wx) + texel(x0 + 1, y0, c) * wx;
    const float bottom = texel(x0, y0 + 1, c) * (1 - wx) + texel(x0 + 1, y0 + 1, c) * wx;
    out[c] = top * (1 - wy) + bottom * wy;
  }
  return out;
}

Vec2 forward_bilinear(Vec2 t, Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  Vec2 out;
  for (int i = 0; i < 2; ++i) {
    out[i] = a[i] + t[0] * (b[i] - a[i]) + t[1] * (d[i] - a[i]) + t[0] * t[1] * (a[i] - b[i] + c[i] - d[i]);
  }
  return out;
}

Vec2 forward_projective(Vec2 t, Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  auto cross = [](Vec2 p, Vec2 q) { return p[0] * q[1] - p[1] * q[0]; };
  const Vec2 s{a[0] - b[0] + c[0] - d[0], a[1] - b[1] + c[1] - d[1]};
  const Vec2 d1{b[0] - c[0], b[1] - c[1]}, d2{d[0] - c[0], d[1] - c[1]};
  const float den = cross(d1, d2);
  const float g1 = cross(s, d2) / den, g2 = cross(d1, s) / den;
  const float w = 1 + g1 * t[0] + g2 * t[1];
  Vec2 out;
  for (int i = 0; i < 2; ++i) {
    out[i] = a[i] + ((1 + g1) * (b[i] - a[i]) * t[0] + (1 + g2) * (d[i] - a[i]) * t[1]) / w;
  }
  return out;
}

std::optional<Vec2> invert_newton(Vec2 p, const std::function<Vec2(Vec2)>& forward) {
  Vec2 t{0.5f, 0.5f};
  for (int it = 0; it < 50; ++it) {
    const Vec2 f = forward(t);
    const double rx = f[0] - p[0], ry = f[1] - p[1];
    if (std::hypot(rx, ry) < 1e-5) return t;
    const double h = 1e-3;
    const Vec2 fu = forward({float(t[0] + h), t[1]}), fv = forward({t[0], float(t[1] + h)});
    const double j00 = (fu[0] - f[0]) / h, j10 = (fu[1] - f[1]) / h;
    const double j01 = (fv[0] - f[0]) / h, j11 = (fv[1] - f[1]) / h;
    const double det = j00 * j11 - j01 * j10;
    if (std::fabs(det) < 1e-12) return std::nullopt;
    t[0] = float(t[0] - (j11 * rx - j01 * ry) / det);
    t[1] = float(t[1] - (-j10 * rx + j00 * ry) / det);
  }
  return t;
}

void expect_near_rgba(const Rgba& got, const Rgba& want, float tolerance, const char* what) {
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c << " got (" << got[0] << ", "
                                            << got[1] << ", " << got[2] << ", " << got[3] << ") want ("
                                            << want[0] << ", " << want[1] << ", " << want[2] << ", "
                                            << want[3] << ")";
  }
}

}  // namespace layers_test
