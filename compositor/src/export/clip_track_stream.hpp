#pragma once
// The clips' sound track of a video export read in order, a block at a time: the samples that
// clip_audio_job, layout_clip_audio and concat_clip_audio give over whole buffers, made as they are
// read so that an export holds a few blocks of sound however long it is.
//
// ClipAudioStream is one clip's audio: its source range decoded as it is read (AudioRangeReader)
// into a window that keeps the recording around the current segment, each speed segment that keeps
// its length (source and output lengths within a sample) copied as it comes, each segment whose
// speed changes its length read whole with the recording around it and fitted by
// fit_segment_in_context (each segment starting and ending on the recording's own samples), then
// the clip's loudness gain. ClipTrackStream lays the clips end to end in their slots, each cut or
// padded to its slot, and fades every boundary but those between clips that continue one recording
// (mark_continuing_clips); a clip's decoder is opened when the track reaches its slot and closed at
// the slot's end.
//
// Failure: nothing here fails the export. A clip whose audio cannot be opened is silent with the
// lines clip_audio_job prints; a clip whose decoding fails part way keeps what it had read and is
// silent from there, with the same "décodage audio du clip #{} échoué ({}); silence conservé" line;
// a segment too long to be fitted in memory silences the rest of its clip with the "trop longue
// pour la mémoire" line.
//
// Memory: what a clip's decoder converted ahead of the reading, the window (up to kSegmentContext
// samples behind the reading, and a segment whose speed changes its length with kSegmentContext
// after it), that segment's result, and the caller's blocks.
//
// Thread-safety: each object is used by one thread; they share only the process-wide loudness cache.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/export/clip_audio.hpp"
#include "compositor/src/media/audio.hpp"

namespace skylume {

class ClipAudioStream {
public:
  // Opens the clip's source range and measures (or finds in the cache) its loudness gain; prints
  // the warning lines of an audio that cannot be opened.
  explicit ClipAudioStream(ClipAudioJob job);

  // The sum of the segments' output lengths: what clip_audio_job's channels hold.
  std::uint64_t length() const { return length_; }

  // The next n samples of each channel; zeros past the clip's audio and where it is silent.
  void read(float* left, float* right, std::size_t n);

private:
  void open_segment();
  // Up to n samples of the current segment; returns how many.
  std::size_t read_segment(float* left, float* right, std::size_t n);
  // Reads the decoded range into the window up to position `end` (or the range's end).
  void fill_window(std::uint64_t end);
  // Samples [from, from + n) of the decoded range into the buffers, zeros outside it.
  void copy_window(std::int64_t from, std::size_t n, float* left, float* right);
  // The samples [from, to) of the decoded range as two channels.
  PlanarAudio window_part(std::int64_t from, std::int64_t to);
  // Drops what lies before `from` once it outgrows what the window holds after it.
  void forget_before(std::int64_t from);
  void go_silent();

  ClipAudioJob job_;
  std::optional<AudioRangeReader> reader_;
  std::uint64_t available_ = 0;  // samples of the decoded range
  std::uint64_t length_ = 0;
  ClipSoundPlan plan_;  // what each segment reads and gives (plan_clip_sound)
  float factor_ = 1.0f;
  bool gain_ = false;

  // The decoded range read so far, from window_base_: the recording around the current segment
  // that its fitting reads, and what a segment kept at its length copies.
  PlanarAudio window_ = PlanarAudio(2);
  std::uint64_t window_base_ = 0;

  std::size_t segment_ = 0;    // the current segment
  bool segment_open_ = false;
  std::uint64_t target_ = 0;   // samples the current segment gives
  std::uint64_t given_ = 0;    // samples of the current segment given so far
  std::int64_t copy_from_ = 0; // a segment kept at its length: where it reads the range
  bool silent_segment_ = false; // the segment lies wholly past the decoded range
  bool fitted_ = false;        // the segment's speed changes its length: `fitted_audio_` holds it whole
  PlanarAudio fitted_audio_;
  std::vector<float> scratch_;
};

class ClipTrackStream {
public:
  // `jobs` has one entry per slot of `layout`: the clip's job, or none for a clip without audio.
  // The slots that continue the one before are marked here (mark_continuing_clips).
  ClipTrackStream(ClipAudioLayout layout, std::vector<std::optional<ClipAudioJob>> jobs);

  std::uint64_t length() const { return layout_.total; }

  // Writes the next min(n, length - position) samples of each channel and returns that count.
  std::size_t read(float* left, float* right, std::size_t n);

private:
  // The fade length of the boundary after slot i (0 when there is none).
  std::uint64_t fade_after(std::size_t i) const { return i < fades_.size() ? fades_[i] : 0; }

  ClipAudioLayout layout_;
  std::vector<std::optional<ClipAudioJob>> jobs_;
  std::vector<std::uint64_t> fades_;
  std::uint64_t position_ = 0;
  std::size_t slot_ = 0;
  std::optional<ClipAudioStream> clip_;  // the audio of slot_, open while it is read
};

// Measures the loudness gains of the export's clips on threads beside the video walk, so that the
// clips' streams find them in the cache. At most kMaxRunningAudioJobs run at once (the oldest is
// joined when another would start); the destructor joins the rest. Used by one thread.
class LoudnessPrefetch {
public:
  LoudnessPrefetch() = default;
  LoudnessPrefetch(const LoudnessPrefetch&) = delete;
  LoudnessPrefetch& operator=(const LoudnessPrefetch&) = delete;
  ~LoudnessPrefetch();

  // Starts the measurement of `path`'s gain (nothing when it cannot be started); `stop` ends it
  // early, leaving the gain unmeasured.
  void start(const std::string& path, const StopRequested& stop = {});

private:
  std::vector<std::thread> running_;  // oldest first
};

}  // namespace skylume
