// contact_sheet <out.png>: every branch of the layer pixel shader drawn once, each in its own cell
// of a 4 x 3 grid of 192 x 144 cells over a grey checkerboard, written as one PNG. The legend
// (cell -> mode) goes to standard output. Runs on the software device.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/image/image.hpp"

namespace {

using skylume::Layer;

constexpr std::uint32_t kCellW = 192, kCellH = 144, kCols = 4, kRows = 3;
constexpr std::uint32_t kW = kCellW * kCols, kH = kCellH * kRows;

template <typename T>
T must(platform::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "contact_sheet: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Cell {
  std::uint32_t col, row;
  std::array<float, 4> dst() const {
    return {float(col * kCellW + 8) / kW, float(row * kCellH + 8) / kH, float(kCellW - 16) / kW,
            float(kCellH - 16) / kH};
  }
  std::array<float, 2> quad() const { return {float(kCellW - 16), float(kCellH - 16)}; }
};

Layer base(const Cell& cell, float mode) {
  Layer layer;
  layer.dst = cell.dst();
  layer.src = {0, 0, 1, 1};
  layer.quad_px = cell.quad();
  layer.mode = mode;
  return layer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: contact_sheet <out.png>\n");
    return 2;
  }
  gpu::Device device = must(gpu::create_device(gpu::AdapterKind::software), "device");
  auto programs = must(skylume::create_layer_programs(device), "layer programs");

  gpu::BufferDesc buffer;
  buffer.byte_width = sizeof(skylume::LayerConstants);
  buffer.usage = gpu::Usage::dynamic;
  buffer.cpu_access = gpu::cpu_access_write;
  auto constants = must(device.create_buffer(buffer), "constant buffer");
  auto sampler = must(device.create_sampler_state(gpu::SamplerDesc{}), "sampler");
  gpu::BlendDesc over;
  over.enable = true;
  over.src = over.src_alpha = gpu::Blend::one;
  over.dest = over.dest_alpha = gpu::Blend::inv_src_alpha;
  auto blend = must(device.create_blend_state(over), "blend state");

  gpu::TextureDesc target_desc;
  target_desc.width = kW;
  target_desc.height = kH;
  target_desc.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
  auto canvas = must(device.create_texture_2d(target_desc), "canvas");
  auto canvas_rtv = must(device.create_render_target_view(canvas), "canvas view");
  auto layer_tex = must(device.create_texture_2d(target_desc), "layer texture");
  auto layer_rtv = must(device.create_render_target_view(layer_tex), "layer view");
  auto layer_srv = must(device.create_shader_resource_view(layer_tex), "layer view");

  // A video picture: colour bars over a luma ramp, 256 x 144 NV12.
  constexpr std::uint32_t vw = 256, vh = 144;
  std::vector<std::uint8_t> nv12(vw * (vh + vh / 2));
  const std::uint8_t bars[6][2] = {{44, 21}, {156, 44}, {184, 135}, {72, 226}, {100, 212}, {212, 114}};
  for (std::uint32_t y = 0; y < vh; ++y)
    for (std::uint32_t x = 0; x < vw; ++x) nv12[y * vw + x] = std::uint8_t(16 + (x * 219) / vw);
  for (std::uint32_t y = 0; y < vh / 2; ++y)
    for (std::uint32_t x = 0; x < vw / 2; ++x) {
      const auto& b = bars[(x * 6) / (vw / 2)];
      nv12[(vh + y) * vw + 2 * x] = b[0];
      nv12[(vh + y) * vw + 2 * x + 1] = b[1];
    }
  gpu::TextureDesc video_desc;
  video_desc.width = vw;
  video_desc.height = vh;
  video_desc.format = gpu::Format::nv12;
  video_desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData video_data{nv12.data(), vw};
  auto video = must(device.create_texture_2d(video_desc, std::span(&video_data, 1)), "video");
  gpu::ShaderResourceViewDesc plane;
  plane.format = gpu::Format::r8;
  auto luma = must(device.create_shader_resource_view(video, &plane), "luma view");
  plane.format = gpu::Format::rg8;
  auto chroma = must(device.create_shader_resource_view(video, &plane), "chroma view");

