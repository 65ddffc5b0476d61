// Integrated loudness against ffmpeg's ebur128 filter, the gain rules and the per-version cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/media/audio.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::clip_loudness_gain_db;
using skylume::integrated_loudness;
using skylume::LoudnessCache;
using skylume::measure_loudness_gain;

// A stereo 1 kHz sine (amplitude 1/8) at the given volume, 3 s of 48 kHz float WAV.
fs::path stereo_sine(const std::string& name, double volume_db, double seconds = 3.0) {
  return ffmpeg({"-f", "lavfi", "-i",
                 "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds), "-af",
                 "pan=stereo|c0=c0|c1=c0,volume=" + std::to_string(volume_db) + "dB", "-c:a",
                 "pcm_f32le", (temp_dir() / name).string()});
}

TEST(Loudness, MatchesEbur128AndGainIsCappedAt12dB) {
  struct Case {
    const char* name;
    double volume_db;
  };
  // About -18, -48 (capped) and +2 LUFS (a gain below -16 dB: no lower limit).
  const Case cases[] = {{"sine_0dB.wav", 0.0}, {"sine_quiet.wav", -30.0}, {"sine_loud.wav", 20.0}};
  std::vector<float> gains;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = stereo_sine(c.name, c.volume_db);
    const double reference = audio_test::reference_loudness(file);
    auto loudness = integrated_loudness(file.string());
    ASSERT_TRUE(loudness) << loudness.error().text();
    ASSERT_TRUE(loudness->has_value());
    // The measurement pads the file's end with silence, so the last windows straddle the end and
    // weigh in a little (about -0.2 LU for 3 s); ebur128 prints one decimal.
    EXPECT_NEAR(**loudness, reference, 0.35);
    const float gain = clip_loudness_gain_db(file.string());
    EXPECT_FLOAT_EQ(gain, static_cast<float>(std::fmin(-16.0 - **loudness, 12.0)));
    gains.push_back(gain);
  }
  EXPECT_NEAR(gains[0], -16.0 - (-18.3), 0.3);
  EXPECT_FLOAT_EQ(gains[1], 12.0f);  // capped
  EXPECT_LT(gains[2], -16.0f);       // no lower limit
}

