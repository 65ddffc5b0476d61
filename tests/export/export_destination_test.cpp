// What both export jobs accept as a destination: the video export's containers from a fixed table of
// extensions, and for both jobs no special file and none of the files the edit reads. A refusal
// comes before anything is opened: every file is left exactly as it was and nothing else is made.
#include "compositor/src/export/export_destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compositor/src/export/gif_export.hpp"
#include "compositor/src/export/output_file.hpp"
#include "compositor/src/export/pipeline.hpp"
#include "media_fixtures.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::read_bytes;
using export_test::run;
using export_test::temp_dir;

fs::path clip() {
  return export_test::cached_media("destination_clip", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=0.3", "-c:v", "libx264",
                                    "-pix_fmt", "yuv420p"});
}

// A plain scene; `extra` adds members (each followed by a comma), `cursor_extra` members of "cursor".
std::string scene_text(const std::string& extra = "", const std::string& background =
                                                          R"({"kind":"color","color":"#2050d0"})",
                       const std::string& cursor_extra = "") {
  return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0.1,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},"background":)" +
         background + R"(,"zoomRegions":[],)" + extra +
         R"("cursor":{)" + cursor_extra + R"("show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180}})";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = temp_dir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// `progress` is called on the export's own thread, after the first frame with 1: tests use it to
// act while the export runs.
platform::Result<ExportMultiResult> export_video(const fs::path& out, const std::string& scene = scene_text(),
                                                 ProgressSink progress = {}) {
  ExportMultiRequest request;
  request.clips = {ExportClip{clip().string(), "", 0, 0.3, 0, false}};
  request.output_path = out.string();
  request.scene_json = scene;
  request.progress = std::move(progress);
  return run_export_multi(std::move(request));
}

platform::Result<GifExportResult> export_gif(const fs::path& out, const std::string& scene = scene_text(),
                                             const fs::path& recording = clip(), ProgressSink progress = {}) {
  ExportGifRequest request;
  request.clips = {ExportClip{recording.string(), "", 0, 0.3, 0, false}};
  request.output_path = out.string();
  request.scene_json = scene;
  request.progress = std::move(progress);
  request.options = GifExportOptions{320, 180, 10, {}, true};
  request.control = std::make_shared<GifExportControl>();
  return run_export_gif(std::move(request));
}

class ExportDestinationTest : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

TEST(VideoContainer, ComesFromTheExtensionThroughAFixedTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.mp4", "mp4"},          {"dir/A.MP4", "mp4"},  {"x.m4v", "mp4"},       {"x.mov", "mov"},
      {"x.mkv", "matroska"},     {"frame%03d.mp4", "mp4"}, {"keep.jpg", ""},    {".mp4", ""},
      {"dir/.mkv", ""},          {"x.png", ""},         {"frame%03d.png", ""},  {"list.m3u8", ""},
      {"man.mpd", ""},           {"noext", ""},         {"a.mp4.gif", ""},      {"a.mp4/", ""},
      {"x.webm", ""},            {"x.gif", ""},
  };
  for (const auto& [name, muxer] : cases) EXPECT_EQ(video_muxer_for(name), muxer) << name;
}

// Image, playlist, segment and numbered-file names are refused before anything is opened: an
// existing file of that name keeps its bytes and no other file appears.
TEST_F(ExportDestinationTest, VideoNamesOutsideTheTableAreRefusedAndNothingIsWritten) {
  const fs::path dir = fresh_dir("destination_names");
  const fs::path keep = dir / "keep.jpg";
  const std::string before = "an image that must survive";
  { std::ofstream(keep, std::ios::binary) << before; }
  for (const fs::path& out : {keep, dir / ".png", dir / "shot.bmp", dir / "frame%03d.png", dir / "list.m3u8",
                              dir / "man.mpd", dir / "noext"}) {
    SCOPED_TRACE(out.string());
    auto result = export_video(out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "la destination " + out.string() + " doit se terminer par .mp4, .mov, .m4v ou .mkv");
    EXPECT_EQ(read_bytes(keep), before);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.jpg"});
  }
}

