#pragma once
// A muxer's output written through a file descriptor the caller opened, never through a name.
//
// FFmpeg's avio_open reopens a path (and follows a link found there); a muxer given this
// AVIOContext instead writes and seeks on the descriptor only. The descriptor is borrowed: the
// caller keeps it open for the object's lifetime and closes it afterwards.
//
// Thread-safety: as the AVIOContext itself (one owner thread).

#include <memory>

#include "platform/error/error.hpp"

extern "C" {
struct AVIOContext;
}

namespace skylume {

class DescriptorWriteIo {
public:
  // Error: "avio_alloc_context" through the FFmpeg status check (out of memory).
  static platform::Result<DescriptorWriteIo> create(int fd);

  DescriptorWriteIo(DescriptorWriteIo&&) noexcept;
  DescriptorWriteIo& operator=(DescriptorWriteIo&&) = delete;
  DescriptorWriteIo(const DescriptorWriteIo&) = delete;
  DescriptorWriteIo& operator=(const DescriptorWriteIo&) = delete;
  // Frees the context and its buffer without flushing; the descriptor stays open.
  ~DescriptorWriteIo();

  // For the muxer's `pb`; owned by this object.
  AVIOContext* context() const { return context_.get(); }

  // Writes out what the context still buffers. Returns the first write or seek error the context
  // met (a negative FFmpeg status, AVERROR(errno) for the system's), else 0.
  int flush();

private:
  struct Free {
    void operator()(AVIOContext* context) const;
  };
  struct Target;  // the descriptor, where the callbacks find it

  DescriptorWriteIo() = default;
  std::unique_ptr<Target> target_;
  std::unique_ptr<AVIOContext, Free> context_;
};

}  // namespace skylume
