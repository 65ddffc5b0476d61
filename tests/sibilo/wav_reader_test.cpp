// The WAV reader on uploads built byte by byte: accepted layouts, refusals with their log line, and
// files whose declared sizes do not match what they hold.

#include "wav_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "wav_bytes.hpp"

namespace sibilo {
namespace {

using namespace sibilo::test;

struct WavCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::string log;  // expected stderr ("{path}" stands for the file), empty when none
  std::vector<float> samples = {};
  int32_t rate = 0;
  int32_t channels = 0;
};

std::vector<WavCase> cases() {
  const std::string fmt16k = chunk("fmt ", fmt_payload(1, 1, 16000, 16));
  const std::string three = pcm16({0, 16384, -32768});
  std::string data_then_fmt = riff(chunk("data", three) + fmt16k);
  return {
      {"mono", wav(16000, 1, {0, 16384, -32768}), true, "", {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"odd LIST chunk with pad byte", riff(fmt16k + chunk("LIST", "abc") + chunk("data", three)), true, "",
       {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"unknown chunk before fmt", riff(chunk("JUNK", std::string(6, 'x')) + fmt16k + chunk("data", three)), true,
       "", {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"fmt of 18 bytes", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 16, std::string(2, '\0'))) +
                              chunk("data", three)),
       true, "", {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"later fmt replaces earlier", riff(chunk("fmt ", fmt_payload(3, 1, 16000, 32)) + fmt16k + chunk("data", three)),
       true, "", {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"stereo mixdown", wav(44100, 2, {16384, -16384, 16384, 16384}), true, "", {0.0f, 0.5f}, 44100, 2},
      {"odd data size ignores the partial frame", riff(fmt16k + chunk("data", pcm16({100, 200}) + "\x01")), true,
       "", {100 / 32768.0f, 200 / 32768.0f}, 16000, 1},
      {"empty data chunk", wav(16000, 1, {}), true, "", {}, 16000, 1},
      // Stream writers leave a placeholder size: only the frames present come back.
      {"declared size beyond the file", riff(fmt16k + chunk("data", three, 0x7FFFF000u)), true, "",
       {0.0f, 0.5f, -1.0f}, 16000, 1},
      {"declared size beyond the file, partial stereo frame",
       riff(chunk("fmt ", fmt_payload(1, 2, 16000, 16)) + chunk("data", pcm16({16384, 16384, 5}), 0xFFFFFFF0u, false)),
       true, "", {0.5f}, 16000, 2},

      {"32-bit float", riff(chunk("fmt ", fmt_payload(3, 1, 16000, 32)) + chunk("data", std::string(8, '\0'))),
       false, "[sibilo] expected PCM16, got format=3 bits=32 channels=1\n"},
      {"extensible", riff(chunk("fmt ", fmt_payload(65534, 1, 16000, 16, std::string(24, '\0'))) + chunk("data", three)),
       false, "[sibilo] expected PCM16, got format=65534 bits=16 channels=1\n"},
      {"8-bit", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 8)) + chunk("data", "ab")), false,
       "[sibilo] expected PCM16, got format=1 bits=8 channels=1\n"},
      {"24-bit", riff(chunk("fmt ", fmt_payload(1, 2, 48000, 24)) + chunk("data", std::string(6, '\0'))), false,
       "[sibilo] expected PCM16, got format=1 bits=24 channels=2\n"},
      {"data before fmt", data_then_fmt, false, "[sibilo] expected PCM16, got format=0 bits=0 channels=0\n"},
      {"three bytes", "RIF", false, "[sibilo] not RIFF\n"},
      {"empty file", "", false, "[sibilo] not RIFF\n"},
      {"big-endian RIFX", "RIFX" + std::string(4, '\0') + "WAVE", false, "[sibilo] not RIFF\n"},
      {"not WAVE", "RIFF" + std::string(4, '\0') + "AVI ", false, "[sibilo] not WAVE\n"},
      {"no chunks", riff(""), false, "[sibilo] data chunk not found in {path}\n"},
      {"no data chunk", riff(fmt16k + chunk("LIST", "abcd")), false, "[sibilo] data chunk not found in {path}\n"},
      {"chunk size past the end", riff(fmt16k + chunk("LIST", "ab", 1000000u)), false,
       "[sibilo] data chunk not found in {path}\n"},
      {"short fmt", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 16).substr(0, 14)) + chunk("data", three)), false,
       "[sibilo] invalid fmt chunk size: 14\n"},
      {"zero channels", riff(chunk("fmt ", fmt_payload(1, 0, 16000, 16)) + chunk("data", three)), false,
       "[sibilo] invalid fmt_channels: 0\n"},
  };
}

class SibiloWavReader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sibilo-wav-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SibiloWavReader, Table) {
  int index = 0;
  for (const WavCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / ("case" + std::to_string(index++) + ".wav")).string();
    std::ofstream(path, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));

    std::vector<float> samples;
    if (!c.ok) samples = {42.0f};
    int32_t rate = -7;
    int32_t channels = -7;
    ::testing::internal::CaptureStderr();
    const bool ok = read_wav_pcm16(path, samples, rate, channels);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::string expected_log = c.log;
    if (auto at = expected_log.find("{path}"); at != std::string::npos) expected_log.replace(at, 6, path);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(log, expected_log);
    if (c.ok) {
      EXPECT_EQ(samples, c.samples);
      EXPECT_EQ(rate, c.rate);
      EXPECT_EQ(channels, c.channels);
    } else {
      // A refusal leaves the outputs alone.
      EXPECT_EQ(samples, std::vector<float>{42.0f});
      EXPECT_EQ(rate, -7);
      EXPECT_EQ(channels, -7);
    }
  }
}

TEST_F(SibiloWavReader, MissingFile) {
  const std::string path = (dir_ / "absent.wav").string();
  std::vector<float> samples;
  int32_t rate = 0, channels = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_wav_pcm16(path, samples, rate, channels));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sibilo] cannot open " + path + "\n");
}

TEST_F(SibiloWavReader, ScalesEveryMonoSampleExactly) {
  // s * 2^-15 is exact in float for every 16-bit value.
  std::vector<int16_t> all;
  for (int v = -32768; v <= 32767; v += 7) all.push_back(static_cast<int16_t>(v));
  const std::string bytes = wav(16000, 1, all);
  const std::string path = (dir_ / "ramp.wav").string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::vector<float> samples;
  int32_t rate = 0, channels = 0;
  ASSERT_TRUE(read_wav_pcm16(path, samples, rate, channels));
  ASSERT_EQ(samples.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(samples[i], static_cast<float>(all[i]) * 0.000030517578125f);
}

}  // namespace
}  // namespace sibilo
