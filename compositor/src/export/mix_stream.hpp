#pragma once
// The finished sound of a video export read in order, a block at a time: the clips' track with the
// scene's audio tracks, the music ducking, the master gain and the limiter, giving the samples that
// mix_audio_tracks and finish_master_mix give over whole buffers.
//
// The mix goes through in blocks of 480 samples (the ducking's). Voice-over tracks are added as
// each block is made. With music, a block is finished only once the 26 blocks after it have been
// made (the envelope holds ducking 25 blocks ahead of speech and a block's gains ramp towards the
// next block's), so about 0.27 s of the mix waits there. The limiter then holds 240 samples back
// (its look-ahead). Each track's file range is decoded as the mix reaches it.
//
// Failure: nothing here fails. A track whose file cannot be opened or holds no audio adds nothing,
// with the warning line naming it that the whole-buffer mix prints; a track whose decoding fails
// part way adds what it had read. Non-finite times and gains have no effect, as in the
// whole-buffer mix.
//
// Memory: a few blocks, plus what each track's and the current clip's decoders converted ahead.
//
// Thread-safety: used by one thread (the export's); shares only the process-wide loudness cache.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compositor/src/export/clip_track_stream.hpp"
#include "compositor/src/scene/scene.hpp"

namespace skylume {

class MixStream {
public:
  MixStream(ClipTrackStream clips, std::span<const SceneAudioTrack> tracks, float master_gain_db);
  ~MixStream();
  MixStream(const MixStream&) = delete;
  MixStream& operator=(const MixStream&) = delete;

  // The clips' track's length: the mix's.
  std::uint64_t length() const { return length_; }

  // Writes the next min(n, length - position) finished samples of each channel and returns that
  // count (0 at the end).
  std::size_t read(float* left, float* right, std::size_t n);

private:
  struct Track;
  struct Block {
    std::vector<float> left, right;
    bool active = false;  // speech-level sound before the music
  };

  // A track as place_audio_track places it in a mix of `m` samples; none where it adds nothing.
  static std::unique_ptr<Track> open_track(const SceneAudioTrack& track, std::uint64_t m);
  // Makes the next block of the clips' track with the voice-overs (false at the end of the mix).
  bool make_block();
  // Finishes the oldest waiting block (music under its envelope, master gain) for the limiter.
  void finish_block();
  // The limiter's steps that the samples it holds allow (all of them once the mix is complete).
  void limit();
  // The music's ducking at mix position p (in the block being finished).
  float ducking_gain(std::uint64_t p) const;

  ClipTrackStream clips_;
  std::uint64_t length_ = 0;
  std::uint64_t blocks_ = 0;     // ceil(length / 480)
  std::uint64_t made_ = 0;       // blocks made
  std::uint64_t finished_ = 0;   // blocks finished
  std::vector<std::unique_ptr<Track>> voiceovers_;
  std::vector<std::unique_ptr<Track>> music_;

  // Ducking: made blocks waiting for their envelope, and the level walk.
  std::deque<Block> waiting_;
  std::uint64_t last_active_ = UINT64_MAX;  // the latest active block given an envelope gain
  std::deque<bool> active_ahead_;           // activity of the made blocks not yet given a gain
  float level_ = 0.0f;
  std::deque<float> envelope_;   // gains of the blocks from finished_ on that have one

  // Master gain and limiter: gained samples from limit_base_ on, and their needs.
  float master_gain_ = 1.0f;
  std::vector<float> held_left_, held_right_, held_need_;
  std::size_t held_from_ = 0;         // index of position limit_base_ in the held vectors
  std::uint64_t limit_base_ = 0;      // first position not yet limited
  std::uint64_t pushed_ = 0;          // positions given to the limiter
  std::deque<std::pair<std::int64_t, float>> window_;
  std::vector<float> ring_;
  std::size_t ring_at_ = 0;
  double sum_ = 0.0;
  std::int64_t next_in_ = 0;
  std::int64_t step_ = 0;  // the next k of the limiter's loop
  float previous_ = 1.0f;

  // Finished samples waiting to be read.
  std::vector<float> out_left_, out_right_;
  std::size_t out_from_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace skylume
