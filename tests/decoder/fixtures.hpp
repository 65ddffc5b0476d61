#pragma once
// Media fixtures for the decoder tests, made at test time with ffmpeg's lavfi sources in a
// temporary directory that is removed when the process ends.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/media_process.hpp"

namespace decoder_test {

using test_support::ffmpeg;
using test_support::run;
using test_support::temp_dir;

// ffprobe's value of one entry, e.g. probe(path, "a:0", "stream=codec_name").
std::string probe(const std::filesystem::path& file, const std::string& stream,
                  const std::string& entries);

}  // namespace decoder_test
