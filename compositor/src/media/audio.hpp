#pragma once
// Audio decoding and loudness normalisation.
//
// decode_audio_range turns every audio stream of a media file, over a range of source seconds, into
// 48 kHz stereo planar float and sums the streams into one buffer of exactly the range's length.
// On top of it: the integrated loudness of a whole file (K-weighting, 400 ms gating windows every
// 100 ms, absolute and relative gates), read in order with its gaps passed over; the gain towards
// -16 LUFS (capped at +12 dB); and a process-wide cache of that gain per file version (path, size, modification time).
//
// Thread-safety: decode_audio_range, integrated_loudness and measure_loudness_gain hold no shared
// state and may run on any number of threads at once (decode_audio_range_into too, each thread with
// its own buffers). clip_loudness_gain_db and LoudnessCache::gain
// may be called from any thread; the cache lock is held only to find or insert an entry, so
// different files are measured in parallel while callers of one file version wait for its single
// measurement.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/error/error.hpp"

namespace skylume {

// Audio of the export and of the loudness measurement: one vector of 32-bit float samples per
// channel (left, right), 48 000 samples per second.
using PlanarAudio = std::vector<std::vector<float>>;

inline constexpr int kAudioRate = 48000;

struct DecodedAudioRange {
  // Exactly two channels of round(max(end - start, 0) x 48000) samples each.
  PlanarAudio audio;
  // True when at least one stream had a frame at or after the end of the range (the file's audio
  // goes on after it).
  bool reached_end = false;
};

// Decodes every decodable audio stream of `path` over [start, end) seconds of the recording's time
// (from its first picture, as the video decoder counts: recording_time.hpp), resampled to 48 kHz
// stereo planar float; each stream is placed by the time of its first frame (silence before it,
// zeros after its end) and the streams are added without scaling. Decoding starts far enough
// before `start` (a frame codec's priming and one frame) that the first sample is at full level.
// Returns none when the file has no audio stream at all. Errors: a path with a zero byte, the
// FFmpeg steps ("audio open_input", "audio find_stream_info", "audio av_read_frame",
// "audio send_packet", "audio receive_frame", "swr_init", "swr_convert", ...), and
// "audio : N piste(s) présentes, aucune décodable" when audio streams exist but none opens.
platform::Result<std::optional<DecodedAudioRange>> decode_audio_range(const std::string& path,
                                                                      double start, double end);

// How far a file's audio goes, as its container states it.
struct AudioFileExtent {
  // Seconds on the timeline decode_audio_range reads (the recording's time): the latest end
  // (start + duration) of the decodable audio streams, else the end of the file's duration. None
  // when the container states neither.
  std::optional<double> end;
};

// Opens `path` as decode_audio_range does and reads its audio's extent without decoding. None when
// the file has no audio stream; errors as decode_audio_range's opening steps (a missing file,
// "audio : N piste(s) présentes, aucune décodable", ...).
platform::Result<std::optional<AudioFileExtent>> probe_audio_extent(const std::string& path);

// What decode_audio_range_into keeps from one call to the next: the planes each stream converts
// onto. A caller that reads a long file range after range passes the same buffers every time, so
// the memory is allocated and touched once rather than per range.
struct AudioDecodeBuffers {
  std::vector<std::vector<float>> planes;  // left and right of stream 0, then of stream 1, ...
};

// decode_audio_range into `out`, whose channels keep their capacity from an earlier call, using
// (and growing) `buffers`. Returns false, with `out.audio` empty, when the file has no audio
// stream. Errors as decode_audio_range; on an error `out` holds no meaningful samples.
platform::Result<bool> decode_audio_range_into(const std::string& path, double start, double end,
                                               DecodedAudioRange& out, AudioDecodeBuffers& buffers);

// A range of a file's audio read in order, a block at a time, giving the samples
// decode_audio_range gives for the same range (the same decoding, placing and summing of the
// streams) while holding only what was converted and not yet read; a gap in a stream's stamps is
// held as its length, never as samples. A stream whose first frame has
// not come yet holds the others back until it starts or ends, so a file with an audio stream that
// stays empty over the range is held whole, as decode_audio_range holds it.
//
// Thread-safety: one reader is used by one thread at a time; readers share nothing.
class AudioRangeReader {
public:
  // Opens `path` for [start, end) seconds, seeking as decode_audio_range does. None when the file
  // has no audio stream. Errors as decode_audio_range's opening steps.
  static platform::Result<std::optional<AudioRangeReader>> open(const std::string& path, double start,
                                                                double end);
  AudioRangeReader(AudioRangeReader&&) noexcept;
  AudioRangeReader& operator=(AudioRangeReader&&) noexcept;
  AudioRangeReader(const AudioRangeReader&) = delete;
  AudioRangeReader& operator=(const AudioRangeReader&) = delete;
  ~AudioRangeReader();

