#pragma once
// The file side of a GIF export: a buffered writer, and the temporary file beside the destination
// that becomes the destination only when it is complete.
//
// A PartialGifFile is created in the destination's directory (made with its missing ancestors; the
// leftovers of dead exports found there are removed first, see stale_partials.hpp) under
// ".trevalo-gif-<pid>-<n>.partial", n taken from a process-wide counter; the name is opened
// create-new (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666 less the umask), so an existing file or a
// symbolic link left at that name is never written through: the next counter value is tried. On
// success the file is completed (trailer, flush, fsync, close) and renamed over the destination; on
// any failure it is deleted, the directories its creation made are removed again (those still
// empty), and the destination is left as it was.
//
// Thread-safety: one PartialGifFile belongs to one thread; the name counter is atomic, so exports
// running at once never pick the same name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

class PartialGifFile {
public:
  // Creates the directory and the temporary file for `destination`. Failures: the directory's I/O
  // error; "creating temporary GIF output" with the I/O error as cause. A failure leaves no
  // directory it made.
  [[nodiscard]] static platform::Result<PartialGifFile> create(const std::filesystem::path& destination);

  PartialGifFile(PartialGifFile&&) noexcept;
  PartialGifFile& operator=(PartialGifFile&&) = delete;
  // Deletes a temporary file that was neither published nor discarded.
  ~PartialGifFile();

  GifFileWriter& writer() { return *writer_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }

  // Writes the trailer and flushes (failure: the I/O error), flushes again (failure: "flushing
  // completed GIF" with the cause), syncs the data to disk and closes the file. Returns the closed
  // file's size, 0 when it cannot be read.
  [[nodiscard]] platform::Result<std::uint64_t> complete();

  // Renames the completed file over the destination (failure: "publishing completed GIF output"
  // with the cause; the temporary file is then still there for discard).
  [[nodiscard]] platform::Result<void> publish();

  // The cleanup after `cause` made the export fail: trailer if still missing (errors ignored),
  // close, delete, remove the directories create made. Returns `cause`, or "could not remove partial GIF <path>: <error>" when the file
  // exists but could not be deleted (a second deletion is then attempted, its outcome ignored).
  [[nodiscard]] platform::Error discard(platform::Error cause);

private:
  PartialGifFile(std::filesystem::path temp, std::filesystem::path destination, int fd);
  std::filesystem::path temp_path_;
  std::filesystem::path destination_;
  std::unique_ptr<GifFileWriter> writer_;
  std::vector<std::filesystem::path> made_directories_;  // by create, outermost first
  bool settled_ = false;  // published or discarded
};

}  // namespace skylume::gif
