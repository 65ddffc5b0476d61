#pragma once
// Pixel buffers of published frames, used again.
//
// A 1080p frame is 8 MB. Memory fresh from the system costs a page fault (and the kernel's zeroing)
// on the first write of each page: about 10 ms a frame on the render thread. A buffer that comes
// back (a frame replaced before anyone took it, or one whose JavaScript Buffer was collected) is
// filled again without them. Buffers come back in bunches, when the garbage collector runs (every
// few frames), so the pool keeps up to a dozen; spares nobody took for a while are freed by
// release_older_than, which the render thread calls when it has nothing to draw.
//
// Thread-safety: every member may be called from any thread (the render thread takes, the
// JavaScript thread gives back).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace skylume {

class PixelBufferPool {
public:
  using Clock = std::chrono::steady_clock;

  // At most `max_spare` buffers are kept between a give and a take.
  explicit PixelBufferPool(std::size_t max_spare = 12) : max_spare_(max_spare) {}

  // A buffer of exactly `bytes` bytes whose contents are unspecified: the spare given last among
  // those large enough (its pages are the likeliest to be in the caches), else a new one.
  std::vector<std::uint8_t> take(std::size_t bytes);
  // Keeps `buffer` for a later take (the oldest spare is freed when `max_spare` are kept already);
  // a buffer without memory is dropped.
  void give(std::vector<std::uint8_t> buffer);
  // Frees the spares given before `instant`.
  void release_older_than(Clock::time_point instant);

  struct Counts {
    std::size_t spare = 0;         // buffers kept now
    std::uint64_t reused = 0;      // takes served by a spare buffer
    std::uint64_t allocated = 0;   // takes that made a new buffer
  };
  Counts counts() const;

private:
  struct Spare {
    std::vector<std::uint8_t> buffer;
    Clock::time_point given;
  };

  const std::size_t max_spare_;
  mutable std::mutex mutex_;
  std::vector<Spare> spare_;  // oldest first
  std::uint64_t reused_ = 0;
  std::uint64_t allocated_ = 0;
};

}  // namespace skylume