// Each extension of the table gives one file of its container, and nothing else in the directory;
// a name that looks like a numbered-file pattern is just a name.
TEST_F(ExportDestinationTest, VideoExtensionsOfTheTableEachWriteOneFileOfTheirContainer) {
  const fs::path dir = fresh_dir("destination_containers");
  const std::string mp4_family = "format_name=mov,mp4,m4a,3gp,3g2,mj2\n";
  struct Case {
    std::string name;
    std::string probed;  // ffprobe's format name and major brand
  };
  const std::vector<Case> cases = {
      {"clip.mkv", "format_name=matroska,webm\n"},
      {"clip.mov", mp4_family + "TAG:major_brand=qt  \n"},
      {"CLIP.M4V", mp4_family + "TAG:major_brand=isom\n"},
      {"frame%03d.mp4", mp4_family + "TAG:major_brand=isom\n"},
  };
  std::vector<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = export_video(dir / c.name);
    ASSERT_TRUE(result) << result.error().text();
    std::string probed;
    run({"ffprobe", "-v", "error", "-show_entries", "format=format_name:format_tags=major_brand", "-of",
         "default=nw=1", (dir / c.name).string()},
        &probed);
    EXPECT_EQ(probed, c.probed);
    written.push_back(c.name);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(names_in(dir), written);
  }
}

// Every file the scene reads, and the application's fonts, count as inputs of both exports. The GIF
// export is given the input's own name, the video export a hard link to it with a video extension.
TEST_F(ExportDestinationTest, EveryFileTheEditReadsIsRefusedAsDestination) {
  const fs::path dir = fresh_dir("destination_inputs");
  fs::create_directories(dir / "fonts");
  const std::vector<fs::path> inputs = {dir / "background.png", dir / "webcam_background.png", dir / "model.onnx",
                                        dir / "annotation.png", dir / "sprite.png", dir / "fonts" / "brand.ttf"};
  for (const fs::path& input : inputs) std::ofstream(input, std::ios::binary) << "input " << input.filename();
  const std::string scene = scene_text(
      R"("webcamEffect":{"mode":"custom","background":{"kind":"image","path":")" + inputs[1].string() +
          R"("},"modelPath":")" + inputs[2].string() + R"("},"annotations":[{"startSec":0,"endSec":1,"kind":"image",)"
          R"("x":0,"y":0,"w":0.5,"h":0.5,"imagePath":")" + inputs[3].string() + R"("}],)",
      R"({"kind":"image","path":")" + inputs[0].string() + R"("})",
      R"("cursorSprites":{"arrow":{"path":")" + inputs[4].string() + R"(","hotspotX":0,"hotspotY":0}},)");
  ASSERT_TRUE(parse_scene_json(scene)) << parse_scene_json(scene).error().text();
  ::setenv("TREVALO_FONTS_DIR", (dir / "fonts").c_str(), 1);

  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    const std::string before = read_bytes(input);
    const std::vector<std::string> listing = names_in(dir);

    auto gif = export_gif(input, scene);
    ASSERT_FALSE(gif);
    EXPECT_EQ(gif.error().text(), "GIF destination " + input.string() + " is one of the export's inputs (" +
                                      input.string() + ")");

    const fs::path link = dir / (input.stem().string() + ".mp4");
    fs::create_hard_link(input, link);
    auto video = export_video(link, scene);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().text(), "la destination " + link.string() + " est une entrée de l'export (" +
                                        input.string() + ") — choisir un autre fichier");
    fs::remove(link);

    EXPECT_EQ(read_bytes(input), before);
    EXPECT_EQ(names_in(dir), listing);
  }
  ::unsetenv("TREVALO_FONTS_DIR");
}

