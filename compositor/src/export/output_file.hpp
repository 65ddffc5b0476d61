#pragma once
// Where a video export writes: a temporary file beside the destination (partial_file.hpp), written
// by the muxer through its descriptor only, synced and renamed over the destination only once it is
// complete. A failed export leaves the destination exactly as it was and removes its temporary file.
//
// Thread-safety: an OutputFile belongs to the export job's thread; temporary names come from a
// process-wide atomic counter, so concurrent exports into one directory never pick the same name.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "compositor/src/media/partial_file.hpp"
#include "compositor/src/media/descriptor_io.hpp"
#include "platform/error/error.hpp"

extern "C" {
struct AVIOContext;
}

namespace skylume {

// Whether `output` names the same existing file (device and inode, links followed) as any of
// `inputs`; the first such input.
std::optional<std::string> output_matching_input(const std::string& output,
                                                 std::span<const std::string> inputs);

class OutputFile {
public:
  // Creates ".trevalo-video-<pid>-<n>.<ext>.partial" (next_video_partial_name) in the destination's
  // directory, listed in `live` when given; the leftovers of dead exports found there are removed
  // first. Errors: destination "<destination>": "avio_open" through the FFmpeg status check, with
  // the system error (a missing folder: destination "/x/out.mp4": avio_open: -2 (No such file or
  // directory)); "avio_alloc_context".
  static platform::Result<OutputFile> create(const std::string& destination,
                                             std::shared_ptr<LivePartials> live = nullptr);

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile() = default;

  const std::string& temporary_path() const { return file_.path(); }
  // The muxer's `pb`: writes and seeks on the temporary file's descriptor. Owned by this object.
  AVIOContext* io() const { return io_.context(); }

  // Writes out what the muxer's I/O still buffers, gives the temporary file the permission bits of
  // the file it replaces, syncs it to disk and renames it over the destination, then syncs the
  // directory. Errors: "avio_flush" through the FFmpeg status check; "fchmod", "fsync",
  // "rename" with the system error text, or "rename: le fichier temporaire <path> a été remplacé"
  // when its name no longer holds the file written. The temporary file is then removed by the
  // destructor and the destination is untouched.
  platform::Result<void> commit();

private:
  OutputFile(std::string destination, PartialFile file, DescriptorWriteIo io)
      : destination_(std::move(destination)), file_(std::move(file)), io_(std::move(io)) {}
  std::string destination_;
  PartialFile file_;
  DescriptorWriteIo io_;  // declared after file_: freed before the descriptor closes
};

}  // namespace skylume
