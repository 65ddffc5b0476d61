#include "compositor/src/export/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "compositor/src/export/stale_partials.hpp"
#include "compositor/src/media/av_check.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace skylume {

namespace {

std::atomic<std::uint64_t> partial_video_counter{0};

std::string parent_directory(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

platform::Result<void> sync_path(const std::string& path, int flags, const char* step) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return platform::fail(fmt::format("{}: {}", step, std::strerror(errno)));
  const int status = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (status != 0) return platform::fail(fmt::format("{}: {}", step, std::strerror(saved)));
  return {};
}

}  // namespace

std::optional<std::string> output_matching_input(const std::string& output,
                                                 std::span<const std::string> inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return std::nullopt;  // nothing there yet: no input either
  for (const std::string& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return input;
    }
  }
  return std::nullopt;
}

platform::Result<OutputFile> OutputFile::create(const std::string& destination) {
  const std::string directory = parent_directory(destination);
  remove_stale_partials(directory);
  std::string extension = std::filesystem::path(destination).extension().string();
  for (;;) {
    const std::uint64_t n = partial_video_counter.fetch_add(1);
    std::string path = fmt::format("{}/.trevalo-video-{}-{}{}.partial", directory, ::getpid(), n, extension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (auto r = av_check(AVERROR(errno), "avio_open"); !r) return platform::fail(std::move(r.error()));
    }
    ::close(fd);
    OutputFile file;
    file.destination_ = destination;
    file.temporary_ = std::move(path);
    return file;
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      committed_(other.committed_) {}

OutputFile::~OutputFile() {
  if (!committed_ && !temporary_.empty()) std::remove(temporary_.c_str());
}

platform::Result<void> OutputFile::commit() {
  if (auto r = sync_path(temporary_, O_RDONLY, "fsync"); !r) return r;
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    return platform::fail(fmt::format("rename: {}", std::strerror(errno)));
  }
  committed_ = true;
  // The rename itself is durable once the directory is synced; a failure here loses nothing.
  (void)sync_path(parent_directory(destination_), O_RDONLY | O_DIRECTORY, "fsync");
  return {};
}

}  // namespace skylume
