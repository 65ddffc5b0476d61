#pragma once
// The clips' sound track of a video export over whole buffers, in two stages.
//
// During a timeline walk, spawn_clip_audio_job (a per-clip callback) records each clip's output
// frame count and starts one job thread per clip that has audio and frames: the job decodes the
// clip's source range, fits each speed segment's audio to the segment's output length and applies
// the clip's loudness gain. At most four jobs run at once; the oldest is joined when a fifth would
// start. After the walk, join_all_audio_jobs and take_clip_audio_results collect the outcomes,
// layout_clip_audio sizes one slot per clip from its frames and concat_clip_audio lays the clips end
// to end with short fades at every boundary but those between clips that continue one recording
// (mark_continuing_clips).
//
// The video export reads the same track block by block instead (ClipTrackStream), which holds a
// few blocks rather than the whole track; it takes its layout from layout_clip_audio. These
// whole-buffer stages are the reference its samples are checked against.
//
// Nothing here fails the export: a clip whose audio cannot be decoded, whose lengths cannot be
// allocated, or whose job ends abnormally stays silent for its length, with a warning line on
// standard error.
//
// Thread-safety: AudioJobQueue and the functions taking it are used by the export's worker thread
// only. Each job owns its ClipAudioJob and buffers; it shares only the process-wide loudness cache,
// and hands its outcome back through its thread's join.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/media/audio.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "platform/error/error.hpp"

namespace skylume {

inline constexpr std::size_t kMaxRunningAudioJobs = 4;

// What one job needs, moved into its thread.
struct ClipAudioJob {
  std::string path;           // the clip's screen recording, whose audio streams are decoded
  double source_start = 0.0;  // seconds: the clip's sourceStartSec
  double source_end = 0.0;    // seconds: the clip's effective end as the walk settled it
  std::vector<SpeedSegment> segments;
  std::uint64_t clip_index = 0;
  std::int32_t fps = 0;       // the export frame rate
  StopRequested stop;         // ends the wait for the clip's loudness when the export is abandoned
  // The next clip carries on this one's recording from source_end (continue_clip_jobs).
  bool continued = false;
};

// How one speed segment of a clip makes its sound: `source` samples of the clip's decoded range
// from `offset`, fitted to the `target` samples its frames last (segment_output_samples).
struct SegmentSound {
  std::uint64_t offset = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  bool operator==(const SegmentSound&) const = default;
};

// A clip's sound: one entry per segment, and the source range decoded for them.
struct ClipSoundPlan {
  std::vector<SegmentSound> segments;
  double range_end = 0.0;  // seconds: the end of the range decoded from the job's source_start
};

// Each segment reads its own source length from where the earlier ones' nominal lengths end. The
// clip's frames end on the output's frame grid, not where its source ends: the last frame's slot
// runs past the source's end (the clip ends inside a frame) or stops short of it. So the last
// segment reads what its output length covers at its speed, round(target × speed) samples, and the
// range is decoded that far: the slot is filled with the recording's sound after the end (silence
// where it has none) and the segment keeps its speed exactly, rather than the whole segment being
// stretched to the frames' length. Except where the next clip carries on the recording from the
// clip's end (ClipAudioJob::continued) and the last segment is stretched anyway (a speed other than
// 1): that segment ends where the next clip starts, fitted to its frames' length (off its speed by
// at most half a frame), so that the two join as one recording rather than the next one going
// back over what this one read past its end. No segments: an empty plan ending at the job's end.
// Each segment is fitted with fit_segment_in_context, with the decoded range around its slice, so
// the segments join as a continuous recording. Nothing outside the range is read: the sound before
// and after the clip stays out of it.
ClipSoundPlan plan_clip_sound(const ClipAudioJob& job);

// The body of a job thread: the clip's audio (two channels, the sum of its segments' output
// lengths), or none when it has no decodable audio (a warning line is printed). Any thread.
std::optional<PlanarAudio> clip_audio_job(const ClipAudioJob& job);

// One clip's outcome: pending until its job is joined, then none (no audio) or audio.
struct ClipAudioResult {
  enum class State { pending, none, audio };
  State state = State::pending;
  PlanarAudio audio;
};
using ClipAudioResults = std::vector<ClipAudioResult>;

// The running jobs (oldest first, at most kMaxRunningAudioJobs) and one result slot per clip.
// Destroying a queue that still holds jobs abandons it: each is waited for, oldest first, and its
// outcome discarded (a job that ended abnormally prints its line).
class AudioJobQueue {
public:
  explicit AudioJobQueue(std::size_t clip_count);
  ~AudioJobQueue();
  AudioJobQueue(const AudioJobQueue&) = delete;
  AudioJobQueue& operator=(const AudioJobQueue&) = delete;

