// Recordings made the way users make them and their Matroska copies, exported: the copy shows the
// frames and plays the sound its recording does, and a WebM's sound lies where its MP4 twin's does.
#include "compositor/src/export/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compositor/src/media/remux.hpp"
#include "media_fixtures.hpp"
#include "remux_sources.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::run;
using export_test::temp_dir;

class RemuxCopyExport : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

// Exports [0, end) s of `source` into a file named after `name`; its path.
fs::path export_of(const fs::path& source, double end, const std::string& name) {
  const fs::path out = temp_dir() / (name + "_export.mp4");
  ExportMultiRequest request;
  request.clips = {ExportClip{source.string(), "", 0, end, 0, true}};
  request.output_path = out.string();
  request.scene_json = export_test::full_frame_scene();
  request.options = ExportMultiOptions{320, 180, 30.0, {}, {}};
  auto result = run_export_multi(std::move(request));
  EXPECT_TRUE(result) << name << ": " << result.error().text();
  return out;
}

fs::path copy_of(const fs::path& source, const std::string& name) {
  const fs::path copy = temp_dir() / (name + ".mkv");
  auto remuxed = remux_to_matroska(source.string(), copy.string());
  EXPECT_TRUE(remuxed) << name << ": " << remuxed.error().text();
  return copy;
}

// The onsets of the clicks of a file's first sound track, decoded by ffmpeg.
std::vector<double> click_onsets(const fs::path& file) {
  return export_test::click_onsets(export_test::decoded_left(file));
}

// Each click's time less its flash's, in seconds.
std::vector<double> click_offsets(const fs::path& exported) {
  const std::vector<double> seen = export_test::flash_onsets(exported), heard = click_onsets(exported);
  EXPECT_EQ(seen.size(), heard.size()) << exported;
  std::vector<double> offsets;
  for (std::size_t i = 0; i < std::min(seen.size(), heard.size()); ++i) offsets.push_back(heard[i] - seen[i]);
  return offsets;
}

// A cut made with `ffmpeg -ss 1.5 -c copy` and its copy, exported: the same frames (from the one
// at 1.5 s, where the cut's edit list starts) and the same clicks (those at 2 and 3 s of the
// recording). The copy used to hold the hidden frames before it without a time: its export failed
// to seek or showed other frames.
TEST_F(RemuxCopyExport, ACopyOfACutShowsTheFramesAndSoundOfTheCut) {
  struct Case {
    int rate;
    int first_shown;  // the recording's frame at 1.5 s
  };
  for (const Case c : {Case{30, 45}, Case{10, 15}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " fps");
    const fs::path cut = export_test::trimmed_mp4(c.rate);
    const std::string name = "trimmed_" + std::to_string(c.rate);
    const fs::path copy = copy_of(cut, name + "_copy");
    std::vector<int> expected;
    for (int n = 0; n < 60; ++n) expected.push_back(c.first_shown + n * c.rate / 30);
    const fs::path from_cut = export_of(cut, 2, name), from_copy = export_of(copy, 2, name + "_copy");
    EXPECT_EQ(export_test::shown_frame_numbers(from_cut, 320, 180), expected);
    EXPECT_EQ(export_test::shown_frame_numbers(from_copy, 320, 180), expected);

    const std::vector<double> cut_clicks = click_onsets(from_cut), copy_clicks = click_onsets(from_copy);
    ASSERT_EQ(cut_clicks.size(), 2u);
    EXPECT_NEAR(cut_clicks[0], 0.5, 0.002);
    ASSERT_EQ(copy_clicks.size(), cut_clicks.size());
    for (std::size_t i = 0; i < cut_clicks.size(); ++i) EXPECT_NEAR(copy_clicks[i], cut_clicks[i], 0.001) << i;
  }
}

