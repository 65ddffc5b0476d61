// The export's sound made ahead on its own thread against the one made after the walk: the same
// packets, the same file; what counts as the same sound; and a sound stopped before it is done.
#include "compositor/src/export/export_sound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::ClipSoundInputs;
using skylume::ExportSoundSettings;
using skylume::SpeedSegment;

constexpr std::int32_t kFps = 30;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An M4A file whose only stream is an export's AAC stream, filled by `fill`.
template <class Fill>
platform::Result<void> write_file(const std::filesystem::path& path, Fill fill) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) < 0) return platform::fail("alloc");
  out->flags |= AVFMT_FLAG_BITEXACT;
  auto aac = skylume::AacStream::create(out);
  platform::Result<void> result;
  if (!aac) {
    result = platform::fail(aac.error());
  } else if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    result = platform::fail("avio_open");
  } else {
    result = avformat_write_header(out, nullptr) < 0 ? platform::Result<void>(platform::fail("header")) : fill(*aac, out);
    if (result && av_write_trailer(out) < 0) result = platform::fail("trailer");
    avio_closep(&out->pb);
  }
  avformat_free_context(out);
  return result;
}

struct Edit {
  ExportSoundSettings settings;
  ClipSoundInputs clips{0};
};

// Two clips of a tone, the first through a 2x region, the second without sound, and a music track.
Edit tone_edit() {
  const std::string tone = ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=44100", "-c:a", "aac",
                                   (temp_dir() / "sound_tone.m4a").string()})
                               .string();
  const std::string music = ffmpeg({"-f", "lavfi", "-i", "sine=f=1000:d=4:sample_rate=48000", "-c:a", "aac",
                                    (temp_dir() / "sound_music.m4a").string()})
                                .string();
  Edit edit;
  edit.settings.has_audio = {true, false};
  edit.settings.fps = kFps;
  skylume::SceneAudioTrack track;
  track.path = music;
  track.gainDb = -6.0f;
  edit.settings.tracks = {track};
  edit.settings.master_gain_db = 2.0f;
  edit.clips = ClipSoundInputs(2);
  const std::vector<SpeedSegment> segments = {{0.0, 1.0, 1.0, 30}, {1.0, 3.0, 2.0, 30}};
  edit.clips.settle(0, tone, 0.0, true, 3.0, 60, segments, kFps, {});
  const std::vector<SpeedSegment> second = {{0.0, 1.0, 1.0, 30}};
  edit.clips.settle(1, tone, 0.0, false, 1.0, 30, second, kFps, {});
  return edit;
}

TEST(ExportSound, MadeAheadItWritesTheFileMadeAfterTheWalk) {
  const Edit edit = tone_edit();
  const auto after = temp_dir() / "sound_after.m4a";
  auto r = write_file(after, [&](skylume::AacStream& aac, AVFormatContext* out) {
    return skylume::encode_export_sound(edit.settings, edit.clips, aac, out, {}, "arrêté");
  });
  ASSERT_TRUE(r) << r.error().text();

  const auto ahead_file = temp_dir() / "sound_ahead.m4a";
  const std::uint64_t written = skylume::sounds_written_ahead();
  auto ahead = skylume::SoundAhead::start(edit.settings, edit.clips, {});
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->clips().same_sound(edit.clips));
  auto packets = ahead->take();
  ASSERT_TRUE(packets) << packets.error().text();
  EXPECT_GT(packets->size(), 100u);  // 3 s in frames of 1024 samples
  EXPECT_FALSE(ahead->take()) << "taken once";
  r = write_file(ahead_file, [&](skylume::AacStream& aac, AVFormatContext* out) {
    return skylume::write_sound_made_ahead(*packets, aac, out);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(skylume::sounds_written_ahead(), written + 1);

  const std::string expected = file_bytes(after);
  ASSERT_GT(expected.size(), 10000u);
  EXPECT_TRUE(file_bytes(ahead_file) == expected);
}

TEST(ExportSound, TheSameSoundIsTheSameFramesAndJobs) {
  const Edit edit = tone_edit();
  const std::string path = edit.clips.jobs[0]->path;
  const std::vector<SpeedSegment> segments = edit.clips.jobs[0]->segments;
  std::vector<SpeedSegment> cut = segments;
  cut.back().frame_count = 20;
  cut.back().source_end = 2.5;
  struct Case {
    const char* name;
    double end;
    std::uint64_t frames;
    std::vector<SpeedSegment> segments;
    std::string path;
    bool same;
  };
  const std::vector<Case> cases = {
      {"as planned", 3.0, 60, segments, path, true},
      {"cut by its source", 2.5, 50, cut, path, false},
      {"fewer frames, segments kept", 3.0, 50, segments, path, false},
      {"another end only", 2.999, 60, segments, path, false},
      {"another file", 3.0, 60, segments, path + ".other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSoundInputs settled = edit.clips;
    // Another stop does not make another sound.
    settled.settle(0, c.path, 0.0, true, c.end, c.frames, c.segments, kFps, [] { return false; });
    EXPECT_EQ(settled.same_sound(edit.clips), c.same);
  }
  // A clip without sound counts by its frames alone.
  ClipSoundInputs silent = edit.clips;
  silent.settle(1, "elsewhere.mp4", 0.5, false, 9.0, 30, {}, kFps, {});
  EXPECT_TRUE(silent.same_sound(edit.clips));
  silent.settle(1, "elsewhere.mp4", 0.5, false, 9.0, 29, {}, kFps, {});
  EXPECT_FALSE(silent.same_sound(edit.clips));
}

// A sound whose stop came while it was made is no sound: a clip's loudness may have been left
// unmeasured. Dropping a sound still being made stops and waits for its thread.
TEST(ExportSound, AStoppedSoundGivesNoPackets) {
  Edit edit = tone_edit();
  std::atomic<bool> stop{true};
  auto stopped = skylume::SoundAhead::start(edit.settings, edit.clips, [&] { return stop.load(); });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->take());

  // An hour of frames for a 3 s source: far more sound than is made before it is dropped.
  edit.clips.frame_counts[0] = 3600u * kFps;
  auto dropped = skylume::SoundAhead::start(edit.settings, edit.clips, {});
  ASSERT_TRUE(dropped);
  dropped.reset();
}

}  // namespace
