#pragma once
// Opening a file the engine reads (recording, audio track, image) as a local file only.
//
// FFmpeg reads a bare path as a URL: "http://host/x.mp4", "tcp://...", "pipe:0" or "concat:a|b"
// would select another protocol, and a playlist inside a local file could name further URLs.
// Here the path always goes through the "file:" protocol and the format context (with every
// nested open it makes) may use no other protocol, so a non-local path fails like a missing file.
//
// Only a regular file (links followed) is handed to FFmpeg: a FIFO would block its open and its
// reads for ever, a device such as /dev/zero never ends. The path is opened once, without
// blocking, and checked on that descriptor; anything else fails at once, like a missing file.
// FFmpeg then opens that descriptor's file (through /proc/self/fd), never the name again: a name
// swapped for a FIFO after the check cannot make it block.
//
// Thread-safety: as avformat_open_input (the caller's thread owns the new context).

#include <string>

extern "C" {
#include <libavutil/error.h>
struct AVFormatContext;
}

namespace skylume {

// The status of a path that names something other than a regular file (a directory, a FIFO, a
// device, a socket). av_error_text gives it the text "not a regular file".
inline constexpr int kNotRegularFile = FFERRTAG('!', 'R', 'E', 'G');

// avformat_open_input of "file:" + path with the "file" protocol whitelist; returns FFmpeg's
// status (negative on failure, when *ctx is left null): AVERROR(errno) when the path cannot be
// opened for reading, kNotRegularFile when it is not a regular file, AVERROR(EINVAL) when it
// holds a NUL byte (which would name another file).
int open_local_input(AVFormatContext** ctx, const std::string& path);

// Test seam: called with the path once it has been opened and checked, before FFmpeg opens it
// (null: none). Not for production use; not synchronised with running opens.
using LocalInputCheckedHook = void (*)(const std::string& path);
void set_local_input_checked_hook(LocalInputCheckedHook hook);

}  // namespace skylume