  std::size_t running() const { return jobs_.size(); }

  // Starts `job` on a new thread, joining the oldest jobs first while the queue is full. A thread
  // that cannot be started leaves the clip silent with a warning line.
  void start(ClipAudioJob job);

  // Removes the oldest job, waits for it and stores its outcome in its clip's slot (an index beyond
  // the slots discards it). A job that ended abnormally prints its line and leaves the slot
  // pending. Nothing with an empty queue.
  void join_oldest();

  // Joins every job, then takes the slots out (the queue keeps empty slots).
  ClipAudioResults join_all();

  struct Running;  // a started thread and the place its outcome is written

private:
  std::vector<std::unique_ptr<Running>> jobs_;
  ClipAudioResults slots_;
};

// The export's per-clip callback: stores `frames` in frame_counts[clip_index] (grown as needed);
// when frames is not 0 and the clip has audio, starts a ClipAudioJob for the clip's screen
// recording from `source_start_sec` to `effective_end` with a copy of `segments`. Always succeeds.
platform::Result<void> spawn_clip_audio_job(AudioJobQueue& queue,
                                            std::vector<std::uint64_t>& frame_counts,
                                            std::uint64_t clip_index, double effective_end,
                                            std::uint64_t frames,
                                            std::span<const SpeedSegment> segments,
                                            const std::string& screen_path,
                                            double source_start_sec, bool has_audio,
                                            std::int32_t fps);

// Waits for the oldest running job and stores its outcome (see AudioJobQueue::join_oldest).
void join_oldest_audio_job(AudioJobQueue& queue);

// Joins every remaining job, oldest first, and takes the result slots out.
ClipAudioResults join_all_audio_jobs(AudioJobQueue& queue);

// One entry per slot: the audio, or none (also for a slot still pending).
std::vector<std::optional<PlanarAudio>> take_clip_audio_results(ClipAudioResults slots);

// A clip's place in the clips' track.
struct ClipAudioSlot {
  std::uint64_t offset = 0;  // samples: the sum of the earlier slots' lengths
  std::uint64_t length = 0;  // samples: round(frames / fps × 48000), 0 when fps <= 0
  bool silent = false;       // the clip has no audio
  // The clip's sound carries on the previous slot's recording from the sample where it ended (the
  // same file, the next clip starting where the previous one's sound ends): no fade between them.
  bool continues = false;
  bool operator==(const ClipAudioSlot&) const = default;
};

struct ClipAudioLayout {
  std::vector<ClipAudioSlot> slots;
  std::uint64_t total = 0;  // samples
};

// One slot per clip (frame_counts and has_audio are indexed alike; a missing flag counts as no
// audio). Lengths and offsets saturate.
ClipAudioLayout layout_clip_audio(std::span<const std::uint64_t> frame_counts,
                                  const std::vector<bool>& has_audio, std::int32_t fps);

// Marks each job whose next job carries on its recording (ClipAudioJob::continued): both have a
// job, the same file, and the next one starts within half a sample of where this one ends. Called
// before the jobs' sound is planned, so that mark_continuing_clips finds such clips joined
// (ClipTrackStream does, with every clip known; a job spawned during the walk is made before its
// next clip is known and reads what its frames cover).
void continue_clip_jobs(std::span<std::optional<ClipAudioJob>> jobs);

// Marks each slot whose clip continues the previous slot's clip (ClipAudioSlot::continues): both
// have audio and a job (`jobs` indexed as the slots), the same file, the previous one's sound fills
// its slot exactly and ends within half a sample of where the next one starts in the recording.
// Every segment starts and ends on its recording's own sample (tempo.hpp), so two such clips are
// one recording cut in two and join without a fade.
void mark_continuing_clips(ClipAudioLayout& layout, std::span<const std::optional<ClipAudioJob>> jobs);

// The clips' track: two channels of layout.total samples, each clip's audio copied into its slot
// (cut to it; shorter audio leaves zeros) and every boundary but those into a continuing slot faded
// out and in over at most 240 samples each side. A total that cannot be allocated gives an empty
// track with a warning line.
PlanarAudio concat_clip_audio(const std::vector<std::optional<PlanarAudio>>& results,
                              const ClipAudioLayout& layout);

}  // namespace skylume
