// Clip audio jobs: the queue of at most four, silent slots for clips without audio or whose audio
// fails, the layout from frame counts and the faded concatenation.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/clip_audio.hpp"
#include "compositor/src/export/clip_track_stream.hpp"
#include "fixtures.hpp"
#include "tests/support/sound_measures.hpp"

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::PlanarAudio;
using skylume::SpeedSegment;
using test_support::largest_kink;

float peak(const std::vector<float>& v, std::uint64_t from, std::uint64_t to) {
  float m = 0.0f;
  for (std::uint64_t i = from; i < to; ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

TEST(ClipAudio, FailedAndSilentClipsKeepSilentSlotsOfTheirLength) {
  const std::string tone =
      ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=2", "-c:a", "pcm_s16le",
              (temp_dir() / "clip_tone.wav").string()})
          .string();
  const std::string video_only =
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-c:v", "mpeg4",
              (temp_dir() / "clip_video_only.mkv").string()})
          .string();
  const std::string missing = (temp_dir() / "no_such_clip.wav").string();

  struct Clip {
    std::string path;
    bool has_audio;
    std::uint64_t frames;  // 0: the walk skipped it or it produced nothing
    std::vector<SpeedSegment> segments;
    bool audible;
  };
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const std::vector<Clip> clips = {
      {tone, true, 15, {{0.0, 1.0, 2.0, 15}}, true},                 // speed 2: 1 s of source in 0.5 s
      {missing, true, 30, {{0.0, 1.0, 1.0, 30}}, false},             // decoding fails
      {video_only, true, 30, {{0.0, 1.0, 1.0, 30}}, false},          // no audio stream
      {tone, false, 30, {{0.0, 1.0, 1.0, 30}}, false},               // declared without audio
      {tone, true, 30, {{0.0, 1.0, 1.0, huge}}, false},              // segment length beyond memory
      {tone, true, 0, {}, false},                                    // no frames: no job
      {tone, true, 30, {{1.0, 2.0, 1.0, 30}}, true},
  };

  testing::internal::CaptureStderr();
  std::vector<std::uint64_t> frame_counts(clips.size(), 0);
  std::vector<bool> has_audio;
  {
    skylume::AudioJobQueue queue(clips.size());
    for (std::size_t k = 0; k < clips.size(); ++k) {
      const Clip& c = clips[k];
      has_audio.push_back(c.has_audio);
      const double end = c.segments.empty() ? 1.0 : c.segments.back().source_end;
      const double start = c.segments.empty() ? 0.0 : c.segments.front().source_start;
      ASSERT_TRUE(skylume::spawn_clip_audio_job(queue, frame_counts, k, end, c.frames, c.segments, c.path,
                                                start, c.has_audio, 30));
      EXPECT_LE(queue.running(), skylume::kMaxRunningAudioJobs);
    }
    auto results = skylume::take_clip_audio_results(skylume::join_all_audio_jobs(queue));
    EXPECT_EQ(queue.running(), 0u);
    ASSERT_EQ(results.size(), clips.size());
    const auto layout = skylume::layout_clip_audio(frame_counts, has_audio, 30);
    const PlanarAudio mix = skylume::concat_clip_audio(results, layout);

    const std::uint64_t lengths[] = {24000, 48000, 48000, 48000, 48000, 0, 48000};
    ASSERT_EQ(layout.total, 264000u);
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), layout.total);
    ASSERT_EQ(mix[1].size(), layout.total);
    for (std::size_t k = 0; k < clips.size(); ++k) {
      SCOPED_TRACE(k);
      const auto& slot = layout.slots[k];
      EXPECT_EQ(slot.length, lengths[k]);
      EXPECT_EQ(slot.silent, !clips[k].has_audio);
      if (slot.length == 0) continue;
      // Away from the boundary fades.
      const float level = peak(mix[0], slot.offset + 240, slot.offset + slot.length - 240);
      if (clips[k].audible) EXPECT_GT(level, 0.05f);
      else EXPECT_EQ(peak(mix[0], slot.offset, slot.offset + slot.length), 0.0f);
    }
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[pipeline] warning: décodage audio du clip #1 échoué ("), std::string::npos) << printed;
  EXPECT_NE(printed.find("[pipeline] warning: clip #2 déclaré audio mais sans flux décodable; silence conservé"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("clip #4"), std::string::npos) << printed;
  EXPECT_EQ(frame_counts, (std::vector<std::uint64_t>{15, 30, 30, 30, 30, 0, 30}));
}

