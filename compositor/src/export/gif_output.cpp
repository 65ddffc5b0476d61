#include "compositor/src/export/gif_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "compositor/src/export/stale_partials.hpp"

namespace skylume::gif {

namespace fs = std::filesystem;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// Numbers the temporary files of every GIF export of the process.
std::atomic<std::uint64_t> partial_gif_counter{0};

// Removes the directories an export made, deepest first; one that is not empty any more (someone
// put a file there meanwhile) stays, and so do its ancestors.
void remove_made_directories(const std::vector<fs::path>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return;
  }
}

// Makes `dir` and its missing ancestors. Returns the directories this call made, outermost first;
// a directory that appears meanwhile is accepted and is not this call's. Failure: the I/O error
// (ENOTDIR when a part of the path is not a directory); what was made is removed again.
Result<std::vector<fs::path>> make_directories(const fs::path& dir) {
  std::vector<fs::path> missing;  // innermost first
  for (fs::path p = dir;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(io_error(errno));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = std::move(parent);
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made.push_back(*it);
    } else if (errno != EEXIST) {
      const int errnum = errno;
      remove_made_directories(made);
      return fail(io_error(errnum));
    }
  }
  return made;
}

}  // namespace

Error io_error(int errnum) { return Error(std::generic_category().message(errnum)); }

// ---- GifFileWriter ------------------------------------------------------------------------------

GifFileWriter::GifFileWriter(int fd) : fd_(fd), buffer_(new std::uint8_t[kBufferSize]) {}

GifFileWriter::~GifFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (n == 0) return fail(io_error(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> GifFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(io_error(EBADF));
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= kBufferSize) return write_all(fd_, bytes.data(), bytes.size());
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Result<void> GifFileWriter::flush() {
  if (fd_ < 0) return fail(io_error(EBADF));
  const std::size_t n = used_;
  used_ = 0;
  return write_all(fd_, buffer_.get(), n);
}

Result<void> GifFileWriter::sync() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return fail(io_error(errno));
  return {};
}

Result<void> GifFileWriter::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  used_ = 0;
  if (::close(fd) != 0 && errno != EINTR) return fail(io_error(errno));
  return {};
}

void finish_gif(GifFileWriter& writer) {
  if (writer.trailer_written) return;
  writer.trailer_written = true;
  static constexpr std::uint8_t kTrailer[] = {0x3B};
  (void)writer.write(kTrailer);
  (void)writer.flush();
}

// ---- PartialGifFile -----------------------------------------------------------------------------

PartialGifFile::PartialGifFile(fs::path temp, fs::path destination, int fd)
    : temp_path_(std::move(temp)), destination_(std::move(destination)),
      writer_(std::make_unique<GifFileWriter>(fd)) {}

PartialGifFile::PartialGifFile(PartialGifFile&& other) noexcept
    : temp_path_(std::move(other.temp_path_)), destination_(std::move(other.destination_)),
      writer_(std::move(other.writer_)), made_directories_(std::move(other.made_directories_)),
      settled_(other.settled_) {
  other.settled_ = true;
}

PartialGifFile::~PartialGifFile() {
  if (settled_) return;
  writer_.reset();
  ::unlink(temp_path_.c_str());
  remove_made_directories(made_directories_);
}

Result<PartialGifFile> PartialGifFile::create(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  auto made = make_directories(dir);
  if (!made) return fail(std::move(made.error()));
  remove_stale_partials(dir.string());

  for (;;) {
    const std::uint64_t n = partial_gif_counter.fetch_add(1);
    fs::path temp = dir / (".trevalo-gif-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".partial");
    // Create-new and never through a symbolic link: a name that exists in any form is skipped.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      PartialGifFile file(std::move(temp), destination, fd);
      file.made_directories_ = std::move(*made);
      return file;
    }
    if (errno == EEXIST) continue;
    const int errnum = errno;
    remove_made_directories(*made);
    return fail(io_error(errnum).context("creating temporary GIF output"));
  }
}

Result<std::uint64_t> PartialGifFile::complete() {
  GifFileWriter& w = *writer_;
  if (!w.trailer_written) {
    w.trailer_written = true;
    static constexpr std::uint8_t kTrailer[] = {0x3B};
    if (auto r = w.write(kTrailer); !r) return fail(std::move(r.error()));
    if (auto r = w.flush(); !r) return fail(std::move(r.error()));
  }
  if (auto r = w.flush(); !r) return fail(std::move(r.error()).context("flushing completed GIF"));
  // On disk before the rename makes it the destination: a crash never leaves an empty GIF there.
  if (auto r = w.sync(); !r) return fail(std::move(r.error()).context("flushing completed GIF"));
  if (auto r = w.close(); !r) return fail(std::move(r.error()).context("flushing completed GIF"));
  struct stat st {};
  if (::stat(temp_path_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> PartialGifFile::publish() {
  if (::rename(temp_path_.c_str(), destination_.c_str()) != 0)
    return fail(io_error(errno).context("publishing completed GIF output"));
  settled_ = true;
  made_directories_.clear();  // they hold the destination now
  return {};
}

Error PartialGifFile::discard(Error cause) {
  settled_ = true;
  if (writer_->is_open()) {
    finish_gif(*writer_);
    (void)writer_->close();
  }
  if (::unlink(temp_path_.c_str()) == 0 || errno == ENOENT) {
    remove_made_directories(made_directories_);
    return cause;
  }
  const int errnum = errno;
  ::unlink(temp_path_.c_str());
  remove_made_directories(made_directories_);
  return Error("could not remove partial GIF " + temp_path_.string() + ": " + io_error(errnum).message());
}

}  // namespace skylume::gif
