#pragma once
// The times of a recording whose clock may jump (continuous_clock.hpp), read once through the
// whole file: where each key frame of its video stream lies in the file and on the carried clock,
// whether the clock jumps, and where the stream ends on it.
//
// A file whose clock jumps cannot be searched by its stamps (two places of a joined capture hold
// the same ones): a seek goes to the byte position of the key frame at or before the time asked
// for, and the clock is set as it was there when the file was read through. A file whose clock
// never jumps is sought the same way once read through: an MPEG-TS holds no index of its key
// frames, and FFmpeg's search of it by its stamps reads around the file and may land on a frame
// that is not a key frame.
//
// The reading runs on a thread of its own (carried_timeline_later), so that a file's first frame
// does not wait for it; whatever needs the timeline waits for it then. It stops, unfinished, once
// nothing holds it any more (every decoder that asked for it closed), and is begun again by the
// next one that asks.
//
// Thread-safety: carried_timeline and carried_timeline_later may run on any thread; their results
// are kept per file version (path, size, modification time) for the process, behind a lock, and
// shared read-only; a file version is read once however many ask for it at once.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/media/continuous_clock.hpp"

namespace skylume {

struct CarriedTimeline {
  struct KeyFrame {
    std::int64_t position = 0;  // of its packet in the file, in bytes
    // Its presentation stamp on the carried clock, in the stream's ticks (where pictures share
    // packets, no earlier than the next picture that is not a B-frame is decoded: FFmpeg may give
    // a key frame the stamp of a B-frame of its packet shown before it).
    std::int64_t stamp = 0;
    ContinuousClock::State clock;  // the clock as it was before this packet was read
  };
  std::vector<KeyFrame> key_frames;  // in file order
  bool jumps = false;                // the clock moved somewhere in the file
  // Some picture came out of a packet it shares with others (an MPEG-PS packs several into one,
  // stamping the first at most): FFmpeg dates such a picture from the ones read before it, and
  // after a seek, having read none, dates the pictures that follow up to a few frames late. The
  // pictures from a key frame sought by position are then dated from its stamp, each one that
  // shares a packet a frame's length after the one before, each other by its own stamp.
  bool shared_packets = false;
  // The end of the stream's last picture on the carried clock (its stamp plus its length, or one
  // frame period when its packet tells none; for pictures sharing packets, at least the last
  // stamped picture's decoding stamp plus a period per picture decoded from it on and its
  // reordering delay), in the stream's ticks; absent when no packet had a time.
  std::optional<std::int64_t> end_stamp;

  // The last key frame stamped at or before `stamp`, else the first; null when there is none.
  const KeyFrame* key_frame_before(std::int64_t stamp) const;
};

// Reads `path` (a local file) through, carrying its clock on, and maps its stream `stream_index`.
// Null when the file's format keeps one clock (no AVFMT_TS_DISCONT): its stamps are then searched
// as they are. A file that cannot be read gives null too (its decoder reports the error where it
// reads).
std::shared_ptr<const CarriedTimeline> carried_timeline(const std::string& path, int stream_index);

// A read-through on a thread of its own, shared by everyone who asked for that file version's;
// the reading goes on while one of them holds it.
class PendingTimeline {
public:
  PendingTimeline() = default;  // holds none
  bool valid() const { return reading_ != nullptr; }
  // Whether the result is known (get() gives it at once).
  bool ready() const;
  // The result, waited for.
  std::shared_ptr<const CarriedTimeline> get() const;

  struct Reading;

private:
  friend PendingTimeline carried_timeline_later(const std::string& path, int stream_index);
  std::shared_ptr<const Reading> reading_;
};

// carried_timeline, read on a thread of its own (or on this one when no thread can start).
PendingTimeline carried_timeline_later(const std::string& path, int stream_index);

// Test seam: `before_packet` runs on a read-through's thread before each packet it reads (it may
// wait there); `ended` once the reading ends, with whether it read the file to its end (false:
// stopped, nothing holding it). Empty functions: none. Not for production use.
struct ReadThroughObserver {
  std::function<void()> before_packet;
  std::function<void(bool read_to_end)> ended;
};
void observe_read_throughs(ReadThroughObserver observer);

}  // namespace skylume
