// The GIF export job end to end on generated recordings: what ffmpeg and an independent decoder
// read in the file, cancellation, the used control, and what a refusal or failure leaves behind.
#include "compositor/src/export/gif_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compositor/src/export/export_shutdown.hpp"
#include "compositor/src/export/gif_encoder.hpp"
#include "compositor/src/media/local_input.hpp"
#include "media_fixtures.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::read_bytes;
using export_test::run;
using export_test::temp_dir;

fs::path clip_a() {
  return export_test::cached_media("gif_a", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264",
                                    "-pix_fmt", "yuv420p", "-crf", "10"});
}
fs::path clip_b() {
  return export_test::cached_media("gif_b", "mp4",
                                   {"-f", "lavfi", "-i", "smptebars=s=320x180:r=30:d=1", "-c:v", "libx264",
                                    "-pix_fmt", "yuv420p", "-crf", "10"});
}

// The screen fills the canvas: no padding, shadow, roundness or cursor.
std::string scene_text(const std::string& output = R"({"width":320,"height":180})") {
  return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
         R"("background":{"kind":"color","color":"#000000"},"zoomRegions":[],)"
         R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":)" + output + "}";
}

std::string scene_text_with(const std::string& extra) {
  std::string text = scene_text();
  return text.insert(text.find(R"("cursor":)"), extra);
}

ExportClip clip_of(const fs::path& path, double start = 0, double end = 1) {
  return ExportClip{path.string(), "", start, end, 0, false};
}

ExportGifRequest request_for(std::vector<ExportClip> clips, const fs::path& out,
                             std::optional<GifExportOptions> options = GifExportOptions{320, 180, 12, 1, true}) {
  ExportGifRequest r;
  r.clips = std::move(clips);
  r.output_path = out.string();
  r.scene_json = scene_text();
  r.options = options;
  r.control = std::make_shared<GifExportControl>();
  return r;
}

// Frame n of a file as RGB24, decoded by ffmpeg (scaled to 320x180).
std::string decoded_frame(const fs::path& file, int n) {
  std::string out;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-vf",
       "select=eq(n\\," + std::to_string(n) + "),scale=320:180", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
       "rgb24", "-"},
      &out);
  return out;
}

double mean_abs_diff(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class GifExportTest : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

TEST_F(GifExportTest, TwoClipsInAMissingDirectoryDecodeWithTheirDelaysAndColours) {
  const fs::path dir = temp_dir() / "gif_two" / "made" / "here";
  fs::remove_all(temp_dir() / "gif_two");
  const fs::path out = dir / "two.gif";
  auto request = request_for({clip_of(clip_a()), clip_of(clip_b())}, out);
  std::vector<std::uint32_t> reports;
  request.progress = [&](std::uint32_t v) { reports.push_back(v); };
  auto result = run_export_gif(std::move(request));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->frames, 24u);
  EXPECT_DOUBLE_EQ(result->videoDurationS, 2.0);  // 24 frames at 12 fps: 200 hundredths
  EXPECT_EQ(result->fileBytes, fs::file_size(out));
  EXPECT_NEAR(result->fps, 24.0 / result->wallS, 1e-9);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 1u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"two.gif"});

  // ffmpeg's reading: 24 frames of 320x180, 2 s.
  std::string probed;
  run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
       "-of", "csv=p=0", out.string()},
      &probed);
  EXPECT_EQ(probed, "gif,320,180,24\n");

  // The independent decoder: loop count 1 and the delays 8, 9, 8, 8, 9, 8, ...
  std::string summary;
  ASSERT_EQ(run({"python3", SKYLUME_SOURCE_DIR "/tests/gif/gif_decode.py", out.string(), dir.string()}, &summary,
                test_support::Stderr::capture),
            0)
      << summary;
  EXPECT_NE(summary.find(R"("loop": 1)"), std::string::npos);
  std::string delays;
  for (std::size_t at = summary.find(R"("delay": )"); at != std::string::npos;
       at = summary.find(R"("delay": )", at + 1))
    delays += summary.substr(at + 9, summary.find(',', at) - at - 9) + " ";
  EXPECT_EQ(delays, "8 9 8 8 9 8 8 9 8 8 9 8 8 9 8 8 9 8 8 9 8 8 9 8 ");

  // Colours: frame 3 of the GIF (t = 0.25 s of the first clip) against that source frame stays
  // within dithering noise. Frame 15 (t = 0.25 s of the second clip) still uses the palette made
  // from frame 0, so it is only required to be much nearer its own source than the other clip.
  const std::string gif3 = decoded_frame(out, 3), gif15 = decoded_frame(out, 15);
  ASSERT_EQ(gif3.size(), 320u * 180 * 3);
  const std::string src_a = decoded_frame(clip_a(), 7), src_b = decoded_frame(clip_b(), 7);
  const double d_a = mean_abs_diff(gif3, src_a);
  EXPECT_LT(d_a, 12.0);
  EXPECT_GT(mean_abs_diff(gif3, src_b), 2 * d_a + 10);
  EXPECT_LT(2 * mean_abs_diff(gif15, src_b), mean_abs_diff(gif15, src_a));
}

