// pointrel's sampling period and CPU use under Xvfb, against a loop of `xdotool getmouselocation`
// at the same period (the pause counted from the end of each pass, as pointrel counts it).
//
// For each side: the gaps between consecutive samples as the reader sees them (median and 99th
// percentile) and the CPU time of the sampling processes over the wall time.

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

using namespace pointrel_test;
using namespace std::chrono_literals;

namespace {

constexpr int kIntervalMs = 8;
constexpr auto kDuration = 3s;

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double median_ms = 0, p99_ms = 0, cpu_percent = 0;
  std::size_t samples = 0;
};

Figures figures(std::vector<Clock::time_point> times, double cpu_seconds, double wall_seconds) {
  Figures f;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  f.samples = times.size();
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    f.median_ms = gaps[gaps.size() / 2];
    f.p99_ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  }
  f.cpu_percent = wall_seconds > 0 ? 100.0 * cpu_seconds / wall_seconds : 0;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s %5zu samples  gap median %6.2f ms  p99 %6.2f ms  CPU %5.1f %% of a core\n", name, f.samples,
              f.median_ms, f.p99_ms, f.cpu_percent);
}

}  // namespace

int main() {
  if (!on_path("Xvfb") || !on_path("xdotool")) {
    std::puts("bench_pointrel: skipped (Xvfb and xdotool are needed)");
    return 0;
  }
  Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::puts("bench_pointrel: Xvfb did not start");
    return 1;
  }
  const auto env = xvfb.env();
  std::printf("pointrel sampling under Xvfb %s, interval %d ms, %lld s per side\n", xvfb.display().c_str(),
              kIntervalMs, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kDuration).count()));

  Figures ours;
  {
    const double cpu_before = children_cpu_seconds();
    const auto start = Clock::now();
    std::vector<Clock::time_point> times;
    {
      Child pointrel({POINTREL_EXE, std::to_string(kIntervalMs)}, env);
      if (!pointrel.read_line(Clock::now() + 10s)) {
        std::puts("bench_pointrel: pointrel did not start");
        return 1;
      }
      const auto end = Clock::now() + kDuration;
      while (Clock::now() < end) {
        if (!pointrel.read_line(end + 1s)) break;
        times.push_back(Clock::now());
      }
      pointrel.close_stdout();
      pointrel.wait(Clock::now() + 10s);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ours = figures(times, children_cpu_seconds() - cpu_before, wall);
  }

  Figures peer;
  {
    const double cpu_before = children_cpu_seconds();
    const auto start = Clock::now();
    const auto end = start + kDuration;
    std::vector<Clock::time_point> times;
    while (Clock::now() < end) {
      if (run({"xdotool", "getmouselocation"}, env) != 0) break;
      const auto done = Clock::now();
      times.push_back(done);
      std::this_thread::sleep_until(done + std::chrono::milliseconds(kIntervalMs));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    peer = figures(times, children_cpu_seconds() - cpu_before, wall);
  }

  print("pointrel", ours);
  print("xdotool getmouselocation loop", peer);
  if (ours.p99_ms > 0 && ours.cpu_percent > 0)
    std::printf("ratios (xdotool loop / pointrel): samples %.2f, p99 gap %.2f, CPU %.1f\n",
                ours.samples ? static_cast<double>(peer.samples) / ours.samples : 0.0, peer.p99_ms / ours.p99_ms,
                peer.cpu_percent / ours.cpu_percent);
  return 0;
}
