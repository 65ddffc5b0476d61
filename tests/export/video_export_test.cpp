// The video export job end to end on generated recordings: what ffprobe reads in the file, the
// composed pixels, the sound track, and what a failure leaves behind.
#include "compositor/src/export/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compositor/src/export/export_sound.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/remux.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "media_fixtures.hpp"
#include "tests/support/sound_measures.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::ffmpeg;
using export_test::read_bytes;
using export_test::run;
using export_test::temp_dir;
using test_support::largest_kink;

fs::path silent_clip() {
  return export_test::cached_media("export_silent", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264",
                                    "-pix_fmt", "yuv420p"});
}

fs::path tone_clip() {
  return export_test::cached_media("export_tone", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-f", "lavfi", "-i",
                                    "sine=f=440:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                    "-shortest"});
}

// A plain look: a solid background, the screen inset by padding, no shadow, no cursor.
std::string scene_text(const std::string& extra = "") {
  return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0.3,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
         R"("background":{"kind":"color","color":"#2050d0"},"zoomRegions":[],)" + extra +
         R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180}})";
}

ExportClip clip_of(const fs::path& path, bool audio, double start = 0, double end = 1) {
  return ExportClip{path.string(), "", start, end, 0, audio};
}

std::string probe(const fs::path& file, const std::string& entries) {
  std::string out;
  run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", entries, "-of", "csv=p=0", file.string()},
      &out);
  return out;
}

std::vector<int> pixel(const std::string& rgb, int width, int x, int y) {
  const std::size_t at = (std::size_t(y) * width + x) * 3;
  if (at + 2 >= rgb.size()) return {};
  return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
          static_cast<unsigned char>(rgb[at + 2])};
}

// The files in a directory other than `keep`.
std::vector<std::string> leftovers(const fs::path& dir, const fs::path& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

class VideoExportTest : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

TEST_F(VideoExportTest, TwoClipsGiveTheComposedVideoAndTheirSoundTrack) {
  const fs::path out = temp_dir() / "two_clips.mp4";
  ExportMultiRequest request;
  request.clips = {clip_of(silent_clip(), false), clip_of(tone_clip(), true)};
  request.output_path = out.string();
  request.scene_json = scene_text();
  std::vector<std::uint32_t> reports;
  request.progress = [&](std::uint32_t v) { reports.push_back(v); };
  auto result = run_export_multi(std::move(request));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->frames, 60u);
  EXPECT_DOUBLE_EQ(result->videoDurationS, 2.0);
  EXPECT_GT(result->wallS, 0.0);
  EXPECT_NEAR(result->fps, 60.0 / result->wallS, 1e-9);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 1u);

  // Video first, then audio; the size, rate and frame count of the export; both about 2 s.
  const std::string streams = probe(out, "stream=codec_name,codec_type,width,height,r_frame_rate,nb_read_frames");
  EXPECT_EQ(streams.substr(0, streams.find('\n')), "h264,video,320,180,30/1,60");
  EXPECT_EQ(streams.substr(streams.find('\n') + 1, 10), "aac,audio,") << streams;
  const std::string durations = probe(out, "stream=duration");
  const double video_s = std::stod(durations);
  const double audio_s = std::stod(durations.substr(durations.find('\n') + 1));
  EXPECT_NEAR(video_s, 2.0, 0.05);
  EXPECT_NEAR(audio_s, 2.0, 0.05);
  EXPECT_EQ(probe(out, "stream=color_range,color_primaries").substr(0, 9), "tv,bt709\n");

  // The corner shows the background; the centre shows the recording, which changes over time.
  const std::string first = export_test::decoded_frame_rgb(out, 15), later = export_test::decoded_frame_rgb(out, 45);
  ASSERT_EQ(first.size(), 320u * 180 * 3);
  const std::vector<int> corner = pixel(first, 320, 4, 4);
  EXPECT_NEAR(corner[0], 0x20, 6);
  EXPECT_NEAR(corner[1], 0x50, 6);
  EXPECT_NEAR(corner[2], 0xd0, 6);
  EXPECT_NE(pixel(first, 320, 160, 90), corner);

  // The second clip's tone is in the second half of the track, the first half is silent.
  std::string levels;
  run({"ffmpeg", "-nostdin", "-i", out.string(), "-map", "0:a", "-af",
       "atrim=0.1:0.9,volumedetect", "-f", "null", "-"}, &levels, test_support::Stderr::capture);
  EXPECT_NE(levels.find("max_volume: -91"), std::string::npos) << levels;
  levels.clear();
  run({"ffmpeg", "-nostdin", "-i", out.string(), "-map", "0:a", "-af",
       "atrim=1.1:1.9,volumedetect", "-f", "null", "-"}, &levels, test_support::Stderr::capture);
  const auto at = levels.find("mean_volume: ");
  ASSERT_NE(at, std::string::npos) << levels;
  EXPECT_GT(std::stod(levels.substr(at + 13)), -40.0) << levels;
}