TEST(ClipAudio, SlotLengthsAndBoundaryFades) {
  struct Case {
    std::vector<std::uint64_t> frames;
    std::int32_t fps;
    std::vector<std::uint64_t> lengths;
  };
  const Case layouts[] = {
      {{90, 1}, 30, {144000, 1600}},
      {{30, 30}, 0, {0, 0}},
      {{60}, 24, {120000}},
  };
  for (const Case& c : layouts) {
    const auto layout = skylume::layout_clip_audio(c.frames, std::vector<bool>(c.frames.size(), true), c.fps);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(layout.slots[i].length, c.lengths[i]);
      EXPECT_EQ(layout.slots[i].offset, offset);
      offset += c.lengths[i];
    }
    EXPECT_EQ(layout.total, offset);
  }

  // Constant audio in slots of 100, 1000 and 10000 samples: the fades are 50 samples on the
  // first boundary and 240 on the second, each inside its own slot; longer audio is cut.
  skylume::ClipAudioLayout layout;
  layout.slots = {{0, 100, false}, {100, 1000, false}, {1100, 10000, false}};
  layout.total = 11100;
  std::vector<std::optional<PlanarAudio>> results = {
      PlanarAudio(2, std::vector<float>(5000, 1.0f)), PlanarAudio(2, std::vector<float>(1000, 1.0f)),
      PlanarAudio(2, std::vector<float>(10000, 1.0f))};
  const PlanarAudio mix = skylume::concat_clip_audio(results, layout);
  ASSERT_EQ(mix[1].size(), 11100u);
  EXPECT_EQ(mix[1][49], 1.0f);
  EXPECT_NEAR(mix[1][50], 1.0f, 1e-6f);                       // cos(0)
  EXPECT_NEAR(mix[1][99], std::cos(49.0f / 50.0f * 3.1415927f * 0.5f), 1e-6f);
  EXPECT_EQ(mix[1][100], 0.0f);                               // sin(0)
  EXPECT_NEAR(mix[1][149], std::sin(49.0f / 50.0f * 3.1415927f * 0.5f), 1e-6f);
  EXPECT_EQ(mix[1][150], 1.0f);
  EXPECT_EQ(mix[0][1100 - 241], 1.0f);
  EXPECT_NEAR(mix[0][1100 - 1], std::cos(239.0f / 240.0f * 3.1415927f * 0.5f), 1e-6f);
  EXPECT_EQ(mix[0][1100 + 240], 1.0f);
}

