#pragma once
// Media fixtures for the audio tests, made at test time with ffmpeg's lavfi sources in a temporary
// directory that is removed when the process ends.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/media_process.hpp"

namespace audio_test {

using test_support::ffmpeg;
using test_support::run;
using test_support::temp_dir;

// The integrated loudness (LUFS) ffmpeg's ebur128 filter reports for a file.
double reference_loudness(const std::filesystem::path& file);

// A 48 kHz stereo 32-bit float WAV file with the given interleaved samples.
std::filesystem::path write_float_wav(const std::string& name, const std::vector<float>& interleaved);

}  // namespace audio_test