// Cancellation from inside the walk: the progress sink runs on the export's thread right after
// frame 0 was written, so the cancellation is seen at frame 1 before anything of it is written.
TEST_F(GifExportTest, CancellationAndAUsedControlLeaveTheDestinationAsItWas) {
  const fs::path dir = temp_dir() / "gif_cancel";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path out = dir / "kept.gif";
  const std::string before = "an earlier export that must survive";

  struct Case {
    const char* name;
    std::uint8_t initial_state;
    bool cancel_in_walk;
    std::string expected;
  };
  for (const Case& c : {Case{"cancelled after the first frame", GifExportControl::kRunning, true, "GIF export cancelled"},
                        Case{"control already used by an earlier export", GifExportControl::kFinished, false,
                             "GIF export control has already been used"},
                        Case{"cancelled before the start", GifExportControl::kCancelRequested, false,
                             "GIF export cancelled"}}) {
    SCOPED_TRACE(c.name);
    { std::ofstream(out, std::ios::binary) << before; }
    auto request = request_for({clip_of(clip_a())}, out);
    request.control->state = c.initial_state;
    std::uint32_t last_report = 0;
    if (c.cancel_in_walk) {
      request.progress = [control = request.control, &last_report](std::uint32_t v) {
        last_report = v;
        control->cancel();
      };
    }
    auto result = run_export_gif(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.expected);
    if (c.cancel_in_walk) {
      EXPECT_TRUE(gif::is_gif_export_cancelled(result.error()));
      EXPECT_EQ(last_report, 1u);
    }
    EXPECT_EQ(read_bytes(out), before);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"kept.gif"});
  }
}

