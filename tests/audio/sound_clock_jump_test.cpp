// A sound clock that jumps far forward (a capture across a suspend, a device that restarts its
// clock): 2 s of tone, then the sound's stamps jump +10 h, then 2 s more. The gap is silence on the
// recording's time, held and passed over as a length: the loudness is that of a 20 s gap, a range
// across the gap reads silence there, a range after it reads the sound, and a measurement's peak
// memory stays that of a short file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/media/audio.hpp"
#include "fixtures.hpp"

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::AudioRangeReader;
using skylume::kAudioRate;

struct Container {
  const char* ext;
  std::vector<std::string> codecs;
  // MPEG-TS allows clock jumps: the engine carries its clock on, so the sound follows on at 2 s.
  bool jump_carried;
};

const std::vector<Container>& containers() {
  static const std::vector<Container> all = {
      {"mkv", {"-c:v", "mpeg4", "-c:a", "aac"}, false},
      {"webm", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}, false},
      {"mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, false},
      {"ts", {"-c:v", "mpeg2video", "-c:a", "aac"}, true},
  };
  return all;
}

// A 4 s capture (picture and a 440 Hz tone) whose sound stamps jump by `jump_s` at 2 s.
std::string capture(const Container& c, int jump_s) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=4", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000:duration=4"};
  if (jump_s > 0) args.insert(args.end(), {"-af", "asetpts='if(gte(T,2),PTS+" + std::to_string(jump_s) + "/TB,PTS)'"});
  args.insert(args.end(), c.codecs.begin(), c.codecs.end());
  args.push_back((temp_dir() / ("jump_" + std::to_string(jump_s) + "." + c.ext)).string());
  return ffmpeg(args).string();
}

// The root mean square of both channels of [from, to) seconds of a range that starts at `start`.
double rms(const std::vector<float>& left, const std::vector<float>& right, double from, double to) {
  const auto a = static_cast<std::size_t>(from * kAudioRate);
  const auto b = static_cast<std::size_t>(to * kAudioRate);
  double sum = 0.0;
  for (std::size_t i = a; i < b; ++i) sum += left[i] * left[i] + right[i] * right[i];
  return std::sqrt(sum / static_cast<double>(2 * (b - a)));
}

// [start, end) read through a reader, 1000 samples at a time.
void read_range(const std::string& path, double start, double end, std::vector<float>& left,
                std::vector<float>& right) {
  auto opened = AudioRangeReader::open(path, start, end);
  ASSERT_TRUE(opened && *opened);
  AudioRangeReader& reader = **opened;
  left.assign(reader.length(), 0.0f);
  right.assign(reader.length(), 0.0f);
  for (std::size_t at = 0; at < left.size();) {
    auto n = reader.read(left.data() + at, right.data() + at, std::min<std::size_t>(1000, left.size() - at));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    at += *n;
  }
}

TEST(SoundClockJump, LoudnessDoesNotDependOnTheGapsLength) {
  // The windows that reach into the silence count as they do for any pause; how long it lasts
  // changes nothing.
  for (const Container& c : containers()) {
    SCOPED_TRACE(c.ext);
    const auto short_gap = skylume::integrated_loudness(capture(c, 20));
    const auto long_gap = skylume::integrated_loudness(capture(c, 36000));
    ASSERT_TRUE(short_gap && *short_gap);
    ASSERT_TRUE(long_gap && *long_gap) << (long_gap ? "silent" : long_gap.error().text());
    EXPECT_NEAR(**long_gap, **short_gap, 0.01);
  }
}

TEST(SoundClockJump, TheGapReadsAsSilenceAndTheSoundAfterItWhereItIs) {
  for (const Container& c : containers()) {
    SCOPED_TRACE(c.ext);
    const std::string path = capture(c, 36000);
    std::vector<float> left, right;
    // The picture's 4 s: the tone, then (unless the jump is carried) the gap's silence.
    read_range(path, 0.0, 4.0, left, right);
    EXPECT_GT(rms(left, right, 0.2, 1.8), 0.05);
    if (c.jump_carried) {
      EXPECT_GT(rms(left, right, 2.2, 3.8), 0.05);
      continue;
    }
    EXPECT_EQ(rms(left, right, 2.1, 4.0), 0.0);
    // Across the gap's end: silence, then the tone from 36 002 s on, in the reader and in a
    // range decoded whole alike.
    read_range(path, 36001.0, 36003.0, left, right);
    EXPECT_EQ(rms(left, right, 0.0, 0.9), 0.0);
    EXPECT_GT(rms(left, right, 1.2, 1.8), 0.05);
    auto whole = skylume::decode_audio_range(path, 36001.0, 36003.0);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(rms((*whole)->audio[0], (*whole)->audio[1], 0.0, 0.9), 0.0);
    EXPECT_NEAR(rms((*whole)->audio[0], (*whole)->audio[1], 1.2, 1.8), rms(left, right, 1.2, 1.8), 1e-4);
  }
}

// The peak resident memory (MB) of a child process that measures `path`'s loudness.
double measuring_peak_mb(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const auto loudness = skylume::integrated_loudness(path);
    _exit(loudness && *loudness ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

TEST(SoundClockJump, AnHourLongGapIsNotHeld) {
  // An hour of silence held as samples would be 1.4 GB; the measurement holds the same as for the
  // capture without the gap, give or take the allocator's slack.
  const Container& mkv = containers()[0];
  const double plain = measuring_peak_mb(capture(mkv, 0));
  const double jumped = measuring_peak_mb(capture(mkv, 3600));
  EXPECT_LT(jumped, plain + 50.0);
}

}  // namespace
