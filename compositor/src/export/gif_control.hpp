#pragma once
// The cancellation handle of one GIF export, shared by the JavaScript handle and every export given it.
//
// One byte changed only by atomic compare-and-swap: the JavaScript thread moves it 0 -> 1 (cancel),
// the export's worker 0 -> 2 (published); exactly one of the two transitions wins.

#include <atomic>
#include <cstdint>

namespace skylume {

struct GifExportControl {
  static constexpr std::uint8_t kRunning = 0;
  static constexpr std::uint8_t kCancelRequested = 1;
  static constexpr std::uint8_t kFinished = 2;

  std::atomic<std::uint8_t> state{kRunning};

  // Requests cancellation; true when it is now (or already was) requested, false once finished.
  bool cancel() {
    std::uint8_t expected = kRunning;
    if (state.compare_exchange_strong(expected, kCancelRequested)) return true;
    return expected == kCancelRequested;
  }
  // The export publishes its file; returns the state it found (kRunning when it won over a
  // cancellation).
  std::uint8_t finish_from_running() {
    std::uint8_t expected = kRunning;
    state.compare_exchange_strong(expected, kFinished);
    return expected;
  }
  bool cancel_requested() const { return state.load() == kCancelRequested; }
};

}  // namespace skylume
