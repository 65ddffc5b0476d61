// Tempo fitting of 60 s of 48 kHz stereo by 1.5 (speed 1.5: 60 s of source into 40 s):
// - fit_segment_audio (the WSOLA led by its time map),
// - `ffmpeg -af atempo=1.5` on the same samples as a float WAV file, run in the same iteration.
// Prints both times and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compositor/src/export/tempo.hpp"

#include "bench/support.hpp"

namespace {

using skylume::bench::run_quiet;

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSource = 60 * 48000;
constexpr std::size_t kTarget = 40 * 48000;

// Chords with a slow tremolo and a little noise: something for the stretchers to align.
const skylume::PlanarAudio& slice() {
  static const skylume::PlanarAudio audio = [] {
    skylume::PlanarAudio a(2, std::vector<float>(kSource));
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < kSource; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double trem = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      const double v = trem * (0.2 * std::sin(2.0 * M_PI * 220.0 * t) + 0.15 * std::sin(2.0 * M_PI * 277.2 * t) +
                               0.1 * std::sin(2.0 * M_PI * 329.6 * t));
      a[0][i] = static_cast<float>(v + noise);
      a[1][i] = static_cast<float>(0.8 * v - noise);
    }
    return a;
  }();
  return audio;
}

const std::string& wav_file() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "skylume-bench-tempo-60s.wav";
    const auto& a = slice();
    std::ofstream out(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(kSource * 2 * sizeof(float));
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);
    u16(2);
    u32(48000);
    u32(48000 * 8);
    u16(8);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    for (std::size_t i = 0; i < kSource; ++i) {
      out.write(reinterpret_cast<const char*>(&a[0][i]), 4);
      out.write(reinterpret_cast<const char*>(&a[1][i]), 4);
    }
    return p.string();
  }();
  return path;
}


template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TempoFit60sBy1_5(benchmark::State& state) {
  const auto& input = slice();
  const std::string& wav = wav_file();
  double fit = 0, ffmpeg = 0;
  for (auto _ : state) {
    ffmpeg += seconds([&] {
      if (run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-af", "atempo=1.5", "-f", "null", "-"}) != 0)
        state.SkipWithError("ffmpeg failed");
    });
    fit += seconds([&] {
      auto out = skylume::fit_segment_audio(input, kTarget);
      benchmark::DoNotOptimize(out);
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fit_s"] = fit / n;
  state.counters["ffmpeg_s"] = ffmpeg / n;
  state.counters["fit_vs_ffmpeg"] = fit / ffmpeg;
  std::printf("tempo 60 s x1.5: fit_segment_audio %.3f s, ffmpeg atempo %.3f s; fit/ffmpeg %.2fx\n", fit / n,
              ffmpeg / n, fit / ffmpeg);
}
BENCHMARK(BM_TempoFit60sBy1_5)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
