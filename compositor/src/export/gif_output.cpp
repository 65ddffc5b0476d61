#include "compositor/src/export/gif_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

namespace skylume::gif {

namespace fs = std::filesystem;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// Numbers the temporary files of every GIF export of the process.
std::atomic<std::uint64_t> partial_gif_counter{0};

std::string next_gif_partial_name() {
  return ".trevalo-gif-" + std::to_string(::getpid()) + "-" + std::to_string(partial_gif_counter.fetch_add(1)) +
         ".partial";
}

// How often create makes the folders again after another export removed them under it.
constexpr int kFolderAttempts = 8;

using MadeDirectory = PartialGifFile::MadeDirectory;

// The destination's folder, and the folders of it that do not exist yet, outermost first.
struct FolderPlan {
  fs::path folder;
  std::vector<fs::path> missing;
};

// Reads `dir` component by component. A name after a missing folder is missing too, and ".."
// after a missing folder cancels it: that folder, once made, would be a plain folder whose ".." is
// the path before it, so it need not be made at all. Existing parts keep the system's reading
// (links followed). Failure: the I/O error (ENOTDIR when a part of the path is not a directory).
Result<FolderPlan> plan_folder(const fs::path& dir) {
  struct Part {
    fs::path name;
    bool missing = false;
  };
  std::vector<Part> parts;
  const fs::path base = dir.root_path();
  const auto joined = [&] {
    fs::path p = base;
    for (const Part& part : parts) p /= part.name;
    return p.empty() ? fs::path(".") : p;
  };
  for (const fs::path& element : dir.relative_path()) {
    if (element.empty() || element == ".") continue;
    const bool after_missing = !parts.empty() && parts.back().missing;
    if (element == "..") {
      if (after_missing) {
        parts.pop_back();
      } else {
        parts.push_back({element, false});
      }
      continue;
    }
    parts.push_back({element, after_missing});
    if (after_missing) continue;
    struct stat st {};
    if (::stat(joined().c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
    } else if (errno == ENOENT) {
      parts.back().missing = true;
    } else {
      return fail(io_error(errno));
    }
  }
  FolderPlan plan;
  plan.folder = joined();
  fs::path prefix = base;
  for (const Part& part : parts) {
    prefix /= part.name;
    if (part.missing) plan.missing.push_back(prefix);
  }
  return plan;
}

// Makes the planned folders, outermost first. A folder that appears meanwhile is accepted and is
// not this call's. Returns what this call made; on failure, what it made is removed again and the
// error is the I/O error of errno (ENOENT: a folder above was removed meanwhile).
std::expected<std::vector<MadeDirectory>, int> make_folders(const std::vector<fs::path>& missing) {
  std::vector<MadeDirectory> made;
  for (const fs::path& dir : missing) {
    if (::mkdir(dir.c_str(), 0777) == 0) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) made.push_back({dir, st.st_dev, st.st_ino});
    } else if (errno != EEXIST) {
      const int errnum = errno;
      remove_made_directories(made);
      return std::unexpected(errnum);
    }
  }
  return made;
}

}  // namespace

Error io_error(int errnum) { return Error(std::generic_category().message(errnum)); }

Result<fs::path> planned_destination(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  auto plan = plan_folder(dir);
  if (!plan) return fail(std::move(plan.error()));
  return plan->folder / destination.filename();
}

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

PartialGifFile::PartialGifFile(PartialFile file, fs::path destination, int writer_fd)
    : file_(std::move(file)), destination_(std::move(destination)),
      writer_(std::make_unique<GifFileWriter>(writer_fd)) {}

PartialGifFile::PartialGifFile(PartialGifFile&& other) noexcept
    : file_(std::move(other.file_)), destination_(std::move(other.destination_)), writer_(std::move(other.writer_)),
      made_directories_(std::move(other.made_directories_)), settled_(other.settled_) {
  other.settled_ = true;
}

PartialGifFile::~PartialGifFile() {
  if (settled_) return;
  writer_.reset();
  (void)file_.discard();
  remove_made_directories(made_directories_);
}

Result<PartialGifFile> PartialGifFile::create(const fs::path& destination, std::shared_ptr<LivePartials> live) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";

  for (int attempt = 1;; ++attempt) {
    auto plan = plan_folder(dir);
    if (!plan) return fail(std::move(plan.error()));
    auto made = make_folders(plan->missing);
    // A folder above was removed meanwhile (another export's cleanup): plan again.
    if (!made && made.error() == ENOENT && attempt < kFolderAttempts) continue;
    if (!made) return fail(io_error(made.error()));

    // Listed with the file: a host that ends before this export can clean up removes them too.
    auto file = PartialFile::create(plan->folder.string(), next_gif_partial_name, live, *made);
    if (!file) {
      remove_made_directories(*made);
      const PartialFileError& e = file.error();
      // The folder went between its making and the temporary file: the same race.
      if (e.errnum == ENOENT && attempt < kFolderAttempts) continue;
      if (std::string_view(e.step) == "open") return fail(io_error(e.errnum));
      return fail(io_error(e.errnum).context("creating temporary GIF output"));
    }
    const int writer_fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (writer_fd < 0) {
      const int errnum = errno;
      (void)file->discard();
      remove_made_directories(*made);
      return fail(io_error(errnum).context("creating temporary GIF output"));
    }
    PartialGifFile partial(std::move(*file), plan->folder / destination.filename(), writer_fd);
    partial.made_directories_ = std::move(*made);
    return partial;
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
  if (::fstat(file_.fd(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> PartialGifFile::publish() {
  if (auto r = file_.publish(destination_.string()); !r) {
    Error cause = r.error().replaced ? Error("temporary file was replaced") : io_error(r.error().errnum);
    return fail(std::move(cause).context("publishing completed GIF output"));
  }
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
  auto removed = file_.discard();
  if (!removed) (void)file_.discard();
  remove_made_directories(made_directories_);
  if (removed) return cause;
  return Error("could not remove partial GIF " + file_.path() + ": " + io_error(removed.error().errnum).message());
}

}  // namespace skylume::gif
