// The clips' track through to the master mix, in the order the video export runs it: two clips, the
// second at speed 2, and a music track.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/audio_mix.hpp"
#include "compositor/src/export/clip_audio.hpp"
#include "fixtures.hpp"

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::PlanarAudio;

// Power of frequency hz over x[from, to) (Goertzel), per sample.
double power_at(const std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double n = static_cast<double>(to - from);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

TEST(AudioPipeline, TwoClipsOneAtSpeedTwoUnderMusic) {
  // Speech-level 300 Hz for the first second of the recording, then silence.
  const std::string recording =
      ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.9*sin(2*PI*300*t)*lt(t\\,1):s=48000:d=2:c=stereo", "-c:a",
              "pcm_f32le", (temp_dir() / "pipeline_recording.wav").string()})
          .string();
  const std::string music =
      ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*1000*t):s=48000:d=3:c=stereo", "-c:a", "pcm_f32le",
              (temp_dir() / "pipeline_music.wav").string()})
          .string();
  const std::int32_t fps = 30;

  // Clip 0 plays the silent second [1, 2) at speed 1; clip 1 plays [0, 2) at speed 2, its speech
  // landing on output 1.0-1.5 s.
  std::vector<std::uint64_t> frames(2, 0);
  skylume::AudioJobQueue queue(2);
  const std::vector<skylume::SpeedSegment> first = {{1.0, 2.0, 1.0, 30}};
  const std::vector<skylume::SpeedSegment> second = {{0.0, 2.0, 2.0, 30}};
  ASSERT_TRUE(skylume::spawn_clip_audio_job(queue, frames, 0, 2.0, 30, first, recording, 1.0, true, fps));
  ASSERT_TRUE(skylume::spawn_clip_audio_job(queue, frames, 1, 2.0, 30, second, recording, 0.0, true, fps));
  const auto results = skylume::take_clip_audio_results(skylume::join_all_audio_jobs(queue));
  const auto layout = skylume::layout_clip_audio(frames, {true, true}, fps);
  PlanarAudio mix = skylume::concat_clip_audio(results, layout);
  skylume::SceneAudioTrack track;
  track.path = music;
  track.trimEndSec = 3.0;
  mix = skylume::mix_audio_tracks(std::move(mix), std::span(&track, 1));
  mix = skylume::finish_master_mix(std::move(mix), 0.0f);

  ASSERT_EQ(mix.size(), 2u);
  ASSERT_EQ(mix[0].size(), 96000u);  // 2 s exactly
  ASSERT_EQ(mix[1].size(), 96000u);
  for (const auto& ch : mix)
    for (float v : ch) ASSERT_LE(std::fabs(v), skylume::kLimiterCeiling);

  // The speech kept its pitch at speed 2; the music is about 10 dB lower under it (the limiter
  // may take a little more) than before the ducking starts.
  const std::size_t speech_from = 48000 + 2400, speech_to = 72000 - 2400;
  EXPECT_GT(power_at(mix[0], speech_from, speech_to, 300.0), 100.0 * power_at(mix[0], speech_from, speech_to, 600.0));
  const double open = power_at(mix[0], 9600, 33600, 1000.0);
  const double ducked = power_at(mix[0], speech_from, speech_to, 1000.0);
  const double depth_db = 10.0 * std::log10(ducked / open);
  EXPECT_LT(depth_db, -9.0);
  EXPECT_GT(depth_db, -12.5);
  EXPECT_NEAR(10.0 * std::log10(open / (0.1 * 0.1 / 4.0)), 0.0, 0.5);  // music at full level before
}

}  // namespace