// A clip continues the one before when it is the same recording from where the previous clip's
// sound ends, that sound filling its slot: its boundary gets no fade. A cut elsewhere, another file,
// a silent neighbour or a slot the sound does not fill keeps the fades.
TEST(ClipAudio, ClipsContinuingOneRecordingJoinWithoutAFade) {
  using Job = std::optional<skylume::ClipAudioJob>;
  const auto job = [](const std::string& path, double start, double end, std::vector<SpeedSegment> segments) {
    return Job{skylume::ClipAudioJob{path, start, end, std::move(segments), 0, 30}};
  };
  const Job first = job("a.mp4", 0.0, 2.0, {{0.0, 1.0, 1.0, 30}, {1.0, 2.0, 2.0, 15}});  // its sound ends at 2 s
  struct Case {
    const char* name;
    Job next;
    bool first_has_audio;
    std::uint64_t first_frames;
    bool continues;
  };
  const Case cases[] = {
      {"the same file from 2 s", job("a.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}), true, 45, true},
      {"another file", job("b.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}), true, 45, false},
      {"a gap of 0.1 s", job("a.mp4", 2.1, 3.0, {{2.1, 3.0, 1.0, 27}}), true, 45, false},
      {"the clip before silent", job("a.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}), false, 45, false},
      {"the walk stopped the clip before short", job("a.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}), true, 40, false},
      {"no job after", Job{}, true, 45, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skylume::ClipAudioLayout layout =
        skylume::layout_clip_audio(std::vector<std::uint64_t>{c.first_frames, 30}, {c.first_has_audio, true}, 30);
    const std::vector<Job> jobs = {first, c.next};
    skylume::mark_continuing_clips(layout, jobs);
    EXPECT_FALSE(layout.slots[0].continues);
    EXPECT_EQ(layout.slots[1].continues, c.continues);
    // Constant sound on both sides: unfaded across a continuing boundary.
    const std::vector<std::optional<PlanarAudio>> results = {
        PlanarAudio(2, std::vector<float>(layout.slots[0].length, 1.0f)),
        PlanarAudio(2, std::vector<float>(layout.slots[1].length, 1.0f))};
    const PlanarAudio mix = skylume::concat_clip_audio(results, layout);
    const std::size_t boundary = static_cast<std::size_t>(layout.slots[1].offset);
    EXPECT_EQ(mix[0][boundary] == 1.0f && mix[0][boundary - 1] == 1.0f, c.continues);
  }
}

// A sine through speed regions (2× then 0.5×, with stretches at its own speed between them) joins
// without a jump where the speed changes, whether the clip's audio is made whole or read in
// blocks as the export reads it: around every join it bends no more than the sine itself does.
TEST(ClipAudio, SpeedChangesJoinWithoutAJump) {
  const std::string tone =
      ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=5", "-c:a", "pcm_f32le",
              (temp_dir() / "speed_tone.wav").string()})
          .string();
  const std::vector<SpeedSegment> segments = {
      {0.0, 1.0, 1.0, 30}, {1.0, 2.0, 2.0, 15}, {2.0, 3.0, 1.0, 30}, {3.0, 3.5, 0.5, 30}, {3.5, 4.5, 1.0, 30}};
  const skylume::ClipAudioJob job{tone, 0.0, 4.5, segments, 0, 30};
  const std::uint64_t length = 135 * 1600;

  auto whole = skylume::clip_audio_job(job);
  ASSERT_TRUE(whole);
  skylume::ClipAudioStream stream(job);
  ASSERT_EQ(stream.length(), length);
  PlanarAudio read(2, std::vector<float>(length));
  for (std::uint64_t at = 0; at < length; at += 1000) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1000, length - at));
    stream.read(read[0].data() + at, read[1].data() + at, n);
  }

  const PlanarAudio* outcomes[] = {&*whole, &read};
  for (const PlanarAudio* audio : outcomes) {
    const std::vector<float>& left = (*audio)[0];
    ASSERT_EQ(left.size(), length);
    const float own = largest_kink(left, 0, 40000);  // the first stretch, at its own speed
    ASSERT_GT(own, 0.0f);
    std::uint64_t join = 0;
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
      join += segments[k].frame_count * 1600;
      SCOPED_TRACE(testing::Message() << "join at sample " << join);
      EXPECT_LT(largest_kink(left, join - 300, join + 300), 1.5f * own);
    }
  }
}

// The clip's audio read in blocks of 1000 samples, as the export reads it.
PlanarAudio streamed(const skylume::ClipAudioJob& job) {
  skylume::ClipAudioStream stream(job);
  const std::uint64_t length = stream.length();
  PlanarAudio read(2, std::vector<float>(length));
  for (std::uint64_t at = 0; at < length; at += 1000) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1000, length - at));
    stream.read(read[0].data() + at, read[1].data() + at, n);
  }
  return read;
}

