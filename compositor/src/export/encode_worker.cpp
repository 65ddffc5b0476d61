#include "compositor/src/export/encode_worker.hpp"

#include <algorithm>
#include <utility>

#include "compositor/src/media/av_check.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace skylume {

platform::Result<std::unique_ptr<EncodeWorker>> EncodeWorker::start(ExportEncoder& encoder,
                                                                     const EncoderOutput& output,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::size_t depth) {
  std::unique_ptr<EncodeWorker> worker(new EncodeWorker(encoder, output));
  for (std::size_t i = 0; i < std::max<std::size_t>(depth, 1); ++i) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return platform::fail("av_frame_alloc (tampon encodeur)");
    worker->all_.push_back(frame);
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (auto r = av_check(av_frame_get_buffer(frame, 0), "av_frame_get_buffer (tampon encodeur)"); !r) {
      return platform::fail(std::move(r.error()));
    }
    worker->free_.push_back(frame);
  }
  worker->completer_ = std::thread([w = worker.get()] { w->complete(); });
  worker->thread_ = std::thread([w = worker.get()] { w->run(); });
  return worker;
}

EncodeWorker::~EncodeWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (completer_.joinable()) completer_.join();
  if (thread_.joinable()) thread_.join();
  for (AVFrame*& frame : all_) av_frame_free(&frame);
}

platform::Result<AVFrame*> EncodeWorker::acquire() {
  AVFrame* frame = nullptr;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || !free_.empty(); });
    if (error_) return platform::fail(*error_);
    frame = free_.back();
    free_.pop_back();
  }
  // The encoder may still hold a reference to the buffer of a frame it was sent.
  if (auto r = av_check(av_frame_make_writable(frame), "frame_make_writable"); !r) {
    std::lock_guard lock(mutex_);
    free_.push_back(frame);
    return platform::fail(std::move(r.error()));
  }
  return frame;
}

platform::Result<void> EncodeWorker::submit(AVFrame* frame, std::int64_t pts, FrameStep step) {
  {
    std::lock_guard lock(mutex_);
    if (error_) {
      free_.push_back(frame);
      return platform::fail(*error_);
    }
    queued_.push_back(Item{frame, pts, std::move(step)});
  }
  changed_.notify_all();
  return {};
}

void EncodeWorker::give_back(AVFrame* frame) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(frame);
  }
  changed_.notify_all();
}

platform::Result<void> EncodeWorker::finish() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (completer_.joinable()) completer_.join();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (error_) return platform::fail(*error_);
  return {};
}

platform::Result<void> EncodeWorker::encode(AVFrame* frame, std::int64_t pts) {
  AVFrame* sent = frame;
  if (encoder_.nv12) {
    // A planar encoder: its own frame takes the planes apart.
    if (auto r = av_check(av_frame_make_writable(encoder_.frame), "frame_make_writable"); !r) return r;
    deinterleave_nv12(*frame, *encoder_.frame);
    sent = encoder_.frame;
  }
  sent->pts = pts;
  if (auto r = av_check(avcodec_send_frame(encoder_.context, sent), "send_frame"); !r) return r;
  return drain_packets(encoder_.context, output_);
}

void EncodeWorker::complete() {
  for (;;) {
    Item item;
    bool dropped = false;  // after the first error, frames are given back unfinished
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ending_ || !queued_.empty(); });
      if (stopping_) return;
      if (queued_.empty()) {  // ending, everything completed
        completed_all_ = true;
        break;
      }
      item = std::move(queued_.front());
      queued_.pop_front();
      dropped = error_.has_value();
    }
    platform::Result<void> done;
    if (!dropped && item.step) done = item.step(*item.frame);
    item.step = nullptr;  // what it holds goes now, not with the next frame
    {
      std::lock_guard lock(mutex_);
      if (!done && !error_) error_ = std::move(done.error());
      if (error_) {
        free_.push_back(item.frame);
      } else {
        completed_.emplace_back(item.frame, item.pts);
      }
    }
    changed_.notify_all();
  }
  changed_.notify_all();
}

void EncodeWorker::run() {
  for (;;) {
    std::pair<AVFrame*, std::int64_t> item{nullptr, 0};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || completed_all_ || !completed_.empty(); });
      if (stopping_) return;
      if (completed_.empty()) break;  // ending, everything encoded
      item = completed_.front();
      completed_.pop_front();
      if (error_) {
        free_.push_back(item.first);
        continue;
      }
    }
    auto done = encode(item.first, item.second);
    {
      std::lock_guard lock(mutex_);
      free_.push_back(item.first);
      if (!done && !error_) error_ = std::move(done.error());
    }
    changed_.notify_all();
  }
  // End of stream: every remaining packet.
  {
    std::lock_guard lock(mutex_);
    if (error_) return;
  }
  platform::Result<void> flushed = av_check(avcodec_send_frame(encoder_.context, nullptr), "send_frame");
  if (flushed) flushed = drain_packets(encoder_.context, output_);
  std::lock_guard lock(mutex_);
  if (!error_ && !flushed) error_ = std::move(flushed.error());
}

}  // namespace skylume
