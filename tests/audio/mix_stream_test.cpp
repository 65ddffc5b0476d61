// The streamed mix against the whole-buffer one: clip audio jobs, the faded concatenation, the
// tracks with ducking, the master gain and the limiter must give the very same samples when the
// export reads its sound block by block.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/audio_mix.hpp"
#include "compositor/src/export/clip_audio.hpp"
#include "compositor/src/export/clip_track_stream.hpp"
#include "compositor/src/export/mix_stream.hpp"
#include "fixtures.hpp"

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::AudioTrackKind;
using skylume::ClipAudioJob;
using skylume::PlanarAudio;
using skylume::SceneAudioTrack;
using skylume::SpeedSegment;

struct Clip {
  std::string path;
  double start = 0.0, end = 0.0;
  bool has_audio = true;
  std::uint64_t frames = 0;  // as the walk counted them (may fall short of the segments')
  std::vector<SpeedSegment> segments;
};

struct Edit {
  const char* name;
  std::vector<Clip> clips;
  std::vector<SceneAudioTrack> tracks;
  float master_gain_db = 0.0f;
};

constexpr std::int32_t kFps = 30;

std::vector<std::optional<ClipAudioJob>> jobs_of(const Edit& edit) {
  std::vector<std::optional<ClipAudioJob>> jobs;
  for (std::size_t k = 0; k < edit.clips.size(); ++k) {
    const Clip& clip = edit.clips[k];
    if (clip.frames == 0 || !clip.has_audio) {
      jobs.emplace_back();
      continue;
    }
    jobs.emplace_back(ClipAudioJob{clip.path, clip.start, clip.end, clip.segments, k, kFps});
  }
  return jobs;
}

skylume::ClipAudioLayout layout_of(const Edit& edit) {
  std::vector<std::uint64_t> frames;
  std::vector<bool> has_audio;
  for (const Clip& clip : edit.clips) {
    frames.push_back(clip.frames);
    has_audio.push_back(clip.has_audio);
  }
  return skylume::layout_clip_audio(frames, has_audio, kFps);
}

// The export's sound as it was made over whole buffers.
PlanarAudio whole(const Edit& edit) {
  std::vector<std::optional<PlanarAudio>> results;
  // The clips whose next one carries their recording on, known before their sound is made.
  std::vector<std::optional<ClipAudioJob>> jobs = jobs_of(edit);
  skylume::continue_clip_jobs(jobs);
  for (const auto& job : jobs) results.push_back(job ? skylume::clip_audio_job(*job) : std::nullopt);
  skylume::ClipAudioLayout layout = layout_of(edit);
  skylume::mark_continuing_clips(layout, jobs);
  PlanarAudio mix = skylume::concat_clip_audio(results, layout);
  mix = skylume::mix_audio_tracks(std::move(mix), edit.tracks);
  return skylume::finish_master_mix(std::move(mix), edit.master_gain_db);
}

