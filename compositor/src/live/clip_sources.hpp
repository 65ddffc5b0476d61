#pragma once
// The sources of one clip of a preview view (the screen decoder and a second decoder, which reads
// the clip's webcam recording or, without a usable one, the screen recording again), the pool of
// recently left clips, and the channel over which a prefetch thread hands the next clip's sources
// to the render thread.
//
// Decoders are reached through SourceDecoder and opened through SourceServices, so that the live
// loop's rules can be exercised with scripted decoders; live_backend.cpp adapts VideoDecoder.
//
// Thread-safety: ClipSources and the pool belong to the view's render thread. A prefetch thread
// opens sources with its own reference to the SourceServices (every member of which may be called
// from any thread) and moves them to the render thread through the channel.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// One decoded stream as the live loop drives it. Owned by one thread at a time.
class SourceDecoder {
public:
  virtual ~SourceDecoder() = default;

  // Makes the frame on screen at `t` seconds current, picked for output frames `step` source
  // seconds apart (0: the recording's period; see VideoDecoder::seek_to); false when t lies past
  // the stream's end.
  virtual platform::Result<bool> seek_to(double t, double step = 0.0) = 0;
  // Decodes the next frame ahead without taking it.
  virtual platform::Result<PeekResult> peek_next_time_sec() = 0;
  // Takes the peeked frame and prepares it for drawing (a conversion error is returned).
  virtual platform::Result<void> commit_peek() = 0;
  // Whether the current frame can be drawn (false before the first frame, after a taking that gave
  // none, or when the frame has no picture).
  virtual bool current_frame_valid() = 0;
  // The current frame's best-effort time in seconds; 0 when it has none.
  virtual double current_time_sec() const = 0;
  // The stream's recording_frame_rate, when known.
  virtual std::optional<double> average_frame_rate() const = 0;
  // The stream's recording frame rate, 30 when unknown.
  virtual double frame_rate() const = 0;
  // The frame pick's lead for output frames `step` source seconds apart: frame_pick_lead of the
  // stream's frame rate, as the export walk picks frames.
  virtual double pick_lead(double step) const = 0;
  // Where the stream ends on the recording's time, as the export's walk ends a clip there (see
  // VideoDecoder::source_end_seconds); none when unknown.
  virtual std::optional<double> end_sec() const { return std::nullopt; }
  // Whether the source is known to run past `t` without end_sec (which may wait for a reading of
  // the whole file); false when that is not known.
  virtual bool runs_past(double) const { return false; }
};

// What opening clip sources needs. Shared by the render thread and its prefetch threads: every
// member may be called from any thread.
class SourceServices {
public:
  virtual ~SourceServices() = default;
  // Opens a decoder of the file on the view's device.
  virtual platform::Result<std::unique_ptr<SourceDecoder>> open_decoder(const std::string& path) = 0;
  virtual platform::Result<CursorTrack> load_cursor_track(const std::string& path) = 0;
  // Writes one diagnostic line (without its line end) to standard error.
  virtual void print(std::string_view line) = 0;
};

// The decoders of one clip. Released screen decoder first, then the second decoder, then the
// cursor samples.
struct ClipSources {
  std::unique_ptr<SourceDecoder> screen;
  std::unique_ptr<SourceDecoder> second;
  std::optional<CursorTrack> cursor;  // from "<screen path>.cursor.json"
  double webcam_offset = 0.0;         // the second video shows t - offset when the screen shows t
  std::uint32_t start_frame = 0;      // round(t * fps) of the opening time
  bool has_webcam = false;            // the second decoder reads a webcam file of its own

  ClipSources() = default;
  ClipSources(ClipSources&&) noexcept = default;
  ClipSources& operator=(ClipSources&& other) noexcept;
  ~ClipSources();
  // Releases in the documented order; the sources are empty afterwards.
  void release();
};

// ---- Numbers ------------------------------------------------------------------------------------

// Saturating conversion to u32: NaN and values <= 0 give 0, values beyond the range the maximum;
// others are truncated.
std::uint32_t saturate_u32(double value);
// round(value) half away from zero, then saturate_u32.
std::uint32_t round_to_u32(double value);
// The stream's recording frame rate (average_frame_rate), else 30.
double stream_fps_or_30(const SourceDecoder& decoder);

// ---- Opening ------------------------------------------------------------------------------------

// The decoder of a clip's screen recording; a failure names the file: screen "<path>": <error>.
platform::Result<std::unique_ptr<SourceDecoder>> open_screen_source(const std::string& screen,
                                                                    SourceServices& services);