  // round(max(end - start, 0) x 48000), as decode_audio_range's channels.
  std::uint64_t length() const;
  // Samples read so far.
  std::uint64_t position() const;

  // Writes the next min(n, length - position) samples of each channel to `left` and `right` and
  // returns that count (0 at the end). Errors as decode_audio_range's decoding steps; a reader that
  // failed is not read again.
  platform::Result<std::size_t> read(float* left, float* right, std::size_t n);

  // Passes over the silence that comes next in every stream (a jump forward in a stream's stamps,
  // the time before a stream starts or after it ends), at most `most` samples, in a time that does
  // not depend on its length; returns how many samples were passed (0 when sound or the end comes
  // next). Errors as read.
  platform::Result<std::uint64_t> skip_silence(std::uint64_t most);

private:
  AudioRangeReader();
  struct State;
  std::unique_ptr<State> state_;
};

// Asked between steps of a long measurement: true once the work it serves is abandoned (an
// export stopped by its host's end). Empty: never.
using StopRequested = std::function<bool()>;

// Thrown by a measurement whose stop was requested; nothing is printed or cached for it.
struct LoudnessStopped {};

// The integrated loudness of the file in LUFS (BS.1770 at 48 kHz), read once in order, at most
// 24 hours of the recording's time; silence (a gap in the stamps) is passed over in a time and
// memory that do not depend on its length. None when the file has no audio stream or nothing rises above the -70 LUFS gate.
// `stop` is asked before each chunk: LoudnessStopped when it says so.
platform::Result<std::optional<double>> integrated_loudness(const std::string& path,
                                                            const StopRequested& stop = {});

// min(-16 - loudness, 12) dB; 0 when there is nothing to measure. A failed measurement prints
// "[audio] loudness of <path> not measured (<error>); left as recorded" and gives 0. Fails only
// by LoudnessStopped.
float measure_loudness_gain(const std::string& path, const StopRequested& stop = {});

// A cache of gains per file version: key (path as given, size in bytes, last-write time in ns).
// Each version is measured once; callers for a version being measured wait for that measurement.
// A measurement that throws passes the exception to its caller and leaves the version unmeasured.
// Entries are never removed. A file whose metadata cannot be read gives 0 and is not cached.
class LoudnessCache {
public:
  using Measure = std::function<float(const std::string& path, const StopRequested& stop)>;
  explicit LoudnessCache(Measure measure) : measure_(std::move(measure)) {}
  // A measurement that cannot be stopped.
  explicit LoudnessCache(std::function<float(const std::string& path)> measure)
      : measure_([m = std::move(measure)](const std::string& path, const StopRequested&) { return m(path); }) {}

  // Any thread. `stop` goes to the measurement this call makes, and ends a wait for another
  // caller's measurement with LoudnessStopped (it is asked every few tens of milliseconds).
  float gain(const std::string& path, const StopRequested& stop = {});

private:
  // Filled once. A measurement that ends by an exception leaves the cell empty again (and wakes
  // the waiters, one of whom measures next), so no caller waits for ever.
  struct Cell {
    std::mutex mutex;
    std::condition_variable changed;
    bool measuring = false;
    bool filled = false;
    float gain = 0.0f;
  };
  using Key = std::tuple<std::string, std::uint64_t, std::int64_t>;

  Measure measure_;
  std::mutex mutex_;  // guards cells_ only, never held while measuring
  std::map<Key, std::shared_ptr<Cell>> cells_;
};

// The normalisation gain of a file in dB, from the process-wide cache (made on first use, lives
// until the process ends) over measure_loudness_gain. Never fails: 0 where it cannot measure, and
// 0 at once (nothing cached) when `stop` says so.
float clip_loudness_gain_db(const std::string& path, const StopRequested& stop = {});

}  // namespace skylume
