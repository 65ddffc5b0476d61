#pragma once
// Tempo change of a speed segment's audio: the audio is fitted to exactly the number of samples
// the segment's output frames last, keeping its pitch, and joined to the segments around it as one
// recording.
//
// The rule for joins, the one place where they are made: every segment's sound starts and ends on
// the recording at its exact place. A segment whose lengths differ by less than two samples is the
// recording itself. Any other is stretched by a WSOLA whose frames follow a time map from the
// segment's output to its recording: the recording before the slice at speed 1 (so the first frames
// are the recording as it is and the stretch takes over from it in phase), the slice at its speed,
// the recording after it at speed 1 again. A transient (a click, a hit) is pinned: the frames that
// read it keep speed 1 around it, so it is heard once and where the speed puts its first sample
// (within kPinnedSearch), and never repeated or skipped by the windows. After the slice's end the stretched sound runs on
// the recording a small lag (at most kSearch) from its exact place, whatever phase the stretch
// reached; the segment is read from the stretched sound at the rate that brings that lag back to 0
// by its last sample (a change of pitch of lag / target: at most 1 % for a second, and for a tone
// at most half its period over the target), and its first and last 5 ms are cross-faded into the
// recording's own samples there, two sounds in phase. So the sound at speed 1 after any region is
// the recording at its place, with nothing carried from one segment to the next.
//
// Frames are compared on the sum of the channels' correlations, so stereo of any phase relation
// (channels that cancel in their sum, different pitches) stays in phase channel by channel.
//
// Nothing here fails; libavfilter is not used. Audio is 48 kHz stereo 32-bit float, one vector per
// channel (PlanarAudio with two channels). Every function is reentrant and shares nothing; the clip
// audio jobs call them on their own threads.

#include <cstdint>
#include <vector>

#include "compositor/src/media/audio.hpp"

namespace skylume {

// The recording around a segment's slice: `before` ends where the slice starts and `after` starts
// where it ends. Either may be null or shorter than segment_context_samples: beyond the
// recording's samples given, mirror images of the outermost ones stand in.
struct SliceSurroundings {
  const PlanarAudio* before = nullptr;
  const PlanarAudio* slice = nullptr;
  const PlanarAudio* after = nullptr;
};

// WSOLA's frames: Hann windows of kFrame samples every kFrame / 2 output samples, each read from
// within kSearch samples of where the time map puts it (kPinnedSearch for a frame at a transient).
inline constexpr std::int64_t kFrame = 1920;
inline constexpr std::int64_t kSearch = 480;
inline constexpr std::int64_t kPinnedSearch = 48;
// A transient is held at speed 1 from 1 ms before its first sample to 2.5 ms after its end.
inline constexpr std::int64_t kHoldBefore = 48;
inline constexpr std::int64_t kHoldAfter = 120;

// The samples of the recording read on each side of a slice (200 ms).
inline constexpr std::uint64_t kSegmentContext = 9600;

// How many samples of the recording before and after a slice of `source` samples fitted to
// `target` samples the fitting reads: kSegmentContext, 0 when there is nothing to fit.
std::uint64_t segment_context_samples(std::uint64_t source, std::uint64_t target);

// One speed segment of a clip fitted to exactly `target` samples per channel (two channels) by the
// rule above. An empty slice gives target zeros; target 0 gives two empty channels; a slice whose
// second channel is missing or shorter is read with zeros there.
// Throws std::length_error or std::bad_alloc, before any work, when `target` samples cannot be held
// (the clip audio job turns that into a silent clip).
PlanarAudio fit_segment_in_context(const SliceSurroundings& around, std::uint64_t target);

// The same for a slice on its own (mirror images of its ends stand in for the recording around it).
PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target);

// A transient of the recording around a slice: where its first sample is, and how long it stays
// loud (samples, relative to the slice's first).
struct Transient {
  std::int64_t at = 0;
  std::int64_t length = 0;
};

// The transients of `x` (two channels; index 0 of x is `origin` of the slice) whose first sample
// lies in [from, to): 2.5 ms blocks whose energy rises more than tenfold over the 20 ms before them,
// above -40 dBFS; the first sample is the first above a quarter of the block's peak. One per 20 ms.
std::vector<Transient> find_transients(const PlanarAudio& x, std::int64_t origin, std::int64_t from, std::int64_t to);

// The time map of a segment of `source` samples fitted to `target`: knots (input sample, output
// sample) from (0, 0) to (source, target), straight between them, speed 1 before the first and after
// the last. Each transient gets a stretch at speed 1 from kFrame / 2 + kSearch + kPinnedSearch
// before it to as long after its end, its first sample at its place at the segment's speed (before
// the slice or after it: at speed 1), shortened where the slice or the transient before leave less
// room.
struct TimeMap {
  struct Knot {
    double in = 0.0;
    double out = 0.0;
  };
  std::vector<Knot> knots;
  // Output intervals [from, to) whose frames are read at speed 1 around a transient.
  struct Interval {
    double from = 0.0;
    double to = 0.0;
  };
  std::vector<Interval> pinned;
  double source = 0.0;
  double target = 0.0;
  // The input sample output sample `o` reads.
  double input_at(double o) const;
  bool is_pinned(double o) const;
};
TimeMap make_time_map(std::int64_t source, std::int64_t target, const std::vector<Transient>& transients);

}  // namespace skylume
