// Compositor figures on this machine's device (llvmpipe here):
// - creation with a cold shader cache (an empty Mesa cache directory, the first creation of the
//   process) and with a warm one (later creations), alone and with a first draw of every program
//   (llvmpipe compiles a program to machine code at its first draw);
// - the compile time of each embedded shader, cold;
// - read_frame_rgba and convert_to_nv12 at 1920 x 1080 (targets: under 5 ms each), the latter
//   at the canvas size and scaled to 1280 x 720.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "compositor/shaders/shaders.hpp"
#include "bench/support.hpp"
#include "compositor/src/frame/core/compositor.hpp"

namespace {

using namespace skylume;

using bench::device;

void BM_CompositorCreateCold(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Compositor::create(device(), 1920, 1080);
    if (!c) state.SkipWithError(c.error().text().c_str());
  }
}

// llvmpipe turns a program into machine code at its first draw: creation plus one draw with every
// pass program and the layer program is what a first frame pays.
void draw_every_program(Compositor& c) {
  gpu::Device& d = c.device;
  if (!c.ensure_blur_pyramid()) return;
  d.set_sampler(0, c.sampler);
  d.set_constant_buffer(c.layer_buffer);
  d.set_blend_state(c.blend_opaque);
  d.set_vertex_shader(c.fullscreen_vs);
  d.set_topology(gpu::Topology::triangle_list);
  d.set_shader_resource(0, c.targets.canvas_srv);
  for (const auto& ps : {c.copy_ps, c.nv12_luma_ps, c.nv12_chroma_ps, c.blur_down_ps,
                         c.blur_up_ps, c.gaussian_ps}) {
    d.set_render_target(c.targets.half.rtv);
    d.set_viewport(gpu::Viewport{0, 0, 4, 4, 0, 1});
    d.set_pixel_shader(ps);
    d.draw(3);
  }
  d.set_shader_resource(0, nullptr);
  d.set_render_target(c.targets.canvas_rtv);
  d.set_blend_state(c.blend_over);
  d.set_vertex_shader(c.layer_vs);
  d.set_pixel_shader(c.layer_ps);
  d.set_topology(gpu::Topology::triangle_strip);
  d.draw(4);
  auto frame = c.read_frame_rgba();  // waits for the draws
  benchmark::DoNotOptimize(frame);
}

void BM_FirstFrameCold(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Compositor::create(device(), 1920, 1080);
    if (!c) state.SkipWithError(c.error().text().c_str());
    else draw_every_program(*c);
  }
}

void BM_FirstFrameWarm(benchmark::State& state) { BM_FirstFrameCold(state); }

void BM_CompositorCreateWarm(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Compositor::create(device(), 1920, 1080);
    if (!c) state.SkipWithError(c.error().text().c_str());
  }
}

// llvmpipe compiles a program to machine code at its first draw, so each iteration creates the
// shader from a text never seen before (no cache serves it) and draws one pixel with it.
void BM_ShaderCompile(benchmark::State& state, std::string name) {
  static Compositor c = [] {
    auto made = Compositor::create(device(), 2, 2);
    if (!made || !made->ensure_blur_pyramid()) std::exit(1);
    return std::move(*made);
  }();
  const std::string source(shaders::source(name));
  const std::string unique =
      "\n// " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  int round = 0;
  gpu::Device& d = c.device;
  for (auto _ : state) {
    const std::string text = source + unique + "-" + std::to_string(round++);
    gpu::VertexShaderPtr vs = name.ends_with("_vs") ? *d.create_vertex_shader(name, text)
                              : name.starts_with("layer") ? c.layer_vs
                                                          : c.fullscreen_vs;
    gpu::PixelShaderPtr ps = name.ends_with("_ps") ? *d.create_pixel_shader(name, text)
                             : name.starts_with("layer") ? c.layer_ps
                                                         : c.copy_ps;
    d.set_render_target(c.targets.half.rtv);
    d.set_viewport(gpu::Viewport{0, 0, 1, 1, 0, 1});
    d.set_vertex_shader(vs);
    d.set_pixel_shader(ps);
    d.set_constant_buffer(c.layer_buffer);
    d.set_sampler(0, c.sampler);
    d.set_topology(name.starts_with("layer") ? gpu::Topology::triangle_strip
                                             : gpu::Topology::triangle_list);
    d.draw(name.starts_with("layer") ? 4 : 3);
    auto frame = c.read_frame_rgba();  // waits for the draw, and so for the compilation
    benchmark::DoNotOptimize(frame);
  }
}

Compositor& hd() {
  static Compositor c = [] {
    auto made = Compositor::create(device(), 1920, 1080);
    if (!made) std::exit(1);
    made->device.clear_render_target_view(made->targets.canvas_rtv, {0.3f, 0.5f, 0.7f, 1});
    return std::move(*made);
  }();
  return c;
}

void BM_ReadFrameRgba1080p(benchmark::State& state) {
  Compositor& c = hd();
  for (auto _ : state) {
    auto frame = c.read_frame_rgba();
    benchmark::DoNotOptimize(frame);
  }
}

void BM_ConvertToNv12(benchmark::State& state) {
  Compositor& c = hd();
  const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  for (auto _ : state) {
    auto texture = c.convert_to_nv12(w, h);
    // Waits for the passes: the encoder reads the texture right after.
    c.device.flush();
    auto staging_free = c.read_frame_rgba();  // forces completion of the queued GPU work
    benchmark::DoNotOptimize(texture);
    benchmark::DoNotOptimize(staging_free);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A fresh, empty shader cache: the first creation is cold.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("skylume-bench-shader-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("MESA_SHADER_CACHE_DIR", dir.c_str(), 1);
  device();  // the device and its display are made outside the timings

  benchmark::RegisterBenchmark("compositor_create/cold", BM_CompositorCreateCold)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compositor_create/warm", BM_CompositorCreateWarm)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compositor_create+first_draws/cold", BM_FirstFrameCold)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compositor_create+first_draws/warm", BM_FirstFrameWarm)
      ->Unit(benchmark::kMillisecond);
  for (std::string_view name : shaders::names()) {
    benchmark::RegisterBenchmark(("shader_compile/" + std::string(name)).c_str(), BM_ShaderCompile,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("read_frame_rgba/1920x1080", BM_ReadFrameRgba1080p)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("convert_to_nv12+read/1920x1080", BM_ConvertToNv12)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("convert_to_nv12+read/1280x720", BM_ConvertToNv12)
      ->Args({1280, 720})
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
