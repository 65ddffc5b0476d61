#include "compositor/src/media/stale_partials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace skylume {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a plain decimal number (no sign, no leading zero, at most `max_digits`) from the front of
// `text`, advancing past it.
std::optional<std::uint64_t> take_decimal(std::string_view& text, std::size_t max_digits) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0 || n > max_digits || (n > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  text.remove_prefix(n);
  return value;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// What may stand between the counter and ".partial" in a video export's name: nothing, or the
// destination's extension.
bool video_extension(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != '.' || rest.size() < 2 || rest.size() > 17) return false;
  for (char c : rest.substr(1)) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether `name` in the folder is still the node `opened` (links not followed).
bool still_named(int dir_fd, const char* name, const struct stat& opened) {
  struct stat named {};
  return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

}  // namespace

std::optional<pid_t> partial_file_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  bool video = false;
  if (take(name, ".trevalo-video-")) {
    video = true;
  } else if (!take(name, ".trevalo-gif-")) {
    return std::nullopt;
  }
  const auto pid = take_decimal(name, 10);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  if (!take(name, "-") || !take_decimal(name, 20)) return std::nullopt;
  if (video ? !video_extension(name) : !name.empty()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

void remove_stale_partials(const std::string& directory) {
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  remove_stale_partials(dir_fd);
  ::close(dir_fd);
}

void remove_stale_partials(int dir_fd) {
  // A descriptor of its own for the listing: fdopendir takes it over, and its position is not
  // shared with the caller's.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = partial_file_pid(entry->d_name);
    if (!pid || *pid == ::getpid()) continue;
    // Looked at before it is opened: opening a device or a FIFO may do something of its own.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    // Held until the name is gone: a writer that locks this file afterwards finds its name missing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        process_gone(*pid) && still_named(dir_fd, entry->d_name, st)) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);  // closes list_fd too
}

}  // namespace skylume
