#include "compositor/src/media/local_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "compositor/src/media/format_access.hpp"

namespace skylume {

namespace {

LocalInputCheckedHook checked_hook = nullptr;

// A descriptor closed when it goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the path without blocking (a FIFO without a writer is seen for what it is instead of
// waited on) and keeps the descriptor only for a regular file. Status as open_local_input's.
int open_regular_file(const std::string& path, OwnedFd& out) {
  OwnedFd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return AVERROR(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return AVERROR(errno);
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  std::swap(out.fd, file.fd);
  return 0;
}

// The format context's first open (its url, made by FFmpeg itself) goes to the checked file through
// its descriptor; later opens (none for the formats recorded here) keep FFmpeg's own handling.
struct PinnedOpen {
  const char* url;  // the url given to avformat_open_input
  int fd;           // the checked file; -1 once used
  FormatIoOpen default_open;
};

int open_pinned(AVFormatContext* ctx, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* pinned = static_cast<PinnedOpen*>(fmt_ctx_opaque(ctx));
  if (pinned->fd >= 0 && std::strcmp(url, pinned->url) == 0) {
    // /proc/self/fd/N opens the very file behind the descriptor whatever its name now names, still
    // through the "file" protocol of the whitelist.
    // (FFmpeg's own callback would log the unfamiliar url at info level.)
    const std::string by_descriptor = "file:/proc/self/fd/" + std::to_string(pinned->fd);
    pinned->fd = -1;
    av_dict_set(options, "protocol_whitelist", "file", 0);
    return avio_open2(pb, by_descriptor.c_str(), flags, nullptr, options);
  }
  return pinned->default_open(ctx, pb, url, flags, options);
}

}  // namespace

void set_local_input_checked_hook(LocalInputCheckedHook hook) { checked_hook = hook; }

int open_local_input(AVFormatContext** ctx, const std::string& path) {
  // The C side would stop at a NUL and open another file.
  if (path.find('\0') != std::string::npos) return AVERROR(EINVAL);
  OwnedFd file;
  if (const int status = open_regular_file(path, file); status < 0) return status;
  if (checked_hook) checked_hook(path);

  AVFormatContext* opening = avformat_alloc_context();
  if (!opening) return AVERROR(ENOMEM);
  const std::string url = "file:" + path;
  // The url keeps the path (FFmpeg's probe reads its extension); only the open is redirected.
  PinnedOpen pinned{url.c_str(), file.fd, fmt_ctx_io_open(opening)};
  fmt_ctx_set_opaque(opening, &pinned);
  fmt_ctx_set_io_open(opening, open_pinned);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int status = avformat_open_input(&opening, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return status;  // avformat_open_input freed the context
  fmt_ctx_set_io_open(opening, pinned.default_open);
  fmt_ctx_set_opaque(opening, nullptr);
  *ctx = opening;
  return status;
}

}  // namespace skylume
