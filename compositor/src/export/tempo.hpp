#pragma once
// Tempo change of a speed segment's audio: the audio is fitted to exactly the number of samples
// the segment's output frames last, keeping its pitch, and joined to the segments around it as one
// recording.
//
// The rule for joins, the one place where they are made: every segment's sound starts and ends on
// the recording at its exact place. A segment whose lengths differ by less than two samples is the
// recording itself. Any other is stretched by a WSOLA whose frames follow a time map: the recording
// before the slice at speed 1 (so the stretch takes over from it in phase), the slice at its speed,
// the recording after it at speed 1 again. Frames are matched over the half they overlap (a voice
// whose pitch moves keeps its level) on the sum of the channels' correlations (stereo of any phase
// relation stays in phase channel by channel), on the harmonic part of the sound (what holds its
// pitch: a pad under hi-hats, a tone beside clicks in the other channel), and each overlap keeps the
// power of the two sounds it joins however alike they are (noise, applause). Transients (a click, a
// key, a consonant) are found in the percussive part (harmonic_percussive.hpp), so a louder steady
// sound neither hides one nor moves its first sample. Each one standing apart is taken out of the
// sound the stretch reads (its percussive share only, so the sound under it goes on) and laid back
// once, added at its place at speed 1: heard once at its place however dense the clicks or short
// the segment. Dense or lasting hits (applause, rain) are a texture, stretched with the rest. After
// the slice's end the stretched sound runs on the recording a small lag from its place; the segment
// is read at the rate that brings it back by its last sample (changed by at most 0.7 %, 12 cents)
// and its first and last 5 ms are cross-faded into what the stretch read there (the recording less
// the transients laid, so a click near the end is not heard again from it). So the sound at speed 1
// after any region is the recording at its place, with nothing carried from one segment to the next.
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
// within kSearch samples of where the time map puts it.
inline constexpr std::int64_t kFrame = 1920;
inline constexpr std::int64_t kSearch = 480;
// A transient is laid (or held, in a time map) from 1 ms before its first sample to 2.5 ms after its
// end.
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
// Throws std::length_error, before any work, when `target` samples cannot be held, and
// std::bad_alloc when memory runs out (the clip audio job turns either into a silent clip).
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
// lies in [from, to): 2.5 ms blocks above -40 dBFS whose energy of first differences (the sound's
// rise, so that a click stands out over a louder voice) rises more than tenfold over the 20 ms
// before them; the first sample is the first above a quarter of the block's peak, the length as long
// as the blocks stay within 18 dB of it, at most 20 ms. The next is looked for from the end of one.
std::vector<Transient> find_transients(const PlanarAudio& x, std::int64_t origin, std::int64_t from, std::int64_t to);

// The time map of a segment of `source` samples fitted to `target`: knots (input sample, output
// sample) from (0, 0) to (source, target), straight between them, speed 1 outside (the fitting
// passes no transients: it lays them apart from the stretch). Each transient given
// is held at speed 1 from kHoldBefore before it to kHoldAfter after its end, its first sample where
// the segment's speed puts it (before the slice: at speed 1), less where the slice leaves less room;
// one whose hold would start inside the one before ends that one there, where it is long enough.
struct TimeMap {
  struct Knot {
    double in = 0.0;
    double out = 0.0;
  };
  std::vector<Knot> knots;
  // Output intervals [from, to) held at speed 1 around a transient, one after another.
  struct Interval {
    double from = 0.0;
    double to = 0.0;
  };
  std::vector<Interval> pinned;
  double source = 0.0;
  double target = 0.0;
  // The input sample output sample `o` reads.
  double input_at(double o) const;
};
TimeMap make_time_map(std::int64_t source, std::int64_t target, const std::vector<Transient>& transients);

}  // namespace skylume
