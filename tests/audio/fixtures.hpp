#pragma once
// Media fixtures for the audio tests, made at test time with ffmpeg's lavfi sources in a temporary
// directory that is removed when the process ends.

#include <filesystem>
#include <string>
#include <vector>

namespace audio_test {

// The process-wide temporary directory (created on first use).
const std::filesystem::path& temp_dir();

// Runs a program (argv[0] looked up on PATH); returns its exit status. Its standard output and
// standard error are appended to *output when given, else discarded.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// `ffmpeg -y -loglevel error <args...>`; fails the current test on a non-zero status. Returns the
// last argument (the output path).
std::filesystem::path ffmpeg(const std::vector<std::string>& args);

// The integrated loudness (LUFS) ffmpeg's ebur128 filter reports for a file.
double reference_loudness(const std::filesystem::path& file);

// A 48 kHz stereo 32-bit float WAV file with the given interleaved samples.
std::filesystem::path write_float_wav(const std::string& name, const std::vector<float>& interleaved);

}  // namespace audio_test