// Every name under `dir`, relative to it, sorted ("a", "a/b", ...).
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The host ends while a GIF export into missing folders cannot get to its next frame: the progress
// sink holds the export's thread after frame 0 until the host's end (request, then the removal of
// what the jobs listed) is over. Neither the temporary file nor the folders the export made stay;
// a folder that was there before, or that holds another file by then, does. An export that
// published before the host's end keeps its file and its folders.
TEST_F(GifExportTest, AHostEndingBeforeTheExportStopsLeavesNoFolderItMade) {
  const fs::path root = temp_dir() / "gif_host_end";
  fs::remove_all(root);
  struct Case {
    const char* name;
    fs::path existing;          // made before the export, under the case's folder
    fs::path destination;       // under the case's folder
    fs::path written_meanwhile;  // a file another program puts there while the export is held
    bool held = true;           // false: the export completes before the host's end
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"two missing levels", "", "a/b/out.gif", "", true, {}},
      {"under a folder that existed", "kept", "kept/b/out.gif", "", true, {"kept"}},
      {"another file written into the folder made", "", "s/t/out.gif", "s/t/theirs.txt", true,
       {"s", "s/t", "s/t/theirs.txt"}},
      {"published before the host's end", "", "p/q/out.gif", "", false, {"p", "p/q", "p/q/out.gif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    fs::create_directories(dir / c.existing);
    ExportShutdown shutdown;
    auto request = request_for({clip_of(clip_a(), 0, 0.5)}, dir / c.destination);
    request.partials = shutdown.partials();
    // Both touched by the export's thread only until `held` is counted down.
    std::optional<platform::Result<GifExportResult>> result;
    bool reached = false;
    std::latch held(1), released(1);
    if (c.held) {
      request.progress = [&](std::uint32_t) {
        if (std::exchange(reached, true)) return;
        held.count_down();
        released.wait();
      };
    }
    ExportShutdown::Job counted = shutdown.enter(request.control);
    std::thread job([&, counted = std::move(counted), request = std::move(request)]() mutable {
      result = run_export_gif(std::move(request));
      if (!std::exchange(reached, true)) held.count_down();  // ended before its first frame
    });
    if (c.held) {
      held.wait();
      if (result) {
        job.join();
        FAIL() << "the export ended before its first frame: "
               << (*result ? std::string("published") : result->error().text());
      }
      if (!c.written_meanwhile.empty()) std::ofstream(dir / c.written_meanwhile) << "another program's file";
    } else {
      job.join();
      ASSERT_TRUE(*result) << result->error().text();
    }
    // The host's end, as the module's: the export cannot get to its next frame before it is over.
    shutdown.request();
    shutdown.partials()->remove_all();
    EXPECT_EQ(tree_of(dir), c.left);

    if (c.held) {
      released.count_down();
      job.join();
      ASSERT_FALSE(*result);
      EXPECT_TRUE(gif::is_gif_export_cancelled(result->error())) << result->error().text();
      EXPECT_EQ(tree_of(dir), c.left);
    }
  }
}

TEST_F(GifExportTest, RefusalsAndFailuresTouchNothing) {
  const fs::path dir = temp_dir() / "gif_refusals";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path out = dir / "out.gif";
  // A private copy of the recording: the shared fixture may be written again by a test running
  // beside this one, which would leave a link to it pointing at the old file.
  const fs::path source_dir = temp_dir() / "gif_refusals_source";
  fs::remove_all(source_dir);
  fs::create_directories(source_dir);
  const fs::path recording = source_dir / "recording.mp4";
  fs::copy_file(clip_a(), recording);
  const fs::path hard_link = dir / "same_recording.mp4";
  fs::create_hard_link(recording, hard_link);
  const std::string source_before = read_bytes(recording);

  struct Case {
    const char* name;
    std::vector<ExportClip> clips;
    std::optional<GifExportOptions> options;
    fs::path output;
    std::string expected;
    std::string scene = scene_text();
  };
  const auto opts = [](std::uint32_t w, std::uint32_t h, double fps) {
    return std::optional<GifExportOptions>(GifExportOptions{w, h, fps, {}, true});
  };
  // A FIFO without a writer: opening it as a recording would wait for ever.
  const fs::path fifo = source_dir / "screen.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"destination is a recording by a hard link", {clip_of(recording)}, opts(320, 180, 12), hard_link,
       "GIF destination " + hard_link.string() + " is one of the export's inputs (" + recording.string() + ")"},
      {"destination is a recording by another spelling", {clip_of(recording)}, opts(320, 180, 12),
       recording.parent_path() / "." / recording.filename(), "GIF destination "},
      {"frame rate beyond a signed 32-bit number", {clip_of(recording)}, opts(320, 180, 4294967295u), out,
       "gif: fps must be between 1 and 240, or 0 for 1 (got 4294967295)"},
      {"a billion frames per second", {clip_of(recording)}, opts(320, 180, 1e9), out,
       "gif: fps must be between 1 and 240, or 0 for 1 (got 1000000000)"},
      {"negative frame rate", {clip_of(recording)}, opts(320, 180, -5), out,
       "gif: fps must be between 1 and 240, or 0 for 1 (got -5)"},
      {"size beyond what memory holds", {clip_of(recording)}, opts(16384, 9216, 12), out,
       "export size 16384x9216 exceeds 8192 pixels a side"},
      {"a speed region that never ends", {clip_of(recording)}, opts(320, 180, 12), out,
       "export too long: its clips last ", scene_text_with(R"("speedRegions":[{"startSec":0,"endSec":0.5,"speed":1e-9}],)")},
      {"recording is a FIFO", {clip_of(fifo)}, opts(320, 180, 12), out,
       "clip #0, screen \"" + fifo.string() + "\": open_input: " + std::to_string(kNotRegularFile) +
           " (not a regular file)"},
      {"second recording missing", {clip_of(recording), clip_of(source_dir / "absent.mp4")}, opts(320, 180, 12), out,
       "clip #1, screen \"" + (source_dir / "absent.mp4").string() + "\": open_input: -2 (No such file or directory)"},
      {"empty clip list", {}, opts(320, 180, 12), out, "export_gif: aucun clip à exporter"},
      {"no clip gives a frame", {clip_of(recording, 1, 2)}, opts(320, 180, 12), out,
       "export_gif: the clips produced no frame"},
      {"default size against a portrait scene", {clip_of(recording)}, std::nullopt, out,
       "export size 854x480 does not match the scene's output frame 180x320",
       scene_text(R"({"width":180,"height":320})")},
      // Refused before the missing directory is made.
      {"scene with a typo", {clip_of(recording)}, opts(320, 180, 12), dir / "new" / "out.gif",
       "scène illisible : expected `,` or `}` at line 1 column ", scene_text().substr(0, 40) + "\"x\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(c.clips, c.output, c.options);
    request.scene_json = c.scene;
    auto result = run_export_gif(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind(c.expected, 0), 0u) << result.error().text();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(read_bytes(recording), source_before);
    std::vector<std::string> rest = names_in(dir);
    EXPECT_EQ(rest, std::vector<std::string>{"same_recording.mp4"});
  }
}

