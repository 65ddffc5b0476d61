#include "compositor/src/media/descriptor_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "compositor/src/media/av_check.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace skylume {

namespace {

// The context's buffer: the size avio_open gives a local file.
constexpr int kBufferSize = 32768;
// Written bytes after which the kernel is asked to start writing the file's dirty pages out: the
// caller's fsync at the end (a file published by rename) then waits for the last few only.
constexpr std::int64_t kWritebackStep = std::int64_t(4) << 20;

}  // namespace

struct DescriptorWriteIo::Target {
  int fd = -1;
  std::int64_t unsynced = 0;  // bytes written since writeback was last started

  static int write(void* opaque, std::uint8_t* data, int size) {
    Target& target = *static_cast<Target*>(opaque);
    const int fd = target.fd;
    target.unsynced += size;
    if (target.unsynced >= kWritebackStep) {
      // A hint that does not wait for the disk; a file system without it just writes out later.
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      target.unsynced = 0;
    }
    int left = size;
    while (left > 0) {
      const ssize_t n = ::write(fd, data, static_cast<std::size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return AVERROR(errno);
      }
      if (n == 0) return AVERROR(EIO);
      data += n;
      left -= static_cast<int>(n);
    }
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<Target*>(opaque)->fd;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (position < 0) return AVERROR(errno);
    return position;
  }
};

void DescriptorWriteIo::Free::operator()(AVIOContext* context) const {
  av_freep(&context->buffer);  // may have been replaced by the context since allocation
  avio_context_free(&context);
}

platform::Result<DescriptorWriteIo> DescriptorWriteIo::create(int fd) {
  DescriptorWriteIo io;
  io.target_ = std::make_unique<Target>();
  io.target_->fd = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return platform::fail(std::move(av_check(AVERROR(ENOMEM), "avio_alloc_context").error()));
  // The context takes the buffer over from here.
  AVIOContext* context =
      avio_alloc_context(buffer, kBufferSize, 1, io.target_.get(), nullptr, &Target::write, &Target::seek);
  if (!context) {
    av_free(buffer);
    return platform::fail(std::move(av_check(AVERROR(ENOMEM), "avio_alloc_context").error()));
  }
  io.context_.reset(context);
  return io;
}

DescriptorWriteIo::DescriptorWriteIo(DescriptorWriteIo&&) noexcept = default;
DescriptorWriteIo::~DescriptorWriteIo() = default;

int DescriptorWriteIo::flush() {
  avio_flush(context_.get());
  return context_->error;
}

}  // namespace skylume