// A steady 440 Hz tone through one speed region [1, 2.2) s, at every speed from 0.25x to 4x: the
// region's sound joins the recording around it as a continuous recording would. Within 0.2 s of
// either join the tone's envelope stays within 3 dB of its level and a resonator tuned to it finds
// no step (its residual stays under a twentieth of the tone's amplitude); the whole job and the stream
// give the same samples. Measured before on this clip, when a stretch ran between mirror images of
// its slice's ends and was cross-faded into them whatever their phase: dips of 13 to 44 dB within
// 50 ms of the region's start and of up to 16 dB at its end, at every speed.
TEST(ClipAudio, AToneKeepsItsLevelThroughASpeedRegionAtEverySpeed) {
  const std::string tone =
      ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3.5", "-c:a", "pcm_f32le",
              (temp_dir() / "region_tone.wav").string()})
          .string();
  for (const double speed : {0.25, 0.5, 0.75, 1.5, 2.0, 3.0, 4.0}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    const std::uint64_t frames = static_cast<std::uint64_t>(std::llround(36.0 / speed));  // 1.2 s at 30 fps
    const std::vector<SpeedSegment> segments = {{0.0, 1.0, 1.0, 30}, {1.0, 2.2, speed, frames}, {2.2, 3.2, 1.0, 30}};
    const skylume::ClipAudioJob job{tone, 0.0, 3.2, segments, 0, 30};
    const PlanarAudio read = streamed(job);
    const auto whole = skylume::clip_audio_job(job);
    ASSERT_TRUE(whole);
    EXPECT_EQ(read, *whole);
    const std::vector<float>& left = read[0];
    const test_support::Envelope envelope = test_support::tone_envelope(left, 440.0, 0, left.size(), 24);
    const std::size_t joins[] = {48000, 48000 + frames * 1600};
    for (const std::size_t join : joins) {
      const double lowest = test_support::lowest_db(envelope, join - 9600.0, join + 9600.0);
      const std::vector<std::size_t> steps = test_support::tone_steps(left, 440.0, join - 9600, join + 9600, 0.05);
      std::cout << "speed " << speed << ", join at " << join / 48000.0 << " s: envelope down to " << lowest
                << " dB, " << steps.size() << " steps\n";
      EXPECT_GE(lowest, -3.0) << "join at sample " << join;
      EXPECT_TRUE(steps.empty()) << "join at sample " << join << ": " << steps.size() << " steps from sample "
                                 << (steps.empty() ? 0 : steps.front());
    }
  }
}

// A clip's frames end on the output's frame grid, not where its source ends: the last segment reads
// what its output length covers at its speed (more than the segment when the last frame's slot runs
// past the clip's end, less when it stops short), and the range is decoded that far; earlier
// segments read their own lengths. The sound is then copied, not stretched, at speed 1.
TEST(ClipAudio, TheLastSegmentReadsWhatItsFramesCover) {
  struct Case {
    const char* name;
    double end;
    std::vector<SpeedSegment> segments;
    std::vector<skylume::SegmentSound> sounds;
    double range_end;
  };
  const std::vector<Case> cases = {
      // 3.9833 s of video: 120 frames, 4 s of output.
      {"speed 1, the last frame past the end", 3.0 + 59.0 / 60.0, {{0.0, 3.0 + 59.0 / 60.0, 1.0, 120}},
       {{0, 192000, 192000}}, 4.0},
      // (1, 2.99) at 0.5: 3.98 s of output in 120 frames, 4 s.
      {"the last segment at 0.5x", 2.99, {{0.0, 1.0, 1.0, 30}, {1.0, 2.99, 0.5, 120}},
       {{0, 48000, 48000}, {48000, 96000, 192000}}, 3.0},
      // 2.0005 s: 60 frames end 0.5 ms before the source.
      {"the last frame short of the end", 2.0005, {{0.0, 2.0005, 1.0, 60}}, {{0, 96000, 96000}}, 2.0005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const skylume::ClipAudioJob job{"unused", 0.0, c.end, c.segments, 0, 30};
    const skylume::ClipSoundPlan plan = skylume::plan_clip_sound(job);
    EXPECT_EQ(plan.segments, c.sounds);
    EXPECT_NEAR(plan.range_end, c.range_end, 1e-9);
  }

  // A recording whose sound runs a quarter second past the clip's end: the whole job and the stream
  // fill the last frame's slot with it, the recording's own samples.
  const std::string tone =
      ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=4.25", "-c:a", "pcm_f32le",
              (temp_dir() / "overrun_tone.wav").string()})
          .string();
  const skylume::ClipAudioJob job{tone, 0.0, 3.0 + 59.0 / 60.0, {{0.0, 3.0 + 59.0 / 60.0, 1.0, 120}}, 0, 30};
  auto whole = skylume::clip_audio_job(job);
  ASSERT_TRUE(whole);
  skylume::ClipAudioStream stream(job);
  ASSERT_EQ(stream.length(), 192000u);
  PlanarAudio read(2, std::vector<float>(192000));
  stream.read(read[0].data(), read[1].data(), 192000);
  auto source = skylume::decode_audio_range(tone, 0.0, 4.0);
  ASSERT_TRUE(source && *source);
  const std::vector<float>& own = (*source)->audio[0];
  ASSERT_EQ(own.size(), 192000u);
  EXPECT_EQ(read[0], (*whole)[0]);
  // The recording's samples up to the slot's end, scaled by the clip's loudness gain.
  ASSERT_EQ((*whole)[0].size(), own.size());
  const float gain = (*whole)[0][1000] / own[1000];
  EXPECT_GT(gain, 0.1f);
  float worst = 0.0f;
  for (std::size_t i = 0; i < own.size(); ++i) worst = std::max(worst, std::fabs((*whole)[0][i] - gain * own[i]));
  EXPECT_LT(worst, 1e-5f);
}

