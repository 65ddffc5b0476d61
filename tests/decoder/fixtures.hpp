#pragma once
// Media fixtures for the decoder tests, made at test time with ffmpeg's lavfi sources in a
// temporary directory that is removed when the process ends.

#include <filesystem>
#include <string>
#include <vector>

namespace decoder_test {

// The process-wide temporary directory (created on first use).
const std::filesystem::path& temp_dir();

// Runs a program (argv[0] looked up on PATH) and returns its exit status; standard output is
// appended to *out when given, standard error is discarded.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs `ffmpeg -y -loglevel error <args...>`; fails the current test on a non-zero status.
// Returns the output path (the last argument) for convenience.
std::filesystem::path ffmpeg(const std::vector<std::string>& args);

// ffprobe's value of one entry, e.g. probe(path, "a:0", "stream=codec_name").
std::string probe(const std::filesystem::path& file, const std::string& stream,
                  const std::string& entries);

}  // namespace decoder_test
