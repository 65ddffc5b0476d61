#pragma once
// The end of an export's mix: the scene's audio tracks over the clips' track, music ducked under
// speech-level sound, then the master gain and a look-ahead peak limiter.
//
// mix_audio_tracks places the voice-over tracks first (loudness-normalised, full level), measures
// where the mix then holds speech-level sound (10 ms blocks above -35 dB) and places the music
// tracks under a ducking envelope that lowers them by up to 10 dB there. finish_master_mix evens
// the channel lengths, applies the master gain (clamped to ±12 dB) and limits every sample to the
// ceiling kLimiterCeiling with a 5 ms look-ahead.
//
// Nothing here fails: a track that cannot be decoded, lies outside the mix or whose lengths cannot
// be allocated adds nothing (a file that cannot be read or holds no audio, and lengths beyond
// memory, with a warning line naming the track); non-finite times and gains have no effect. All
// audio is 48 kHz, two channels.
// The video export runs the same steps block by block (MixStream), which must give these functions'
// samples exactly; they are its reference.
// Thread-safety: pure functions over their arguments (track placement decodes files and reads the
// process-wide loudness cache).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/media/audio.hpp"
#include "compositor/src/scene/scene.hpp"

namespace skylume {

inline constexpr float kLimiterCeiling = 0.8413951f;  // -1.5 dBFS

// The steps' constants, shared with MixStream.
inline constexpr std::size_t kDuckBlock = 480;             // 10 ms
inline constexpr double kDuckActivePower = 0.00031622776;  // -35 dB
inline constexpr std::size_t kDuckHoldBefore = 50;         // blocks after speech that stay ducked
inline constexpr std::size_t kDuckHoldAfter = 25;          // blocks before speech that already duck
inline constexpr std::size_t kLimiterLookAhead = 240;      // samples
inline constexpr double kLimiterRelease = 0.00026035308837890625;

// A track's place in a mix of `m` samples, known before its file is decoded: its first mix
// position, the file range [from, to) seconds to decode and its trimmed length in samples. None
// where a time is not a number or the track adds nothing.
// A track without trimEndSec plays to `file_end` (where its file's audio ends, seconds), its
// trimmed length reaching there; with no file end known it plays to the mix's end and its trimmed
// length is what it plays.
struct AudioTrackSpan {
  std::uint64_t start = 0;
  double from = 0.0;
  double to = 0.0;
  std::uint64_t trimmed = 0;
};
std::optional<AudioTrackSpan> audio_track_span(const SceneAudioTrack& track, std::uint64_t m,
                                               std::optional<double> file_end = std::nullopt);

// audio_track_span with, for a track without trimEndSec that lies in the mix, its file's end read
// from the file (probe_audio_extent). A file that cannot be read or holds no audio leaves the
// track out with a warning line (warn_audio_track_left_out).
std::optional<AudioTrackSpan> locate_audio_track(const SceneAudioTrack& track, std::uint64_t m);

// The line naming a track left out because its file cannot be read (`error`) or holds no audio
// stream (no error): "[pipeline] warning: piste audio \"<path>\" illisible (<error>); ignorée" or
// "[pipeline] warning: piste audio \"<path>\" sans flux audio; ignorée".
void warn_audio_track_left_out(const SceneAudioTrack& track, const platform::Error* error);

// A track's linear gain: its gain (clamped to [-60, 12] dB) plus, for a voice-over, the file's
// loudness gain.
float audio_track_gain(const SceneAudioTrack& track);

// A track's fade-in and fade-out lengths in samples, shortened together to fit `whole` samples.
struct AudioTrackFades {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
AudioTrackFades audio_track_fades(const SceneAudioTrack& track, std::uint64_t whole);

// The linear master gain (clamped to ±12 dB).
float master_gain(float master_gain_db);

// The mix with every track added: voice-overs first, then music under the ducking envelope.
// An empty mix is returned unchanged.
PlanarAudio mix_audio_tracks(PlanarAudio mix, std::span<const SceneAudioTrack> tracks);

// The ducking envelope of a mix: one gain per block of 480 samples (ceil(length / 480) blocks),
// falling by 0.4 dB per block to -10 dB where speech-level sound is held, rising by 1/6 dB per
// block back to 0 dB elsewhere.
std::vector<float> ducking_envelope(const PlanarAudio& mix);

// Adds one track into `mix` in place: its trimmed range at its start position, with its gain (plus
// the file's loudness gain for a voice-over), its fades and, when `envelope` is not empty, the
// ducking envelope.
void place_audio_track(PlanarAudio& mix, const SceneAudioTrack& track, std::span<const float> envelope);

// Pads every channel to the first's length, applies the master gain and the limiter.
PlanarAudio finish_master_mix(PlanarAudio mix, float master_gain_db);

}  // namespace skylume
