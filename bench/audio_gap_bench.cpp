// Recordings whose sound clock jumps far forward (+1 h, +10 h at 5 s of a 20 s capture) in
// Matroska, WebM, MP4 and MPEG-TS, against the same capture without the jump and against ffmpeg.
// Each case runs in a child process of its own so that its peak resident memory is its own:
//   loudness  integrated_loudness of the whole file (ffmpeg: -filter_complex ebur128 -f null -);
//   export    the sound of an export of the picture's 0-20 s, read as an export reads it
//             (AudioRangeReader), and of a timeline that covers the jump (0 s to the sound's end).
// Printed per case: wall seconds and peak RSS (MB), with the targets: memory within the capture
// without the jump + 50 MB, time within twice ffmpeg's. A child is capped at 4 GiB of address space.
//
//   bench_audio_gap            every case
//   bench_audio_gap child <loudness|export|export-all> <file>   one measurement (used by the above)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "compositor/src/media/audio.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measured {
  double wall_s = 0.0;
  double peak_mb = 0.0;
  bool ok = false;
};

// Runs argv (argv[0] on PATH or a path) with its output discarded; wall time and peak RSS.
Measured measure(const std::vector<std::string>& argv) {
  Measured m;
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A runaway case fails rather than taking the machine's memory.
    const rlimit cap{4ull << 30, 4ull << 30};
    setrlimit(RLIMIT_AS, &cap);
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
      _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

Measured best_of(int runs, const std::vector<std::string>& argv) {
  Measured best;
  for (int i = 0; i < runs; ++i) {
    const Measured m = measure(argv);
    if (!m.ok) return m;
    if (!best.ok || m.wall_s < best.wall_s) best.wall_s = m.wall_s;
    best.peak_mb = std::max(best.peak_mb, m.peak_mb);
    best.ok = true;
  }
  return best;
}

struct Format {
  const char* ext;
  std::vector<std::string> codecs;
};

fs::path capture(const Format& f, int jump_s) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=20", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=20"};
  if (jump_s > 0) args.insert(args.end(), {"-af", "asetpts='if(gte(T,5),PTS+" + std::to_string(jump_s) + "/TB,PTS)'"});
  args.insert(args.end(), f.codecs.begin(), f.codecs.end());
  return skylume::bench::cached_ffmpeg_output(
      "skylume-bench-audio-gap-" + std::to_string(jump_s) + "." + f.ext, args);
}

int child(const std::string& what, const std::string& file) {
  if (what == "loudness") {
    auto loudness = skylume::integrated_loudness(file);
    if (!loudness) {
      std::fprintf(stderr, "%s\n", loudness.error().text().c_str());
      return 1;
    }
    std::printf("%.3f\n", loudness->value_or(-999.0));
    return 0;
  }
  double end = 20.0;
  if (what == "export-all") {
    auto extent = skylume::probe_audio_extent(file);
    if (!extent || !*extent || !(*extent)->end) return 1;
    end = *(*extent)->end;
  }
  auto reader = skylume::AudioRangeReader::open(file, 0.0, end);
  if (!reader || !*reader) return 1;
  std::vector<float> left(4096), right(4096);
  for (;;) {
    auto n = (*reader)->read(left.data(), right.data(), left.size());
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().text().c_str());
      return 1;
    }
    if (*n == 0) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "child") == 0) return child(argv[2], argv[3]);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::vector<Format> formats = {
      {"mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"webm", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k", "-c:a", "libopus"}},
      {"mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"ts", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
  };
  std::printf("%-5s %-7s %-10s %9s %9s %11s %11s %9s %9s\n", "file", "jump", "what", "wall_s", "peak_MB",
              "ffmpeg_s", "ffmpeg_MB", "time_x", "mem_+MB");
  for (const Format& f : formats) {
    double base_mb[3] = {0, 0, 0};
    for (int jump : {0, 3600, 36000}) {
      const std::string file = capture(f, jump).string();
      const Measured ff = best_of(3, {"ffmpeg", "-nostdin", "-i", file, "-map", "0:a", "-filter_complex", "ebur128",
                                      "-f", "null", "-"});
      int k = 0;
      for (const char* what : {"loudness", "export", "export-all"}) {
        const Measured m = best_of(3, {self, "child", what, file});
        if (jump == 0) base_mb[k] = m.peak_mb;
        const bool vs_ffmpeg = std::strcmp(what, "loudness") == 0;
        std::printf("%-5s %-7s %-10s %9.3f %9.1f %11s %11s %9s %9.1f%s\n", f.ext,
                    jump == 0 ? "none" : (jump == 3600 ? "+1h" : "+10h"), what, m.wall_s, m.peak_mb,
                    vs_ffmpeg ? std::to_string(ff.wall_s).substr(0, 6).c_str() : "",
                    vs_ffmpeg ? std::to_string(static_cast<int>(ff.peak_mb)).c_str() : "",
                    vs_ffmpeg && ff.ok ? std::to_string(m.wall_s / ff.wall_s).substr(0, 5).c_str() : "",
                    m.peak_mb - base_mb[k], m.ok ? "" : "  FAILED");
        std::fflush(stdout);
        ++k;
      }
    }
  }
  return 0;
}
