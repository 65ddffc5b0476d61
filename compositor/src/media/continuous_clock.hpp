#pragma once
// A recording's clock carried on across the jumps of a container that allows them.
//
// An MPEG-TS (or MPEG-PS) file is a stream of packets with a clock of its own: two captures joined
// with `cat` hold two clocks, the second starting again where the first did, and a broadcast
// capture may jump wherever its source was switched. Players read such a file as one recording,
// and so does the engine: where a stream's stamps jump by more than 10 s either way from where the
// stream was going (its last stamp plus the packet's length), or go back behind its last stamp
// (its decoding stamps by more than a millisecond, which never happens within a stream; its
// presentation stamps, when it has no others, by more than 0.1 s), the stamps from there on are
// moved so that the stream goes on from where it was (a sound whose clock starts again: from where
// it was less its encoder's priming, which then overlaps the sound before and is dropped in
// decoding). The clock is moved once per jump for the whole file, wherever each stream crosses
// it: a stream that jumps after another has moved the clock takes the same move when that puts it
// back on its way, its stamps then at most 10 s behind its last ones (so the streams of a
// joined capture keep their offsets to one another, however far a capture's sound runs past its
// last picture; the sound's overlap at a join is the audio decoding's and the copy's to cut), and
// its packets from before the jump keep the move they had. A stream whose first packet comes after the clock moved takes the
// clock's move, unless that puts it more than 10 s from the last packet read: it then starts
// beside that packet (as FFmpeg's tools start it). A stream whose stamps come back to the way they
// went before its last move (stamps that step back and forth on alternate packets: a packet that
// the move before puts where the stream is going, within half the move's length, and nearer than
// the move in force does) did not jump: the move is undone, the clock's with it while this
// stream's move is the clock's, so such stamps keep the place they have in the file, as FFmpeg's
// tools keep them. Pictures go on from their last one: where a sound made the move first (the next
// capture's sound starting before its picture), the pictures make their own when that one puts them
// off their way, and the sound takes theirs from its next packet on (its sound
// since then overlaps what follows, and is cut out as at any join). A picture whose presentation stamp crossed a jump its decoding stamp has not
// (a stream with B-frames switched between two packets' presentation and decoding times: the two
// stamps of one packet more than 10 s apart) is shown where the jump puts it: its presentation
// stamp takes the move its decoding stamp will take, worked out from the stream's reordering.
//
// Formats without AVFMT_TS_DISCONT keep their stamps as they are (the clock is inactive).
//
// Thread-safety: one clock per demuxer, used on the thread that reads its packets.

#include <cstdint>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace skylume {

class ContinuousClock {
public:
  // The farthest behind its last stamps a stream is put by the move another stream made at a
  // join (see above): as far as a stamp may move without being a jump, so that however far a
  // capture's sound runs past its last picture, the next capture's sound goes with its picture.
  static constexpr std::int64_t kLongestJoinOverlapUs = 10000000;

  // Inactive: carry() leaves every packet as it is.
  ContinuousClock() = default;
  // For the streams `format` has now (packets of streams added later keep their stamps); active
  // when its input format allows discontinuities.
  explicit ContinuousClock(const AVFormatContext* format);

  bool active() const { return active_; }

  // Moves the stamps of `packet` (of the format's stream packet->stream_index, in its time base)
  // onto the carried clock. True when the clock moved at this packet.
  bool carry(AVPacket* packet);

  // Where each stream was going; kept with a position of the file to read on from there (after a
  // seek to it) as the file was read the first time.
  struct State {
    std::int64_t latest_us = 0;  // the clock's move in force for streams that have not jumped
    std::uint32_t jumps = 0;     // the moves made so far
    bool sound_moved = false;    // the move in force was a sound's, no picture stream has taken it
    std::int64_t read_us = INT64_MIN;  // the last stamp read, of any stream, on the carried clock
    struct Stream {
      std::int64_t offset_us = 0;  // the move this stream's stamps take
      // Its last stamp on the carried clock (of a picture, that the container stated: see above);
      // INT64_MIN: none yet.
      std::int64_t last_us = INT64_MIN;
      std::int64_t reached_us = INT64_MIN;  // its last stamp, stated or worked out by FFmpeg
      std::int64_t next_us = INT64_MIN;  // where its next packet is expected
      std::int64_t step_us = 0;          // the last distance between two of its stamps
      // The move the stream had before its last one: undone when it puts a packet nearer where
      // the stream is going than the move in force does.
      std::int64_t before_offset_us = 0;
      // The clock's move before this stream's last move, and that move when the stream made it
      // (INT64_MIN when it took another stream's).
      std::int64_t before_latest_us = 0;
      std::int64_t made_us = INT64_MIN;
      // The largest lead of a presentation stamp over its decoding stamp seen (its reordering).
      std::int64_t reorder_us = 0;
      // The jump presentation stamps crossed ahead of the decoding stamps of their packets, while
      // those have yet to cross it; 0: none.
      std::int64_t crossing_us = 0;
      // Its move was replaced by the pictures' (see above): its next packet takes it as a join.
      bool rejoin = false;
    };
    std::vector<Stream> streams;
  };
  const State& state() const { return state_; }
  void restore(const State& state);
  // As made: unmoved, no stream expected anywhere. After a seek by time in a file whose clock
  // never jumps (a seek back would otherwise read as a jump).
  void reset();

  // Whether the clock has moved (at a packet carried, or in the state restored).
  bool moved() const { return state_.jumps > 0; }

private:
  bool active_ = false;
  std::vector<std::int64_t> time_base_num_;  // per stream
  std::vector<std::int64_t> time_base_den_;
  std::vector<std::int64_t> priming_us_;  // per stream: its encoder's priming (encoder_priming.hpp)
  std::vector<bool> pictures_;            // per stream: a video stream
  std::vector<bool> positioned_;          // per stream: a packet of it told its position in the file
  State state_;
};

}  // namespace skylume
