// The integrated loudness of a 10-minute AAC stereo recording (made with ffmpeg on first run)
// against `ffmpeg -i file -filter_complex ebur128 -f null -`, the tool a user would run to measure
// it, in the same run. Both are timed whole (our call from the path to the value; ffmpeg's process
// from start to exit), alternately, best of three; wall and CPU time are printed with their ratio
// (target: at most 1.0), and both values so that a change of the measurement shows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/media/audio.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double wall_s = 0.0;
  double cpu_s = 0.0;
  double lufs = 0.0;
};


const fs::path& recording() {
  static const fs::path path = skylume::bench::cached_ffmpeg_output(
      "skylume-bench-loudness-10min.m4a",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=600", "-f", "lavfi", "-i",
       "anoisesrc=r=48000:d=600:a=0.05", "-filter_complex", "[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0", "-c:a",
       "aac", "-b:a", "128k"});
  return path;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Run ours() {
  Run r;
  const double cpu0 = process_cpu_s();
  const auto t0 = Clock::now();
  auto loudness = skylume::integrated_loudness(recording().string());
  r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = process_cpu_s() - cpu0;
  if (!loudness || !loudness->has_value()) {
    std::fprintf(stderr, "integrated_loudness failed\n");
    std::exit(1);
  }
  r.lufs = **loudness;
  return r;
}

Run ffmpeg_ebur128() {
  Run r;
  std::string s;
  const auto t0 = Clock::now();
  const int st = skylume::bench::run_captured({"ffmpeg", "-nostdin", "-nostats", "-i", recording().string(),
                                               "-filter_complex", "ebur128", "-f", "null", "-"},
                                              s, &r.cpu_s);
  r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (st != 0) {
    std::fprintf(stderr, "ffmpeg ebur128 failed\n");
    std::exit(1);
  }
  // The summary's "I:   -24.1 LUFS" line.
  const auto summary = s.rfind("Integrated loudness:");
  const auto i = s.find("I:", summary == std::string::npos ? 0 : summary);
  r.lufs = i == std::string::npos ? 0.0 : std::strtod(s.c_str() + i + 2, nullptr);
  return r;
}

}  // namespace

int main() {
  recording();
  Run best_ours{1e9, 1e9, 0}, best_peer{1e9, 1e9, 0};
  for (int i = 0; i < 3; ++i) {
    const Run a = ours();
    const Run b = ffmpeg_ebur128();
    best_ours = {std::min(best_ours.wall_s, a.wall_s), std::min(best_ours.cpu_s, a.cpu_s), a.lufs};
    best_peer = {std::min(best_peer.wall_s, b.wall_s), std::min(best_peer.cpu_s, b.cpu_s), b.lufs};
  }
  std::printf("integrated loudness of a 10 min AAC stereo recording, best of 3\n");
  std::printf("  ours:            %.3f s wall, %.3f s CPU, %.2f LUFS\n", best_ours.wall_s, best_ours.cpu_s,
              best_ours.lufs);
  std::printf("  ffmpeg ebur128:  %.3f s wall, %.3f s CPU, %.1f LUFS\n", best_peer.wall_s, best_peer.cpu_s,
              best_peer.lufs);
  std::printf("  ratio (ours / ffmpeg): wall %.2f, CPU %.2f (target <= 1.0)\n", best_ours.wall_s / best_peer.wall_s,
              best_ours.cpu_s / best_peer.cpu_s);
  return 0;
}
