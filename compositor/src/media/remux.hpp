#pragma once
// Stream copy of a recording into a new, seekable Matroska file.
//
// Every video, audio and subtitle stream of the input is carried over packet by packet, without
// decoding, with its timestamps converted to the output stream's time base; other streams (data,
// attachments, streams of no known type) are dropped. Codec tags are cleared so that the muxer picks
// its own. libavformat does all container work.
//
// The copy reads as its input does: a clock that jumps is carried on (continuous_clock.hpp), stamps
// that wrap are unwrapped, Opus keeps its times past the codec delay, and the frames an edit list
// hides (or a Matroska cut keeps before 0 without a time) are kept, decoded but not shown
// (remux_timing.hpp). A copy that cannot be made so is refused: a video frame shown before 0,
// stamps Matroska cannot hold, or packets a reader of the copy would find without a time (read
// back before the copy is published).
//
// Thread-safety: no shared state; one call runs entirely on the calling thread (a Node worker
// thread for remuxSeekable).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace skylume {

// What one remux wrote.
struct RemuxResult {
  std::uint64_t packets = 0;  // packets written to the output
  std::uint32_t streams = 0;  // streams created in the output
  double wallS = 0.0;         // seconds from after the path check to the end of the trailer
  // What the copy left out of the input without failing, in words (see remux_to_matroska); empty
  // when it copied every video, audio and subtitle stream whole.
  std::vector<std::string> warnings;
};

// Copies `input_path` into a Matroska file at `output_path`.
//
// Refused before anything is opened: the same text for both paths, an output path that names the
// input file itself (through another spelling, a symbolic or a hard link), and an output that exists
// and is not a regular file (links followed): "remux : la sortie <path> n'est pas un fichier
// ordinaire (<kind>) — choisir un autre fichier", kind dossier, tube nommé, périphérique or socket.
// Both paths are local files: FFmpeg's protocol prefixes ("pipe:", "tcp://", ...) are not
// interpreted. The copy is written into a temporary file beside the output, through its descriptor
// only, and renamed over the output once complete (partial_file.hpp: the replaced file's permission
// bits are kept); a failure removes it and leaves the output path as it was. The input is never
// written. A read error in the middle of the input fails the remux (only the input's end finishes
// it). Every other refusal names the input and says why in words: a failed step as "remux : <what
// was being done> <input> : <cause> — <step> a échoué (ret=<status>)", a copy that cannot be made
// as "remux : <why> (<input>) — copie refusée" (a stream Matroska cannot hold, the timing refusals
// of remux_timing.hpp, "<n> paquet(s) de la copie seraient sans date").
//
// Streams the copy leaves out are named in the result's warnings: the streams the input's header
// does not hold, or does not describe, and that appear as it is read (a capture joined to one on
// other stream ids: FFmpeg's tools leave them out too), as "remux : <n> piste(s) de <input> apparue(s) en cours de fichier
// laissée(s) hors de la copie : piste <i> (<kind>, id 0x<id>, <k> paquet(s)), ...", and a stream
// the file stops before describing (none of its packets comes), as "remux : piste <i> (<kind>) de <input> non décrite (...),
// laissée hors de la copie".
[[nodiscard]] platform::Result<RemuxResult> remux_to_matroska(const std::string& input_path,
                                                              const std::string& output_path);

// Success for status >= 0; otherwise the error "<step> a échoué (ret=<status>)".
[[nodiscard]] platform::Result<void> check_remux_status(int status, std::string_view step);

}  // namespace skylume
