#pragma once
// Opening a file the engine reads (recording, audio track, image) as a local file only.
//
// FFmpeg reads a bare path as a URL: "http://host/x.mp4", "tcp://...", "pipe:0" or "concat:a|b"
// would select another protocol, and a playlist inside a local file could name further URLs.
// Here the path always goes through the "file:" protocol and the format context (with every
// nested open it makes) may use no other protocol, so a non-local path fails like a missing file.
//
// Thread-safety: as avformat_open_input (the caller's thread owns the new context).

#include <string>

extern "C" {
struct AVFormatContext;
}

namespace skylume {

// avformat_open_input of "file:" + path with the "file" protocol whitelist; returns FFmpeg's
// status (negative on failure, when *ctx is left null). `path` must hold no NUL byte.
int open_local_input(AVFormatContext** ctx, const std::string& path);

}  // namespace skylume