// A sine recording through a 2× and a 0.5× speed region: where the speed changes, the exported
// AAC track bends no more than it does where the recording plays at its own speed.
TEST_F(VideoExportTest, SoundJoinsSpeedChangesWithoutAClick) {
  const fs::path tone = export_test::cached_media(
      "export_speed_tone", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2.5", "-f", "lavfi", "-i",
       "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2.5", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-b:a", "192k", "-shortest"});
  const fs::path out = temp_dir() / "speed_changes.mp4";
  ExportMultiRequest request;
  request.clips = {clip_of(tone, true, 0, 2.5)};
  request.output_path = out.string();
  // Source [0.5, 1.1) at 2× (9 frames) and [1.5, 2.0) at 0.5× (30 frames): whole frames each.
  request.scene_json = scene_text(
      R"("speedRegions":[{"startSec":0.5,"endSec":1.1,"speed":2},{"startSec":1.5,"endSec":2.0,"speed":0.5}],)");
  auto result = run_export_multi(std::move(request));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->frames, 81u);

  const std::vector<float> left = export_test::decoded_left(out);
  ASSERT_GE(left.size(), 81u * 1600);
  const float own = largest_kink(left, 4800, 21600);  // 0.1 s to 0.45 s, at the recording's speed
  ASSERT_GT(own, 0.0f);
  // The tone's envelope is measured from 0.1 s in, past the encoder's start.
  const test_support::Envelope envelope = test_support::tone_envelope(left, 440.0, 4800, 81u * 1600 - 4800, 24);
  for (const std::size_t join : {24000, 38400, 57600, 105600}) {  // 0.5, 0.8, 1.2 and 2.2 s of output
    SCOPED_TRACE(testing::Message() << "join at sample " << join);
    EXPECT_LT(largest_kink(left, join - 480, join + 480), 2.0f * own);
    // Within 0.1 s of the join the level holds and a resonator tuned to the tone finds no step.
    EXPECT_GE(test_support::lowest_db(envelope, join - 4800.0, join + 4800.0), -3.0);
    EXPECT_EQ(test_support::tone_steps(left, 440.0, join - 4800, join + 4800, 0.05), std::vector<std::size_t>{});
  }
}

// Every exported frame is decoded again from the file, in each container the export writes and at
// several rates: a packet without a duration let the track end at the last frame's timestamp, and
// players dropped that frame.
TEST_F(VideoExportTest, EveryFrameDecodesInEveryContainerAndRate) {
  const fs::path ntsc = export_test::cached_media(
      "export_ntsc", "mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30000/1001:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  struct Rate {
    std::optional<std::uint32_t> fps;  // none: the recording's rate
    fs::path source;
    double end;
    std::uint32_t frames;
  };
  const std::vector<Rate> rates = {
      {20, silent_clip(), 0.5, 10}, {24, silent_clip(), 0.5, 12}, {25, silent_clip(), 0.4, 10},
      {30, silent_clip(), 0.5, 15}, {60, silent_clip(), 0.5, 30},
      {std::nullopt, ntsc, 0.5, 15},  // 30000/1001 is exported at 30
  };
  for (const char* container : {"mp4", "mov", "mkv"}) {
    for (const Rate& rate : rates) {
      const std::string name = std::string(container) + " at " +
                               (rate.fps ? std::to_string(*rate.fps) : std::string("29.97 source"));
      SCOPED_TRACE(name);
      const fs::path out = temp_dir() / ("every_frame." + std::string(container));
      ExportMultiRequest request;
      request.clips = {clip_of(rate.source, false, 0, rate.end)};
      request.output_path = out.string();
      request.options = ExportMultiOptions{320, 180, rate.fps, {}, {}};
      auto result = run_export_multi(std::move(request));
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->frames, rate.frames);
      const std::string decoded = probe(out, "stream=nb_read_frames");  // video first, then audio
      EXPECT_EQ(decoded.substr(0, decoded.find('\n')), std::to_string(rate.frames)) << decoded;
    }
  }
}

std::vector<int> first_frames(int n) {
  std::vector<int> frames;
  for (int i = 0; i < n; ++i) frames.push_back(i);
  return frames;
}

