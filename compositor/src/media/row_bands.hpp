#pragma once
// Work split into bands run side by side: the band's index i in [0, bands), band 0 on the calling
// thread and each other on a thread of its own for the call (joined before it returns). A band
// whose thread cannot be had runs on the calling thread. Each band must write only its own
// output: the result is then the same for any number of bands.
//
// For CPU passes that the drawing thread waits on (a picture sampled on the CPU while the
// software rasteriser's threads have nothing to do): a few bands of a few hundred thousand pixels
// each, where starting a thread costs far less than the band.

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace skylume {

// How many bands `pixels` is cut into: one per `pixels_per_band`, at least one, at most `most`.
inline int band_count(std::int64_t pixels, std::int64_t pixels_per_band, int most) {
  return int(std::clamp<std::int64_t>(pixels / pixels_per_band, 1, most));
}

template <class Band>
void run_bands(int bands, Band&& band) {
  // Joined on the way out however the calling thread leaves (a band that throws): the helpers
  // read the caller's frame.
  struct Helpers {
    std::vector<std::thread> threads;
    ~Helpers() {
      for (std::thread& t : threads) t.join();
    }
  } helpers;
  for (int i = 1; i < bands; ++i) {
    try {
      helpers.threads.emplace_back([&band, i] { band(i); });
    } catch (const std::system_error&) {
      band(i);  // no thread to be had: this one does the band
    }
  }
  if (bands > 0) band(0);
}

}  // namespace skylume
