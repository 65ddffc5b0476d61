// Runs the tempo change's public entry point in a process whose libavfilter cannot be used (the
// test puts a stand-in first on LD_LIBRARY_PATH). First a copy and an empty slice: prints
// "copies: library not opened". Then a few segments stretched at once on threads, each checked
// against the same stretch run again on the main thread: prints "stretches: library not opened"
// and "same <n> of <n>" when every one matched it. The tempo change never needs libavfilter.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/export/tempo.hpp"

namespace {

bool libavfilter_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libavfilter") != std::string::npos;
}

}  // namespace

int main() {
  constexpr std::size_t kSegments = 4;
  constexpr std::size_t kSource = 24000;
  skylume::PlanarAudio slice(2, std::vector<float>(kSource));
  for (std::size_t i = 0; i < kSource; ++i)  // 1 kHz
    slice[0][i] = slice[1][i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * i / 48.0));

  skylume::fit_segment_audio(slice, kSource + 1);
  skylume::fit_segment_audio(skylume::PlanarAudio(2), kSource / 2);
  std::printf("copies: library %s\n", libavfilter_mapped() ? "opened" : "not opened");
  std::fflush(stdout);  // ahead of any line the stretches print on standard error

  std::vector<skylume::PlanarAudio> fitted(kSegments);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kSegments; ++k)
    threads.emplace_back([&, k] { fitted[k] = skylume::fit_segment_audio(slice, kSource / 2 + 1000 * k); });
  for (std::thread& t : threads) t.join();

  std::size_t matched = 0;
  for (std::size_t k = 0; k < kSegments; ++k)
    if (fitted[k] == skylume::fit_segment_audio(slice, kSource / 2 + 1000 * k)) ++matched;
  std::printf("stretches: library %s\n", libavfilter_mapped() ? "opened" : "not opened");
  std::printf("same %zu of %zu\n", matched, kSegments);
  return matched == kSegments ? 0 : 1;
}
