#pragma once
// What the media tests share: a temporary directory for the process, child programs (ffmpeg,
// ffprobe) run to completion, and fixtures made with ffmpeg.

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The process-wide temporary directory, created on first use and removed when the process ends.
const std::filesystem::path& temp_dir();

enum class Stderr { discard, capture };

// Runs a program (argv[0] looked up on PATH) with no standard input and returns its exit status
// (-1 when it could not run or did not exit normally). Its standard output is appended to *out
// when given, and so is its standard error with Stderr::capture; otherwise both are discarded.
int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        Stderr err = Stderr::discard);

// Runs `ffmpeg -nostdin -y -loglevel error <args...>`; a non-zero status fails the current test
// with ffmpeg's message. Returns the last argument (the output path).
std::filesystem::path ffmpeg(const std::vector<std::string>& args);

}  // namespace test_support
