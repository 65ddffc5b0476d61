#pragma once
// Reader for uploaded RIFF/WAVE files: uncompressed PCM, 16 bits per sample, any rate and channel
// count (the caller decides what it accepts). Frames are mixed down to one float per frame.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sibilo {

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
