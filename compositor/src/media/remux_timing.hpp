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
//   discard) are moved to 0: the frame shown at 0, presented after them, stays the one shown. So
//   are the video packets without a time before a video stream's first dated one (a Matroska
//   input's blocks before 0, kept for decoding by a cut made with `-avoid_negative_ts disabled`).
//   A video packet to be shown before 0 cannot be copied: refused.
// - A clock that jumps is carried on before (continuous_clock.hpp, in the remux). Stamps that
//   still go back by less than 0.1 s (a capture's sound overlapping the next one's at a join) are
//   written at the last time, as FFmpeg's tools write them; stamps that go back further, a video
//   packet without a time after the stream's first dated one, and a picture to be shown before it
//   is decoded are refused in words, naming the input, before the muxer sees them.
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
  // `input_path` names the input in the refusals.
  explicit RemuxTiming(std::string input_path) : input_path_(std::move(input_path)) {}

  // One entry per output stream: the input stream it copies and the output stream. The output
  // streams' time bases are those the muxer chose (after avformat_write_header). With
  // `guessed_dts` (a video of an input that stores no decoding stamps, whose pictures the probe
  // never read: FFmpeg's guesses then ignore its reordering) a video packet's decoding stamp is dropped for the
  // muxer to work out from the presentation stamps and the output's video_delay.
  void add_stream(const AVStream* input, const AVStream* output, bool guessed_dts = false);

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
    bool drop_dts = false;           // video of an input whose decoding stamps are guessed
    bool dated = false;              // a packet with a time was placed
    std::int64_t last_dts = 0;       // the last decoding stamp placed, output ticks
    bool has_last_dts = false;
    std::uint64_t placed = 0;        // packets placed
  };
  platform::Error refusal(const std::string& cause) const;
  std::int64_t unwrap(Stream& s, std::int64_t ts);

  std::string input_path_;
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
