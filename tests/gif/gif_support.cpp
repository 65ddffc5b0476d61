#include "tests/gif/gif_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/media_process.hpp"

namespace gif_test {

namespace fs = std::filesystem;

namespace {

std::optional<platform::json::Value> run_decoder(const std::vector<std::string>& argv) {
  std::string out;
  const int status = test_support::run(argv, &out, test_support::Stderr::capture);
  if (status != 0) {
    ADD_FAILURE() << "the GIF decoder refused the data (status " << status << "): " << out;
    return std::nullopt;
  }
  auto value = platform::json::parse_value(out);
  if (!value) {
    ADD_FAILURE() << "unreadable decoder summary: " << out;
    return std::nullopt;
  }
  return *value;
}

}  // namespace

std::optional<platform::json::Value> decode_gif(const fs::path& gif, const fs::path& dir) {
  return run_decoder({PYTHON3, GIF_DECODER, gif.string(), dir.string()});
}

std::optional<platform::json::Value> decode_lzw_field(const std::vector<std::uint8_t>& field,
                                                      std::vector<std::uint8_t>* indices) {
  const fs::path dir = fresh_dir("lzw");
  const fs::path in = dir / "field.bin", out = dir / "indices.bin";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(field.data()), static_cast<std::streamsize>(field.size()));
  }
  auto summary = run_decoder({PYTHON3, GIF_DECODER, "--lzw", in.string(), out.string()});
  if (summary) *indices = read_file(out);
  return summary;
}

std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

fs::path fresh_dir(const std::string& name) {
  static int counter = 0;
  fs::path dir = test_support::temp_dir() / (name + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::uint64_t u64(const platform::json::Value& object, std::string_view key) {
  const platform::json::Value* v = object.find(key);
  return v ? v->as_unsigned() : 0;
}

}  // namespace gif_test
