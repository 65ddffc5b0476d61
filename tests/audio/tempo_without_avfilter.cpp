// Stretches a few segments at once through the tempo change's public entry point, in a process
// whose libavfilter cannot be used (the test puts a stand-in first on LD_LIBRARY_PATH), and checks
// each against the WSOLA fallback run directly. Prints "fallback <n> of <n>" on standard output
// when every segment matched it; the tempo change's own lines go to standard error.
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "compositor/src/export/tempo.hpp"

int main() {
  constexpr std::size_t kSegments = 4;
  constexpr std::size_t kSource = 24000;
  skylume::PlanarAudio slice(2, std::vector<float>(kSource));
  for (std::size_t i = 0; i < kSource; ++i)
    slice[0][i] = slice[1][i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 48000.0));

  std::vector<skylume::PlanarAudio> fitted(kSegments);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kSegments; ++k)
    threads.emplace_back([&, k] { fitted[k] = skylume::fit_segment_audio(slice, kSource / 2 + 1000 * k); });
  for (std::thread& t : threads) t.join();

  std::size_t matched = 0;
  for (std::size_t k = 0; k < kSegments; ++k)
    if (fitted[k] == skylume::fit_segment_audio(slice, kSource / 2 + 1000 * k, nullptr)) ++matched;
  std::printf("fallback %zu of %zu\n", matched, kSegments);
  return matched == kSegments ? 0 : 1;
}
