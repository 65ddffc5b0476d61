// What the exports leave in a directory besides their destination: the directories a GIF export made
// go again when it fails (and only those), and the temporary files of dead exports go with the next
// export there, while a live export's, locked by its process, stays. The host's end removes the
// listed temporary files of exports still running, which then neither publish nor create one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/media/stale_partials.hpp"
#include "gif_support.hpp"

namespace {

namespace fs = std::filesystem;
using skylume::LivePartials;
using skylume::PartialFile;
using skylume::partial_file_pid;
using skylume::gif::PartialGifFile;

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A child process that holds an exclusive lock on a file until it is released: an export of
// another pid namespace, whose pid means nothing here.
class LockHolder {
public:
  explicit LockHolder(const fs::path& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      char c = 1;
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      (void)::read(release[0], &c, 1);  // returns once the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GifPartialFile, AFailedExportRemovesTheDirectoriesItMade) {
  const fs::path dir = gif_test::fresh_dir("made_dirs");
  struct Case {
    const char* name;
    fs::path existing;     // made before the export
    fs::path destination;
    fs::path first_made;   // what the failure must remove, with everything under it
  };
  const std::vector<Case> cases = {
      {"two missing levels", dir, dir / "a" / "b" / "out.gif", dir / "a"},
      {"one missing level under an existing one", dir / "kept", dir / "kept" / "b" / "out.gif", dir / "kept" / "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.existing);
    auto file = PartialGifFile::create(c.destination);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(fs::is_directory(c.destination.parent_path()));
    (void)file->discard(platform::Error("walk failed"));
    EXPECT_FALSE(fs::exists(c.first_made));
    EXPECT_TRUE(fs::is_directory(c.existing));
  }

  // A directory that someone else filled meanwhile is not emptied, nor are its ancestors removed;
  // a published file keeps the directories it was made in.
  auto shared = PartialGifFile::create(dir / "s" / "t" / "out.gif");
  ASSERT_TRUE(shared);
  std::ofstream(dir / "s" / "t" / "theirs.txt") << "another program's file";
  (void)shared->discard(platform::Error("walk failed"));
  EXPECT_TRUE(fs::exists(dir / "s" / "t" / "theirs.txt"));

  auto published = PartialGifFile::create(dir / "p" / "q" / "out.gif");
  ASSERT_TRUE(published);
  ASSERT_TRUE(published->complete());
  ASSERT_TRUE(published->publish());
  EXPECT_TRUE(fs::exists(dir / "p" / "q" / "out.gif"));

}

TEST(StalePartials, OnlyNamesOfTheExactShapesCarryAPid) {
  struct Case {
    std::string name;
    std::optional<pid_t> pid;
  };
  const std::vector<Case> cases = {
      {".trevalo-gif-1234-0.partial", 1234},
      {".trevalo-gif-1234-17.partial", 1234},
      {".trevalo-video-1234-0.mp4.partial", 1234},
      {".trevalo-video-1234-3.MKV.partial", 1234},
      {".trevalo-video-1234-3.partial", 1234},
      {".trevalo-gif-1234-0.mp4.partial", std::nullopt},   // GIF names carry no extension
      {".trevalo-gif-01234-0.partial", std::nullopt},      // leading zero
      {".trevalo-gif-1234-00.partial", std::nullopt},
      {".trevalo-gif-0-0.partial", std::nullopt},
      {".trevalo-gif-+1234-0.partial", std::nullopt},
      {".trevalo-gif-99999999999-0.partial", std::nullopt},  // beyond a pid
      {".trevalo-gif-1234.partial", std::nullopt},
      {".trevalo-gif-1234-0.partial.bak", std::nullopt},
      {"trevalo-gif-1234-0.partial", std::nullopt},
      {".trevalo-video-1234-0.my file.partial", std::nullopt},
      {".trevalo-video-1234-0..partial", std::nullopt},
      {".trevalo-other-1234-0.partial", std::nullopt},
      {"out.mp4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(partial_file_pid(c.name), c.pid) << c.name;
}

// The next export into a directory removes the temporary files of dead processes of this user and
// nothing else: not a live process's, not another user's, not a link or a directory of that name,
// not a name of another shape.
TEST(StalePartials, TheNextExportRemovesTheLeftoversOfDeadExportsOnly) {
  const fs::path dir = gif_test::fresh_dir("stale");
  const std::string dead = std::to_string(dead_pid());
  const std::string me = std::to_string(::getpid());
  const std::vector<std::string> gone = {
      ".trevalo-video-" + dead + "-0.mp4.partial",
      ".trevalo-video-" + dead + "-4.jpg.partial",
      ".trevalo-gif-" + dead + "-0.partial",
  };
  std::vector<std::string> kept = {
      ".trevalo-gif-" + me + "-999999.partial",             // this process is alive
      ".trevalo-video-1-0.mp4.partial",                     // pid 1 always exists
      ".trevalo-gif-" + dead + "-0.partial.bak",
      "notes-" + dead + ".partial",
  };
  for (const auto& name : gone) std::ofstream(dir / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir / name) << "partial";
  const std::string link = ".trevalo-gif-" + dead + "-1.partial";
  fs::create_symlink(dir / kept.back(), dir / link);
  kept.push_back(link);
  const std::string folder = ".trevalo-gif-" + dead + "-2.partial";
  fs::create_directory(dir / folder);
  kept.push_back(folder);
  if (::geteuid() == 0) {
    const std::string theirs = ".trevalo-gif-" + dead + "-3.partial";
    std::ofstream(dir / theirs) << "another user's";
    ASSERT_EQ(::chown((dir / theirs).c_str(), 65534, 65534), 0);
    kept.push_back(theirs);
  }

  auto file = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(file);
  const std::string own = file->temp_path().filename().string();
  kept.push_back(own);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir), kept);
  (void)file->discard(platform::Error("done"));
}

// Liveness is the lock, which every process sees: a temporary file locked by a live process stays
// even though no process here has the pid in its name; once unlocked it is a leftover like any.
TEST(StalePartials, ALockedTemporaryFileStaysWhateverThePidInItsName) {
  const fs::path dir = gif_test::fresh_dir("stale_locked");
  const std::string dead = std::to_string(dead_pid());
  const std::string locked = ".trevalo-video-" + dead + "-0.mp4.partial";
  const std::string unlocked = ".trevalo-gif-" + dead + "-1.partial";
  std::ofstream(dir / locked) << "a live export in another pid namespace";
  std::ofstream(dir / unlocked) << "a dead export's leftover";
  LockHolder holder(dir / locked);
  ASSERT_TRUE(holder.locked());

  auto file = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(file) << file.error().text();
  std::vector<std::string> expected = {locked, file->temp_path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  (void)file->discard(platform::Error("done"));

  holder.release();
  auto next = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(next);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{next->temp_path().filename().string()});
  (void)next->discard(platform::Error("done"));
}

// An export's own temporary file is locked from its creation: another process's sweep, which
// cannot see this pid, leaves it.
TEST(StalePartials, AnExportsTemporaryFileIsLockedWhileItLives) {
  const fs::path dir = gif_test::fresh_dir("stale_own_lock");
  auto file = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(file);
  const int fd = ::open(file->temp_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(file->complete());  // the writer's descriptor closes; the lock stays until publishing
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(file->publish());
  ::close(fd);
}

// Two GIF exports into one new folder, one failing at once and one completing: the failing one
// removes only the folders it made while they are empty, and never the folder the other one writes
// into.
TEST(GifPartialFile, ExportsRacingIntoANewFolderBothBehave) {
  const fs::path root = gif_test::fresh_dir("racing");
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const fs::path folder = root / std::to_string(i) / "new";
    std::latch start(2);
    std::optional<std::string> failing_error, completing_error;
    // Creates `name` in the folder once both threads are ready, then ends as `finish` does; the
    // first error lands in `error`.
    const auto export_into = [&](const char* name, std::optional<std::string>& error, auto finish) {
      start.arrive_and_wait();
      auto file = PartialGifFile::create(folder / name);
      if (!file) {
        error = file.error().text();
        return;
      }
      finish(*file, error);
    };
    std::thread failing([&] {
      export_into("failed.gif", failing_error,
                  [](PartialGifFile& file, auto&) { (void)file.discard(platform::Error("walk failed")); });
    });
    std::thread completing([&] {
      export_into("done.gif", completing_error, [](PartialGifFile& file, std::optional<std::string>& error) {
        if (auto r = file.complete(); !r) error = r.error().text();
        else if (auto p = file.publish(); !p) error = p.error().text();
      });
    });
    failing.join();
    completing.join();
    ASSERT_EQ(failing_error, std::nullopt);
    ASSERT_EQ(completing_error, std::nullopt);
    ASSERT_EQ(names_in(folder), std::vector<std::string>{"done.gif"});
  }
}

// A file's bytes as text, for comparing with what a test wrote.
std::string read_all(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = gif_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(LivePartials, TheHostsEndRemovesListedFilesWhichThenNeitherPublishNorAreMade) {
  const fs::path dir = gif_test::fresh_dir("live_partials");
  std::ofstream(dir / "kept.mp4") << "an earlier export";
  auto live = std::make_shared<LivePartials>();
  {
    auto video = skylume::create_video_partial((dir / "kept.mp4").string(), live);
    ASSERT_TRUE(video);
    auto gif = PartialGifFile::create(dir / "new" / "out.gif", live);
    ASSERT_TRUE(gif) << gif.error().text();
    auto unlisted = skylume::create_video_partial((dir / "other.mp4").string());
    ASSERT_TRUE(unlisted);
    ASSERT_EQ(names_in(dir).size(), 4u);

    live->remove_all();
    // Only the unlisted file is left beside the destination: the folder the GIF export made went
    // with its file.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{fs::path(unlisted->path()).filename().string(), "kept.mp4"}));
    ASSERT_EQ(::write(video->fd(), "new", 3), 3);
    const auto published = video->publish((dir / "kept.mp4").string());
    ASSERT_FALSE(published);
    EXPECT_EQ(std::string(published.error().step), "rename");
    EXPECT_EQ(published.error().errnum, ECANCELED);
    EXPECT_EQ(read_all(dir / "kept.mp4"), "an earlier export");
    EXPECT_TRUE(video->discard());
    ASSERT_TRUE(gif->complete());
    EXPECT_FALSE(gif->publish());
    EXPECT_FALSE(fs::exists(dir / "new" / "out.gif"));

    // A closed list makes no file, and the GIF export leaves no folder for it.
    const auto refused = skylume::create_video_partial((dir / "kept.mp4").string(), live);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().step), "create");
    EXPECT_EQ(refused.error().errnum, ECANCELED);
    EXPECT_FALSE(PartialGifFile::create(dir / "later" / "out.gif", live));
    EXPECT_FALSE(fs::exists(dir / "later"));
    live->remove_all();  // again: harmless
  }
  // The unlisted file goes with its writer as before; the failed GIF export's cleanup finds its
  // folder gone already.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"kept.mp4"});
}

// The host's end removes the folders the GIF exports still running made for their temporary files,
// after every file and only while empty: a folder that was there before, one that holds something
// else, and the folders a published export lies in stay. The exports' own cleanup afterwards changes
// nothing.
TEST(LivePartials, TheHostsEndRemovesTheFoldersItsJobsMadeWhileEmpty) {
  const fs::path dir = gif_test::fresh_dir("live_folders");
  fs::create_directories(dir / "before");
  auto live = std::make_shared<LivePartials>();
  std::vector<PartialGifFile> running;
  const auto start = [&](const fs::path& destination) {
    auto file = PartialGifFile::create(destination, live);
    ASSERT_TRUE(file) << file.error().text();
    running.push_back(std::move(*file));
  };
  start(dir / "a" / "b" / "c" / "out.gif");
  start(dir / "before" / "b" / "out.gif");
  start(dir / "s" / "t" / "out.gif");
  std::ofstream(dir / "s" / "t" / "theirs.txt") << "another program's file";
  // One export's folder inside another's, the outer one listed first; and two exports in one
  // folder that only the first made.
  start(dir / "n" / "outer.gif");
  start(dir / "n" / "m" / "inner.gif");
  start(dir / "shared" / "first.gif");
  start(dir / "shared" / "second.gif");
  {
    auto published = PartialGifFile::create(dir / "p" / "q" / "out.gif", live);
    ASSERT_TRUE(published);
    ASSERT_TRUE(published->complete());
    ASSERT_TRUE(published->publish());
  }
  // Files made without the list are not the host's: their folder stays.
  auto unlisted = PartialGifFile::create(dir / "u" / "out.gif");
  ASSERT_TRUE(unlisted);

  live->remove_all();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"before", "p", "s", "u"}));
  EXPECT_TRUE(names_in(dir / "before").empty());
  EXPECT_EQ(names_in(dir / "p" / "q"), std::vector<std::string>{"out.gif"});
  EXPECT_EQ(names_in(dir / "s" / "t"), std::vector<std::string>{"theirs.txt"});
  EXPECT_EQ(names_in(dir / "u").size(), 1u);

  // The exports end after the host: each one's cleanup finds nothing of its own left to remove.
  for (PartialGifFile& file : running) (void)file.discard(platform::Error("walk failed"));
  running.clear();
  (void)unlisted->discard(platform::Error("walk failed"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"before", "p", "s"}));
  EXPECT_EQ(names_in(dir / "s" / "t"), std::vector<std::string>{"theirs.txt"});
}