  // A picture with straight alpha: a disc on a transparent field.
  constexpr std::uint32_t iw = 128, ih = 96;
  platform::image::RgbaImage picture(iw, ih);
  for (std::uint32_t y = 0; y < ih; ++y)
    for (std::uint32_t x = 0; x < iw; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      const float dx = x - iw / 2.0f, dy = y - ih / 2.0f;
      p[0] = std::uint8_t(x * 2);
      p[1] = std::uint8_t(y * 2);
      p[2] = 200;
      p[3] = std::sqrt(dx * dx + dy * dy) < 40 ? 255 : 60;
    }
  gpu::TextureDesc image_desc;
  image_desc.width = iw;
  image_desc.height = ih;
  image_desc.usage = gpu::Usage::immutable;
  image_desc.bind_flags = gpu::bind_shader_resource;
  const gpu::SubresourceData image_data{picture.pixels.data(), iw * 4};
  auto image = must(device.create_shader_resource_view(
                        must(device.create_texture_2d(image_desc, std::span(&image_data, 1)), "image")),
                    "image view");

  auto draw = [&](const gpu::RtvPtr& target, const Layer& layer) {
    device.set_render_target(target);
    device.set_viewport({0, 0, float(kW), float(kH), 0, 1});
    device.set_pixel_shader(skylume::layer_program_for(programs, layer));
    if (!skylume::upload_layer_constants(device, constants, layer)) return;
    device.draw(4);
  };
  device.set_vertex_shader(programs.vs);
  device.set_sampler(0, sampler);
  device.set_topology(gpu::Topology::triangle_strip);
  device.set_blend_state(blend);
  device.clear_render_target_view(canvas_rtv, {0.5f, 0.5f, 0.5f, 1});
  device.clear_render_target_view(layer_rtv, {0, 0, 0, 0});
  device.set_shader_resources(0, std::vector<gpu::SrvPtr>{luma, chroma, image});

  std::vector<std::string> legend;
  auto cell_at = [&](std::uint32_t i) { return Cell{i % kCols, i / kCols}; };
  std::uint32_t next = 0;
  auto add = [&](const std::string& what, Layer layer) {
    draw(canvas_rtv, layer);
    legend.push_back("cell " + std::to_string(next) + ": " + what);
    ++next;
  };

