#include "compositor/src/frame/webcam/segmentation_worker.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "compositor/src/frame/webcam/segmentation.hpp"

namespace skylume {

bool IntervalThrottle::ready(Clock::time_point now) {
  if (last) {
    const auto elapsed = now > *last ? now - *last : Clock::duration::zero();
    if (elapsed < interval) return false;
  }
  last = now;
  return true;
}

namespace {

class SegmenterModel final : public MaskModel {
public:
  explicit SegmenterModel(Segmenter segmenter) : segmenter_(std::move(segmenter)) {}
  platform::Result<std::span<const std::uint8_t>> run(std::span<const std::uint8_t> picture) override {
    return run_segmentation(segmenter_, picture);
  }

private:
  Segmenter segmenter_;
};

void print_skipped(const std::string& message) {
  const std::string line = "[segmentation] frame ignorée : " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::unique_ptr<MaskModel> segmenter_mask_model(Segmenter segmenter) {
  return std::make_unique<SegmenterModel>(std::move(segmenter));
}

// One mutex guards both the pending picture and the stop flag, so a wake-up can never be missed.
struct SegmentationWorker::Inbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::vector<std::uint8_t>> pending;
  std::uint64_t pending_generation = 0;
  bool stop = false;
};

namespace {

void worker_main(std::unique_ptr<MaskModel> model, std::shared_ptr<SegmentationWorker::Inbox> inbox,
                 std::shared_ptr<MaskSlot> slot) {
  for (;;) {
    std::vector<std::uint8_t> picture;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(inbox->mutex);
      inbox->wake.wait(lock, [&] { return inbox->pending.has_value() || inbox->stop; });
      if (!inbox->pending) break;  // stopped with nothing waiting
      picture = std::move(*inbox->pending);
      generation = inbox->pending_generation;
      inbox->pending.reset();
    }

    std::optional<std::vector<std::uint8_t>> mask;
    try {
      auto result = model->run(picture);
      if (!result) {
        print_skipped(result.error().message());
      } else if (result->size() != kSegmentationMaskBytes) {
        print_skipped("masque de " + std::to_string(result->size()) + " octets, " +
                      std::to_string(kSegmentationMaskBytes) + " attendus");
      } else {
        mask.emplace(result->begin(), result->end());
      }
    } catch (const std::exception& e) {
      print_skipped(e.what());
    } catch (...) {
      print_skipped("exception inconnue");
    }
    if (!mask) continue;

    std::lock_guard lock(slot->mutex);
    if (slot->generation != generation) continue;  // a picture from before a clip switch
    slot->mask = std::move(*mask);
    ++slot->published;
    slot->stored.notify_all();
  }
  model.reset();  // the session is released on this thread
}

}  // namespace

platform::Result<std::unique_ptr<SegmentationWorker>> SegmentationWorker::start(
    std::unique_ptr<MaskModel> model, std::shared_ptr<MaskSlot> slot) {
  std::unique_ptr<SegmentationWorker> worker(new SegmentationWorker());
  worker->inbox_ = std::make_shared<Inbox>();
  try {
    worker->thread_ = std::thread([model = std::move(model), inbox = worker->inbox_,
                                   slot = std::move(slot)]() mutable {
      // Linux thread names hold 15 bytes: "trevalo-segmentation" becomes "trevalo-segment".
      pthread_setname_np(pthread_self(), "trevalo-segment");
      worker_main(std::move(model), std::move(inbox), std::move(slot));
    });
  } catch (const std::system_error& e) {
    return platform::fail(std::string("thread de segmentation : ") + e.what());
  }
  return worker;
}

SegmentationWorker::~SegmentationWorker() { stop(); }

void SegmentationWorker::submit(std::span<const std::uint8_t> picture, std::uint64_t generation) {
  std::vector<std::uint8_t> copy(picture.begin(), picture.end());  // copied outside the lock
  std::lock_guard lock(inbox_->mutex);
  inbox_->pending = std::move(copy);
  inbox_->pending_generation = generation;
  inbox_->wake.notify_one();
}

void SegmentationWorker::drop_pending() {
  std::lock_guard lock(inbox_->mutex);
  inbox_->pending.reset();
}

void SegmentationWorker::stop() {
  if (!inbox_) return;
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->stop = true;
    inbox_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace skylume
