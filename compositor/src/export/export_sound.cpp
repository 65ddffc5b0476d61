// The export's sound mixed and encoded block by block, after the walk or ahead of it on a thread.
#include "compositor/src/export/export_sound.hpp"

#include <system_error>
#include <utility>

#include "compositor/src/export/clip_track_stream.hpp"
#include "compositor/src/export/mix_stream.hpp"

namespace skylume {

namespace {

// Samples per channel handed from the mix to the AAC track at a time.
constexpr std::size_t kAudioBlock = 4096;

std::atomic<std::uint64_t> written_ahead{0};

bool same_job(const std::optional<ClipAudioJob>& a, const std::optional<ClipAudioJob>& b) {
  if (!a || !b) return !a && !b;
  return a->path == b->path && a->source_start == b->source_start && a->source_end == b->source_end &&
         a->segments == b->segments && a->clip_index == b->clip_index && a->fps == b->fps;
}

}  // namespace

void ClipSoundInputs::settle(std::size_t k, const std::string& screen_path, double source_start, bool has_audio,
                             double end, std::uint64_t frames, std::span<const SpeedSegment> segments,
                             std::int32_t fps, const StopRequested& stop) {
  frame_counts[k] = frames;
  jobs[k].reset();
  if (frames == 0 || !has_audio) return;
  jobs[k] = ClipAudioJob{screen_path, source_start, end, std::vector<SpeedSegment>(segments.begin(), segments.end()),
                         k, fps, stop};
}

bool ClipSoundInputs::same_sound(const ClipSoundInputs& other) const {
  if (frame_counts != other.frame_counts || jobs.size() != other.jobs.size()) return false;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!same_job(jobs[k], other.jobs[k])) return false;
  }
  return true;
}

platform::Result<void> encode_export_sound(const ExportSoundSettings& settings, ClipSoundInputs clips,
                                           AacStream& aac, AVFormatContext* out, const StopRequested& stop,
                                           const std::string& stopped_text) {
  ClipTrackStream track(layout_clip_audio(clips.frame_counts, settings.has_audio, settings.fps),
                        std::move(clips.jobs));
  MixStream mix(std::move(track), settings.tracks, settings.master_gain_db);
  std::vector<float> left(kAudioBlock), right(kAudioBlock);
  while (const std::size_t n = mix.read(left.data(), right.data(), kAudioBlock)) {
    if (stop && stop()) return platform::fail(stopped_text);
    if (auto r = aac.write(left.data(), right.data(), n, out); !r) return r;
  }
  return aac.finish(out);
}

// ---- Ahead ---------------------------------------------------------------------------------------

SoundAhead::SoundAhead(ClipSoundInputs clips, StopRequested stop)
    : clips_(std::move(clips)),
      stop_([leaving = leaving_, stop = std::move(stop)] { return leaving->load() || (stop && stop()); }) {}

std::unique_ptr<SoundAhead> SoundAhead::start(ExportSoundSettings settings, ClipSoundInputs clips,
                                              StopRequested stop) {
  std::unique_ptr<SoundAhead> ahead(new SoundAhead(clips, std::move(stop)));
  for (std::optional<ClipAudioJob>& job : clips.jobs) {
    if (job) job->stop = ahead->stop_;
  }
  try {
    ahead->thread_ = std::thread([self = ahead.get(), settings = std::move(settings),
                                  clips = std::move(clips)]() mutable { self->run(std::move(settings), std::move(clips)); });
  } catch (const std::system_error&) {
    return nullptr;  // the sound is made after the walk
  }
  return ahead;
}

void SoundAhead::run(ExportSoundSettings settings, ClipSoundInputs clips) {
  try {
    auto aac = AacStream::create_detached();
    if (!aac) {
      outcome_.emplace(platform::fail(std::move(aac.error())));
      return;
    }
    auto made = encode_export_sound(settings, std::move(clips), *aac, nullptr, stop_, "son anticipé interrompu");
    // An encoder closed with frames in flight says so on standard error: a sound stopped part way
    // flushes it into the packets it drops.
    if (!made) (void)aac->finish(nullptr);
    if (!made) {
      outcome_.emplace(platform::fail(std::move(made.error())));
    } else if (stop_()) {
      // A stop during the sound may have left a clip's loudness unmeasured: not the export's sound.
      outcome_.emplace(platform::fail("son anticipé interrompu"));
    } else {
      outcome_.emplace(aac->take_packets());
    }
  } catch (...) {
    outcome_.emplace(platform::fail("son anticipé abandonné"));
  }
}

SoundAhead::~SoundAhead() {
  leaving_->store(true);
  if (thread_.joinable()) thread_.join();
}

platform::Result<AacPackets> SoundAhead::take() {
  if (thread_.joinable()) thread_.join();
  if (!outcome_) return platform::fail("son anticipé déjà pris");
  platform::Result<AacPackets> taken = std::move(*outcome_);
  outcome_.reset();
  return taken;
}

platform::Result<void> write_sound_made_ahead(AacPackets& packets, AacStream& aac, AVFormatContext* out) {
  if (auto r = aac.write_packets(packets, out); !r) return r;
  written_ahead.fetch_add(1);
  return {};
}

std::uint64_t sounds_written_ahead() { return written_ahead.load(); }

}  // namespace skylume
