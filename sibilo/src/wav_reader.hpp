#pragma once
// Reader for uploaded RIFF/WAVE files: uncompressed PCM, 16 bits per sample, any rate and channel
// count (the caller decides what it accepts). Frames are mixed down to one float per frame.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sibilo {

// Where the samples of a PCM16 file are, as its chunks describe them.
struct WavLayout {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  uint64_t data_offset = 0;  // of the first frame, from the file's start
  uint64_t frames = 0;       // whole frames present (never more than the file holds)
};

// Walks the chunks of the stream (seekable, positioned at the file's start) up to the first
// "data" chunk, with the same checks and log lines as read_wav_pcm16, and reads no sample: a
// caller may check the format of many uploads and read the samples of one at a time.
// Nothing after logging one "[sibilo] " line on a rejection. `name` only appears in messages.
std::optional<WavLayout> locate_wav_pcm16(std::FILE* file, const std::string& name);

// Reads the frames `layout` describes (one value per frame, as read_wav_pcm16 gives them) into
// `samples`. A file that shrank meanwhile reads as zeros.
void read_wav_samples(std::FILE* file, const WavLayout& layout, std::vector<float>& samples);

// Reads `path` into `samples` (one value per frame, the mean of the frame's channels scaled by
// 1/32768) and sets `sample_rate` and `channels` from the format chunk.
// Returns false after logging one "[sibilo] " line on any rejection; then `samples`, `sample_rate`
// and `channels` are left untouched. Chunks other than "fmt " and "data" are skipped (with their pad
// byte); the first "data" chunk ends the walk.
// A data chunk that declares more bytes than the file holds (stream writers leave a placeholder
// size) yields the whole frames actually present: the declared size is never allocated.
bool read_wav_pcm16(const std::string& path, std::vector<float>& samples, int32_t& sample_rate,
                    int32_t& channels);

// The same from an open stream positioned at the file's start (seekable); `name` only appears in
// messages. The stream stays open.
bool read_wav_pcm16(std::FILE* file, const std::string& name, std::vector<float>& samples,
                    int32_t& sample_rate, int32_t& channels);

}  // namespace sibilo
