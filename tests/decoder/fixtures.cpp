#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace decoder_test {

std::string probe(const std::filesystem::path& file, const std::string& stream,
                  const std::string& entries) {
  std::string out;
  run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
       "default=nokey=1:noprint_wrappers=1", file.string()},
      &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace decoder_test
