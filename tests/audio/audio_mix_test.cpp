// The scene's audio tracks over the clips' track: placement rules, music ducking under speech, and
// the master gain with the look-ahead limiter.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/audio_mix.hpp"
#include "compositor/src/export/clip_track_stream.hpp"
#include "compositor/src/export/mix_stream.hpp"
#include "fixtures.hpp"

namespace {

using skylume::AudioTrackKind;
using skylume::PlanarAudio;
using skylume::SceneAudioTrack;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

float tone(double hz, std::size_t i, float amplitude) {
  return amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(i) / 48000.0));
}

// A stereo 1 kHz sine of amplitude 0.1 as a float WAV file.
std::string music_file(double seconds) {
  std::vector<float> interleaved;
  const auto n = static_cast<std::size_t>(seconds * 48000);
  for (std::size_t i = 0; i < n; ++i) {
    interleaved.push_back(tone(1000.0, i, 0.1f));
    interleaved.push_back(tone(1000.0, i, 0.1f));
  }
  return audio_test::write_float_wav("music_" + std::to_string(seconds) + ".wav", interleaved).string();
}

SceneAudioTrack music_track(const std::string& path, double trim_end) {
  SceneAudioTrack t;
  t.path = path;
  t.trimEndSec = trim_end;
  t.kind = AudioTrackKind::Music;
  return t;
}

// RMS of (after - before) over block b of 480 samples, relative to the music's own RMS (0.1/√2).
double music_gain_in_block(const PlanarAudio& before, const PlanarAudio& after, std::size_t b) {
  double sum = 0.0;
  for (std::size_t i = b * 480; i < (b + 1) * 480; ++i) {
    const double d = after[0][i] - before[0][i];
    sum += d * d;
  }
  return std::sqrt(sum / 480.0) / (0.1 / std::sqrt(2.0));
}

