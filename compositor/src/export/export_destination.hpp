#pragma once
// What an export may write to, settled before anything is opened or made.
//
// - The video export writes one file in a single-file container that holds H.264 or HEVC with AAC,
//   taken from a fixed table by the destination's extension (case ignored): .mp4 and .m4v (MP4),
//   .mov (QuickTime), .mkv (Matroska). The rest of the name is never read: not as a numbered-file
//   pattern, a playlist or a protocol. Any other name is refused.
// - The GIF export writes a GIF whatever the name.
// - A destination is absent or a regular file, links followed: a directory, a FIFO, a device or a
//   socket is refused (renaming the finished file over it would replace the node).
// - A destination is none of the export's inputs (export_inputs), compared by device and inode,
//   links followed. The GIF export's destination is looked at where the export will write it
//   (gif::planned_destination: "new/../a.gif" is "./a.gif" while "new" does not exist).
//
// The texts are each job's own: French for the video export, English for the GIF export.
//
// Thread-safety: any thread; nothing here keeps state.

#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

extern "C" {
struct AVOutputFormat;
}

namespace skylume {

// The muxer's short name for a destination's extension; empty when the table has none.
std::string_view video_muxer_for(std::string_view destination);

// The muxer of the video export for `destination`, after the three checks above. Errors:
// "la destination <path> doit se terminer par .mp4, .mov, .m4v ou .mkv",
// "la destination <path> n'est pas un fichier ordinaire (<kind>) — choisir un autre fichier"
//   (kind: dossier, tube nommé, périphérique, socket),
// "la destination <path> est une entrée de l'export (<input>) — choisir un autre fichier".
platform::Result<const AVOutputFormat*> check_video_destination(const std::string& destination,
                                                                std::span<const std::string> inputs);

// The GIF export's checks. Errors:
// "GIF destination <path> is not a regular file (<kind>)" (kind: a directory, a FIFO, a device,
//   a socket),
// "GIF destination <path> is one of the export's inputs (<input>)".
platform::Result<void> check_gif_destination(const std::string& destination, std::span<const std::string> inputs);

}  // namespace skylume
