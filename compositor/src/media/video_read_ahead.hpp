#pragma once
// Read-ahead of a video decoder's sequential path: a worker thread runs the decoder's decoding
// step for the next few frames and converts each into an NV12 texture of its own, so that the
// decoder's owner thread usually just takes a ready frame instead of decoding and converting it
// between two renders.
//
// The worker produces the results of successive decoding steps, in order, exactly as the owner
// would have got them by calling the step itself: a frame, the end of the stream or an error.
// After the end it stops until flush(); after an error it goes on (as the next call would).
//
// Frames the owner will only step over need no picture: convert_from() names the first
// timestamp worth converting, and the worker leaves every earlier frame unconverted (the owner
// converts such a frame itself if it shows it after all).
//
// Textures: each frame the worker converts gets a dynamic NV12 texture from a pool fed by
// recycle(); a texture is made only when the pool is empty, so their number stays bounded by
// what the owner holds plus the queue's depth plus one. A conversion that fails on the worker is
// left undone (no texture): the owner converts that frame itself and meets the same error.
//
// Thread-safety: every member function belongs to the owner thread. The step runs on the worker
// only while the read-ahead is running (resumed); between pause() and resume() the owner may use
// the demuxer and codec the step works on. The GPU layer lets the worker create, map and release
// dynamic textures (see platform/gpu/gpu.hpp).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

extern "C" {
struct AVFrame;
}

namespace skylume {

class VideoReadAhead {
public:
  // One decoding step into `frame` (true: a frame was received; false: end of the stream), with
  // the read-ahead's end-of-input flag (set by the step when reading hit the end of the file).
  using Step = std::function<platform::Result<bool>(AVFrame* frame, bool& end_of_input)>;

  enum class Kind : std::uint8_t { frame, end, error };

  // Starts the worker, paused: nothing is decoded before the first take() or resume(). `depth`
  // (at least 1) bounds the results decoded ahead. Fails when the thread cannot start.
  static platform::Result<std::unique_ptr<VideoReadAhead>> start(Step step,
                                                                 CpuFrameConverter converter,
                                                                 std::size_t depth);

  VideoReadAhead(const VideoReadAhead&) = delete;
  VideoReadAhead& operator=(const VideoReadAhead&) = delete;
  // Stops the worker after its current step, joins it and frees the queued results.
  ~VideoReadAhead();

  // The next result, waiting for it (and resuming a paused worker). A frame is moved into `into`
  // (unreferenced first) with its converted picture in `converted` when the worker converted it
  // (else `converted` is emptied); the end of the stream stays queued and is returned again until
  // flush(); an error is moved into `error`. On end and error `into` is unreferenced, as the
  // decoding step leaves it, and `converted` is left alone.
  Kind take(AVFrame* into, std::optional<GpuFrame>& converted, platform::Error& error);

  // Waits until the worker is between two steps and keeps it there until resume().
  void pause();
  // Paused only: drops the queued results (their textures go back to the pool) and clears the
  // end-of-input flag, for a repositioned demuxer and a flushed codec.
  void flush();
  // Lets the worker decode ahead again.
  void resume();

  // Frames decoded from now on whose best_effort_timestamp is known and below `ts` are queued
  // without a converted picture; the rest are converted as usual. Until the next call, including
  // across flush(); INT64_MIN (the initial value) converts every frame. Frames already queued, or
  // being converted, keep what they got, so a call while running only takes effect for the
  // frames the worker decodes after it: what a frame is queued with never changes what it shows.
  void convert_from(std::int64_t ts);

  // Gives a frame's texture back to the pool and empties `frame`.
  void recycle(std::optional<GpuFrame>& frame);

private:
  struct Item {
    Kind kind = Kind::end;
    AVFrame* frame = nullptr;  // owned; kind frame only
    std::optional<GpuFrame> converted;
    platform::Error error;
  };

  VideoReadAhead(Step step, CpuFrameConverter converter, std::size_t depth);
  void run();
  void free_item(Item& item);  // caller holds mutex_

  Step step_;
  CpuFrameConverter converter_;  // the worker's
  const std::size_t depth_;

  std::mutex mutex_;
  std::condition_variable worker_wake_;  // room in the queue, resume, stop
  std::condition_variable owner_wake_;   // a result queued, the worker idle
  std::deque<Item> queue_;
  std::vector<gpu::TexturePtr> pool_;
  std::int64_t convert_from_ = std::numeric_limits<std::int64_t>::min();  // see convert_from()
  bool end_of_input_ = false;  // the step's flag; the worker's while running
  bool ended_ = false;         // the end result is queued
  bool paused_ = true;
  bool busy_ = false;          // the worker is inside a step
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace skylume