// The second decoder of a clip and whether it reads a separate webcam file. An unreadable webcam
// prints "WARNING: caméra déclarée mais illisible (<path>) : <message>. ..." and falls back to the
// screen file (opened with open_screen_source).
struct SecondSource {
  std::unique_ptr<SourceDecoder> decoder;
  bool has_webcam = false;
};
platform::Result<SecondSource> open_second_source(const std::string& screen, const std::string& webcam,
                                                  SourceServices& services);

// "clip préchargé vide au temps source <t, 3 decimals>s (screen="<path>")".
platform::Error empty_clip_error(double t, std::string_view screen);

// Opens both decoders, positions them at max(t, 0) (the second at t - offset, else at 0), picking
// frames for output frames `step` source seconds apart (SourceDecoder::seek_to), and loads the
// cursor samples. Fails with the decoders' errors (the screen's naming its file, see
// open_screen_source) or empty_clip_error when the screen has no frame
// at that time; nothing is kept on failure.
platform::Result<ClipSources> open_clip_sources(const std::string& screen, const std::string& webcam,
                                                double offset, double t, SourceServices& services,
                                                double step = 0.0);

// The clip of the list showing these sources: the hint when it matches fully, else the first full
// match, else the first clip whose two paths match (offset ignored). Paths compare with ASCII
// letters folded; offsets match within 1e-6 (NaN never).
std::optional<std::uint64_t> find_scene_clip(const std::vector<SceneClip>& clips, std::uint64_t hint,
                                             std::string_view screen, std::string_view webcam,
                                             double offset);

// ---- Pool ---------------------------------------------------------------------------------------

// Identifies a pooled clip: paths compared byte for byte, offsets within 1e-9.
struct ClipKey {
  std::string screen;
  std::string webcam;
  double offset = 0.0;
  bool matches(const ClipKey& other) const;
};

// Up to three recently left clips, oldest first.
class ClipSourcePool {
public:
  static constexpr std::size_t kCapacity = 3;

  // Removes and returns the first entry whose key matches (later entries keep their order).
  std::optional<ClipSources> take(const ClipKey& key);
  // Drops entries with the same key, appends this one, then evicts the oldest beyond capacity.
  void put(ClipKey key, ClipSources sources);
  std::size_t size() const { return entries_.size(); }
  std::vector<ClipKey> keys() const;
  void clear();

private:
  struct Entry {
    ClipKey key;
    ClipSources sources;
  };
  std::vector<Entry> entries_;
};

// ---- Prefetch -----------------------------------------------------------------------------------

using PrefetchResult = platform::Result<ClipSources>;

namespace detail {
struct PrefetchChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<PrefetchResult> message;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end: one message, never blocking.
class PrefetchSender {
public:
  explicit PrefetchSender(std::shared_ptr<detail::PrefetchChannelState> state) : state_(std::move(state)) {}
  PrefetchSender(PrefetchSender&&) noexcept = default;
  PrefetchSender& operator=(PrefetchSender&&) = delete;
  ~PrefetchSender();
  // Hands the result over; false (and `result` left with the caller, who releases it) when the
  // receiving end is gone.
  bool send(PrefetchResult& result);

private:
  std::shared_ptr<detail::PrefetchChannelState> state_;
};

// The receiving end. Releasing it releases a message that arrived and was not taken.
class PrefetchReceiver {
public:
  explicit PrefetchReceiver(std::shared_ptr<detail::PrefetchChannelState> state) : state_(std::move(state)) {}
  PrefetchReceiver(PrefetchReceiver&&) noexcept = default;
  PrefetchReceiver& operator=(PrefetchReceiver&&) noexcept;
  ~PrefetchReceiver();
  // Whether wait() would return at once: the message arrived or the sender went away.
  bool ready() const;
  // Blocks for the message; nothing when the sender went away without sending.
  std::optional<PrefetchResult> wait();

private:
  void close();
  std::shared_ptr<detail::PrefetchChannelState> state_;
};

std::pair<PrefetchSender, PrefetchReceiver> make_prefetch_channel();

// What a prefetch thread is handed: the next clip and its own reference to the services (and so to
// the view's device).
struct PrefetchJob {
  std::string screen;
  std::string webcam;
  double start = 0.0;   // sourceStartSec
  double offset = 0.0;  // webcamOffsetSec
  std::shared_ptr<SourceServices> services;
  PrefetchSender sender;
  double step = 0.0;  // the frame pick's step at the clip's start (see open_clip_sources)
};

// The prefetch thread's body: opens the clip and sends the sources or the error. When the render
// thread has let go of the receiving end, the sources are released here.
void prefetch_thread_main(PrefetchJob job);

}  // namespace skylume
