#pragma once
// The sound a stream copy leaves out where two joined captures' sounds overlap.
//
// At a join of two captures the first one's sound may run past its last picture; the carried clock
// (continuous_clock.hpp) puts the next capture's sound with its picture, up to 10 s behind
// the end of the sound before. A Matroska track cannot go back in time, and the sound that goes
// with the new picture is the one to keep: the last 10 s of each sound stream are held, and a
// packet stamped more than 0.1 s behind the latest one held drops the held packets that start at
// or after it (the first capture's sound past the join). What still overlaps then (less than a
// packet) is written as the copy's timing writes any small step back (remux_timing.hpp), and so is
// the overlap at a join of 0.1 s or less, which is not cut (an encoder's priming).
//
// Packets of other streams pass straight through.
//
// Thread-safety: one per copy, used on one thread.

#include <cstdint>
#include <deque>
#include <vector>

#include "compositor/src/media/presentation_stamps.hpp"

extern "C" {
struct AVFormatContext;
}

namespace skylume {

class JoinedSoundCut {
public:
  // For the streams `format` has now (the audio ones are held).
  explicit JoinedSoundCut(const AVFormatContext* format);

  // Takes `packet` and appends to `ready` the packets that can no longer be cut, in their order
  // within their stream.
  void push(OwnedPacket packet, std::vector<OwnedPacket>& ready);
  // At the end of the input: hands back what is still held.
  void finish(std::vector<OwnedPacket>& ready);

private:
  struct Stream {
    bool audio = false;
    std::int64_t hold = 0;   // the longest overlap at a join, in the stream's ticks
    std::int64_t small = 0;  // 0.1 s, in the stream's ticks
    std::deque<OwnedPacket> held;
  };
  std::vector<Stream> streams_;
};

}  // namespace skylume
