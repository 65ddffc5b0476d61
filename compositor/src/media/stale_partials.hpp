#pragma once
// The temporary files of exports whose process died before it could remove them (killed, crashed,
// the machine lost power). The export jobs and the remux write into a hidden file beside their
// destination (partial_file.hpp) and remove it on every way out they control; a process that ends without that way out leaves it
// behind for good. The next export into that directory removes such leftovers.
//
// Only names of the exact shapes the exports make are touched:
//   ".trevalo-video-<pid>-<n>.partial" or ".trevalo-video-<pid>-<n>.<ext>.partial" (ext: 1 to 16
//   letters or digits), and ".trevalo-gif-<pid>-<n>.partial",
// with <pid> and <n> in plain decimal (no sign, no leading zero). Such a file is removed only when
// it is a regular file (links are not followed), it belongs to the calling process's effective
// user, no process holds a lock on it (PartialFile keeps an exclusive flock on its temporary file
// for as long as it lives), and no process with that pid exists (kill(pid, 0) fails with ESRCH).
// The lock is what every process sees: an export running in another pid namespace (a container
// sharing the folder) has a pid this one cannot see, yet its lock keeps its file. The pid is a
// second condition for writers that hold no lock: a live process, this one included, keeps its
// files; so does a process of another user (EPERM). The sweep holds the lock while it removes a
// file, so a writer that locks its new file only after a sweep removed it sees its name gone.
//
// Thread-safety: any thread; two sweeps of one directory at once are harmless (a file already gone
// is skipped). Errors are ignored: the sweep is a courtesy, never a reason for an export to fail.

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace skylume {

// The pid in a temporary file name of either export; none when the name is not of those shapes.
std::optional<pid_t> partial_file_pid(std::string_view name);

// Removes the leftovers described above from `directory` (not from its subdirectories).
void remove_stale_partials(const std::string& directory);
// The same in the folder open at `dir_fd` (not closed here).
void remove_stale_partials(int dir_fd);

}  // namespace skylume
