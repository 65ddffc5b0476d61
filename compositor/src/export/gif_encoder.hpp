#pragma once
// The animated GIF89a file as the GIF export writes it, and the per-frame encoder.
//
// File layout: "GIF89a"; a logical screen descriptor without a global colour table; a NETSCAPE2.0
// loop extension; per frame a graphic control extension (no transparency, disposal 0, the frame's
// delay), a full-canvas image descriptor with a 256-entry local colour table and LZW data (minimum
// code size 8) in sub-blocks; the trailer 0x3B. Every frame carries its own colour table.
//
// The palette is rebuilt by median cut on frames 0, 30, 60, ... of the export (frame indices count
// over all clips) and kept in between; pixels are mapped by nearest colour or Floyd–Steinberg.
//
// Thread-safety: a GifFrameEncoder is used by one thread (the export's worker thread).
// Failures are values: an encoder that cannot be allocated, a write error, a cancellation.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "compositor/src/export/gif_lzw.hpp"
#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/gif_palette.hpp"
#include "platform/error/error.hpp"

namespace skylume::gif {

// The error of a cancelled GIF export: its text is "GIF export cancelled".
platform::Error gif_export_cancelled();
bool is_gif_export_cancelled(const platform::Error& error);

// Delay of frame `index` in hundredths of a second: D(i + 1) − D(i) with D(k) = (200k + f) / (2f),
// the presentation time of frame k rounded to the nearest hundredth (halves up), f = fps or 1 when
// 0; a delay of 0 is written as 1 and one above 65535 as 65535.
std::uint16_t frame_delay(std::uint32_t fps, std::uint64_t index);

// The frame sizes the file can describe: a width or height of 0 is "gif: dimensions must be > 0
// (got WxH)", one above 65535 "gif: dimensions must be at most 65535 (got WxH)".
[[nodiscard]] platform::Result<void> check_gif_dimensions(std::uint32_t width, std::uint32_t height);

// Header, logical screen descriptor and loop extension (loop_count 0 = forever).
[[nodiscard]] platform::Result<void> write_gif_header(GifFileWriter& writer, std::uint16_t width,
                                                      std::uint16_t height, std::uint16_t loop_count);

// One frame as the file stores it, replacing `out`: the graphic control extension with `delay`, the
// image descriptor of a width × height image, `palette` as its local colour table and `lzw` (the
// packed codes of its indices) in sub-blocks.
void assemble_gif_frame(std::uint32_t width, std::uint32_t height, std::uint16_t delay, const Palette& palette,
                        std::span<const std::uint8_t> lzw, std::vector<std::uint8_t>& out);

class GifFrameEncoder {
public:
  // The encoder of frames of width × height pixels. Refused before anything is allocated: a size
  // check_gif_dimensions refuses, with its error; a frame whose buffers cannot be allocated is
  // "gif: cannot allocate frame buffers for WxH".
  [[nodiscard]] static platform::Result<GifFrameEncoder> create(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t fps, bool dither);

  // Encodes frame `index` from `rgba` (width × height × 4 bytes, top row first) and appends it to
  // `writer`. `cancelled` is asked once after the mapping: when it answers true, nothing of this
  // frame is written and the result is the cancellation error. A write error may leave part of the
  // frame in the file.
  [[nodiscard]] platform::Result<void> encode(std::span<const std::uint8_t> rgba, std::uint64_t index,
                                              GifFileWriter& writer, const std::function<bool()>& cancelled);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Sum of the delays written so far, in hundredths of a second.
  std::uint64_t delay_total() const { return delay_total_; }
  const Palette& palette() const { return palette_; }
  std::span<const std::uint8_t> indices() const { return {indices_.get(), pixels_}; }

private:
  GifFrameEncoder() = default;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 1;
  bool dither_ = true;
  Palette palette_{};
  struct Free {
    void operator()(void* p) const;
  };
  // calloc'd: a frame buffer the system cannot provide is a refusal, not an exception or a crash.
  std::unique_ptr<std::uint8_t[], Free> indices_;
  std::size_t pixels_ = 0;
  // The dithering's error rows (floyd_steinberg_error_floats), made once with the encoder and
  // absent without dithering; calloc'd like indices_.
  std::unique_ptr<float[], Free> errors_;
  std::size_t error_floats_ = 0;
  std::vector<std::uint8_t> lzw_;    // packed codes of the frame being written
  std::vector<std::uint8_t> frame_;  // the frame's bytes, written to the file at once
  LzwCoder coder_;
  std::uint64_t delay_total_ = 0;
};

}  // namespace skylume::gif
