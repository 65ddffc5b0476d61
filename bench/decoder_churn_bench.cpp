// Decoder churn, as heavy view use makes it (views created and destroyed, clips switched): for a
// while, short-lived threads (like a view's prefetch) open a screen and a webcam source, decode a
// few frames and hand them to the main thread, which decodes a few more and closes them.
// Runs twice, each in a child process of its own so that RSS is its alone: once with the
// preview's decoding threads (preview_decoder_threads()) and once with FFmpeg's automatic count
// (one per core, what a decoder uses when nothing caps it). Prints RSS and thread count every
// second for both, then the final RSS of each and their ratio.
//
//   bench_decoder_churn [seconds (default 20)]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/media/video_decoder.hpp"

#include "bench/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& clip() {
  static const std::string path =
      skylume::bench::cached_ffmpeg_output("skylume-bench-churn-720p30-2s.mp4",
                                           {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=2", "-c:v", "libx264",
                                            "-preset", "veryfast", "-pix_fmt", "yuv420p"})
          .string();
  return path;
}

// Resident set in MiB and thread count of this process.
std::pair<double, int> usage() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double rss_kb = 0;
  int threads = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss_kb;
    if (key == "Threads:") status >> threads;
  }
  return {rss_kb / 1024.0, threads};
}

// One child: churns for `seconds`, printing a line per second; exits with the final RSS in a pipe.
double churn(const char* label, int threads, int seconds, int out_fd) {
  auto dev = gpu::create_device(gpu::AdapterKind::software);
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().text().c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  auto next_report = start + std::chrono::seconds(1);
  int opened = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    // A prefetch-like thread opens the two sources of the next clip and primes them.
    auto sources = std::async(std::launch::async, [&] {
      std::vector<skylume::VideoDecoder> out;
      for (int i = 0; i < 2; ++i) {
        auto d = skylume::VideoDecoder::open(clip(), *dev, threads);
        if (!d) {
          std::fprintf(stderr, "%s\n", d.error().text().c_str());
          std::exit(1);
        }
        for (int f = 0; f < 3; ++f) (void)d->next_frame();
        out.push_back(std::move(*d));
      }
      return out;
    }).get();
    for (auto& d : sources) {
      for (int f = 0; f < 3; ++f) (void)d.next_frame();
    }
    opened += 2;
    sources.clear();
    if (Clock::now() >= next_report) {
      next_report += std::chrono::seconds(1);
      const auto [rss, count] = usage();
      std::printf("%-10s t=%3llds decoders opened=%5d rss=%7.1f MiB threads=%3d\n", label,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                  opened, rss, count);
      std::fflush(stdout);
    }
  }
  const double rss = usage().first;
  (void)!::write(out_fd, &rss, sizeof rss);
  return rss;
}

double run_child(const char* label, int threads, int seconds) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    churn(label, threads, seconds, fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  double rss = 0;
  (void)!::read(fds[0], &rss, sizeof rss);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  (void)clip();
  std::printf("preview decoder threads: %d (FFmpeg automatic: one per core, %u cores)\n",
              skylume::preview_decoder_threads(), std::thread::hardware_concurrency());
  const double capped = run_child("capped", skylume::preview_decoder_threads(), seconds);
  const double automatic = run_child("automatic", 0, seconds);
  std::printf("final rss: capped %.1f MiB, automatic %.1f MiB; ratio automatic/capped %.2f\n", capped, automatic,
              capped > 0 ? automatic / capped : 0.0);
  return 0;
}
