#pragma once
// Where a video export writes: a temporary file created beside the destination (never an existing
// file), synced and renamed over the destination only once it is complete. A failed export leaves
// the destination exactly as it was and removes its temporary file.
//
// Thread-safety: an OutputFile belongs to the export job's thread; the name counter is process-wide
// and atomic, so concurrent exports into one directory never pick the same name.

#include <optional>
#include <span>
#include <string>

#include "platform/error/error.hpp"

namespace skylume {

// Whether `output` names the same existing file (device and inode, links followed) as any of
// `inputs`; the first such input.
std::optional<std::string> output_matching_input(const std::string& output,
                                                 std::span<const std::string> inputs);

class OutputFile {
public:
  // Creates ".trevalo-video-<pid>-<n>.<ext>.partial" (create-new; a name taken by someone else is
  // skipped) in the destination's directory, with the destination's extension kept before
  // ".partial" for nothing but a person's benefit. The leftovers of dead exports found in that
  // directory are removed first (stale_partials.hpp). Errors: "avio_open" through the FFmpeg status
  // check, with the system error.
  static platform::Result<OutputFile> create(const std::string& destination);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile();

  const std::string& temporary_path() const { return temporary_; }

  // Syncs the (closed) temporary file to disk and renames it over the destination, then syncs the
  // directory. Errors: "fsync", "rename" with the system error text; the temporary file is then
  // removed by the destructor and the destination is untouched.
  platform::Result<void> commit();

private:
  OutputFile() = default;
  std::string destination_;
  std::string temporary_;
  bool committed_ = false;
};

}  // namespace skylume