// A VP9 + Opus WebM, its MP4 twin and its copy: each click lies within 5 ms of where the twin's
// lies from its flash (the Opus pre-skip taken off the sound's start, as a player does: it used to
// play 7 ms early), and the copy's within 1 ms of the WebM's, every click kept (the copy used to
// move the sound 6.5 ms earlier still and lose the first).
TEST_F(RemuxCopyExport, AWebmCopyAndItsMp4TwinPutTheClicksAtTheFlashes) {
  const fs::path webm = export_test::flash_click_recording(true);
  const fs::path twin = export_test::flash_click_recording(false);
  const std::vector<double> twin_offsets = click_offsets(export_of(twin, 4, "twin_mp4"));
  const std::vector<double> webm_offsets = click_offsets(export_of(webm, 4, "twin_webm"));
  const std::vector<double> copy_offsets = click_offsets(export_of(copy_of(webm, "twin_webm_copy"), 4, "twin_copy"));
  ASSERT_EQ(twin_offsets.size(), 4u);
  ASSERT_EQ(webm_offsets.size(), twin_offsets.size());
  ASSERT_EQ(copy_offsets.size(), twin_offsets.size());
  for (std::size_t i = 0; i < twin_offsets.size(); ++i) {
    SCOPED_TRACE("click " + std::to_string(i));
    EXPECT_NEAR(twin_offsets[i], 0.0, 0.002);
    EXPECT_NEAR(webm_offsets[i], twin_offsets[i], 0.005);
    EXPECT_NEAR(copy_offsets[i], webm_offsets[i], 0.001);
  }
}

// Files as capture tools and stream copies write them, exported as players play them, and their
// copies exported the same:
// - two MPEG-TS captures joined with `cat`: the clock carried on at the join, both captures shown
//   one after the other (the second used to be lost), a clip inside the second capture started
//   where it lies, their clicks heard where they lie (each capture's sound is played whole, its
//   last AAC frame's padding included: the second capture's clicks lie up to a frame late);
// - H.264 with B-frames starting 10 s after its sound: every frame once from the first (it used
//   to show frame 0 twice, one frame late);
// - a Matroska cut keeping the frames before 0 for decoding (without a time there): the frame at 0
//   and on, the ones before 0 decoded and never shown (a later frame used to show).
TEST_F(RemuxCopyExport, FilesPlayAsPlayersPlayThemAndSoDoTheirCopies) {
  const auto from_to = [](int first, int last) {
    std::vector<int> frames;
    for (int n = first; n <= last; ++n) frames.push_back(n);
    return frames;
  };
  std::vector<int> twice = from_to(0, 29);
  twice.insert(twice.end(), twice.begin(), twice.end());
  struct Case {
    const char* name;
    fs::path file;
    double start, end;
    std::vector<int> shown;
    std::vector<double> clicks;  // checked when not empty
  };
  const Case cases[] = {
      {"joined", export_test::joined_captures(), 0, 2, twice, {0.0, 0.5, 1.0, 1.5}},
      {"joined_second", export_test::joined_captures(), 1.2, 2, from_to(6, 29), {0.3}},
      {"late_video", export_test::late_video_mkv(), 0, 3, from_to(0, 89), {}},
      {"negative_stamps", export_test::negative_stamps_mkv(), 0, 2, from_to(69, 128), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copy_of(c.file, std::string(c.name) + "_copy");
    for (const fs::path& file : {c.file, copy}) {
      SCOPED_TRACE(file.filename().string());
      const fs::path out = temp_dir() / (std::string(c.name) + "_" + file.extension().string().substr(1) + "_export.mp4");
      ExportMultiRequest request;
      request.clips = {ExportClip{file.string(), "", c.start, c.end, 0, true}};
      request.output_path = out.string();
      request.scene_json = export_test::full_frame_scene();
      request.options = ExportMultiOptions{320, 180, 30.0, {}, {}};
      auto result = run_export_multi(std::move(request));
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(export_test::shown_frame_numbers(out, 320, 180), c.shown);
      if (c.clicks.empty()) continue;
      const std::vector<double> heard = click_onsets(out);
      ASSERT_EQ(heard.size(), c.clicks.size());
      for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], c.clicks[i] + 0.015, 0.02) << i;
    }
  }
}

}  // namespace
