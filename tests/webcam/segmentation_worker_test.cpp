// The segmentation worker thread with a fake model: newest picture wins, failures keep the last good
// mask, a generation change drops older pictures' masks, stopping joins; and the submission throttle
// on an injected clock.
#include "compositor/src/frame/webcam/segmentation_worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/frame/webcam/segmentation.hpp"

namespace skylume {
namespace {

using namespace std::chrono_literals;

// What the fake model saw and does. Pictures are tagged by their first byte: 'E' fails, 'T' throws,
// 'S' returns a short mask; any other tag gives a mask filled with the tag.
struct ModelLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> seen;
  bool gate_open = true;
  std::thread::id released_on;
  bool released = false;
  std::string thread_name;  // of the thread the model ran on

  void wait_seen(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return seen.size() >= n; })) << "model never saw picture " << n;
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    changed.notify_all();
  }
};

class FakeModel final : public MaskModel {
public:
  explicit FakeModel(std::shared_ptr<ModelLog> log) : log_(std::move(log)) {}
  ~FakeModel() override {
    std::lock_guard lock(log_->mutex);
    log_->released = true;
    log_->released_on = std::this_thread::get_id();
  }
  platform::Result<std::span<const std::uint8_t>> run(std::span<const std::uint8_t> picture) override {
    const std::uint8_t tag = picture[0];
    {
      std::unique_lock lock(log_->mutex);
      log_->seen.push_back(tag);
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      log_->thread_name = name;
      log_->changed.notify_all();
      log_->changed.wait(lock, [&] { return log_->gate_open; });
    }
    if (tag == 'E') return platform::fail("modèle en panne");
    if (tag == 'T') throw std::runtime_error("modèle qui lance");
    mask_.assign(tag == 'S' ? 100 : kSegmentationMaskBytes, tag);
    return std::span<const std::uint8_t>(mask_);
  }

private:
  std::shared_ptr<ModelLog> log_;
  std::vector<std::uint8_t> mask_;
};

std::vector<std::uint8_t> picture(std::uint8_t tag) {
  std::vector<std::uint8_t> p(kSegmentationPictureBytes, 0);
  p[0] = tag;
  return p;
}

struct Running {
  std::shared_ptr<ModelLog> log = std::make_shared<ModelLog>();
  std::shared_ptr<MaskSlot> slot = std::make_shared<MaskSlot>();
  std::unique_ptr<SegmentationWorker> worker;

  Running() {
    auto started = SegmentationWorker::start(std::make_unique<FakeModel>(log), slot);
    EXPECT_TRUE(started.has_value());
    if (started) worker = std::move(*started);
  }
  void wait_published(std::uint64_t n) {
    std::unique_lock lock(slot->mutex);
    ASSERT_TRUE(slot->stored.wait_for(lock, 30s, [&] { return slot->published >= n; }));
  }
  std::optional<std::uint8_t> mask_tag() {
    std::lock_guard lock(slot->mutex);
    if (!slot->mask) return std::nullopt;
    EXPECT_EQ(slot->mask->size(), kSegmentationMaskBytes);
    return slot->mask->front();
  }
};

TEST(IntervalThrottle, AtMostOnePictureAnInterval) {
  using Clock = IntervalThrottle::Clock;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::nanoseconds at;
    bool ready;
  };
  const std::vector<Step> steps = {
      {0ms, true}, {10ms, false}, {33ms, false}, {34ms, true},           // 1/30 s apart at most
      {34ms + 33'333'333ns, true},                                       // exactly one interval: ready
      {40ms, false},                                                     // before the last "yes"
      {34ms + 66'666'666ns, true}};
  IntervalThrottle throttle;
  for (const Step& s : steps) {
    EXPECT_EQ(throttle.ready(t0 + s.at), s.ready) << "at " << s.at.count() << " ns";
  }

  // A 60 frames-per-second preview hands over every second frame.
  IntervalThrottle preview;
  int handed = 0;
  for (int frame = 0; frame < 60; ++frame) handed += preview.ready(t0 + frame * 16'666'667ns) ? 1 : 0;
  EXPECT_EQ(handed, 30);
}

TEST(SegmentationWorker, NewestWaitingPictureWins) {
  Running r;
  r.log->set_gate(false);
  r.worker->submit(picture(1), 0);
  r.log->wait_seen(1);  // busy with picture 1
  for (std::uint8_t tag : {2, 3, 4}) r.worker->submit(picture(tag), 0);
  r.log->set_gate(true);
  r.wait_published(2);
  r.worker->stop();
  EXPECT_EQ(r.log->seen, (std::vector<std::uint8_t>{1, 4}));
  EXPECT_EQ(r.log->thread_name, "trevalo-segment");
  EXPECT_EQ(r.mask_tag(), 4);
  EXPECT_EQ(r.slot->published, 2u);
}

TEST(SegmentationWorker, FailuresKeepTheLastGoodMask) {
  struct Case {
    std::uint8_t tag;
    std::string line;
  };
  const Case cases[] = {
      {'E', "[segmentation] frame ignorée : modèle en panne\n"},
      {'T', "[segmentation] frame ignorée : modèle qui lance\n"},
      {'S', "[segmentation] frame ignorée : masque de 100 octets, 36864 attendus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Running r;
    r.worker->submit(picture(7), 0);
    r.wait_published(1);
    testing::internal::CaptureStderr();
    r.worker->submit(picture(c.tag), 0);
    r.log->wait_seen(2);
    r.worker->stop();  // joined: the bad picture has been dealt with
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(r.mask_tag(), 7);
    EXPECT_EQ(r.slot->published, 1u);
  }
}

TEST(SegmentationWorker, ClipSwitchDropsOlderPicturesAndTheirMasks) {
  Running r;
  r.log->set_gate(false);
  r.worker->submit(picture(1), 0);
  r.log->wait_seen(1);           // picture 1 of the old clip is being segmented
  r.worker->submit(picture(5), 0);  // and picture 5 waits
  {
    std::lock_guard lock(r.slot->mutex);  // what the compositor does on a clip switch
    ++r.slot->generation;
    r.slot->mask.reset();
  }
  r.worker->drop_pending();
  r.worker->submit(picture(2), 1);
  r.log->set_gate(true);
  r.wait_published(1);
  r.worker->stop();
  EXPECT_EQ(r.log->seen, (std::vector<std::uint8_t>{1, 2}));  // 5 never ran
  EXPECT_EQ(r.mask_tag(), 2);                                  // 1's mask was dropped
  EXPECT_EQ(r.slot->published, 1u);
}

TEST(SegmentationWorker, ReleaseJoinsWhileTheModelRunsAndReleasesItOnTheWorker) {
  Running r;
  r.log->set_gate(false);
  r.worker->submit(picture(3), 0);
  r.log->wait_seen(1);
  std::thread releaser([&] { r.worker.reset(); });  // stop and join while the model is busy
  r.log->set_gate(true);
  releaser.join();
  std::lock_guard lock(r.log->mutex);
  EXPECT_TRUE(r.log->released);
  EXPECT_NE(r.log->released_on, std::this_thread::get_id());
  EXPECT_NE(r.log->released_on, std::thread::id());
  // The slot outlives the worker; a mask of the picture taken before the stop may be there.
  EXPECT_LE(r.slot->published, 1u);
}

TEST(SegmentationWorker, IdleWorkerStopsAndStopIsIdempotent) {
  Running r;
  r.worker->stop();
  r.worker->stop();
  std::lock_guard lock(r.log->mutex);
  EXPECT_TRUE(r.log->seen.empty());
  EXPECT_TRUE(r.log->released);
}

}  // namespace
}  // namespace skylume
