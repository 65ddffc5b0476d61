#pragma once
// Stream copy of a recording into a new, seekable Matroska file.
//
// Every video, audio and subtitle stream of the input is carried over packet by packet, without
// decoding, with its timestamps converted to the output stream's time base; other streams (data,
// attachments, streams of no known type) are dropped. Codec tags are cleared so that the muxer picks
// its own. libavformat does all container work.
//
// Thread-safety: no shared state; one call runs entirely on the calling thread (a Node worker
// thread for remuxSeekable).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace skylume {

// What one remux wrote.
struct RemuxResult {
  std::uint64_t packets = 0;  // packets written to the output
  std::uint32_t streams = 0;  // streams created in the output
  double wallS = 0.0;         // seconds from after the path check to the end of the trailer
};

// Copies `input_path` into a Matroska file at `output_path` (created or truncated).
//
// Refused before anything is opened: the same text for both paths, and an output path that names
// the input file itself (through another spelling, a symbolic or a hard link), since opening the
// output truncates it. Both paths are local files: FFmpeg's protocol prefixes ("pipe:", "tcp://",
// ...) are not interpreted. A failure after the output was opened leaves what was written there;
// the input is never written. A read error in the middle of the input fails the remux (only the
// input's end finishes it).
[[nodiscard]] platform::Result<RemuxResult> remux_to_matroska(const std::string& input_path,
                                                              const std::string& output_path);

// Success for status >= 0; otherwise the error "<step> a échoué (ret=<status>)".
[[nodiscard]] platform::Result<void> check_remux_status(int status, std::string_view step);

}  // namespace skylume