// A Matroska file's first DefaultDuration element (ID 23 E3 83) rewritten in place: its value set to
// `nanoseconds`, or, without one, the element turned into a Void element of the same size (the
// track then states no rate, as the remux's copies did before they kept the recording's).
void rewrite_default_duration(const fs::path& file, std::optional<std::uint64_t> nanoseconds) {
  std::string bytes = read_bytes(file);
  const std::size_t at = bytes.find("\x23\xE3\x83");
  ASSERT_NE(at, std::string::npos) << file << " states no default duration";
  const std::size_t size = static_cast<unsigned char>(bytes[at + 3]) & 0x7f;  // a one-byte length
  ASSERT_TRUE(size >= 1 && size <= 8);
  if (nanoseconds) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes[at + 4 + i] = static_cast<char>((*nanoseconds >> (8 * (size - 1 - i))) & 0xff);
    }
  } else {
    const std::size_t whole = 4 + size;  // ID, length, value
    bytes[at] = '\xEC';
    bytes[at + 1] = static_cast<char>(0x80 | (whole - 2));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + whole), '\0');
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Matroska stamps frames to the millisecond, so at 24, 30 and 60 fps one frame in three lies up to
// 0.33 ms after its time. A copy made by the remux states the recording's rate, and exported at that
// rate it shows every recorded frame exactly once, read back from the file as a player would.
TEST_F(VideoExportTest, MatroskaCopiesShowEveryRecordedFrameOnceAtTheirOwnRate) {
  for (const int rate : {24, 30, 60}) {
    SCOPED_TRACE(std::to_string(rate) + " fps");
    const fs::path copy = temp_dir() / ("copy_" + std::to_string(rate) + ".mkv");
    auto remuxed = remux_to_matroska(export_test::luma_coded_recording(std::to_string(rate), "1").string(),
                                     copy.string());
    ASSERT_TRUE(remuxed) << remuxed.error().text();
    const std::string stated = std::to_string(rate) + "/1," + std::to_string(rate) + "/1\n";
    EXPECT_EQ(probe(copy, "stream=avg_frame_rate,r_frame_rate"), stated);

    const fs::path out = temp_dir() / "copy_export.mp4";
    ExportMultiRequest request;
    request.clips = {clip_of(copy, false)};
    request.output_path = out.string();
    request.scene_json = export_test::full_frame_scene();
    auto result = run_export_multi(std::move(request));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->frames, static_cast<std::uint32_t>(rate));
    EXPECT_EQ(export_test::shown_luma_codes(out, 320, 180), first_frames(rate));
  }
}

// The rate an export without an fps option takes from its first recording: read through rounded
// stamps when the file states none, held within the option's 1-240 with one line when absurd.
TEST_F(VideoExportTest, TheRecordingsRateIsReadPastRoundedStampsAndHeldWithinTheLimits) {
  const fs::path source = export_test::luma_coded_recording("60", "1");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> default_duration;  // ns; none: not stated
    double end;
    std::uint32_t frames;
    std::vector<int> shown;
    std::string printed;
  };
  const std::vector<Case> cases = {
      // FFmpeg estimates 125/2 from the first stamps, which an export rounded to 63 fps.
      {"60 fps copy stating no rate", std::nullopt, 0.5, 30, first_frames(30), ""},
      // A default duration of 1 ns reads 30000 fps.
      {"a default duration of 1 ns", 1, 0.25, 60, {},
       "[pipeline] warning: fréquence d'images de l'enregistrement hors limites (30000.000 i/s); export à 240 i/s "
       "(option fps pour la choisir)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp_dir() / "rewritten.mkv";
    ffmpeg({"-i", source.string(), "-c", "copy", file.string()});
    rewrite_default_duration(file, c.default_duration);
    const fs::path out = temp_dir() / "rewritten_export.mp4";
    ExportMultiRequest request;
    request.clips = {clip_of(file, false, 0, c.end)};
    request.output_path = out.string();
    request.scene_json = export_test::full_frame_scene();
    testing::internal::CaptureStderr();
    auto result = run_export_multi(std::move(request));
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->frames, c.frames);
    // One line about the rate (the export prints others: the device, the encoder).
    const std::string about_rate = "fréquence d'images de l'enregistrement";
    const std::size_t first = printed.find(about_rate);
    EXPECT_EQ(first != std::string::npos && printed.find(about_rate, first + 1) == std::string::npos,
              !c.printed.empty()) << printed;
    if (!c.printed.empty()) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    if (!c.shown.empty()) {
      EXPECT_EQ(export_test::shown_luma_codes(out, 320, 180), c.shown);
    }
  }
}

// ---- Frames as the recording shows them -------------------------------------------------------

// An export of `clip` into `out`, 320 x 180 at 30 fps over the whole picture, with the scene's
// extra fields (speed regions).
platform::Result<ExportMultiResult> export_full_frame(const ExportClip& clip, const fs::path& out, const std::string& extra = "") {
  ExportMultiRequest request;
  request.clips = {clip};
  request.output_path = out.string();
  std::string scene = export_test::full_frame_scene();
  scene.insert(scene.find(R"("cursor")"), extra);
  request.scene_json = scene;
  request.options = ExportMultiOptions{320, 180, 30.0, {}, {}};
  return run_export_multi(std::move(request));
}

// The frame numbers of such an export.
std::vector<int> exported_numbers(const ExportClip& clip, const std::string& name, const std::string& extra = "") {
  const fs::path out = temp_dir() / (name + "_export.mp4");
  auto result = export_full_frame(clip, out, extra);
  EXPECT_TRUE(result) << result.error().text();
  return export_test::shown_frame_numbers(out, 320, 180);
}

