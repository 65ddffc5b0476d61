#pragma once
// The GIF export's frame encoder, pipelined across frames: the same bytes as GifFrameEncoder, frame
// for frame, with the mapping, LZW and frame assembly of up to kFramesInFlight frames running at
// once on a few threads made once per encoder.
//
// Once its palette is known a frame depends on no other, so the caller's thread keeps what is done
// in order (the palette, rebuilt on frames 0, 30, 60, ..., and the writing, in frame order) and
// hands each frame whole to one worker, which maps it on its own thread (Floyd–Steinberg one row
// at a time, or nearest colour). A worker that the system pre-empts delays its own frame only,
// where threads sharing the rows of one frame all wait for the slowest.
//
// Memory: each frame in flight holds its RGBA pixels and its finished bytes (the LZW data, at most
// 1.5 bytes a pixel); each worker one byte a pixel of indices and its LZW data (export_limits
// counts them in the GIF export's cost per pixel).
//
// Thread-safety: create, encode, finish and the destructor are called by one thread (the export's
// worker thread), which is also the only one that touches the file writer and calls `cancelled`.
// The destructor stops the workers, dropping the frames not yet written, and joins them.
// Failures are values: an encoder that cannot be allocated or started, a write error, a
// cancellation; after one, the encoder only answers with that error and is to be destroyed.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "compositor/src/export/gif_encoder.hpp"
#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/gif_palette.hpp"
#include "platform/error/error.hpp"

namespace skylume::gif {

class GifFramePipeline {
public:
  // Frames handed over and not yet written (export_limits counts their memory per pixel).
  static constexpr std::size_t kFramesInFlight = 4;

  // The encoder of frames of width × height pixels with `workers` threads (0: as many as the
  // machine has, up to kFramesInFlight). Refusals: those of GifFrameEncoder::create (same texts);
  // "gif: cannot start the encoder threads" when not one thread can be made.
  [[nodiscard]] static platform::Result<std::unique_ptr<GifFramePipeline>> create(std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::uint32_t fps, bool dither,
                                                                                  unsigned workers = 0);
  ~GifFramePipeline();
  GifFramePipeline(const GifFramePipeline&) = delete;
  GifFramePipeline& operator=(const GifFramePipeline&) = delete;

  // Takes frame `index` (`rgba`: width × height × 4 bytes, top row first; indices increase by one
  // from 0) for encoding, after writing to `writer` the earlier frames that are finished, waiting
  // for the oldest when kFramesInFlight are in flight. `cancelled` is asked on entry and before
  // each frame is written: when it answers true, nothing more is written and the result is the
  // cancellation error. A wrong size is refused with GifFrameEncoder::encode's text.
  [[nodiscard]] platform::Result<void> encode(std::vector<std::uint8_t> rgba, std::uint64_t index,
                                              GifFileWriter& writer, const std::function<bool()>& cancelled);

  // Waits for the frames in flight and writes them, in order (cancellation as in encode).
  [[nodiscard]] platform::Result<void> finish(GifFileWriter& writer, const std::function<bool()>& cancelled);

  // Sum of the delays written so far, in hundredths of a second.
  std::uint64_t delay_total() const { return delay_total_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

private:
  // A frame in flight: given by the caller's thread (state queued), encoded by a worker (done),
  // written by the caller's thread (free).
  struct Slot {
    enum class State { free, queued, done } state = State::free;
    std::vector<std::uint8_t> rgba;
    Palette palette{};
    std::uint16_t delay = 1;
    std::vector<std::uint8_t> bytes;  // the finished frame
  };
  struct Free {
    void operator()(void* p) const;
  };
  // One worker's scratch, calloc'd with the encoder: a frame buffer the system cannot provide is a
  // refusal, not an exception or a crash.
  struct Scratch {
    std::unique_ptr<std::uint8_t[], Free> indices;
    std::unique_ptr<float[], Free> errors;  // absent without dithering
    LzwCoder coder;
    std::vector<std::uint8_t> lzw;
  };

  GifFramePipeline() = default;
  void work(Scratch& scratch);
  void encode_slot(Slot& slot, Scratch& scratch) const;
  // Writes the oldest frame in flight; waits for it when `wait`, else writes only a finished one.
  // Returns whether a frame was written.
  platform::Result<bool> write_oldest(GifFileWriter& writer, const std::function<bool()>& cancelled, bool wait);
  // Keeps `error` as the answer to every later call and stops the workers.
  std::unexpected<platform::Error> failed(platform::Error error);
  void stop();

  std::uint32_t width_ = 0, height_ = 0, fps_ = 1;
  bool dither_ = true;
  std::size_t pixels_ = 0;
  Palette palette_{};
  std::uint64_t delay_total_ = 0;
  std::uint64_t submitted_ = 0, written_ = 0;  // frames handed to the workers, frames written
  std::optional<platform::Error> failure_;

  std::mutex mutex_;
  std::condition_variable queued_;    // a frame was queued, or the workers are to stop
  std::condition_variable finished_;  // a worker finished a frame
  std::deque<Slot*> queue_;
  bool stopping_ = false;
  std::array<Slot, kFramesInFlight> slots_;
  std::vector<std::unique_ptr<Scratch>> scratch_;
  std::vector<std::thread> threads_;
};

}  // namespace skylume::gif
