#include "fixtures.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

namespace audio_test {

namespace fs = std::filesystem;

double reference_loudness(const fs::path& file) {
  std::string out;
  const int status = run({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file.string(),
                          "-af", "ebur128", "-f", "null", "-"},
                         &out, test_support::Stderr::capture);
  EXPECT_EQ(status, 0) << out;
  // The summary's "I:   -23.0 LUFS" is the last such line.
  double value = 0.0;
  bool found = false;
  for (std::size_t at = out.find("I:"); at != std::string::npos; at = out.find("I:", at + 2)) {
    const char* begin = out.c_str() + at + 2;
    char* stop = nullptr;
    const double v = std::strtod(begin, &stop);
    if (stop == begin || std::string_view(stop).substr(0, 5) != " LUFS") continue;
    value = v;
    found = true;
  }
  EXPECT_TRUE(found) << out;
  return value;
}

fs::path write_float_wav(const std::string& name, const std::vector<float>& interleaved) {
  const fs::path path = temp_dir() / name;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(48000);
  u32(48000 * 2 * 4);
  u16(8);
  u16(32);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()), data_bytes);
  return path;
}

}  // namespace audio_test
