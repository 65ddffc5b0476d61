#include "compositor/src/media/local_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace skylume {

namespace {

// 0 for a regular file, else the status open_local_input gives. Non-blocking, so that a FIFO
// without a writer is seen for what it is instead of waiting for one.
int regular_file_status(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AVERROR(errno);
  struct stat info {};
  const int status = ::fstat(fd, &info) != 0 ? AVERROR(errno) : S_ISREG(info.st_mode) ? 0 : kNotRegularFile;
  ::close(fd);
  return status;
}

}  // namespace

int open_local_input(AVFormatContext** ctx, const std::string& path) {
  // FFmpeg opens the path again by name: a file swapped for a FIFO in between would still block,
  // which takes a deliberate race; everything named so from the start is refused here.
  if (const int status = regular_file_status(path); status < 0) return status;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  const int status = avformat_open_input(ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return status;
}

}  // namespace skylume