std::vector<int> numbers_from(int first, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// Screen capture stamps frames when they were grabbed, a few milliseconds off the frame grid either
// way: exported at the recording's rate, every recorded frame is shown exactly once, whether the
// file counts in 90 kHz ticks or in milliseconds.
TEST_F(VideoExportTest, JitteredCaptureStampsShowEveryFrameOnce) {
  for (const char* container : {"mp4", "mkv"}) {
    SCOPED_TRACE(container);
    const fs::path jittered =
        export_test::numbered_recording("jittered", 120, "N/30+0.004*sin(N*7.3)", container);
    EXPECT_EQ(exported_numbers(clip_of(jittered, false, 0, 3.9), "jittered"), numbers_from(0, 117));
  }
}

// A recording that gets a frame only when the screen changes: bursts, and a static frame shown from
// 4.318 s to 6.318 s. A clip starting inside that frame shows it, never the frame recorded next;
// over the whole recording every output frame shows the frame on screen at its time (the last one
// stamped before it, or less than half an output frame after it).
TEST_F(VideoExportTest, VariableRateRecordingShowsTheFrameOnScreen) {
  const auto stamp = [](int n) {
    if (n < 20) return n / 30.0;
    if (n < 31) return 1.0 + (n - 20) * 0.04;
    if (n == 31) return 4.318;
    return 6.318 + (n - 32) / 30.0;
  };
  const fs::path recording = export_test::numbered_recording(
      "variable_rate", 60, "if(lt(N,20),N/30,if(lt(N,31),1+(N-20)*0.04,if(eq(N,31),4.318,6.318+(N-32)/30)))",
      "mp4");
  EXPECT_EQ(exported_numbers(clip_of(recording, false, 4.5, 6.0), "static"), std::vector<int>(45, 31));

  std::vector<int> expected;
  for (int n = 0; n < 216; ++n) {
    int k = 0;
    while (k + 1 < 60 && stamp(k + 1) < n / 30.0 + 1 / 60.0) ++k;
    expected.push_back(k);
  }
  EXPECT_EQ(exported_numbers(clip_of(recording, false, 0, 7.2), "variable"), expected);
}

// A 29.97 fps recording exported at 30 fps shows every frame once over its first seconds; its
// Matroska copy, whose stamps are rounded to the millisecond, shows the same frames.
TEST_F(VideoExportTest, NtscMatroskaCopiesShowTheFramesOfTheirRecording) {
  const fs::path recording = export_test::numbered_recording("ntsc", 120, "N*1001/30000", "mp4");
  const fs::path copy = temp_dir() / "ntsc_copy.mkv";
  auto remuxed = remux_to_matroska(recording.string(), copy.string());
  ASSERT_TRUE(remuxed) << remuxed.error().text();
  EXPECT_EQ(exported_numbers(clip_of(recording, false, 0, 4), "ntsc"), numbers_from(0, 120));
  EXPECT_EQ(exported_numbers(clip_of(copy, false, 0, 4), "ntsc_copy"), numbers_from(0, 120));
}

// A recording with AAC sound starts its sound with a priming packet stamped before 0. Its Matroska
// copy keeps the recording's times (the picture from 0, the priming before it), so the copy exports
// the same frames as the recording, with its sound at the same place.
TEST_F(VideoExportTest, TheRemuxOfAnAacRecordingKeepsItsTimeline) {
  const fs::path recording = export_test::numbered_recording(
      "aac_clicks", 60, "N/30", "mp4", "aevalsrc='0.8*sin(2*PI*1000*t)*lt(mod(t,0.5),0.01)':s=48000:d=2");
  const fs::path copy = temp_dir() / "aac_copy.mkv";
  auto remuxed = remux_to_matroska(recording.string(), copy.string());
  ASSERT_TRUE(remuxed) << remuxed.error().text();
  const std::vector<double> copy_stamps = export_test::frame_stamps(copy), recording_stamps = export_test::frame_stamps(recording);
  ASSERT_FALSE(copy_stamps.empty());
  ASSERT_FALSE(recording_stamps.empty());
  EXPECT_NEAR(copy_stamps.front(), recording_stamps.front(), 0.001);

  std::vector<std::vector<double>> onsets;
  for (const fs::path& source : {recording, copy}) {
    SCOPED_TRACE(source.filename().string());
    const fs::path out = temp_dir() / ("aac_" + source.extension().string().substr(1) + "_export.mp4");
    auto result = export_full_frame(clip_of(source, true, 0, 2), out);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(export_test::shown_frame_numbers(out, 320, 180), numbers_from(0, 60));
    onsets.push_back(export_test::click_onsets(export_test::decoded_left(out)));
  }
  ASSERT_EQ(onsets[0].size(), 4u);
  ASSERT_EQ(onsets[1].size(), onsets[0].size());
  for (std::size_t i = 0; i < onsets[0].size(); ++i) EXPECT_NEAR(onsets[1][i], onsets[0][i], 0.001) << i;
}

// A 6 s numbered recording at 30 fps whose sound clicks (10 ms of 3 kHz) each second, at the
// instant its frames 0, 30, 60... (the flashes: numbers that are multiples of 30) start.
fs::path clicking_recording() {
  return export_test::numbered_recording("late_clicks", 180, "N/30", "mp4",
                                         "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,1),0.01)':s=48000:d=6");
}

// The output times (30 fps) at which an export first shows a frame whose number is a multiple of 30.
std::vector<double> flash_times(const std::vector<int>& numbers) {
  std::vector<double> flashes;
  for (std::size_t n = 0; n < numbers.size(); ++n) {
    if (numbers[n] >= 0 && numbers[n] % 30 == 0 && (n == 0 || numbers[n - 1] != numbers[n])) flashes.push_back(n / 30.0);
  }
  return flashes;
}

// A recording whose stamps start late (its MPEG-TS copy: 1.4 s, and the sound's priming before the
// first picture) counts from its first picture, as its MP4 twin does: the clip [0, 6) shows every
// frame once, its clicks where its flashes are; the clip [1.4, 7.4) starts at frame 42 and ends with
// the picture, 6 s in.
TEST_F(VideoExportTest, ARecordingWhoseStampsStartLateCountsFromItsFirstPicture) {
  const fs::path recording = clicking_recording();
  const fs::path copy = export_test::late_start_copy(recording);
  const std::vector<double> stamps = export_test::frame_stamps(copy);
  ASSERT_EQ(stamps.size(), 180u);
  EXPECT_GT(stamps.front(), 1.4);

  std::vector<std::vector<double>> clicks;
  for (const fs::path& source : {recording, copy}) {
    SCOPED_TRACE(source.filename().string());
    const fs::path out = temp_dir() / ("late_" + source.extension().string().substr(1) + "_export.mp4");
    auto result = export_full_frame(clip_of(source, true, 0, 6), out);
    ASSERT_TRUE(result) << result.error().text();
    const std::vector<int> numbers = export_test::shown_frame_numbers(out, 320, 180);
    EXPECT_EQ(numbers, numbers_from(0, 180));
    const std::vector<double> flashes = flash_times(numbers);
    EXPECT_EQ(flashes, (std::vector<double>{0, 1, 2, 3, 4, 5}));
    const std::vector<double> onsets = export_test::click_onsets(export_test::decoded_left(out));
    ASSERT_EQ(onsets.size(), flashes.size());
    for (std::size_t i = 0; i < flashes.size(); ++i) {
      EXPECT_LE(std::fabs(onsets[i] - flashes[i]), 0.005) << "flash at " << flashes[i] << " s, click at " << onsets[i];
    }
    clicks.push_back(onsets);
  }
  for (std::size_t i = 0; i < clicks[0].size(); ++i) EXPECT_NEAR(clicks[1][i], clicks[0][i], 0.001) << i;
  EXPECT_EQ(exported_numbers(clip_of(copy, false, 1.4, 7.4), "late_shifted"), numbers_from(42, 138));
}

// A recording whose sound runs past its last picture: its Matroska copy tells no length of the
// picture's own, only the container's (the sound's), so the copy's clip ends where its decoder runs
// out of pictures, as the recording's ends at its picture's length: both show the same frames, and
// a player decodes that many.
TEST_F(VideoExportTest, AMatroskaCopyWhoseSoundOutlastsThePictureEndsWithThePicture) {
  const fs::path recording =
      export_test::numbered_recording("sound_longer", 30, "N/30", "mp4", "sine=f=440:d=1.4");
  const fs::path copy = temp_dir() / "sound_longer_copy.mkv";
  auto remuxed = remux_to_matroska(recording.string(), copy.string());
  ASSERT_TRUE(remuxed) << remuxed.error().text();
  for (const fs::path& source : {recording, copy}) {
    SCOPED_TRACE(source.filename().string());
    const fs::path out = temp_dir() / ("sound_longer_" + source.extension().string().substr(1) + "_export.mp4");
    auto result = export_full_frame(clip_of(source, true, 0, 2), out);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->frames, 30u);
    EXPECT_EQ(export_test::shown_frame_numbers(out, 320, 180), numbers_from(0, 30));
  }
}