// A folder the export made that was replaced meanwhile (moved away, another made at its path) is not
// that export's any more: the host's end leaves it, and its parent, alone.
TEST(LivePartials, TheHostsEndLeavesAFolderThatIsNoLongerTheOneMade) {
  const fs::path dir = gif_test::fresh_dir("live_replaced");
  auto live = std::make_shared<LivePartials>();
  auto file = PartialGifFile::create(dir / "a" / "b" / "out.gif", live);
  ASSERT_TRUE(file) << file.error().text();
  fs::rename(dir / "a" / "b", dir / "moved");
  fs::create_directory(dir / "a" / "b");
  live->remove_all();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a", "moved"}));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(names_in(dir / "moved").empty());  // the temporary file went through its folder
}

// A writer publishing while the host's end removes: one of them acts, never both, and nothing is
// left behind.
TEST(LivePartials, PublishingRacingTheHostsEndLeavesOneOutcome) {
  const fs::path root = gif_test::fresh_dir("live_race");
  size_t published_count = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    std::ofstream(dir / "out.mp4") << "old";
    auto live = std::make_shared<LivePartials>();
    auto created = skylume::create_video_partial((dir / "out.mp4").string(), live);
    ASSERT_TRUE(created);
    std::optional<PartialFile> file(std::move(*created));
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    std::latch start(2);
    bool published = false;
    std::thread writer([&] {
      start.arrive_and_wait();
      published = file->publish((dir / "out.mp4").string()).has_value();
      file.reset();
    });
    start.arrive_and_wait();
    live->remove_all();
    writer.join();
    ASSERT_EQ(names_in(dir), std::vector<std::string>{"out.mp4"});
    ASSERT_EQ(read_all(dir / "out.mp4"), published ? "new" : "old");
    published_count += published ? 1 : 0;
  }
  RecordProperty("published", static_cast<int>(published_count));
}

}  // namespace
