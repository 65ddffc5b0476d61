#pragma once
// The file side of a GIF export: a buffered writer, and the temporary file beside the destination
// that becomes the destination only when it is complete.
//
// A PartialGifFile is a PartialFile (partial_file.hpp) named ".trevalo-gif-<pid>-<n>.partial", n
// taken from a process-wide counter, in the destination's folder. The folder is the destination's
// parent taken lexically where it does not exist yet ("new/../out.gif" lies in "." and makes
// nothing): the missing folders it needs are made, 0777 less the umask. Every byte goes through the
// temporary file's descriptor. On success the file is completed (trailer, flush, fsync, close) and
// renamed over the destination; on any failure it is deleted, the folders this export made are
// removed again (deepest first, each only while it is empty and still the folder that was made:
// rmdir, never a recursive removal), and the destination is left as it was. The folders are listed
// with the temporary file in `live` (partial_file.hpp), so that a host ending before this export
// gets to its cleanup removes them as well, by the same rule; they leave that list once the file
// is published (the destination lies in them) or discarded.
//
// Exports racing into one new folder: a folder that another, failing export removes between its
// creation and this export's temporary file is made again (a few times at most); once the
// temporary file is there the folder is not empty, and no other export removes it.
//
// Thread-safety: one PartialGifFile belongs to one thread; the name counter is atomic, so exports
// running at once never pick the same name.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compositor/src/media/partial_file.hpp"
#include "platform/error/error.hpp"

namespace skylume::gif {

// Writes through an 8192-byte buffer to a file descriptor it owns. Every error is the system's
// message for errno. After a failed write the buffered bytes are dropped.
class GifFileWriter {
public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit GifFileWriter(int fd);
  ~GifFileWriter();  // closes without flushing
  GifFileWriter(const GifFileWriter&) = delete;
  GifFileWriter& operator=(const GifFileWriter&) = delete;

  [[nodiscard]] platform::Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] platform::Result<void> flush();
  // Flushes, then asks the system to put the file's data on disk.
  [[nodiscard]] platform::Result<void> sync();
  // Closes the descriptor (further calls fail); the buffer is not flushed here.
  [[nodiscard]] platform::Result<void> close();
  bool is_open() const { return fd_ >= 0; }

  // Whether the trailer byte was written: it is written at most once per file.
  bool trailer_written = false;

private:
  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// The I/O error of errno as the system words it.
platform::Error io_error(int errnum);

// Appends the trailer 0x3B and flushes, unless the trailer was written already; errors ignored.
void finish_gif(GifFileWriter& writer);

// The destination as create will name it: its folder read as create reads it (above), then its
// name. Failure: the folder's I/O error (ENOTDIR when a part of it is not a directory).
[[nodiscard]] platform::Result<std::filesystem::path> planned_destination(const std::filesystem::path& destination);

class PartialGifFile {
public:
  // Makes the folders and the temporary file for `destination`, the file listed in `live` when
  // given. Failures: the folder's I/O error; "creating temporary GIF output" with the I/O error as
  // cause. A failure leaves no folder it made.
  [[nodiscard]] static platform::Result<PartialGifFile> create(const std::filesystem::path& destination,
                                                               std::shared_ptr<LivePartials> live = nullptr);

  PartialGifFile(PartialGifFile&&) noexcept;
  PartialGifFile& operator=(PartialGifFile&&) = delete;
  // Deletes a temporary file that was neither published nor discarded.
  ~PartialGifFile();

  GifFileWriter& writer() { return *writer_; }
  std::filesystem::path temp_path() const { return file_.path(); }

  // Writes the trailer and flushes (failure: the I/O error), flushes again (failure: "flushing
  // completed GIF" with the cause), syncs the data to disk and closes the writer. Returns the
  // file's size, 0 when it cannot be read.
  [[nodiscard]] platform::Result<std::uint64_t> complete();

  // Renames the completed file over the destination, with the permission bits of the file it
  // replaces (failure: "publishing completed GIF output" with the I/O error, or "temporary file
  // was replaced" when its name no longer holds the file written; the temporary file is then still
  // there for discard).
  [[nodiscard]] platform::Result<void> publish();

  // The cleanup after `cause` made the export fail: trailer if still missing (errors ignored),
  // close, delete, remove the folders create made. Returns `cause`, or "could not remove partial
  // GIF <path>: <error>" when the file exists but could not be deleted (a second deletion is then
  // attempted, its outcome ignored).
  [[nodiscard]] platform::Error discard(platform::Error cause);

  // A folder create made, known by its node so that only that very folder is removed.
  using MadeDirectory = skylume::MadeDirectory;

private:
  PartialGifFile(PartialFile file, std::filesystem::path destination, int writer_fd);
  PartialFile file_;
  std::filesystem::path destination_;  // in the folder as made
  std::unique_ptr<GifFileWriter> writer_;  // on its own descriptor of the temporary file
  std::vector<MadeDirectory> made_directories_;  // by create, outermost first
  bool settled_ = false;  // published or discarded
};

}  // namespace skylume::gif
