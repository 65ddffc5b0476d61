#include "compositor/src/media/partial_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "compositor/src/media/stale_partials.hpp"

namespace skylume {

namespace {

std::atomic<std::uint64_t> partial_video_counter{0};

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The destination's extension with its dot when it has a shape the stale sweep recognises.
std::string_view kept_extension(std::string_view destination) {
  const std::size_t slash = destination.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A name that is nothing but its extension (".mkv") is a hidden file without one.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot);
  if (extension.size() < 2 || extension.size() > 17) return {};
  for (char c : extension.substr(1)) {
    if (!is_alnum(c)) return {};
  }
  return extension;
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The folder a path's file lies in, "." when the path names none.
std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<SpecialNode> special_node(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return SpecialNode{"dossier", "a directory"};
  if (S_ISFIFO(st.st_mode)) return SpecialNode{"tube nommé", "a FIFO"};
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return SpecialNode{"périphérique", "a device"};
  if (S_ISSOCK(st.st_mode)) return SpecialNode{"socket", "a socket"};
  return std::nullopt;
}

std::string next_video_partial_name(std::string_view destination) {
  const std::uint64_t n = partial_video_counter.fetch_add(1);
  return ".trevalo-video-" + std::to_string(::getpid()) + "-" + std::to_string(n) +
         std::string(kept_extension(destination)) + ".partial";
}

namespace {

// Removes one folder a writer made while it is still that folder and empty; whether it went.
bool remove_made_directory(const MadeDirectory& made) {
  struct stat st {};
  if (::lstat(made.path.c_str(), &st) != 0 || st.st_dev != made.device || st.st_ino != made.inode) return false;
  return ::rmdir(made.path.c_str()) == 0;
}

}  // namespace

void remove_made_directories(std::span<const MadeDirectory> made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!remove_made_directory(*it)) return;
  }
}

void LivePartials::remove_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, listed] : listed_) (void)::unlinkat(listed.dir_fd, listed.name.c_str(), 0);
  // The folders only once every file is gone: a folder one job made may hold another job's file,
  // or a folder another job made inside it. Each job's go deepest first; the passes go on while a
  // folder went, since a job listed earlier may have made the parent of a later job's folder.
  for (bool removed_one = true; removed_one;) {
    removed_one = false;
    for (auto& [id, listed] : listed_) {
      while (!listed.made.empty() && remove_made_directory(listed.made.back())) {
        listed.made.pop_back();
        removed_one = true;
      }
    }
  }
  listed_.clear();
  closed_ = true;
}

std::expected<PartialFile, PartialFileError> PartialFile::create(const std::string& directory,
                                                                 const std::function<std::string()>& next_name,
                                                                 std::shared_ptr<LivePartials> live,
                                                                 std::vector<MadeDirectory> made) {
  PartialFile file;
  file.live_ = std::move(live);
  file.dir_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file.dir_fd_ < 0) return std::unexpected(PartialFileError{"open", errno});
  remove_stale_partials(file.dir_fd_);

  // Made and listed under the list's lock: the host's end finds the file listed, or had closed the
  // list before it was made.
  const auto lock = file.lock_list();
  if (file.live_ && file.live_->closed_) return std::unexpected(PartialFileError{"create", ECANCELED});
  for (;;) {
    std::string name = next_name();
    const int fd = ::openat(file.dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(PartialFileError{"create", errno});
    }
    file.fd_ = fd;
    file.name_ = std::move(name);
    // Between the creation and the lock, another process's sweep may find the file unlocked and
    // remove it (it holds the lock while it does). Once the lock is ours, the name must still
    // hold the file; otherwise it is given up for the next name.
    // A file system without locks (ENOLCK) leaves the pid in the name as the only sign of life.
    const bool contended = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const bool named = file.name_holds_file();
    if (!contended && named) break;
    // A sweep holds it: the name may stay behind it (this pid lives), so it goes here.
    if (named) ::unlinkat(file.dir_fd_, file.name_.c_str(), 0);
    close_fd(file.fd_);
  }
  if (file.live_) {
    file.live_id_ = file.live_->next_id_++;
    file.live_->listed_[file.live_id_] = LivePartials::Listed{file.dir_fd_, file.name_, std::move(made)};
  }
  file.path_ = directory + "/" + file.name_;
  return file;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      published_(std::exchange(other.published_, true)),
      live_(std::move(other.live_)),
      live_id_(std::exchange(other.live_id_, 0)) {}

PartialFile::~PartialFile() {
  if (!published_ && fd_ >= 0) (void)discard();
  if (live_id_ != 0) {
    // Still listed (its removal failed): the list must not keep the folder's descriptor past here.
    const auto lock = lock_list();
    unlist();
  }
  close_fd(fd_);
  close_fd(dir_fd_);
}

std::unique_lock<std::mutex> PartialFile::lock_list() const {
  return live_ ? std::unique_lock(live_->mutex_) : std::unique_lock<std::mutex>();
}

bool PartialFile::removed_by_host_end() const {
  return live_ && live_id_ != 0 && !live_->listed_.contains(live_id_);
}

void PartialFile::unlist() {
  if (live_ && live_id_ != 0) live_->listed_.erase(live_id_);
  live_id_ = 0;
}

bool PartialFile::name_holds_file() const {
  struct stat named {}, opened {};
  if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd_, &opened) != 0) return false;
  return same_node(named, opened);
}

std::expected<void, PartialFileError> PartialFile::publish(const std::string& destination) {
  // Replacing a file keeps who may read it: a private file stays private.
  struct stat replaced {};
  if (::stat(destination.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    if (::fchmod(fd_, replaced.st_mode & 0777) != 0) return std::unexpected(PartialFileError{"fchmod", errno});
  }
  if (::fsync(fd_) != 0) return std::unexpected(PartialFileError{"fsync", errno});
  {
    const auto lock = lock_list();
    if (removed_by_host_end()) return std::unexpected(PartialFileError{"rename", ECANCELED});
    if (!name_holds_file()) return std::unexpected(PartialFileError{"rename", 0, true});
    if (::renameat(dir_fd_, name_.c_str(), AT_FDCWD, destination.c_str()) != 0) {
      return std::unexpected(PartialFileError{"rename", errno});
    }
    published_ = true;
    unlist();
  }
  // The rename is durable once the destination's folder is synced; a failure here loses nothing.
  const int folder_fd = ::open(parent_directory(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

std::expected<void, PartialFileError> PartialFile::discard() {
  if (published_ || fd_ < 0) return {};
  const auto lock = lock_list();
  if (removed_by_host_end()) return {};
  // Whatever holds the name now goes with it: the name is this file's, and unlinking never follows
  // a link put there.
  if (::unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(PartialFileError{"unlink", errno});
  }
  unlist();
  return {};
}

std::expected<PartialFile, PartialFileError> create_video_partial(const std::string& destination,
                                                                  std::shared_ptr<LivePartials> live) {
  return PartialFile::create(parent_directory(destination),
                             [&destination] { return next_video_partial_name(destination); }, std::move(live));
}

}  // namespace skylume
