#include "recognition_input.hpp"

namespace sibilo {

namespace {
// whisper.cpp centres its 400-sample analysis frames: n samples give 1 + (n + 200 - 400) / 160
// frames in its integer arithmetic, which rounds towards zero: 0 up to 40 samples, 1 from 41 to
// 200, then one more every 160.
constexpr size_t kHalfFrame = 200;
constexpr size_t kDecodedAfter = 10;  // windows of at most this many frames are not decoded

// The fewest samples that give `frames` frames.
size_t samples_for_frames(size_t frames) { return kHalfFrame + (frames - 1) * kSamplesPerFrame; }
}  // namespace

size_t mel_frames(size_t samples) {
  if (samples <= 40) return 0;
  if (samples < kHalfFrame) return 1;
  return 1 + (samples - kHalfFrame) / kSamplesPerFrame;
}

size_t recognition_length(size_t samples) {
  if (samples == 0) return 0;
  const size_t frames = mel_frames(samples);
  const size_t tail = frames % kWindowFrames;
  if (frames < kWindowFrames) {
    return frames < kMinAlignedFrames ? samples_for_frames(kMinAlignedFrames) : samples;
  }
  if (tail > kDecodedAfter && tail < kMinAlignedFrames) {
    return samples_for_frames(frames - tail + kMinAlignedFrames);
  }
  return samples;
}

}  // namespace sibilo