TEST(AudioMix, MusicDuckedBetweenSpeechBurstsAndNotOutside) {
  const std::string music = music_file(5.0);
  const std::size_t m = 5 * 48000;
  // Speech-like bursts at blocks 100-149 and 200-249 (1.0-1.5 s and 2.0-2.5 s).
  PlanarAudio speech(2, std::vector<float>(m, 0.0f));
  for (std::size_t i = 48000; i < m; ++i) {
    const bool burst = (i >= 48000 && i < 72000) || (i >= 96000 && i < 120000);
    if (!burst) continue;
    const float v = tone(300.0, i, 0.15f) + tone(700.0, i, 0.1f) * tone(4.0, i, 1.0f);
    speech[0][i] = v;
    speech[1][i] = v;
  }
  const PlanarAudio silence(2, std::vector<float>(m, 0.0f));
  const float ducked = std::pow(10.0f, -10.0f / 20.0f);

  struct Case {
    const char* name;
    const PlanarAudio* clips;
    std::size_t duck_from, duck_to;  // blocks fully at -10 dB (none when equal)
    std::size_t open_before, open_from;  // blocks at 0 dB: [0, open_before) and [open_from, 500)
  };
  const Case cases[] = {
      // Ducking starts 25 blocks before the speech (block 74 already glides towards it), reaches
      // -10 dB 25 blocks later, holds until 50 blocks after the last burst (block 299), then
      // recovers over 60 blocks.
      {"speech", &speech, 100, 299, 74, 360},
      {"no clip audio", &silence, 0, 0, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SceneAudioTrack track = music_track(music, 5.0);
    const PlanarAudio mixed = skylume::mix_audio_tracks(*c.clips, std::span(&track, 1));
    ASSERT_EQ(mixed[0].size(), m);
    for (std::size_t b = c.duck_from; b < c.duck_to; ++b)
      ASSERT_NEAR(music_gain_in_block(*c.clips, mixed, b), ducked, 0.01) << "block " << b;
    for (std::size_t b = 0; b < 500; ++b) {
      if (b >= c.open_before && b < c.open_from) continue;
      ASSERT_NEAR(music_gain_in_block(*c.clips, mixed, b), 1.0, 0.01) << "block " << b;
    }
  }
}

TEST(AudioMix, TrackPlacementRules) {
  const std::string music = music_file(1.0);
  const std::size_t m = 48000;
  auto with = [&](auto change) {
    SceneAudioTrack t = music_track(music, 1.0);
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    SceneAudioTrack track;
    double gain;  // expected peak of the added track relative to the file's 0.1; 0: nothing placed
  };
  const Case cases[] = {
      {"plain", with([](SceneAudioTrack&) {}), 1.0},
      {"gain -100 taken as -60", with([](SceneAudioTrack& t) { t.gainDb = -100.0f; }), 0.001},
      {"gain +20 taken as +12", with([](SceneAudioTrack& t) { t.gainDb = 20.0f; }), std::pow(10.0, 0.6)},
      {"NaN gain has no effect", with([](SceneAudioTrack& t) { t.gainDb = NAN; }), 1.0},
      {"infinite gain has no effect", with([](SceneAudioTrack& t) { t.gainDb = INFINITY; }), 1.0},
      {"NaN fade has no effect", with([](SceneAudioTrack& t) { t.fadeInSec = kNaN; }), 1.0},
      {"NaN start places nothing", with([](SceneAudioTrack& t) { t.startSec = kNaN; }), 0.0},
      {"NaN trim start places nothing", with([](SceneAudioTrack& t) { t.trimStartSec = kNaN; }), 0.0},
      {"infinite trim end plays to the mix end", with([](SceneAudioTrack& t) { t.trimEndSec = kInf; }), 1.0},
      {"start at the mix end", with([](SceneAudioTrack& t) { t.startSec = 1.0; }), 0.0},
      {"no trim end plays the file", with([](SceneAudioTrack& t) { t.trimEndSec.reset(); }), 1.0},
      {"unreadable file", with([](SceneAudioTrack& t) { t.path = "/nonexistent/track.wav"; }), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanarAudio mixed = skylume::mix_audio_tracks(PlanarAudio(2, std::vector<float>(m, 0.0f)),
                                                        std::span(&c.track, 1));
    float peak = 0.0f;
    for (const auto& ch : mixed)
      for (float v : ch) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
      }
    EXPECT_NEAR(peak / 0.1, c.gain, c.gain * 0.01 + 1e-6);
  }

  // A 2 s track with 1.5 s fades each way: scaled to 1 s each, so full level only at 1 s.
  const std::string two = music_file(2.0);
  SceneAudioTrack faded = music_track(two, 2.0);
  faded.fadeInSec = 1.5;
  faded.fadeOutSec = 1.5;
  const PlanarAudio mixed = skylume::mix_audio_tracks(PlanarAudio(2, std::vector<float>(96000, 0.0f)),
                                                      std::span(&faded, 1));
  auto block_peak = [&](std::size_t from) {
    float p = 0.0f;
    for (std::size_t i = from; i < from + 480; ++i) p = std::max(p, std::fabs(mixed[0][i]));
    return p;
  };
  EXPECT_NEAR(block_peak(24000 - 240) / 0.1, 0.5, 0.02);   // a quarter through: half level
  EXPECT_NEAR(block_peak(48000 - 240) / 0.1, 1.0, 0.02);
  EXPECT_NEAR(block_peak(72000 - 240) / 0.1, 0.5, 0.02);
}

TEST(AudioMix, LimiterHoldsTheCeiling) {
  constexpr float ceiling = skylume::kLimiterCeiling;
  // A sine three times too loud, clipped at full scale, through master gains up to +12 dB.
  PlanarAudio clipped(2, std::vector<float>(24000));
  for (std::size_t i = 0; i < clipped[0].size(); ++i) {
    clipped[0][i] = std::clamp(tone(440.0, i, 3.0f), -1.0f, 1.0f);
    clipped[1][i] = -clipped[0][i];
  }
  for (const float master : {0.0f, 6.0f, 20.0f}) {
    SCOPED_TRACE(master);
    const PlanarAudio out = skylume::finish_master_mix(clipped, master);
    float peak = 0.0f;
    for (const auto& ch : out)
      for (float v : ch) {
        ASSERT_LE(std::fabs(v), ceiling);
        peak = std::max(peak, std::fabs(v));
      }
    EXPECT_GT(peak, 0.8f);
  }

  // One full-scale sample in a quiet signal: at or under the ceiling, reduction starting at most
  // 240 samples before it, nothing touched earlier.
  PlanarAudio spike(2, std::vector<float>(4000, 0.1f));
  spike[0][2000] = 1.0f;
  const PlanarAudio out = skylume::finish_master_mix(spike, 0.0f);
  EXPECT_LE(out[0][2000], ceiling);
  EXPECT_EQ(out[0][2000 - 241], 0.1f);
  EXPECT_LT(out[0][2000 - 1], 0.1f);
  EXPECT_LT(out[1][2000 - 100], 0.1f);  // every channel follows

  // Master gain clamps; non-finite gains have no effect; an empty mix stays empty.
  struct Gain {
    float db;
    float factor;
  };
  for (const Gain g : {Gain{20.0f, std::pow(10.0f, 0.6f)}, Gain{-100.0f, std::pow(10.0f, -0.6f)},
                       Gain{NAN, 1.0f}, Gain{INFINITY, 1.0f}, Gain{-3.0f, std::pow(10.0f, -0.15f)}}) {
    const PlanarAudio quiet = skylume::finish_master_mix(PlanarAudio{std::vector<float>(10, 0.01f),
                                                                     std::vector<float>(4, 0.01f)},
                                                         g.db);
    ASSERT_EQ(quiet[1].size(), 10u);  // padded to the first channel
    EXPECT_FLOAT_EQ(quiet[0][5], 0.01f * g.factor) << g.db;
    EXPECT_EQ(quiet[1][7], 0.0f);
  }
  EXPECT_EQ(skylume::finish_master_mix(PlanarAudio(2), 6.0f), PlanarAudio(2));
}

}  // namespace

