#pragma once
// Person segmentation off the render thread: a worker thread that runs a mask model on the newest
// webcam picture it was handed and publishes the newest finished mask, the slot it publishes into,
// and the throttle that spaces the pictures handed to it.
//
// What it promises:
// - Submitting never waits for a segmentation: it copies the picture into the one pending slot
//   (a picture still waiting there is discarded: newest wins) and wakes the thread.
// - The thread takes the pending picture, runs the model, and stores a copy of the mask in the
//   MaskSlot, replacing a mask nobody took, but only when the slot's generation is still the one the
//   picture was submitted under: a mask of a picture from before a generation change (a clip switch)
//   is dropped.
// - A model that fails, throws, or returns a mask of another size than 256 x 144 bytes prints
//   "[segmentation] frame ignorée : <message>" on standard error; the slot keeps what it held and
//   the thread goes on with the next picture.
// - Releasing (or stop()) sets the stop flag, wakes the thread and joins it; the model is released
//   on the worker thread. A picture submitted just before the stop may still be segmented.
//
// Threads: submit, drop_pending and stop are called by the owner (the compositor's render thread);
// the model runs only on the worker thread, named "trevalo-segmentation" (shortened to
// "trevalo-segment" on Linux, whose thread names hold 15 bytes). MaskSlot is shared under its mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/error/error.hpp"

namespace skylume {

class Segmenter;

// At most one "yes" per interval. The first call is always ready; an elapsed time equal to the
// interval is ready; an instant before the last "yes" counts as no time elapsed. Owner thread.
struct IntervalThrottle {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;          // when it last said ready
  std::chrono::nanoseconds interval{33'333'333};  // 1/30 s
  // The clock its owner asks it by (tests put their own here).
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Whether `now` is at least one interval after the last "yes"; records `now` when it is.
  bool ready(Clock::time_point now);
  // The same at the clock's current time.
  bool ready() { return ready(clock()); }
};

// The newest finished mask (256 x 144 bytes), shared by the compositor and its worker thread.
struct MaskSlot {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> mask;
  std::uint64_t generation = 0;         // bumped by a clip switch; older pictures' masks are dropped
  std::uint64_t published = 0;          // masks stored so far (for waiting in tests and tools)
  std::condition_variable stored;       // notified after each stored mask
};

// The model the worker runs: one 110 592-byte RGB picture in, a view of a mask out (valid until the
// next call). Called on the worker thread only; it may throw.
class MaskModel {
public:
  virtual ~MaskModel() = default;
  virtual platform::Result<std::span<const std::uint8_t>> run(std::span<const std::uint8_t> picture) = 0;
};

// A Segmenter as a MaskModel (run_segmentation).
std::unique_ptr<MaskModel> segmenter_mask_model(Segmenter segmenter);

class SegmentationWorker {
public:
  // Starts the thread with the model and the slot. A thread that cannot be created is an error
  // ("thread de segmentation : <reason>"); the model is released then.
  static platform::Result<std::unique_ptr<SegmentationWorker>> start(std::unique_ptr<MaskModel> model,
                                                                      std::shared_ptr<MaskSlot> slot);
  SegmentationWorker(const SegmentationWorker&) = delete;
  SegmentationWorker& operator=(const SegmentationWorker&) = delete;
  ~SegmentationWorker();  // stop()

  // Hands the thread a copy of the picture, tagged with the slot generation it belongs to.
  void submit(std::span<const std::uint8_t> picture, std::uint64_t generation);
  // Discards the picture still waiting, if any.
  void drop_pending();
  // Sets the stop flag, wakes the thread and joins it. Idempotent.
  void stop();

  struct Inbox;

private:
  SegmentationWorker() = default;
  std::shared_ptr<Inbox> inbox_;
  std::thread thread_;
};

}  // namespace skylume
