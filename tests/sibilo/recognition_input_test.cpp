// The recogniser's input length: whisper.cpp's frame count of an input, and the silence added so
// that no decoding window is too short for its word alignment.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "recognition_input.hpp"

namespace sibilo {
namespace {

// The fewest samples that give f frames.
constexpr size_t samples_for(size_t f) { return 200 + (f - 1) * 160; }

TEST(SibiloRecognitionInput, FramesAsWhisperCountsThem) {
  struct Case {
    size_t samples;
    size_t frames;
  };
  const std::vector<Case> table = {
      {0, 0}, {40, 0}, {41, 1}, {200, 1}, {359, 1}, {360, 2}, {1760, 10}, {1920, 11},
      {2560, 15}, {2599, 15}, {2600, 16}, {16000, 99}, {480000, 2999}, {480040, 3000},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(mel_frames(c.samples), c.frames);
  }
}

TEST(SibiloRecognitionInput, NoWindowIsLeftTooShortToAlign) {
  struct Case {
    const char* name;
    size_t samples;
    size_t length;
  };
  const size_t min = samples_for(kMinAlignedFrames);
  const std::vector<Case> table = {
      {"nothing", 0, 0},
      {"one sample", 1, min},
      {"0.11 s, not decoded by whisper.cpp", 1760, min},
      {"0.12 s", 1920, min},
      {"0.16 s", 2560, min},
      {"16 frames", min, min},
      {"one second", 16000, 16000},
      {"30 s", 480000, 480000},
      {"a tail of 10 frames, not decoded", samples_for(3010), samples_for(3010)},
      {"a tail of 11 frames", samples_for(3011), samples_for(3016)},
      {"a tail of 15 frames, last sample of its frame", samples_for(3016) - 1, samples_for(3016)},
      {"a tail of 16 frames", samples_for(3016), samples_for(3016)},
      {"a third window of 12 frames", samples_for(6012), samples_for(6016)},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognition_length(c.samples), c.length);
    if (c.length > 0) {
      const size_t tail = mel_frames(c.length) % kWindowFrames;
      EXPECT_TRUE(tail <= 10 || tail >= kMinAlignedFrames) << tail;
    }
  }
}

}  // namespace
}  // namespace sibilo
