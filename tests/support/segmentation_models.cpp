#include "tests/support/segmentation_models.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace test_support {
namespace {

const std::string kScript = std::string(SKYLUME_SOURCE_DIR) + "/tests/segmentation/make_models.py";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string onnx_runtime_library() {
  return std::string(SKYLUME_SOURCE_DIR) + "/.deps/onnxruntime/libonnxruntime.so.1";
}

std::optional<std::string> segmentation_models() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    if (std::system("/usr/bin/python3 -c 'import onnx, numpy' >/dev/null 2>&1") != 0) return std::nullopt;
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : read_file(kScript)) hash = (hash ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "models-%016llx", static_cast<unsigned long long>(hash));
    fs::create_directories(SEGMENTATION_MODEL_CACHE);
    const fs::path final_dir = fs::path(SEGMENTATION_MODEL_CACHE) / name;
    if (fs::exists(final_dir / "wrong_input.onnx")) return final_dir.string();
    std::string temp = (fs::path(SEGMENTATION_MODEL_CACHE) / "models-tmp-XXXXXX").string();
    if (::mkdtemp(temp.data()) == nullptr) return std::nullopt;
    const std::string command = "/usr/bin/python3 '" + kScript + "' '" + temp + "'";
    if (std::system(command.c_str()) != 0) {
      fs::remove_all(temp);
      return std::nullopt;
    }
    if (::rename(temp.c_str(), final_dir.c_str()) != 0) fs::remove_all(temp);
    return final_dir.string();
  }();
  return dir;
}

}  // namespace test_support
