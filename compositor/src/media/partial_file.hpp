#pragma once
// The temporary file that every writer of a finished file (video export, GIF export, remux) fills
// beside its destination and renames over it only once it is complete.
//
// - The destination's folder is opened once; the temporary file is created in that folder through
//   its descriptor, create-new and never through a link (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666
//   less the umask). Everything written goes through the returned descriptor only: nothing ever
//   reopens the temporary file by name, so swapping its name for a link in a folder that someone
//   else may write into redirects nothing.
// - While the file exists, the creating process holds an exclusive flock on it. The lock is what
//   tells a live temporary file from a dead process's leftover (stale_partials.hpp): every process
//   sees it, whatever pid namespace it runs in. It is released when the object goes. (On a file
//   system without locks the file is used unlocked: the pid in its name still protects it.)
// - Publishing gives the file the permission bits of the regular file it replaces (links
//   followed; a new destination keeps the umask's mode), syncs it, checks that the temporary name
//   still holds this very file, renames it over the destination path (a rename never follows the
//   name it moves), then syncs the destination's folder. The destination is named by its path: when
//   the folder was moved or removed meanwhile the rename fails and nothing lands elsewhere.
// - Discarding (or dropping an unpublished object) removes the temporary name through the folder's
//   descriptor, so a folder renamed meanwhile keeps no leftover.
// - A file created with a LivePartials (the temporary files of one host's jobs) is listed there
//   from its creation until it is published or removed, so that the host's end can remove it
//   while its writer still runs (below), together with the folders its writer made for it.
//
// Thread-safety: one PartialFile belongs to one thread; a LivePartials is shared by any threads.
// Names come from the caller (each writer numbers its own from a process-wide atomic counter); a
// name taken by anyone else is skipped.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skylume {

// Why a step on a temporary file failed.
struct PartialFileError {
  // "open" (the folder), "create", "fsync", "fchmod", "rename", "unlink".
  const char* step = "";
  // The system's error number; 0 when `replaced`.
  int errnum = 0;
  // The temporary name no longer holds the file that was written (someone replaced or removed it).
  bool replaced = false;
};

// A node at a destination path that no writer may replace (renaming the finished file over it would
// replace the node), named in French and English for the writers' own messages.
struct SpecialNode {
  const char* french;   // "dossier", "tube nommé", "périphérique", "socket"
  const char* english;  // "a directory", "a FIFO", "a device", "a socket"
};

// What is at `path`, links followed, when it is neither a regular file nor nothing. A path that
// cannot be looked at counts as absent (the steps that open it report why).
std::optional<SpecialNode> special_node(const std::string& path);

// A folder a writer made for its temporary file (the destination's missing parents), known by its
// node so that only that very folder is ever removed.
struct MadeDirectory {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes the folders a writer made (`made` outermost first) again, deepest first, each with rmdir
// only while it is empty and still the folder made (errors ignored): one that is not empty any more
// (someone put a file there meanwhile) or that was moved or replaced stays, and so do its
// ancestors. Never a recursive removal.
void remove_made_directories(std::span<const MadeDirectory> made);

// The next temporary name of a video export (also the remux) for `destination`:
// ".trevalo-video-<pid>-<n><ext>.partial", n from a process-wide counter, ext the destination's
// extension when it is 1 to 16 letters or digits after the dot (else nothing), kept for nothing but
// a person's benefit.
std::string next_video_partial_name(std::string_view destination);

// The temporary files of the jobs one host runs (the Node module: one per environment), for the
// host's end: remove_all removes every listed file's name through its folder's descriptor, as the
// file would itself, then the folders listed with the files (the ones their writers made for them,
// as remove_made_directories does: only while empty, so a folder holding anything else stays), and
// closes the list. A file removed that way can no longer be published (its publish fails with
// ECANCELED and leaves the destination as it was; its discard does nothing), and no file can be
// created with a closed list (create fails, step "create", ECANCELED). A file's folders leave the
// list with it: once it is published (the destination lies in them) or discarded (its writer
// removes its own folders), the host's end no longer touches them.
//
// Creating a listed file (the name's creation and its listing), publishing it (the check and the
// rename), removing it and remove_all each hold the list's lock, so the host's end and a writer
// never both act on one name: either the writer published first (the destination holds the
// finished file and nothing is left to remove) or the host's end removed the file first (the
// writer can only fail).
class LivePartials {
public:
  // Removes every listed file's name, then the listed folders (errors ignored), and closes the
  // list. Calling it again is harmless.
  void remove_all();

private:
  friend class PartialFile;
  struct Listed {
    int dir_fd = -1;  // the PartialFile's own, closed only once the file is unlisted
    std::string name;
    std::vector<MadeDirectory> made;  // by the file's writer, outermost first
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Listed> listed_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

class PartialFile {
public:
  // Opens `directory` (links followed), removes the dead leftovers found there
  // (remove_stale_partials), then creates, locks and checks a temporary file under the names
  // `next_name` gives, until one is free; lists it in `live` when given, with `made`: the folders
  // the caller made for it (outermost first), which the caller still removes itself on its own
  // failure. Errors: step "open" with the folder's errno (ENOENT when it does not exist or was
  // removed meanwhile), step "create" with the file's errno (ECANCELED: `live` is closed).
  static std::expected<PartialFile, PartialFileError> create(const std::string& directory,
                                                             const std::function<std::string()>& next_name,
                                                             std::shared_ptr<LivePartials> live = nullptr,
                                                             std::vector<MadeDirectory> made = {});

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Discards an unpublished file (errors ignored), then closes the descriptors.
  ~PartialFile();

  // The temporary file, open for writing; owned by this object (dup it to hand it elsewhere).
  int fd() const { return fd_; }
  // "<directory>/<name>", for messages and tests only.
  const std::string& path() const { return path_; }

  // Publishes the complete file at `destination` (above). On failure the temporary file stays
  // for discard and the destination is untouched; step "rename" with ECANCELED when the host's
  // end removed the file (LivePartials).
  std::expected<void, PartialFileError> publish(const std::string& destination);

  // Removes the temporary name (links not followed). Error: step "unlink" with errno (a name
  // already gone is no error); it may be called again.
  std::expected<void, PartialFileError> discard();

  bool published() const { return published_; }

private:
  PartialFile() = default;
  // Whether the name in the folder still refers to the open file (same device and inode, the
  // name's own node, links not followed).
  bool name_holds_file() const;
  // The lock of the list this file is in; none when it was created without one.
  std::unique_lock<std::mutex> lock_list() const;
  // Whether the host's end removed this listed file (call with the list locked).
  bool removed_by_host_end() const;
  // Takes this file off its list (call with the list locked).
  void unlist();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string path_;
  bool published_ = false;
  std::shared_ptr<LivePartials> live_;
  std::uint64_t live_id_ = 0;  // this file's entry in live_; 0 once unlisted
};

// The temporary file of a video export (also the remux) for `destination`: PartialFile::create in
// the destination's folder ("." when the path names none) under next_video_partial_name, listed in
// `live` when given.
std::expected<PartialFile, PartialFileError> create_video_partial(const std::string& destination,
                                                                  std::shared_ptr<LivePartials> live = nullptr);

}  // namespace skylume