// A recording made as users make them: 30 fps, a white flash over the first `flash_frames` frames
// of each second and a 10 ms 3 kHz click at the same instant, AAC sound. With `short_last_frame`
// its last frame lasts half a period, as capture writes it: the video stream ends 1/60 s before the
// sound, so a clip of the whole recording does not end on the output's frame grid.
fs::path flash_click_capture(const std::string& stem, int seconds, int flash_frames, bool short_last_frame) {
  const int frames = 30 * seconds;
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "color=c=black:s=320x180:r=30,trim=end_frame=" + std::to_string(frames) +
          ",format=yuv420p,geq=lum='if(lt(mod(N,30)," + std::to_string(flash_frames) +
          "),235,16)':cb=128:cr=128,settb=1/90000,setpts='(N/30)/TB'",
      "-f", "lavfi", "-i",
      "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,1),0.01)':s=48000:d=" + std::to_string(seconds),
      "-enc_time_base:v", "-1", "-fps_mode:v", "passthrough", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
      "yuv420p", "-video_track_timescale", "90000", "-c:a", "aac", "-b:a", "128k"};
  if (short_last_frame) {
    args.insert(args.end(), {"-bsf:v", "setts=duration='if(eq(N," + std::to_string(frames - 1) + "),1500,DURATION)'"});
  }
  return export_test::cached_media(stem, "mp4", args);
}