  {  // 0: video, rounded, with a little motion blur
    Layer l = base(cell_at(next), 0);
    l.color = {0, 0, 0, 1};
    l.radius_px = 18;
    l.mb = {8, 0.6f, 0, 0};
    l.src_prev = {0, 0, 1, 1};
    l.dst_prev = l.dst;
    l.dst_prev[0] += 0.02f;
    add("mode 0 video, radius 18, motion blur 8 taps", l);
  }
  {  // 1: solid rounded rectangle, joined shape
    Layer l = base(cell_at(next), 1);
    l.color = {0.95f, 0.45f, 0.2f, 1};
    l.radius_px = 40;
    l.mb = {0, 0, 24, 1};
    add("mode 1 solid, radius 40, joined (square top)", l);
  }
  {  // 2: soft shadow behind a solid
    Layer l = base(cell_at(next), 2);
    l.color = {0, 0, 0, 0.8f};
    l.radius_px = 16;
    l.fx = {20, 0, 0, 0};
    add("mode 2 soft rectangle, softness 20", l);
  }
  const float angle = 120.0f * 0.017453292f;
  const std::array<float, 4> stops[4] = {{0.1f, 0.1f, 0.5f, 0}, {0.2f, 0.6f, 0.9f, 0.4f}, {0.9f, 0.4f, 0.6f, 0.7f}, {1, 0.9f, 0.5f, 1}};
  for (float kind : {0.0f, 2.0f, 3.0f}) {  // 3-5: gradients static, aurora, waves
    Layer l = base(cell_at(next), 5);
    l.color = stops[0];
    l.src_prev = stops[1];
    l.dst_prev = stops[2];
    l.src = stops[3];
    l.fx = {std::sin(angle), -std::cos(angle), 4.0f, kind};
    l.mb = {l.quad_px[0] / l.quad_px[1], 0, 0, 0};
    l.radius_px = 12;
    add("mode 5 gradient, motion " + std::to_string(int(kind)) + ", t = 4", l);
  }
  {  // 6: image, cover crop, drift
    Layer l = base(cell_at(next), 6);
    l.src = {0, 0.08f, 1, 0.92f};
    l.fx = {0, 0, 3, 1};
    l.mb = {l.quad_px[0] / l.quad_px[1], 0, 0, 0};
    l.radius_px = 20;
    add("mode 6 image, cover crop, drift, t = 3", l);
  }
  {  // 7: plain texture, straight alpha at 80 %
    Layer l = base(cell_at(next), 7);
    l.color = {0, 0, 0, 0.8f};
    l.fx = l.dst;
    l.fx[2] *= 0.8f;
    add("mode 7 plain texture, opacity 0.8, clipped at 80 % width", l);
  }
  const std::array<float, 2> q = cell_at(next).quad();
  const float A[2] = {q[0] * 0.18f, q[1] * 0.08f}, B[2] = {q[0] * 0.9f, q[1] * 0.02f},
              C[2] = {q[0] * 0.98f, q[1] * 0.98f}, D[2] = {q[0] * 0.04f, q[1] * 0.86f};
  {  // 8: tilted video, projective, rounded, shaded
    Layer l = base(cell_at(next), 8);
    l.fx = {A[0], A[1], B[0], B[1]};
    l.src_prev = {C[0], C[1], D[0], D[1]};
    l.dst_prev = {256, 144, 0, 1};
    l.radius_px = 16;
    l.color = {0.4f, -0.3f, 0, 0};
    add("mode 8 tilted video, projective, radius 16, shading", l);
  }
  {  // 12: projected shadow under a window frame (14)
    Layer l = base(cell_at(next), 12);
    l.fx = {A[0] + 6, A[1] + 8, B[0] + 6, B[1] + 8};
    l.src_prev = {C[0] + 6 - 12, C[1] + 8 - 12, D[0] + 6, D[1] + 8 - 12};
    l.radius_px = 10;
    l.color = {0, 0, 0, 0.7f};
    l.mb = {0, 12, 1, 0};
    add("mode 12 projected shadow, softness 12 (under mode 14)", l);
    Layer w = base(cell_at(next - 1), 14);
    w.fx = {A[0], A[1], B[0], B[1]};
    w.src_prev = {C[0] - 12, C[1] - 12, D[0], D[1] - 12};
    w.src = {1, 0, 0, 0};
    w.dst_prev = {400, 300, 28, 1.5f};
    w.radius_px = 14;
    w.color = {0.97f, 0.97f, 0.97f, 1};
    w.mb = {0.6f, 0.6f, 0.6f, 1};
    draw(canvas_rtv, w);
    legend.back() += " + mode 14 window frame";
  }
  {  // 18: the video layer drawn into the layer texture, then blurred along a sideways move
    const Cell cell = cell_at(next);
    Layer v = base(cell, 0);
    v.color = {0, 0, 0, 1};
    v.radius_px = 14;
    draw(layer_rtv, v);
    device.set_render_target(canvas_rtv);  // unbinds the layer texture as a target
    device.set_shader_resource(2, layer_srv);
    Layer l = base(cell, 18);
    l.dst = {cell.dst()[0] - 0.04f, cell.dst()[1], cell.dst()[2] + 0.08f, cell.dst()[3]};
    l.fx = cell.dst();
    l.dst_prev = cell.dst();
    l.dst_prev[0] -= 0.04f;
    l.quad_px = cell.quad();
    l.radius_px = 14;
    l.mb = {12, 1, 0, 0};
    add("mode 18 screen motion blur, 12 taps, moving left", l);
    device.set_shader_resource(2, image);
  }
  {  // 11th cell: dispatch of a non-integer mode (2.7 draws the soft rectangle)
    Layer l = base(cell_at(next), 2.7f);
    l.color = {0.2f, 0.5f, 0.2f, 1};
    l.radius_px = 30;
    l.fx = {6, 0, 0, 0};
    add("mode 2.7 (soft rectangle branch)", l);
  }

  // Read back and write the PNG.
  gpu::TextureDesc staging_desc = target_desc;
  staging_desc.usage = gpu::Usage::staging;
  staging_desc.bind_flags = 0;
  staging_desc.cpu_access = gpu::cpu_access_read;
  auto staging = must(device.create_texture_2d(staging_desc), "staging");
  device.copy_resource(staging, canvas);
  auto mapped = must(device.map(staging, 0, gpu::MapType::read), "map");
  platform::image::RgbaImage sheet(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    std::memcpy(sheet.pixel(0, y), static_cast<const std::uint8_t*>(mapped.data) + std::size_t{y} * mapped.row_pitch, kW * 4);
  }
  device.unmap(staging, 0);
  auto png = must(platform::image::encode_png(sheet), "PNG");
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(png.data(), 1, png.size(), out) != png.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "contact_sheet: cannot write %s\n", argv[1]);
    return 1;
  }
  for (const auto& line : legend) std::printf("%s\n", line.c_str());
  return 0;
}
