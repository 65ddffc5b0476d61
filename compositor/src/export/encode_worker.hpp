#pragma once
// The encoder threads of the video export: frames read back from the GPU are handed over through a
// small bounded queue; a first thread completes each one with the step it was submitted with (the
// screen picture sampled into it), a second converts them to the encoder's pixel format when it
// needs another (YUV420P), sends them to the encoder and writes every ready packet to the output.
// The composition of the next frame thus overlaps the completion and the encoding of the ones
// before it.
//
// A fixed pool of NV12 frames circulates between the threads: the job takes a free one (waiting
// while every one is queued, being completed or being encoded), fills it and submits it; the
// encoding thread returns it to the pool once the encoder has it. Frames are completed and encoded
// in submission order.
//
// Thread-safety: acquire, submit and finish are called by one thread (the export job's); the
// encoder, its context and the output's muxer belong to the worker's threads from construction to
// the end of finish (or destruction), and the caller must not touch them meanwhile. A step runs on
// the completing thread with the frame it was submitted with; what it captured is released there.
//
// Failure: the first error of the threads (a step, send, receive, write) is kept; from then on the
// threads drop what they receive, acquire and submit return that error, and finish returns it. The
// destructor stops and joins the threads without flushing the encoder.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "compositor/src/export/video_encoder.hpp"
#include "platform/error/error.hpp"

namespace skylume {

class EncodeWorker {
public:
  // Starts the threads. `encoder` and `output` must outlive the worker. `depth` frames circulate
  // (at least 1); each is an NV12 frame of width x height. Frames that cost the composition more
  // (a moving picture redraws its backdrop) alternate with frames the encoder takes longer over:
  // eight in flight let either side run ahead of the other.
  static platform::Result<std::unique_ptr<EncodeWorker>> start(ExportEncoder& encoder, const EncoderOutput& output,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::size_t depth = 8);
  ~EncodeWorker();
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;

  // A free NV12 frame, writable, for the caller to fill; waits while none is free. Error: the
  // thread's first error, or "frame_make_writable".
  platform::Result<AVFrame*> acquire();
  // What completes a submitted frame before it is encoded.
  using FrameStep = std::function<platform::Result<void>(AVFrame& frame)>;

  // Queues a frame from acquire for encoding with presentation time `pts` (in frames), completed
  // first by `step` when there is one. Error: the threads' first error (the frame goes back to
  // the pool, the step is dropped).
  platform::Result<void> submit(AVFrame* frame, std::int64_t pts, FrameStep step = {});
  // Returns a frame from acquire to the pool unencoded (the caller could not fill it).
  void give_back(AVFrame* frame);
  // Encodes everything queued, flushes the encoder (end of stream, every remaining packet
  // written) and joins the thread. Returns the thread's first error, if any. Call once.
  platform::Result<void> finish();

private:
  EncodeWorker(ExportEncoder& encoder, const EncoderOutput& output) : encoder_(encoder), output_(output) {}
  struct Item {
    AVFrame* frame = nullptr;
    std::int64_t pts = 0;
    FrameStep step;
  };

  void complete();  // the completing thread
  void run();       // the encoding thread
  platform::Result<void> encode(AVFrame* frame, std::int64_t pts);

  ExportEncoder& encoder_;
  EncoderOutput output_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AVFrame*> all_;                              // owned; freed by the destructor
  std::vector<AVFrame*> free_;                             // ready for acquire
  std::deque<Item> queued_;                                 // submitted, not yet completed
  std::deque<std::pair<AVFrame*, std::int64_t>> completed_;  // completed, not yet encoded
  bool ending_ = false;     // finish: flush after the queue
  bool completed_all_ = false;  // ending, and the completing thread has left
  bool stopping_ = false;   // destructor: leave now
  std::optional<platform::Error> error_;
  std::thread completer_;
  std::thread thread_;
};

}  // namespace skylume
