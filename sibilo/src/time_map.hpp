#pragma once
// Speech compaction plan and the mapping of recogniser times back onto the uploaded audio.
//
// Units: samples at 16 kHz (int64), centiseconds (whisper.cpp's segment, token and VAD times;
// one centisecond is 160 samples) and seconds (the response).

#include <cstdint>
#include <span>
#include <vector>

namespace sibilo {

constexpr int64_t kSampleRate = 16000;
constexpr int64_t kSamplesPerCentisecond = 160;
// Silence put between two kept stretches, and how far a stretch may run past its speech end.
constexpr int64_t kGapSamples = 1600;

// One kept speech stretch: where it sits in the compacted input and where it came from.
struct SpeechChunk {
  int64_t compact_offset;  // first sample in the compacted input
  int64_t source_start;    // first sample in the uploaded audio
  int64_t length;          // samples
};

// One VAD-detected speech stretch, in seconds on the uploaded audio (the "speech" list).
struct SpeechSpan {
  double start;
  double end;
};

// A VAD segment as whisper.cpp reports it, in centiseconds.
struct VadSegment {
  float t0;
  float t1;
};

struct Compaction {
  std::vector<float> input;          // what the recogniser hears
  std::vector<SpeechChunk> chunks;   // ordered by compact_offset, strictly increasing
  std::vector<SpeechSpan> speech;    // one per kept segment, before extension
};

// x centiseconds to a sample index: llrint(x * 160) clamped to 0..n.
int64_t vad_time_to_sample(float x, int64_t n);

// Cuts the VAD segments out of `samples`: each stretch runs from its start to at most 0.1 s past its
// end (never past the next segment's start) and stretches are joined by 0.1 s of zeros. Segments
// whose rounded end is not after their rounded start are dropped.
Compaction compact_segments(std::span<const float> samples, std::span<const VadSegment> segments);

// t centiseconds on the recogniser's input to seconds on the uploaded audio. Without chunks it is
// t / 100. A time in a gap snaps to the nearer neighbouring stretch edge (the earlier one on a tie);
// before the first chunk it is the first chunk's start, past the last the last chunk's end.
double remap_to_source_seconds(int64_t t, std::span<const SpeechChunk> chunks);

}  // namespace sibilo
