#pragma once
// The timestamps of a stream copy into Matroska, made so that the copy reads as its input does.
//
// A packet keeps its time unless Matroska cannot hold it as it is:
// - A container that counts in a few bits (MPEG-TS: 33 bits at 90 kHz, 26.5 hours) starts again
//   from 0 once past its range. Such stamps are unwrapped: each one is taken as the value, modulo
//   the range, nearest to its stream's previous one, the first of the input as it is stated, so
//   the copy's times run on without a jump and never below 0. (Such a container stores no stamp
//   below 0: one read there is the demuxer's own unwrapping of a wrap soon after the start.)
// - FFmpeg's Matroska reader places a block at its time minus the track's codec delay (Opus's
//   pre-skip) while its writer states the delay without adding it to the blocks: an Opus packet is
//   written that much later, so that the copy reads at the input's time.
// - A Matroska reader cannot date a block before 0 (a cluster's time is unsigned): an audio block
//   there is dated back from the ones after it, a video block stays without a time. Video packets
//   a player decodes without showing them (those an MP4 edit list puts before the start, flagged
//   discard) are moved to 0: the frame shown at 0, presented after them, stays the one shown. A
//   video packet to be shown before 0 cannot be copied: refused.
//
// `count_undated_packets` then reads back the head of the copy that may hold a block before 0 and
// counts the packets there that got no time.
//
// Thread-safety: one RemuxTiming per remux, used on one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

extern "C" {
struct AVPacket;
struct AVStream;
}

namespace skylume {

class RemuxTiming {
public:
  // One entry per output stream: the input stream it copies and the output stream. The output
  // streams' time bases are those the muxer chose (after avformat_write_header).
  void add_stream(const AVStream* input, const AVStream* output);

  // Converts a packet of output stream `index` from its input's time base to its output's and
  // makes its stamps fit as described above; an error for a packet that cannot be copied.
  [[nodiscard]] platform::Result<void> place(AVPacket* packet, int index);

  // Packets placed per output stream with a time before 0, or with none (see count_undated_packets).
  const std::vector<std::uint64_t>& undated_risk() const { return risk_; }
  bool any_without_time() const { return any_without_time_; }

private:
  struct Stream {
    const AVStream* input = nullptr;
    const AVStream* output = nullptr;
    std::int64_t wrap = 0;           // the input's range in its ticks; 0: none
    std::int64_t last = 0;           // the last unwrapped stamp, input ticks
    bool has_last = false;
    std::int64_t codec_delay = 0;    // output ticks added to every stamp
    bool video = false;
  };
  std::int64_t unwrap(Stream& s, std::int64_t ts);

  std::vector<Stream> streams_;
  std::vector<std::uint64_t> risk_;
  bool any_without_time_ = false;
  // The first unwrapped stamp of the input, in seconds: a stream's first stamp is taken nearest it.
  double origin_s_ = 0.0;
  bool has_origin_ = false;
};

// Reads the copy at `path` (through open_local_input's rules: a local path) and counts the packets
// that come without a presentation time, reading until every stream has given `risk[i]` packets,
// or to the end when `whole`. Success with the count; an error when the copy cannot be read.
[[nodiscard]] platform::Result<std::uint64_t> count_undated_packets(const std::string& path,
                                                                   const std::vector<std::uint64_t>& risk,
                                                                   bool whole);

}  // namespace skylume