// A clip whose next clip carries on its recording from its end joins it as one recording when its
// last segment is stretched anyway: that segment ends where the next clip starts, fitted to its
// frames' length, even where its frames end inside a frame (7.5 frames of 4x here), so the boundary
// gets no fade. At speed 1, or before another file, the last segment reads what its frames cover.
TEST(ClipAudio, AStretchedClipEndJoinsTheClipCarryingItOn) {
  using Job = std::optional<skylume::ClipAudioJob>;
  struct Case {
    const char* name;
    Job first, next;
    std::uint64_t first_frames;
    skylume::SegmentSound last;
    bool continues;
  };
  const Case cases[] = {
      {"4x ending inside a frame", skylume::ClipAudioJob{"a.mp4", 0.0, 2.0, {{0.0, 1.0, 1.0, 30}, {1.0, 2.0, 4.0, 8}}, 0, 30},
       skylume::ClipAudioJob{"a.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}, 1, 30}, 38, {48000, 48000, 12800}, true},
      {"4x before another file", skylume::ClipAudioJob{"a.mp4", 0.0, 2.0, {{0.0, 1.0, 1.0, 30}, {1.0, 2.0, 4.0, 8}}, 0, 30},
       skylume::ClipAudioJob{"b.mp4", 2.0, 3.0, {{2.0, 3.0, 1.0, 30}}, 1, 30}, 38, {48000, 51200, 12800}, false},
      {"speed 1 ending inside a frame", skylume::ClipAudioJob{"a.mp4", 0.0, 2.01, {{0.0, 2.01, 1.0, 61}}, 0, 30},
       skylume::ClipAudioJob{"a.mp4", 2.01, 3.0, {{2.01, 3.0, 1.0, 30}}, 1, 30}, 61, {0, 97600, 97600}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job> jobs = {c.first, c.next};
    skylume::continue_clip_jobs(jobs);
    EXPECT_FALSE(jobs[1]->continued);
    EXPECT_EQ(skylume::plan_clip_sound(*jobs[0]).segments.back(), c.last);
    skylume::ClipAudioLayout layout =
        skylume::layout_clip_audio(std::vector<std::uint64_t>{c.first_frames, 30}, {true, true}, 30);
    skylume::mark_continuing_clips(layout, jobs);
    EXPECT_EQ(layout.slots[1].continues, c.continues);
  }
}

}  // namespace