// The same sound read from the streams `block` samples at a time.
PlanarAudio streamed(const Edit& edit, std::size_t block) {
  skylume::MixStream mix(skylume::ClipTrackStream(layout_of(edit), jobs_of(edit)), edit.tracks,
                         edit.master_gain_db);
  PlanarAudio out(2);
  std::vector<float> left(block), right(block);
  while (const std::size_t n = mix.read(left.data(), right.data(), block)) {
    out[0].insert(out[0].end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
    out[1].insert(out[1].end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(out[0].size(), mix.length());
  return out;
}

// Bit for bit, with the first differing position.
void expect_same(const PlanarAudio& expected, const PlanarAudio& actual) {
  ASSERT_EQ(actual.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float> empty;
    const std::vector<float>& e = c < expected.size() ? expected[c] : empty;
    ASSERT_EQ(actual[c].size(), e.size()) << "channel " << c;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (std::memcmp(&e[i], &actual[c][i], sizeof(float)) != 0) {
        FAIL() << "channel " << c << " differs first at sample " << i << ": " << e[i] << " vs "
               << actual[c][i];
      }
    }
  }
}

SceneAudioTrack track(const std::string& path, AudioTrackKind kind, double start, double trim_start,
                      std::optional<double> trim_end, float gain_db, double fade_in, double fade_out) {
  SceneAudioTrack t;
  t.path = path;
  t.kind = kind;
  t.startSec = start;
  t.trimStartSec = trim_start;
  t.trimEndSec = trim_end;
  t.gainDb = gain_db;
  t.fadeInSec = fade_in;
  t.fadeOutSec = fade_out;
  return t;
}

TEST(MixStream, GivesTheWholeBufferMixSampleForSample) {
  // Speech-level bursts (one second in three), AAC at 44.1 kHz mono: resampled, with its tail.
  const std::string speech = ffmpeg({"-f", "lavfi", "-i",
                                     "aevalsrc=0.9*sin(2*PI*300*t)*lt(mod(t\\,3)\\,1):s=44100:d=8", "-c:a",
                                     "aac", (temp_dir() / "stream_speech.m4a").string()})
                                 .string();
  // Two audio streams, the second starting 0.5 s in: both placed and summed.
  const std::string two_streams =
      ffmpeg({"-f", "lavfi", "-i", "sine=f=500:d=6:sample_rate=48000", "-itsoffset", "0.5", "-f", "lavfi", "-i",
              "sine=f=700:d=5:sample_rate=48000", "-map", "0", "-map", "1", "-c:a", "aac",
              (temp_dir() / "stream_two.mkv").string()})
          .string();
  const std::string video_only = ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-c:v", "mpeg4",
                                         (temp_dir() / "stream_video_only.mkv").string()})
                                     .string();
  const std::string music = ffmpeg({"-f", "lavfi", "-i", "sine=f=1000:d=30:sample_rate=44100", "-af",
                                    "volume=0.3", "-c:a", "aac", (temp_dir() / "stream_music.m4a").string()})
                                .string();
  const std::string voice = ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*220*t):s=48000:d=4:c=stereo",
                                    "-c:a", "pcm_f32le", (temp_dir() / "stream_voice.wav").string()})
                                .string();

  const std::vector<Clip> clips = {
      // Speed segments: 1, 2 (fitted shorter), 1.
      {speech, 0.0, 4.0, true, 90, {{0.0, 1.5, 1.0, 45}, {1.5, 3.5, 2.0, 30}, {3.5, 4.0, 1.0, 15}}},
      // The walk stopped short of the planned 120 frames: the audio is cut to the slot.
      {two_streams, 1.0, 5.0, true, 100, {{1.0, 5.0, 1.0, 120}}},
      {video_only, 0.0, 1.0, true, 30, {{0.0, 1.0, 1.0, 30}}},  // no audio stream
      {speech, 0.0, 1.0, false, 20, {{0.0, 1.0, 1.0, 20}}},     // declared without sound
      {speech, 2.0, 3.0, true, 0, {}},                          // skipped by the walk
      {speech, 2.0, 3.0, true, 60, {{2.0, 3.0, 0.5, 60}}},      // slow motion: fitted longer
      {two_streams, 0.0, 0.3, true, 9, {{0.0, 0.3, 1.0, 9}}},   // shorter than two fades
  };
  const std::vector<SceneAudioTrack> tracks = {
      track(voice, AudioTrackKind::Voiceover, 1.0, 0.5, 3.0, 3.0f, 0.2, 0.3),
      track(music, AudioTrackKind::Music, 0.25, 0.1, 100.0, -2.0f, 0.5, 1.0),  // cut by the mix's end
      track(music, AudioTrackKind::Music, 3.0, 2.0, 2.5, 0.0f, 0.0, 0.0),
      track(music, AudioTrackKind::Music, 1000.0, 0.0, 5.0, 0.0f, 0.0, 0.0),    // after the end
      track(voice, AudioTrackKind::Voiceover, 0.0, 0.0, std::nullopt, 0.0f, 0.0, 0.0),  // no trim end
  };
  const Edit edits[] = {
      {"clips, voice-over and music, loud master", clips, tracks, 9.0f},
      {"clips alone", clips, {}, 0.0f},
      {"voice-over without music", clips, {tracks[0]}, -3.0f},
      {"music over silent clips", {{speech, 0.0, 2.0, false, 60, {{0.0, 2.0, 1.0, 60}}}}, {tracks[1]}, 0.0f},
      {"nothing walked", {{speech, 0.0, 2.0, true, 0, {}}}, tracks, 0.0f},
      // Adjacent clips of one recording, cut inside a 2x region: they join without a fade.
      {"one recording cut in two",
       {{speech, 0.0, 2.0, true, 45, {{0.0, 1.0, 1.0, 30}, {1.0, 2.0, 2.0, 15}}},
        {speech, 2.0, 4.0, true, 45, {{2.0, 3.0, 2.0, 15}, {3.0, 4.0, 1.0, 30}}}},
       {},
       0.0f},
      // The same, in a burst, inside a 4x region whose piece in the first clip ends inside a frame
      // (3.75 frames).
      {"one recording cut in two inside a frame",
       {{speech, 2.5, 3.5, true, 19, {{2.5, 3.0, 1.0, 15}, {3.0, 3.5, 4.0, 4}}},
        {speech, 3.5, 5.0, true, 34, {{3.5, 4.0, 4.0, 4}, {4.0, 5.0, 1.0, 30}}}},
       {},
       0.0f},
  };
  testing::internal::CaptureStderr();  // the warnings of the clip without an audio stream
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const PlanarAudio expected = whole(edit);
    for (const std::size_t block : {std::size_t{4096}, std::size_t{777}, std::size_t{1}}) {
      SCOPED_TRACE(block);
      expect_same(expected, streamed(edit, block));
    }
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("clip #2 déclaré audio mais sans flux décodable; silence conservé"), std::string::npos);
}

// A long clip at its own speed, read in blocks: the reader drops what was read, so the samples
// come out the same as the whole range's.
TEST(AudioRangeReader, GivesTheWholeRangeBlockByBlock) {
  const std::string tone = ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=20:sample_rate=44100", "-c:a", "aac",
                                   (temp_dir() / "reader_tone.m4a").string()})
                               .string();
  const double ranges[][2] = {{0.0, 20.0}, {3.3, 17.9}, {19.5, 25.0}, {5.0, 5.0}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range[0]);
    auto decoded = skylume::decode_audio_range(tone, range[0], range[1]);
    ASSERT_TRUE(decoded && *decoded);
    auto reader = skylume::AudioRangeReader::open(tone, range[0], range[1]);
    ASSERT_TRUE(reader && *reader);
    ASSERT_EQ((*reader)->length(), (**decoded).audio[0].size());
    PlanarAudio read(2);
    std::vector<float> left(5000), right(5000);
    for (;;) {
      auto n = (*reader)->read(left.data(), right.data(), left.size());
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      read[0].insert(read[0].end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*n));
      read[1].insert(read[1].end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    expect_same((**decoded).audio, read);
  }
}

}  // namespace
