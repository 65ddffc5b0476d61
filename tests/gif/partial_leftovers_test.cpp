// What the exports leave in a directory besides their destination: the directories a GIF export made
// go again when it fails, and the temporary files of dead exports go with the next export there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/stale_partials.hpp"
#include "gif_support.hpp"

namespace {

namespace fs = std::filesystem;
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

}  // namespace