// A FIFO, a device or a directory is no destination for either export; the node stays as it was.
TEST_F(ExportDestinationTest, SpecialFilesAreRefusedAndLeftAsTheyAre) {
  const fs::path dir = fresh_dir("destination_special");
  struct Case {
    fs::path path;
    const char* video_kind;
    const char* gif_kind;
    bool (*still)(const fs::path&);
  };
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.gif").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null.mp4");
  fs::create_symlink("/dev/null", dir / "null.gif");
  fs::create_directory(dir / "folder.mp4");
  fs::create_directory(dir / "folder.gif");
  const auto is_fifo = [](const fs::path& p) { return fs::is_fifo(p); };
  const auto is_device = [](const fs::path& p) { return fs::is_character_file(p) && fs::is_symlink(p); };
  const auto is_empty_dir = [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); };
  const std::vector<Case> cases = {
      {dir / "pipe", "tube nommé", "a FIFO", is_fifo},
      {dir / "null", "périphérique", "a device", is_device},
      {dir / "folder", "dossier", "a directory", is_empty_dir},
  };
  const std::vector<std::string> listing = names_in(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const fs::path video_out = c.path.string() + ".mp4", gif_out = c.path.string() + ".gif";
    auto video = export_video(video_out);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().text(), "la destination " + video_out.string() + " n'est pas un fichier ordinaire (" +
                                        c.video_kind + ") — choisir un autre fichier");
    auto gif = export_gif(gif_out);
    ASSERT_FALSE(gif);
    EXPECT_EQ(gif.error().text(), "GIF destination " + gif_out.string() + " is not a regular file (" + c.gif_kind + ")");
    EXPECT_TRUE(c.still(video_out));
    EXPECT_TRUE(c.still(gif_out));
    EXPECT_EQ(names_in(dir), listing);
  }
}

// A GIF export that fails after making the destination's directories removes them again.
TEST_F(ExportDestinationTest, AFailedGifExportRemovesTheDirectoriesItMade) {
  const fs::path dir = fresh_dir("destination_gif_dirs");
  auto result = export_gif(dir / "new" / "deeper" / "out.gif", scene_text(), dir / "absent.mp4");
  ASSERT_FALSE(result);
  EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).front();
}


// Both exports, with a hook run after their first frame.
platform::Result<void> export_either(bool video, const fs::path& out, ProgressSink progress = {}) {
  if (video) {
    auto r = export_video(out, scene_text(), std::move(progress));
    if (!r) return platform::fail(std::move(r.error()));
  } else {
    auto r = export_gif(out, scene_text(), clip(), std::move(progress));
    if (!r) return platform::fail(std::move(r.error()));
  }
  return {};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Publishing replaces a file with the permission bits it had: a private recording's edit stays
// private. A new destination gets 0666 less the umask.
TEST_F(ExportDestinationTest, ReplacingAFileKeepsItsPermissionBits) {
  const fs::path dir = fresh_dir("destination_mode");
  const mode_t previous_mask = ::umask(022);
  struct Case {
    const char* name;
    mode_t before;  // 0: no file there
    mode_t after;
  };
  const std::vector<Case> cases = {{"private", 0600, 0600}, {"group", 0640, 0640}, {"new", 0, 0644}};
  for (const bool video : {true, false}) {
    for (const Case& c : cases) {
      const fs::path out = dir / (std::string(c.name) + (video ? ".mp4" : ".gif"));
      SCOPED_TRACE(out.string());
      if (c.before != 0) {
        std::ofstream(out) << "an earlier export";
        ASSERT_EQ(::chmod(out.c_str(), c.before), 0);
      }
      auto result = export_either(video, out);
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_NE(read_bytes(out), "an earlier export");
      EXPECT_EQ(mode_of(out), c.after);
    }
  }
  ::umask(previous_mask);
  EXPECT_EQ(names_in(dir).size(), 6u);  // no temporary file left
}

// A destination whose folder cannot hold it fails before anything is written, naming the file as a
// recording that cannot be opened is named; nothing is made on the way. (The GIF export makes
// missing folders, but none through a file.)
TEST_F(ExportDestinationTest, AFolderThatCannotHoldTheDestinationIsNamed) {
  const fs::path dir = fresh_dir("destination_folder");
  { std::ofstream(dir / "plain") << "a file, not a folder"; }
  struct Case {
    fs::path out;
    std::string error;  // after the quoted path
  };
  const std::vector<Case> cases = {
      {dir / "missing" / "out.mp4", "avio_open: -2 (No such file or directory)"},
      {dir / "missing" / "deeper" / "out.mkv", "avio_open: -2 (No such file or directory)"},
      {dir / "plain" / "out.mp4", "avio_open: -20 (Not a directory)"},
      {dir / "plain" / "out.gif", "Not a directory"},
      {dir / "plain" / "new" / "out.gif", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.string());
    const bool video = c.out.extension() != ".gif";
    auto result = export_either(video, c.out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              (video ? "destination \"" : "GIF destination \"") + c.out.string() + "\": " + c.error);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"plain"});
  }
}