namespace {

// The tracks over m samples of silence, mixed over whole buffers or read from a MixStream.
PlanarAudio tracks_over_silence(std::size_t m, const std::vector<SceneAudioTrack>& tracks, bool streamed) {
  if (!streamed) return skylume::mix_audio_tracks(PlanarAudio(2, std::vector<float>(m, 0.0f)), tracks);
  skylume::ClipAudioLayout layout;
  layout.slots.push_back(skylume::ClipAudioSlot{0, m, true});
  layout.total = m;
  skylume::MixStream mix(skylume::ClipTrackStream(layout, {std::nullopt}), tracks, 0.0f);
  PlanarAudio out(2, std::vector<float>(m));
  for (std::size_t at = 0; at < m;) at += mix.read(out[0].data() + at, out[1].data() + at, 4800);
  return out;
}

float peak_between(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// A track without a trim end plays from its trim start to its file's end (or the mix's end), and
// its fade-out ends where the file does; over whole buffers and in the export's stream alike.
TEST(AudioMix, TrackWithoutTrimEndPlaysToItsFilesEnd) {
  const std::string one = music_file(1.0), three = music_file(3.0);
  constexpr std::size_t m = 96000;
  auto untrimmed = [](const std::string& path, double start, double trim_start, double fade_out) {
    SceneAudioTrack t = music_track(path, 0.0);
    t.trimEndSec.reset();
    t.startSec = start;
    t.trimStartSec = trim_start;
    t.fadeOutSec = fade_out;
    return t;
  };
  struct Case {
    const char* name;
    SceneAudioTrack track;
    std::size_t from, to;  // where it is heard in the mix
  };
  const Case cases[] = {
      {"1 s file from 0.5 s", untrimmed(one, 0.5, 0.0, 0.0), 24000, 72000},
      {"trimmed start", untrimmed(one, 0.5, 0.25, 0.0), 24000, 60000},
      {"file longer than the mix", untrimmed(three, 0.5, 0.0, 0.0), 24000, m},
  };
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (streamed ? ", streamed" : ", whole"));
      const PlanarAudio mixed = tracks_over_silence(m, {c.track}, streamed);
      EXPECT_EQ(peak_between(mixed[0], 0, c.from), 0.0f);
      EXPECT_NEAR(peak_between(mixed[0], c.from, c.to), 0.1f, 0.001f);
      EXPECT_NEAR(peak_between(mixed[0], c.to - 480, c.to), 0.1f, 0.001f);  // to its last 10 ms
      EXPECT_EQ(peak_between(mixed[0], c.to, m), 0.0f);
    }
    // A 0.4 s fade-out ends at the file's end (1.5 s in the mix): half level 0.2 s before it.
    const PlanarAudio faded = tracks_over_silence(m, {untrimmed(one, 0.5, 0.0, 0.4)}, streamed);
    EXPECT_NEAR(peak_between(faded[0], 62400 - 240, 62400 + 240), 0.05f, 0.002f);
    EXPECT_LT(peak_between(faded[0], 72000 - 48, 72000), 0.0015f);
  }
}

// A track whose file is missing or holds no audio is left out with one line naming it and saying
// why, with or without a trim end, over whole buffers and in the export's stream.
TEST(AudioMix, TrackLeftOutIsNamed) {
  const std::string missing = (audio_test::temp_dir() / "no_such_music.wav").string();
  const std::string video_only = audio_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=0.5", "-c:v",
                                                     "mpeg4", (audio_test::temp_dir() / "music_video.mkv").string()})
                                     .string();
  struct Case {
    std::string path;
    std::optional<double> trim_end;
    std::string line;
  };
  const Case cases[] = {
      {missing, std::nullopt, "[pipeline] warning: piste audio \"" + missing + "\" illisible (audio open_input: -2 ("},
      {missing, 1.0, "[pipeline] warning: piste audio \"" + missing + "\" illisible (audio open_input: -2 ("},
      {video_only, std::nullopt, "[pipeline] warning: piste audio \"" + video_only + "\" sans flux audio; ignorée\n"},
      {video_only, 1.0, "[pipeline] warning: piste audio \"" + video_only + "\" sans flux audio; ignorée\n"},
  };
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.path << (streamed ? ", streamed" : ", whole"));
      SceneAudioTrack track = music_track(c.path, 0.0);
      track.trimEndSec = c.trim_end;
      track.kind = c.trim_end ? AudioTrackKind::Music : AudioTrackKind::Voiceover;
      testing::internal::CaptureStderr();
      const PlanarAudio mixed = tracks_over_silence(48000, {track}, streamed);
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
      EXPECT_EQ(peak_between(mixed[0], 0, 48000), 0.0f);
    }
  }
}

}  // namespace