TEST(Loudness, NothingToMeasureGivesZeroSilently) {
  const fs::path silence = ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "2",
                                   (temp_dir() / "silence.wav").string()});
  const fs::path video_only =
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.5", "-c:v", "mpeg4",
              (temp_dir() / "no_audio.mkv").string()});
  const fs::path missing = temp_dir() / "does_not_exist.wav";
  for (const fs::path& file : {silence, video_only, missing}) {
    SCOPED_TRACE(file.string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(clip_loudness_gain_db(file.string()), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  auto none = integrated_loudness(silence.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(clip_loudness_gain_db(std::string("a\0b", 3)), 0.0f);
}

TEST(Loudness, FailedMeasurementPrintsOneLineAndGivesZero) {
  const fs::path junk = temp_dir() / "junk.wav";
  std::ofstream(junk) << "this is not a media file";
  testing::internal::CaptureStderr();
  EXPECT_EQ(clip_loudness_gain_db(junk.string()), 0.0f);
  EXPECT_EQ(clip_loudness_gain_db(junk.string()), 0.0f);  // cached: no second line
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string prefix = "[audio] loudness of " + junk.string() + " not measured (audio open_input: ";
  EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
  EXPECT_TRUE(printed.ends_with("); left as recorded\n")) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
}

TEST(Loudness, NonFiniteSamplesGiveNoLoudness) {
  // A float WAV carrying infinities: the power is infinite and no window passes both gates.
  std::vector<float> samples(2 * 48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.06f * (i / 2));
  for (std::size_t i = 20000; i < 20100; ++i) samples[i] = INFINITY;
  const fs::path file = audio_test::write_float_wav("infinite.wav", samples);
  auto loudness = integrated_loudness(file.string());
  ASSERT_TRUE(loudness) << loudness.error().text();
  EXPECT_FALSE(loudness->has_value());
  EXPECT_EQ(measure_loudness_gain(file.string()), 0.0f);
}

void set_mtime(const fs::path& file, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(LoudnessCacheTest, OneMeasurementPerFileVersion) {
  // The process-wide cache: a rewrite that keeps size and time is not seen, a new time is.
  const fs::path file = stereo_sine("versioned.wav", -5.0, 1.0);
  set_mtime(file, 1'700'000'000);
  const float first = clip_loudness_gain_db(file.string());
  stereo_sine("louder.wav", 5.0, 1.0);
  fs::copy_file(temp_dir() / "louder.wav", file, fs::copy_options::overwrite_existing);
  set_mtime(file, 1'700'000'000);
  EXPECT_FLOAT_EQ(clip_loudness_gain_db(file.string()), first);
  set_mtime(file, 1'700'000'001);
  EXPECT_NEAR(clip_loudness_gain_db(file.string()), first - 10.0f, 0.2f);

  // The same with a counting measurement.
  std::atomic<int> measured = 0;
  LoudnessCache cache([&](const std::string&) { return static_cast<float>(++measured); });
  EXPECT_EQ(cache.gain(file.string()), 1.0f);
  EXPECT_EQ(cache.gain(file.string()), 1.0f);
  set_mtime(file, 1'700'000'002);
  EXPECT_EQ(cache.gain(file.string()), 2.0f);
  std::ofstream(file, std::ios::app) << "x";  // new size
  set_mtime(file, 1'700'000'002);
  EXPECT_EQ(cache.gain(file.string()), 3.0f);
  EXPECT_EQ(cache.gain((temp_dir() / "gone.wav").string()), 0.0f);  // not measured, not cached
  EXPECT_EQ(measured, 3);
}

TEST(LoudnessCacheTest, ConcurrentCallersWaitForOneMeasurement) {
  const fs::path a = temp_dir() / "concurrent_a";
  const fs::path b = temp_dir() / "concurrent_b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";

  std::mutex m;
  std::condition_variable cv;
  bool b_done = false;
  bool release_a = false;
  bool a_timed_out = false;
  std::atomic<int> measured_a = 0, measured_b = 0;
  LoudnessCache cache([&](const std::string& path) {
    std::unique_lock lock(m);
    if (path == a.string()) {
      ++measured_a;
      // File b must be measurable while a is being measured; then a waits to be released.
      a_timed_out = !cv.wait_for(lock, std::chrono::seconds(5), [&] { return b_done; });
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release_a; });
      return 4.5f;
    }
    ++measured_b;
    b_done = true;
    cv.notify_all();
    return -1.0f;
  });

  std::vector<std::thread> threads;
  std::vector<float> gains(8, 0.0f);
  std::atomic<int> started = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++started;
      gains[i] = cache.gain(a.string());
    });
  }
  while (measured_a == 0 || started < 8) std::this_thread::yield();
  EXPECT_EQ(cache.gain(b.string()), -1.0f);
  {
    std::lock_guard lock(m);
    release_a = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(a_timed_out);
  EXPECT_EQ(measured_a, 1);
  EXPECT_EQ(measured_b, 1);
  for (float g : gains) EXPECT_EQ(g, 4.5f);
}

}  // namespace

namespace {

TEST(LoudnessCacheTest, ThrowingMeasurementLeavesTheVersionFillable) {
  const fs::path file = temp_dir() / "throwing";
  std::ofstream(file) << "x";
  std::atomic<int> calls = 0;
  std::mutex m;
  std::condition_variable cv;
  bool waiter_in = false;
  LoudnessCache cache([&](const std::string&) -> float {
    if (++calls == 1) {
      // Throw only once a second caller waits on this version.
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiter_in; });
      throw std::runtime_error("measurement aborted");
    }
    return 2.5f;
  });
  float waiter_gain = 0.0f;
  std::thread first([&] { EXPECT_THROW(cache.gain(file.string()), std::runtime_error); });
  while (calls.load() == 0) std::this_thread::yield();
  std::thread waiter([&] {
    {
      std::lock_guard lock(m);
      waiter_in = true;
    }
    cv.notify_all();
    waiter_gain = cache.gain(file.string());  // must not block for ever
  });
  first.join();
  waiter.join();
  EXPECT_EQ(waiter_gain, 2.5f);
  EXPECT_EQ(cache.gain(file.string()), 2.5f);
  EXPECT_EQ(calls, 2);
}

}  // namespace

namespace {

TEST(LoudnessStop, AStoppedMeasurementGivesZeroAndLeavesTheFileToMeasure) {
  // An export abandoned by its host's end stops measuring before the next chunk; the gain it did
  // not measure is not cached as 0 for the next export.
  const fs::path file = stereo_sine("stopped.wav", 0.0);
  EXPECT_THROW((void)integrated_loudness(file.string(), [] { return true; }), skylume::LoudnessStopped);
  EXPECT_EQ(clip_loudness_gain_db(file.string(), [] { return true; }), 0.0f);
  EXPECT_NEAR(clip_loudness_gain_db(file.string()), 2.0f, 0.5f);
}

TEST(LoudnessStop, AWaitForAnotherCallersMeasurementEnds) {
  const fs::path file = temp_dir() / "waited_on";
  std::ofstream(file) << "x";
  std::mutex m;
  std::condition_variable cv;
  bool measuring = false;
  bool release = false;
  LoudnessCache cache([&](const std::string&) {
    std::unique_lock lock(m);
    measuring = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 3.0f;
  });
  std::thread first([&] { EXPECT_EQ(cache.gain(file.string()), 3.0f); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return measuring; });
  }
  // The other caller's measurement goes on; this caller's stop ends its wait.
  EXPECT_THROW((void)cache.gain(file.string(), [] { return true; }), skylume::LoudnessStopped);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(cache.gain(file.string(), [] { return true; }), 3.0f);  // filled: no wait, no measure
}

}  // namespace
