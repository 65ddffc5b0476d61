#pragma once
// The video export's sound: the clips' track (ClipTrackStream) mixed with the scene's tracks
// (MixStream) and encoded into the AAC track block by block, from what the timeline walk settles
// for each clip.
//
// It is made in one of two ways, to the same packets. After the walk, encode_export_sound writes it
// straight through the muxer. Or ahead: as soon as the walk has planned every clip, SoundAhead
// builds it on a thread of its own from the plans into a detached AAC encoder while the frames are
// composed, and once the walk is over write_sound_made_ahead writes the packets kept, if every clip
// ended as planned (ClipSoundInputs compare equal); otherwise the caller drops them and makes the
// sound after the walk.
//
// Failure: the mix never fails (see MixStream); the encoder's and the muxer's errors are returned.
// Warning lines of the clips' and tracks' audio are printed by the thread that reads them: a sound
// made ahead and dropped has printed them once already.
//
// Thread-safety: ClipSoundInputs, encode_export_sound and SoundAhead's members are used by one
// thread (the export's); SoundAhead's own thread touches only what it was given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/export/clip_audio.hpp"
#include "compositor/src/media/aac_stream.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

extern "C" {
struct AVFormatContext;
}

namespace skylume {

// What the sound takes from the export as a whole.
struct ExportSoundSettings {
  std::vector<bool> has_audio;  // per clip, as the request says
  std::int32_t fps = 0;         // the export frame rate
  std::vector<SceneAudioTrack> tracks;
  float master_gain_db = 0.0f;
};

// What the sound takes from each clip as the walk settled (or planned) it: one entry per clip.
struct ClipSoundInputs {
  std::vector<std::uint64_t> frame_counts;
  std::vector<std::optional<ClipAudioJob>> jobs;

  explicit ClipSoundInputs(std::size_t clips) : frame_counts(clips, 0), jobs(clips) {}

  // Clip `k` (below the size given) ends at `end` after `frames` frames through `segments`: its
  // frame count, and a job for its sound from `source_start` when it has frames and sound.
  void settle(std::size_t k, const std::string& screen_path, double source_start, bool has_audio, double end,
              std::uint64_t frames, std::span<const SpeedSegment> segments, std::int32_t fps,
              const StopRequested& stop);

  // The same sound: equal frame counts and jobs (their stops aside).
  bool same_sound(const ClipSoundInputs& other) const;
};

// Reads the mix of `clips` block by block into `aac` (through `out`), then finishes the encoder.
// `stop` is asked before each block is encoded: it ends the sound with `stopped_text`.
platform::Result<void> encode_export_sound(const ExportSoundSettings& settings, ClipSoundInputs clips,
                                           AacStream& aac, AVFormatContext* out, const StopRequested& stop,
                                           const std::string& stopped_text);

// The sound built ahead on a thread of its own. Destroying it stops the thread (between blocks and
// in the loudness waits) and waits for it.
class SoundAhead {
public:
  // Starts building the sound of `clips` (their jobs' stops are replaced by this object's, which
  // `stop` also raises); none when no thread can be started.
  static std::unique_ptr<SoundAhead> start(ExportSoundSettings settings, ClipSoundInputs clips,
                                           StopRequested stop);
  ~SoundAhead();
  SoundAhead(const SoundAhead&) = delete;
  SoundAhead& operator=(const SoundAhead&) = delete;

  // What the sound was built from.
  const ClipSoundInputs& clips() const { return clips_; }

  // Waits for the thread: the packets, or why there are none (an encoder error, or a stop that
  // came while it ran, which may have left a clip's loudness unmeasured). Once.
  platform::Result<AacPackets> take();

private:
  SoundAhead(ClipSoundInputs clips, StopRequested stop);
  void run(ExportSoundSettings settings, ClipSoundInputs clips);

  ClipSoundInputs clips_;
  std::shared_ptr<std::atomic<bool>> leaving_ = std::make_shared<std::atomic<bool>>(false);
  StopRequested stop_;  // the caller's stop or leaving_
  std::optional<platform::Result<AacPackets>> outcome_;  // written by the thread, read after its join
  std::thread thread_;
};

// Writes the packets of a sound made ahead through `aac` (see AacStream::write_packets), then counts
// it in sounds_written_ahead.
platform::Result<void> write_sound_made_ahead(AacPackets& packets, AacStream& aac, AVFormatContext* out);

// How many sounds made ahead this process has written (for tests: the early sound was used).
std::uint64_t sounds_written_ahead();

}  // namespace skylume