// The temporary file's folder renamed while the export runs: the export fails (nothing lands at
// another path than the one asked for) and its temporary file goes, in the folder where it is now.
TEST_F(ExportDestinationTest, AFolderMovedDuringTheExportKeepsNoTemporaryFile) {
  const fs::path dir = fresh_dir("destination_moved");
  for (const bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "gif");
    const fs::path before = dir / (video ? "video" : "gif"), after = dir / (video ? "video-moved" : "gif-moved");
    fs::create_directories(before);
    const fs::path out = before / (video ? "out.mp4" : "out.gif");
    auto result = export_either(video, out, [&](std::uint32_t done) {
      if (done == 1) fs::rename(before, after);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), video ? "rename: No such file or directory"
                                           : "publishing completed GIF output: No such file or directory");
    EXPECT_TRUE(fs::is_empty(after)) << names_in(after).front();
    EXPECT_FALSE(fs::exists(before));
  }
}

// A GIF destination's folder is the normalised one: "new/../out.gif" lies beside "new", which is
// never made, whether the export succeeds or fails.
TEST_F(ExportDestinationTest, AGifMakesOnlyTheFoldersItsNormalisedDestinationNeeds) {
  const fs::path dir = fresh_dir("destination_normalised");
  auto failed = export_gif(dir / "new" / ".." / "out.gif", scene_text(), dir / "absent.mp4");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).front();

  // Nor does it name another file than the one that is checked: here the recording itself.
  const fs::path recording = dir / "rec.mp4";
  fs::copy_file(clip(), recording);
  const std::string before = read_bytes(recording);
  const fs::path through_new = dir / "new" / ".." / "rec.mp4";
  auto input = export_gif(through_new, scene_text(), recording);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text(), "GIF destination " + through_new.string() + " is one of the export's inputs (" +
                                      recording.string() + ")");
  EXPECT_EQ(read_bytes(recording), before);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"rec.mp4"});
  fs::remove(recording);

  auto result = export_gif(dir / "new" / ".." / "made" / "x" / ".." / "out.gif");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"made"});
  EXPECT_EQ(names_in(dir / "made"), std::vector<std::string>{"out.gif"});
}

// The temporary file's name swapped for a link to a file only the exporting user may write (as
// the owner of a shared folder could do): nothing is written through the link, the target keeps
// its bytes, and the export does not publish the link.
TEST_F(ExportDestinationTest, ATemporaryFileSwappedForALinkIsNeverWrittenThrough) {
  const fs::path dir = fresh_dir("destination_swapped");
  const fs::path victim = dir / "victim.key";
  const std::string secret = "a private key that must survive";
  std::ofstream(victim, std::ios::binary) << secret;
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const auto swap_temporary = [&] {
    for (const std::string& name : names_in(dir)) {
      if (!name.starts_with(".trevalo-")) continue;
      fs::remove(dir / name);
      fs::create_symlink(victim, dir / name);
    }
  };

  // The video export's file, written by the muxer through its own I/O.
  {
    auto file = OutputFile::create((dir / "direct.mp4").string());
    ASSERT_TRUE(file) << file.error().text();
    swap_temporary();
    const std::string bytes(100000, 'x');
    avio_write(file->io(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), "rename: le fichier temporaire " + file->temporary_path() + " a été remplacé");
  }
  EXPECT_EQ(read_bytes(victim), secret);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"victim.key"});

  // Both exports, swapped after their first frame.
  for (const bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "gif");
    const fs::path out = dir / (video ? "out.mp4" : "out.gif");
    auto result = export_either(video, out, [&](std::uint32_t done) {
      if (done == 1) swap_temporary();
    });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(video ? "a été remplacé" : "temporary file was replaced"), std::string::npos)
        << result.error().text();
    EXPECT_EQ(read_bytes(victim), secret);
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"victim.key"});
  }
}

}  // namespace
