#pragma once
// How long the recogniser's input must be so that whisper.cpp's word alignment can run on it.
//
// whisper.cpp decodes the input in windows of at most 30 s (3000 mel frames of 10 ms). The DTW
// alignment of a window's tokens runs a median filter 7 frames wide over the window's audio
// tokens (two mel frames each); whisper.cpp 1.9.1 aborted the process when a window had 7 audio
// tokens or fewer: a window of 11 to 15 frames (a window of 10 frames or fewer is not decoded at
// all). Such a window is the whole input when it lasts 0.11 to 0.16 s, and the tail of a longer
// input whose windows run their full 30 s. Padding the input with silence at its end so that
// neither is left changes no time of the input, and keeps the filter at its full width there.
//
// A window that the decoder ends itself within 0.16 s of its start (a segment whose closing time
// stamp comes that early) cannot be prevented by the input's length: the patch of whisper.cpp in
// scripts/patches narrows the filter for it instead of aborting.
//
// Thread-safety: pure functions.

#include <cstddef>

namespace sibilo {

// Samples in a mel frame, and the frames whisper.cpp finds in n samples (the frame count of its
// mel spectrogram before the 30 s of padding it adds itself).
inline constexpr size_t kSamplesPerFrame = 160;
size_t mel_frames(size_t samples);

// Frames in one decoding window, and the fewest that the alignment accepts in a window.
inline constexpr size_t kWindowFrames = 3000;
inline constexpr size_t kMinAlignedFrames = 16;

// The length to give the recogniser for `samples` uploaded (or compacted) samples: 0 stays 0; a
// shorter input is padded to kMinAlignedFrames frames; an input whose last window would hold 11
// to 15 frames is padded so that it holds kMinAlignedFrames; any other length is kept.
size_t recognition_length(size_t samples);

}  // namespace sibilo
