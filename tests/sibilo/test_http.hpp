#pragma once
// What the server-process tests share: the stand-in models and speech sample the build writes
// (SIBILO_TEST_DATA), a private temporary directory and environment for the server, a test tone,
// and multipart uploads to a server on the loopback address.

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sibilo::test {

// The stand-in models made by the generators beside this file, and the speech sample.
class Models {
 public:
  static Models& get() {
    static Models models;
    return models;
  }
  bool available() const { return missing_.empty(); }
  const std::string& missing() const { return missing_; }
  std::string whisper() const { return (dir_ / "whisper.bin").string(); }
  // The ends (seconds) of the stand-ins whose segment ends early, as tests/sibilo/CMakeLists.txt
  // makes them: decoding windows of 1, 6 and 7 audio tokens.
  static constexpr std::array<const char*, 3> kEarlySegmentEnds = {"0.02", "0.12", "0.14"};
  // The stand-in whose segment ends at `end` (one of kEarlySegmentEnds) s instead of 1 s.
  std::string whisper_ending_at(const std::string& end) const {
    return (dir_ / ("whisper-end-" + end + ".bin")).string();
  }
  // mode: "speech", "silence" or "energy".
  std::string vad(const std::string& mode) const { return (dir_ / ("vad-" + mode + ".bin")).string(); }
  std::string speech() const { return (dir_ / "speech.wav").string(); }
  std::filesystem::path dir() const { return dir_; }

 private:
  Models() {
    std::vector<std::string> paths = {whisper(), vad("speech"), vad("silence"), vad("energy"), speech()};
    for (const char* end : kEarlySegmentEnds) paths.push_back(whisper_ending_at(end));
    for (const std::string& path : paths) {
      if (!std::filesystem::exists(path)) missing_ += (missing_.empty() ? "" : ", ") + path;
    }
  }
  std::filesystem::path dir_ = SIBILO_TEST_DATA;
  std::string missing_;
};

#define REQUIRE_MODELS()                                                                  \
  do {                                                                                    \
    ASSERT_TRUE(::sibilo::test::Models::get().available())                                \
        << "test data missing (built with the sibilo_test_data target): "                 \
        << ::sibilo::test::Models::get().missing();                                       \
  } while (0)

// A fresh, empty directory that the server uses as its temporary directory; removed with it.
struct TempDir {
  TempDir() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("sibilo-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool empty() const { return std::filesystem::is_empty(path); }
  std::filesystem::path path;
};

// The server's environment: its own temporary directory and a plain PATH.
inline std::map<std::string, std::string> base_env(const TempDir& tmp) {
  return {{"TMPDIR", tmp.path.string()}, {"PATH", "/usr/bin:/bin"}};
}

// n samples of a steady tone.
inline std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.2));
  return v;
}

inline httplib::Result post(int port, const std::string& target, const httplib::MultipartFormDataItems& items) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(120));
  client.set_write_timeout(std::chrono::seconds(60));
  return client.Post(target.c_str(), items);
}

// The multipart form of an upload: the "file" part and, when given, the "language" part.
inline httplib::MultipartFormDataItems upload(const std::string& bytes, const std::string& language = "") {
  httplib::MultipartFormDataItems items = {{"file", bytes, "upload.wav", "audio/wav"}};
  if (!language.empty()) items.push_back({"language", language, "", ""});
  return items;
}

}  // namespace sibilo::test