// A start before the recording's is its start (no frozen first frame in front); a cursor file the
// reader refuses (a FIFO, JSON in another shape such as a bare array of samples, a text that is
// not one JSON document) is named in one line with the reason, and the export goes on without a
// cursor. A byte-order mark before the document is skipped: the file is read, nothing is said.
TEST_F(GifExportTest, NegativeStartAndRefusedCursorFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes the cursor file at the path
    std::string reason;                         // empty: the file is read
  };
  const std::string track = R"({"samples": [{"timeMs": 0, "cx": 0.5, "cy": 0.5, "visible": true}]})";
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"bare_array",
       [](const fs::path& p) { std::ofstream(p) << R"([{"timeMs": 0, "cx": 0.5, "cy": 0.5, "visible": true}])"; },
       R"(samples[]: expected an object {"samples": [...]})"},
      // What a crash while recording leaves.
      {"cut_short", [&](const fs::path& p) { std::ofstream(p) << track.substr(0, 26); },
       "EOF while parsing a value at line 1 column 26"},
      {"json_lines",
       [](const fs::path& p) {
         std::ofstream(p) << "{\"type\":\"ready\",\"timestampMs\":1765800000000}\n"
                             "{\"type\":\"sample\",\"timestampMs\":1765800000016,\"x\":10,\"y\":20}\n";
       },
       "trailing characters at line 2 column 1"},
      {"byte_order_mark", [&](const fs::path& p) { std::ofstream(p) << "\xEF\xBB\xBF" << track; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temp_dir() / (std::string("gif_refused_cursor_") + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path recording = dir / "recording.mp4";
    fs::copy_file(clip_a(), recording);
    const fs::path cursor = dir / "recording.mp4.cursor.json";
    c.make(cursor);

    testing::internal::CaptureStderr();
    // Both clips read the same recording: its cursor file is looked at once.
    auto result =
        run_export_gif(request_for({clip_of(recording, -2, 1), clip_of(recording, 0, 0.5)}, dir / "out.gif"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->frames, 18u);
    if (c.reason.empty()) {
      EXPECT_EQ(err.find("curseur ignoré"), std::string::npos) << err;
      continue;
    }
    const std::string line =
        "[pipeline] warning: clip #0: curseur ignoré — lecture " + cursor.string() + ": " + c.reason + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("curseur ignoré"), err.rfind("curseur ignoré")) << "one line: " << err;
  }
}

}  // namespace