// Each flash and click of an export against the exact output time of the instant they share in
// the recording (whole seconds of it, placed through the clip's speed pieces): the flash is shown
// on the first output frame whose pick reaches it, within one frame of that time, and the click
// sounds at it, whatever the speed, heard once. At speed 1 nothing is stretched: the click keeps its
// offset to the flash in the recording. So does a clip whose video ends 1/60 s before its sound (its
// last frame's slot is filled with the sound after it rather than the whole clip stretched).
// Measured before the segments read the recording around them: at 4x the worst click lay 35 ms
// from its flash and one rose twice, the clicks of the 0.5x piece lay 22 to 24 ms late, and 0.25x
// beside 4x lost a click; before transients were held at speed 1 in the stretch, clicks lay up to
// 12 ms from their times and 0.25x spread them over some 100 ms, their onsets up to 25 ms early.
TEST_F(VideoExportTest, EachFlashKeepsItsClickAtEverySpeed) {
  struct Case {
    const char* name;
    fs::path recording;
    double start, end;
    std::vector<SceneSpeedRegion> regions;
    double click_reach;  // s: how far a click may lie from its exact time
  };
  const fs::path short_end = flash_click_capture("capture_short_end", 4, 1, true);
  const fs::path whole = flash_click_capture("capture_flash3", 11, 3, false);
  // Flashes of four frames, so that 4x, which shows every fourth frame, shows each of them; its last
  // frame short, as capture writes it.
  const fs::path long_flashes = flash_click_capture("capture_flash4_12s", 12, 4, true);
  const std::vector<Case> cases = {
      {"speed 1, video ends 1/60 s before the sound", short_end, 0, 4, {}, 0.001},
      {"0.5x over the recording", whole, 0, 4, {{std::nullopt, 0, 4, 0.5}}, 0.010},
      {"4x over a whole 12 s recording", long_flashes, 0, 12, {{std::nullopt, 0, 12, 4}}, 0.010},
      {"3x over a whole 12 s recording", long_flashes, 0, 12, {{std::nullopt, 0, 12, 3}}, 0.010},
      {"mixed speeds over a clip cut inside the sound", whole, 0.37, 10.63,
       {{std::nullopt, 0.2, 1.4, 2}, {std::nullopt, 2.6, 4.1, 0.5}, {std::nullopt, 5.05, 6.95, 3},
        {std::nullopt, 8.2, 9.3, 0.6}},
       0.010},
      {"0.25x beside 4x", long_flashes, 0.5, 11.5,
       {{std::nullopt, 1.3, 2.45, 0.25}, {std::nullopt, 2.45, 7.6, 4}, {std::nullopt, 9.7, 10.2, 0.25}},
       0.010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = temp_dir() / "flash_click_export.mp4";
    std::string regions;
    for (const SceneSpeedRegion& r : c.regions) {
      regions += (regions.empty() ? "" : ",") + fmt::format(R"({{"startSec":{},"endSec":{},"speed":{}}})",
                                                            r.startSec, r.endSec, r.speed);
    }
    auto result = export_full_frame(clip_of(c.recording, true, c.start, c.end), out,
                                    R"("speedRegions":[)" + regions + "],");
    ASSERT_TRUE(result) << result.error().text();

    // The instants of the clip (whole seconds of the recording) at their output times.
    const std::vector<SpeedSegment> segments = build_speed_segments(c.regions, c.start, c.end, 30.0);
    const std::vector<double> starts = segment_output_starts(segments);
    std::vector<double> exact;
    for (double k = std::ceil(c.start); k < c.end; k += 1.0) {
      for (std::size_t s = 0; s < segments.size(); ++s) {
        if (segments[s].source_start <= k && k < segments[s].source_end) {
          exact.push_back(starts[s] + (k - segments[s].source_start) / segments[s].speed);
        }
      }
    }
    const std::vector<double> flashes = export_test::flash_onsets(out);
    const std::vector<test_support::Click> heard = test_support::clicks_heard(export_test::decoded_left(out));
    ASSERT_EQ(flashes.size(), exact.size());
    ASSERT_EQ(heard.size(), exact.size());
    std::vector<double> clicks;  // s: each click's onset, at half its own peak
    float loudest = 0.0f;
    for (const test_support::Click& click : heard) {
      clicks.push_back(click.onset / 48000.0);
      loudest = std::max(loudest, click.peak);
    }
    double worst_exact = 0.0, worst_flash = 0.0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "instant at " << exact[i] << " s of the output: flash at " << flashes[i]
                                      << " s, click at " << clicks[i] << " s");
      EXPECT_LT(std::fabs(flashes[i] - exact[i]), 1.0 / 30.0);
      // None lost: each at no less than half the loudest click's level.
      EXPECT_GE(heard[i].peak, 0.5f * loudest);
      worst_exact = std::max(worst_exact, std::fabs(clicks[i] - exact[i]));
      worst_flash = std::max(worst_flash, std::fabs(clicks[i] - flashes[i]));
      EXPECT_LE(std::fabs(clicks[i] - exact[i]), c.click_reach);
      EXPECT_LE(std::fabs(clicks[i] - flashes[i]), 1.0 / 30.0);
      // Heard once: it never rises above half its peak again after it fell back.
      EXPECT_EQ(heard[i].rises.size(), 1u) << "rises again at " << heard[i].rises.back() / 48000.0 << " s";
    }
    std::cout << c.name << ": " << exact.size() << " clicks heard, the farthest " << worst_exact * 1000.0
              << " ms from its time and " << worst_flash * 1000.0 << " ms from its flash\n";
  }
}

