#include "compositor/src/media/video_read_ahead.hpp"

#include <system_error>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

namespace skylume {

platform::Result<std::unique_ptr<VideoReadAhead>> VideoReadAhead::start(Step step,
                                                                        CpuFrameConverter converter,
                                                                        std::size_t depth) {
  std::unique_ptr<VideoReadAhead> r(new VideoReadAhead(std::move(step), std::move(converter), depth));
  try {
    r->worker_ = std::thread([self = r.get()] { self->run(); });
  } catch (const std::system_error& e) {
    return platform::fail(std::string("read-ahead thread: ") + e.what());
  }
  return r;
}

VideoReadAhead::VideoReadAhead(Step step, CpuFrameConverter converter, std::size_t depth)
    : step_(std::move(step)), converter_(std::move(converter)), depth_(depth < 1 ? 1 : depth) {}

VideoReadAhead::~VideoReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  for (Item& item : queue_) free_item(item);
  queue_.clear();
  pool_.clear();
}

void VideoReadAhead::free_item(Item& item) {
  av_frame_free(&item.frame);
  if (item.converted && item.converted->texture) pool_.push_back(std::move(item.converted->texture));
  item.converted.reset();
}

void VideoReadAhead::run() {
  for (;;) {
    gpu::TexturePtr texture;
    {
      std::unique_lock lock(mutex_);
      worker_wake_.wait(lock, [&] { return stop_ || (!paused_ && !ended_ && queue_.size() < depth_); });
      if (stop_) return;
      busy_ = true;
      if (!pool_.empty()) {
        texture = std::move(pool_.back());
        pool_.pop_back();
      }
    }

    Item item;
    item.frame = av_frame_alloc();
    if (item.frame == nullptr) {
      // Nothing was consumed from the stream: the owner's own step reports the shortage.
      item.kind = Kind::error;
      item.error = platform::Error("av_frame_alloc");
    } else {
      // end_of_input_ is the worker's while it runs (the owner touches it only when paused).
      auto got = step_(item.frame, end_of_input_);
      if (!got) {
        item.kind = Kind::error;
        item.error = std::move(got.error());
      } else if (!*got) {
        item.kind = Kind::end;
      } else {
        item.kind = Kind::frame;
        // Read after the step, so that a threshold the owner set meanwhile already applies.
        const std::int64_t ts = item.frame->best_effort_timestamp;
        bool wanted = true;
        if (ts != AV_NOPTS_VALUE) {
          std::lock_guard lock(mutex_);
          wanted = ts >= convert_from_;
        }
        if (wanted) {
          auto converted = converter_.convert_into(*item.frame, texture);
          if (converted) item.converted = std::move(*converted);
        }
      }
      if (item.kind != Kind::frame) av_frame_free(&item.frame);
    }

    {
      std::lock_guard lock(mutex_);
      if (texture && !(item.converted && item.converted->texture == texture)) {
        pool_.push_back(std::move(texture));
      }
      if (item.kind == Kind::end) ended_ = true;
      queue_.push_back(std::move(item));
      busy_ = false;
    }
    owner_wake_.notify_all();
  }
}

VideoReadAhead::Kind VideoReadAhead::take(AVFrame* into, std::optional<GpuFrame>& converted,
                                          platform::Error& error) {
  std::unique_lock lock(mutex_);
  if (paused_) {
    paused_ = false;
    worker_wake_.notify_all();
  }
  owner_wake_.wait(lock, [&] { return !queue_.empty(); });
  av_frame_unref(into);
  Item& front = queue_.front();
  const Kind kind = front.kind;
  if (kind == Kind::end) return kind;  // stays until flush()
  if (kind == Kind::frame) {
    av_frame_move_ref(into, front.frame);
    av_frame_free(&front.frame);
    if (converted && converted->texture) pool_.push_back(std::move(converted->texture));
    converted = std::move(front.converted);
  } else {
    error = std::move(front.error);
  }
  queue_.pop_front();
  lock.unlock();
  worker_wake_.notify_all();
  return kind;
}

void VideoReadAhead::pause() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  owner_wake_.wait(lock, [&] { return !busy_; });
}

void VideoReadAhead::flush() {
  std::lock_guard lock(mutex_);
  for (Item& item : queue_) free_item(item);
  queue_.clear();
  ended_ = false;
  end_of_input_ = false;
}

void VideoReadAhead::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  worker_wake_.notify_all();
}

void VideoReadAhead::convert_from(std::int64_t ts) {
  std::lock_guard lock(mutex_);
  convert_from_ = ts;
}

void VideoReadAhead::recycle(std::optional<GpuFrame>& frame) {
  if (frame && frame->texture) {
    std::lock_guard lock(mutex_);
    pool_.push_back(std::move(frame->texture));
  }
  frame.reset();
}

}  // namespace skylume
