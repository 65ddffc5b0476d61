// Layer shader figures on this machine's software device (llvmpipe):
// - one full-canvas mode-0 quad (NV12 video, rounded corners) at 1920 x 1080;
// - one mode-18 composite (screen motion blur, 8 taps) at 1920 x 1080;
// - the cold compile of layer_ps, whole and per mode family: program creation plus the first draw
//   (llvmpipe makes machine code at the first draw). Each compile gets a fresh source text so the
//   shader cache never serves it.
// Every timed draw ends with a one-pixel read-back, so the figure includes the GPU work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compositor/shaders/shaders.hpp"
#include "compositor/src/timeline/layer.hpp"
#include "compositor/src/frame/core/layer_constants.hpp"
#include "platform/gpu/gpu.hpp"

namespace {

using skylume::Layer;
constexpr std::uint32_t kW = 1920, kH = 1080;

template <typename T>
T must(platform::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench_layers: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Scene {
  gpu::Device device;
  skylume::LayerPrograms programs;
  gpu::BufferPtr constants;
  gpu::TexturePtr canvas;
  gpu::RtvPtr canvas_rtv;
  gpu::SrvPtr layer_srv;
  gpu::SrvPtr luma, chroma;
  gpu::TexturePtr pixel;  // 1 x 1 staging: the read-back that waits for the GPU

  static Scene& get() {
    static Scene s = [] {
      Scene s;
      s.device = must(gpu::create_device(gpu::AdapterKind::software));
      s.programs = must(skylume::create_layer_programs(s.device));
      gpu::BufferDesc buffer;
      buffer.byte_width = sizeof(skylume::LayerConstants);
      buffer.usage = gpu::Usage::dynamic;
      buffer.cpu_access = gpu::cpu_access_write;
      s.constants = must(s.device.create_buffer(buffer));
      gpu::TextureDesc target;
      target.width = kW;
      target.height = kH;
      target.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
      s.canvas = must(s.device.create_texture_2d(target));
      s.canvas_rtv = must(s.device.create_render_target_view(s.canvas));
      auto layer = must(s.device.create_texture_2d(target));
      s.layer_srv = must(s.device.create_shader_resource_view(layer));
      std::vector<std::uint8_t> nv12(std::size_t{kW} * (kH + kH / 2));
      for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = std::uint8_t(16 + (i * 7) % 220);
      gpu::TextureDesc video;
      video.width = kW;
      video.height = kH;
      video.format = gpu::Format::nv12;
      video.bind_flags = gpu::bind_shader_resource;
      const gpu::SubresourceData data{nv12.data(), kW};
      auto tex = must(s.device.create_texture_2d(video, std::span(&data, 1)));
      gpu::ShaderResourceViewDesc plane;
      plane.format = gpu::Format::r8;
      s.luma = must(s.device.create_shader_resource_view(tex, &plane));
      plane.format = gpu::Format::rg8;
      s.chroma = must(s.device.create_shader_resource_view(tex, &plane));
      gpu::TextureDesc one;
      one.width = one.height = 1;
      one.usage = gpu::Usage::staging;
      one.cpu_access = gpu::cpu_access_read;
      s.pixel = must(s.device.create_texture_2d(one));
      gpu::BlendDesc over;
      over.enable = true;
      over.src = over.src_alpha = gpu::Blend::one;
      over.dest = over.dest_alpha = gpu::Blend::inv_src_alpha;
      s.device.set_blend_state(must(s.device.create_blend_state(over)));
      s.device.set_sampler(0, must(s.device.create_sampler_state(gpu::SamplerDesc{})));
      s.device.set_topology(gpu::Topology::triangle_strip);
      s.device.set_vertex_shader(s.programs.vs);
      return s;
    }();
    return s;
  }

  void draw(const Layer& layer, const gpu::PixelShaderPtr& program) {
    device.set_render_target(canvas_rtv);
    device.set_viewport({0, 0, float(kW), float(kH), 0, 1});
    device.set_shader_resources(0, std::vector<gpu::SrvPtr>{luma, chroma, layer_srv});
    device.set_pixel_shader(program);
    if (!skylume::upload_layer_constants(device, constants, layer)) std::exit(1);
    device.draw(4);
    wait();
  }
  void wait() {
    const gpu::Box box{kW / 2, kH / 2, kW / 2 + 1, kH / 2 + 1};
    device.copy_subresource_region(pixel, 0, 0, 0, canvas, 0, &box);
    auto mapped = device.map(pixel, 0, gpu::MapType::read);
    if (mapped) device.unmap(pixel, 0);
  }
};

Layer full_canvas(float mode) {
  Layer layer;
  layer.dst = {0, 0, 1, 1};
  layer.src = {0, 0, 1, 1};
  layer.quad_px = {float(kW), float(kH)};
  layer.mode = mode;
  return layer;
}

void BM_Mode0FullCanvasNv12Rounded(benchmark::State& state) {
  Scene& s = Scene::get();
  Layer layer = full_canvas(0);
  layer.color = {0, 0, 0, 1};
  layer.radius_px = 24;
  layer.mb = {1, 0, 0, 0};
  const auto& program = skylume::layer_program_for(s.programs, layer);
  s.draw(layer, program);  // first draw compiles
  for (auto _ : state) s.draw(layer, program);
}
BENCHMARK(BM_Mode0FullCanvasNv12Rounded)->Unit(benchmark::kMillisecond);

void BM_Mode18Composite8Taps(benchmark::State& state) {
  Scene& s = Scene::get();
  Layer layer = full_canvas(18);
  layer.fx = {0.1f, 0.1f, 0.8f, 0.8f};
  layer.dst_prev = {0.08f, 0.1f, 0.8f, 0.8f};
  layer.quad_px = {0.8f * kW, 0.8f * kH};
  layer.radius_px = 24;
  layer.mb = {8, 1, 0, 0};
  const auto& program = skylume::layer_program_for(s.programs, layer);
  s.draw(layer, program);
  for (auto _ : state) s.draw(layer, program);
}
BENCHMARK(BM_Mode18Composite8Taps)->Unit(benchmark::kMillisecond);

// Cold compile: the family's text with a fresh comment, created and drawn once on a 4 x 4 area.
// Argument: the family number (0: the whole layer_ps).
void BM_LayerShaderColdCompile(benchmark::State& state) {
  static std::atomic<int> nonce{0};
  Scene& s = Scene::get();
  const auto family = static_cast<skylume::LayerFamily>(state.range(0));
  float mode = 0;
  for (float m = 0; m <= 18; ++m) {
    if (skylume::layer_family(m) == family) mode = m;
  }
  Layer layer = full_canvas(mode);
  layer.dst = {0, 0, 4.0f / kW, 4.0f / kH};
  layer.quad_px = {4, 4};
  for (auto _ : state) {
    std::string text = skylume::layer_ps_source(family);
    text += "// " + std::to_string(++nonce) + " " + std::to_string(::getpid()) + "\n";
    auto program = must(s.device.create_pixel_shader("layer_ps_cold", text));
    s.draw(layer, program);
  }
  state.SetLabel(family == skylume::LayerFamily::all ? "whole layer_ps"
                                                     : "family " + std::to_string(state.range(0)));
}
BENCHMARK(BM_LayerShaderColdCompile)
    ->Arg(0)   // whole
    ->Arg(1)   // video
    ->Arg(8)   // video, one sample, no mask
    ->Arg(2)   // solid and soft rectangles
    ->Arg(9)   // gradient
    ->Arg(11)  // image
    ->Arg(3)   // tilted video
    ->Arg(4)   // screen motion blur
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The same full-canvas mode-0 quad drawn with the whole program, for comparison.
void BM_Mode0FullCanvasWholeProgram(benchmark::State& state) {
  Scene& s = Scene::get();
  static gpu::PixelShaderPtr whole =
      must(s.device.create_pixel_shader("layer_ps", skylume::layer_ps_source(skylume::LayerFamily::all)));
  Layer layer = full_canvas(0);
  layer.color = {0, 0, 0, 1};
  layer.radius_px = 24;
  layer.mb = {1, 0, 0, 0};
  s.draw(layer, whole);
  for (auto _ : state) s.draw(layer, whole);
}
BENCHMARK(BM_Mode0FullCanvasWholeProgram)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