// The levels ffmpeg's volumedetect reads in [from, to) s of a file's sound.
std::string sound_levels(const fs::path& file, double from, double to) {
  std::string levels;
  run({"ffmpeg", "-nostdin", "-i", file.string(), "-map", "0:a", "-af",
       "atrim=" + std::to_string(from) + ":" + std::to_string(to) + ",volumedetect", "-f", "null", "-"},
      &levels, test_support::Stderr::capture);
  return levels;
}

double mean_volume(const std::string& levels) {
  const auto at = levels.find("mean_volume: ");
  return at == std::string::npos ? -1000.0 : std::stod(levels.substr(at + 13));
}

// The sound is mixed and encoded beside the frames once every clip is planned, and written after
// the video when every clip ended as planned. A clip whose source tells no length and runs out
// before its asked end gets the sound of the frames it showed: the sound planned for it is dropped
// and made again after the walk.
TEST_F(VideoExportTest, TheSoundMadeBesideTheFramesIsUsedWhenEveryClipEndsAsPlanned) {
  // A 1 s recording with a tone, written to a pipe: neither its streams nor its container tell a length.
  const fs::path unsized = temp_dir() / "sound_unsized.mkv";
  {
    std::string bytes;
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1",
                   "-f", "lavfi", "-i", "sine=f=440:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                   "-shortest", "-f", "matroska", "-"},
                  &bytes),
              0);
    std::ofstream(unsized, std::ios::binary) << bytes;
  }
  struct Case {
    const char* name;
    std::vector<ExportClip> clips;
    std::uint32_t frames;
    bool made_ahead;
    std::vector<std::pair<double, double>> tone, silence;  // seconds of the output
  };
  const std::vector<Case> cases = {
      {"one clip", {clip_of(tone_clip(), true)}, 30, true, {{0.1, 0.9}}, {}},
      {"a silent clip, then one with sound", {clip_of(silent_clip(), false), clip_of(tone_clip(), true)}, 60, true,
       {{1.1, 1.9}}, {{0.1, 0.9}}},
      // Planned for 2 s, the first clip shows what its source has (its 30 pictures, the first one
      // stamped 23 ms in, after the sound's priming): the second clip's silence follows at once.
      {"a clip cut short by its source", {clip_of(unsized, true, 0, 2), clip_of(silent_clip(), false)}, 60, false,
       {{0.1, 0.9}}, {{1.1, 1.9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = temp_dir() / "sound_ahead.mp4";
    ExportMultiRequest request;
    request.clips = c.clips;
    request.output_path = out.string();
    request.scene_json = scene_text();
    const std::uint64_t ahead_before = sounds_written_ahead();
    testing::internal::CaptureStderr();
    auto result = run_export_multi(std::move(request));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->frames, c.frames);
    EXPECT_EQ(sounds_written_ahead() - ahead_before, c.made_ahead ? 1u : 0u);

    // The sound lasts as long as the video, with each clip's sound in its place.
    const std::string durations = probe(out, "stream=duration");
    EXPECT_NEAR(std::stod(durations.substr(durations.find('\n') + 1)), c.frames / 30.0, 0.05) << durations;
    for (const auto& [from, to] : c.tone) {
      SCOPED_TRACE(testing::Message() << "tone in " << from << "-" << to << " s");
      EXPECT_GT(mean_volume(sound_levels(out, from, to)), -40.0);
    }
    for (const auto& [from, to] : c.silence) {
      SCOPED_TRACE(testing::Message() << "silence in " << from << "-" << to << " s");
      const std::string levels = sound_levels(out, from, to);
      EXPECT_NE(levels.find("max_volume: -91"), std::string::npos) << levels;
    }
  }
}

// Every failure, before or after the output is opened, leaves an existing destination exactly as
// it was and no temporary file beside it.
TEST_F(VideoExportTest, FailuresLeaveTheDestinationUntouched) {
  const fs::path dir = temp_dir() / "failures";
  fs::create_directories(dir);
  const fs::path out = dir / "kept.mp4";
  const std::string before = "an earlier export that must survive";
  const fs::path link = dir / "screen_link.mp4";
  fs::remove(link);
  fs::create_symlink(silent_clip(), link);
  // A FIFO without a writer: opening it as a recording would wait for ever.
  const fs::path fifo_dir = temp_dir() / "failure_fifos";
  fs::create_directories(fifo_dir);
  const fs::path fifo = fifo_dir / "screen.mp4";
  if (!fs::exists(fifo)) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  const std::string not_regular = "open_input: " + std::to_string(kNotRegularFile) + " (not a regular file)";
  // An opening's error names the clip, which of its recordings and the path, before FFmpeg's step.
  const auto opening = [](int clip, const char* which, const fs::path& path) {
    return "clip #" + std::to_string(clip) + ", " + which + " \"" + path.string() + "\": ";
  };
  const std::string missing = "open_input: -2 (No such file or directory)";
  ExportClip webcam_fifo = clip_of(silent_clip(), false);
  webcam_fifo.webcamPath = fifo.string();

  struct Case {
    const char* name;
    std::vector<ExportClip> clips;
    std::optional<ExportMultiOptions> options;
    fs::path output;
    std::string expected;  // the rejection's beginning
    std::string scene = scene_text();
  };
  const std::vector<Case> cases = {
      {"empty clip list", {}, std::nullopt, out, "aucun clip à exporter"},
      {"missing recording", {clip_of(dir / "absent.mp4", false)}, std::nullopt, out,
       opening(0, "screen", dir / "absent.mp4") + missing},
      {"unknown codec", {clip_of(silent_clip(), false)}, ExportMultiOptions{{}, {}, {}, "H264", {}}, out,
       "codec d'export \"H264\" non supporté par le pipeline natif"},
      {"fps 0", {clip_of(silent_clip(), false)}, ExportMultiOptions{{}, {}, 0, {}, {}}, out,
       "fps must be between 1 and 240 (got 0)"},
      {"negative fps", {clip_of(silent_clip(), false)}, ExportMultiOptions{{}, {}, -5, {}, {}}, out,
       "fps must be between 1 and 240 (got -5)"},
      {"a billion fps", {clip_of(silent_clip(), false)}, ExportMultiOptions{{}, {}, 1e9, {}, {}}, out,
       "fps must be between 1 and 240 (got 1000000000)"},
      {"negative bitrate", {clip_of(silent_clip(), false)}, ExportMultiOptions{{}, {}, {}, {}, -1}, out,
       "bitrate must be between 0 (chosen from the size) and 500000000 (got -1)"},
      {"size beyond what memory holds", {clip_of(silent_clip(), false)},
       ExportMultiOptions{16384, 9216, {}, {}, {}}, out, "export size 16384x9216 exceeds 8192 pixels a side"},
      {"a speed region that never ends", {clip_of(silent_clip(), false)}, std::nullopt, out,
       "export too long: its clips last ", scene_text(R"("speedRegions":[{"startSec":0,"endSec":0.5,"speed":1e-9}],)")},
      {"recording is a FIFO", {clip_of(fifo, false)}, std::nullopt, out, opening(0, "screen", fifo) + not_regular},
      {"webcam is a FIFO", {webcam_fifo}, std::nullopt, out, opening(0, "webcam", fifo) + not_regular},
      {"size that does not fit the scene", {clip_of(silent_clip(), false)},
       ExportMultiOptions{320, 320, {}, {}, {}}, out,
       "export size 320x320 does not match the scene's output frame 320x180"},
      {"second recording missing: fails after the output was opened",
       {clip_of(silent_clip(), false), clip_of(dir / "absent.mp4", false)}, std::nullopt, out,
       opening(1, "screen", dir / "absent.mp4") + missing},
      {"no clip gives a frame", {clip_of(silent_clip(), false, 1, 2)}, std::nullopt, out,
       "aucune image à exporter"},
      {"destination is a recording under another name", {clip_of(silent_clip(), false)}, std::nullopt, link,
       "la destination " + link.string() + " est une entrée de l'export"},
      {"scene with a typo", {clip_of(silent_clip(), false)}, std::nullopt, out,
       "scène illisible : expected `,` or `}` at line 1 column ", scene_text().substr(0, 40) + "\"x\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(out, std::ios::binary) << before; }
    const std::string source_before = read_bytes(silent_clip());
    ExportMultiRequest request;
    request.clips = c.clips;
    request.output_path = c.output.string();
    request.scene_json = c.scene;
    request.options = c.options;
    auto result = run_export_multi(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind(c.expected, 0), 0u) << result.error().text();
    EXPECT_EQ(read_bytes(out), before);
    EXPECT_EQ(read_bytes(silent_clip()), source_before);
    std::vector<std::string> rest = leftovers(dir, out);
    std::erase(rest, link.filename().string());
    EXPECT_TRUE(rest.empty()) << rest.front();
  }
}

// Without a device an export fails with the device's error, before what it would have said of its
// codec or its recordings (the first recording is probed while the device is made), and leaves
// nothing behind.
TEST_F(VideoExportTest, AnExportWithoutADeviceFailsWithTheDevicesError) {
  const fs::path dir = temp_dir() / "no_device";
  fs::create_directories(dir);
  const fs::path out = dir / "out.mp4";
  const RawDeviceCreator previous = set_raw_device_creator([](DriverType, std::uint32_t) {
    return platform::Result<RawDevice>(std::unexpected(gpu::make_error("no device in this test", gpu::hr::unsupported)));
  });
  struct Case {
    const char* name;
    ExportClip clip;
    std::optional<ExportMultiOptions> options;
  };
  const Case cases[] = {
      {"a recording", clip_of(silent_clip(), false), std::nullopt},
      {"a missing recording", clip_of(dir / "absent.mp4", false), std::nullopt},
      {"an unknown codec", clip_of(silent_clip(), false), ExportMultiOptions{{}, {}, {}, "H264", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportMultiRequest request;
    request.clips = {c.clip};
    request.output_path = out.string();
    request.scene_json = scene_text();
    request.options = c.options;
    auto result = run_export_multi(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("le repli logiciel a échoué aussi : "), std::string::npos)
        << result.error().text();
    EXPECT_TRUE(fs::is_empty(dir));
  }
  set_raw_device_creator(previous);
}

}  // namespace
