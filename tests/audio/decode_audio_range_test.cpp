// decode_audio_range: 48 kHz stereo planar float over a range of seconds, streams placed by their
// first frame and summed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "compositor/src/media/audio.hpp"
#include "compositor/src/media/local_input.hpp"
#include "fixtures.hpp"
#include "tests/support/sound_measures.hpp"
#include "tests/support/listening_probe.hpp"

namespace {

using audio_test::ffmpeg;
using audio_test::temp_dir;
using skylume::decode_audio_range;
using skylume::kNotRegularFile;
using skylume::measure_loudness_gain;
namespace fs = std::filesystem;

float peak(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float m = 0.0f;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

// A 2 s mono 440 Hz sine at 44.1 kHz, AAC in Matroska: rate, layout and codec all differ from the
// output's.
const std::string& mono_sine() {
  static const std::string path =
      ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-c:a", "aac",
              (temp_dir() / "mono_sine.mka").string()})
          .string();
  return path;
}

TEST(DecodeAudioRange, RangeLengthsAndEnd) {
  struct Case {
    double start, end;
    std::size_t length;
    bool reached_end;
    std::size_t audible_until;  // samples from this index on are silent
  };
  const Case cases[] = {
      {0.5, 1.5, 48000, true, 48000},   // inside the file
      {1.5, 3.0, 72000, false, 24000},  // past the file's end: padded with zeros
      {1.0, 1.0, 0, true, 0},           // empty range
      {1.5, 0.5, 0, true, 0},           // end before start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    auto r = decode_audio_range(mono_sine(), c.start, c.end);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    const auto& audio = (*r)->audio;
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].size(), c.length);
    EXPECT_EQ(audio[1].size(), c.length);
    EXPECT_EQ((*r)->reached_end, c.reached_end);
    if (c.length == 0) continue;
    // Mono reaches both channels alike.
    EXPECT_GT(peak(audio[0], 0, c.audible_until - 2000), 0.05f);
    for (std::size_t i = 0; i < c.length; i += 97) ASSERT_FLOAT_EQ(audio[0][i], audio[1][i]) << i;
    EXPECT_EQ(peak(audio[0], c.audible_until + 2000, c.length), 0.0f);
  }
}

TEST(DecodeAudioRange, StreamStartingAfterTheRangeStartIsSilentBeforeIt) {
  const std::string path =
      ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
              "-output_ts_offset", "0.25", "-c:a", "flac", (temp_dir() / "late.mka").string()})
          .string();
  auto r = decode_audio_range(path, 0.0, 1.0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const auto& left = (*r)->audio[0];
  ASSERT_EQ(left.size(), 48000u);
  EXPECT_EQ(peak(left, 0, 12000), 0.0f);
  EXPECT_GT(peak(left, 12000, 13000), 0.05f);
}

// The first sample of each click of 48 kHz samples, in seconds.
std::vector<double> click_onsets(const std::vector<float>& samples) {
  std::vector<double> onsets = test_support::click_onset_samples(samples);
  for (double& at : onsets) at /= 48000.0;
  return onsets;
}

// A recording whose stamps start late (an MPEG-TS copy: its first picture 1.4 s in, the AAC
// priming before it) is read on its recording's time, from the first picture, as its MP4 twin: the
// clicks at 0.5 and 1.5 s of the picture come out at the same places, and its sound ends 2 s in.
TEST(DecodeAudioRange, ALateStartingRecordingIsReadFromItsFirstPicture) {
  const fs::path twin = ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:r=30:d=2", "-f", "lavfi", "-i",
                                "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t+0.5,1),0.01)':s=48000:d=2", "-c:v",
                                "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                                (temp_dir() / "clicks_twin.mp4").string()});
  const fs::path late = ffmpeg({"-i", twin.string(), "-map", "0", "-c", "copy", "-f", "mpegts",
                                (temp_dir() / "clicks_late.ts").string()});
  std::vector<std::vector<double>> onsets;
  for (const fs::path& file : {twin, late}) {
    SCOPED_TRACE(file.filename().string());
    for (const double start : {0.0, 0.25}) {
      auto r = decode_audio_range(file.string(), start, 1.75);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(r->has_value());
      std::vector<double> at = click_onsets((*r)->audio[0]);
      for (double& t : at) t += start;
      ASSERT_EQ(at.size(), 2u) << "from " << start;
      EXPECT_NEAR(at[0], 0.5, 0.003);
      EXPECT_NEAR(at[1], 1.5, 0.003);
      onsets.push_back(at);
    }
    auto extent = skylume::probe_audio_extent(file.string());
    ASSERT_TRUE(extent && extent->has_value());
    ASSERT_TRUE((*extent)->end.has_value());
    // An MPEG-TS stream's length is FFmpeg's estimate from its last packets' stamps.
    EXPECT_NEAR(*(*extent)->end, 2.0, 0.25);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(onsets[2][i], onsets[0][i], 0.001);
    EXPECT_NEAR(onsets[3][i], onsets[1][i], 0.001);
  }
}

TEST(DecodeAudioRange, StreamsAreSummedWithoutScaling) {
  const std::string wave = "aevalsrc=0.9*sin(2*PI*440*t):s=48000:d=1";
  const std::string path =
      ffmpeg({"-f", "lavfi", "-i", wave, "-f", "lavfi", "-i", wave, "-map", "0", "-map", "1", "-c:a",
              "pcm_f32le", (temp_dir() / "two_streams.mka").string()})
          .string();
  const std::string single =
      ffmpeg({"-f", "lavfi", "-i", wave, "-c:a", "pcm_f32le", (temp_dir() / "one_stream.mka").string()})
          .string();
  auto two = decode_audio_range(path, 0.0, 0.5);
  auto one = decode_audio_range(single, 0.0, 0.5);
  ASSERT_TRUE(two && one);
  ASSERT_TRUE(two->has_value() && one->has_value());
  // Two equal streams add up sample by sample, past 1.0 (mono reaches each side at -3 dB).
  const auto& sum = (*two)->audio;
  const auto& part = (*one)->audio;
  EXPECT_GT(peak(sum[0], 0, 24000), 1.0f);
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 24000; i += 101) ASSERT_FLOAT_EQ(sum[c][i], 2.0f * part[c][i]) << i;
}

TEST(DecodeAudioRange, FilesWithoutAudio) {
  const std::string video_only =
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.5", "-c:v", "mpeg4",
              (temp_dir() / "video_only.mkv").string()})
          .string();
  auto none = decode_audio_range(video_only, 0.0, 1.0);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto missing = decode_audio_range((temp_dir() / "missing.wav").string(), 0.0, 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("audio open_input: -2 (", 0), 0u) << missing.error().text();

  // An audio track whose codec no decoder knows (its Matroska codec id renamed).
  const std::string pcm =
      ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "pcm_f32le",
              (temp_dir() / "known_codec.mka").string()})
          .string();
  std::ifstream in(pcm, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t id = bytes.find("A_PCM/FLOAT/IEEE");
  ASSERT_NE(id, std::string::npos);
  bytes.replace(id, 5, "A_QQQ");
  const std::string unknown = (temp_dir() / "unknown_codec.mka").string();
  std::ofstream(unknown, std::ios::binary) << bytes;
  auto undecodable = decode_audio_range(unknown, 0.0, 1.0);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text(), "audio : 1 piste(s) présentes, aucune décodable");

  auto nul = decode_audio_range(mono_sine() + std::string(1, '\0') + "x", 0.0, 1.0);
  EXPECT_FALSE(nul);

  // A path is a local file's name, never a protocol: "concat:a|b" names a file that is not there.
  auto joined = decode_audio_range("concat:" + mono_sine() + "|" + mono_sine(), 0.0, 1.0);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text().rfind("audio open_input: -2 (", 0), 0u) << joined.error().text();
}

// A track path is a local file: a URL fails like a missing file and never opens a connection.
TEST(DecodeAudioRange, UrlsAreNotFetched) {
  test_support::ListeningProbe probe;
  ASSERT_GT(probe.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(probe.port());
  for (const std::string& url : {"http://" + host + "/track.wav", "tcp://" + host, "async:http://" + host + "/a.wav"}) {
    SCOPED_TRACE(url);
    auto r = decode_audio_range(url, 0.0, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("audio open_input: -2 (", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(probe.connections(), 0);
}

TEST(DecodeAudioRange, AbsurdRangeIsAnErrorNotACrash) {
  auto r = decode_audio_range(mono_sine(), 0.0, INFINITY);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("plage trop longue"), std::string::npos) << r.error().text();
}

// One set of buffers carried through calls that change the file, the number of streams and the
// range's length gives, each time, exactly what a fresh call gives: nothing of an earlier call shows.
TEST(DecodeAudioRange, ReusedBuffersGiveWhatFreshCallsGive) {
  const std::string wave = "aevalsrc=0.5*sin(2*PI*300*t):s=48000:d=1";
  const std::string two_streams =
      ffmpeg({"-f", "lavfi", "-i", wave, "-f", "lavfi", "-i", "sine=frequency=900:sample_rate=32000:duration=0.8",
              "-map", "0", "-map", "1", "-c:a", "flac", (temp_dir() / "reuse_two.mka").string()})
          .string();
  const std::string video_only =
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.5", "-c:v", "mpeg4",
              (temp_dir() / "reuse_video.mkv").string()})
          .string();
  struct Call {
    std::string path;
    double start, end;
  };
  const Call calls[] = {
      {two_streams, 0.0, 1.0},   {mono_sine(), 1.5, 3.0}, {mono_sine(), 0.5, 0.75},
      {video_only, 0.0, 1.0},    {two_streams, 0.25, 0.5}, {mono_sine(), 0.0, 2.0},
  };
  skylume::DecodedAudioRange out;
  skylume::AudioDecodeBuffers buffers;
  for (const Call& c : calls) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.start << ".." << c.end);
    auto fresh = decode_audio_range(c.path, c.start, c.end);
    auto reused = skylume::decode_audio_range_into(c.path, c.start, c.end, out, buffers);
    ASSERT_TRUE(fresh && reused);
    ASSERT_EQ(*reused, fresh->has_value());
    if (!*reused) {
      EXPECT_TRUE(out.audio.empty());
      continue;
    }
    EXPECT_EQ(out.reached_end, (*fresh)->reached_end);
    ASSERT_EQ(out.audio.size(), 2u);
    for (int ch = 0; ch < 2; ++ch) EXPECT_TRUE(out.audio[ch] == (*fresh)->audio[ch]) << "channel " << ch;
  }
}

}  // namespace

namespace {

// A stream whose channel count changes midway (stereo then mono, two MPEG-TS files joined byte by
// byte) gets a new resampler for the new layout instead of reading a plane the frames lack.
TEST(DecodeAudioRange, StreamThatChangesLayoutMidway) {
  const std::string sine = "sine=frequency=440:sample_rate=48000:duration=1";
  const auto stereo = ffmpeg({"-f", "lavfi", "-i", sine, "-af", "pan=stereo|c0=c0|c1=c0", "-c:a",
                              "mp2", (temp_dir() / "stereo_part.ts").string()});
  const auto mono = ffmpeg({"-f", "lavfi", "-i", sine, "-c:a", "mp2", "-output_ts_offset", "1",
                            (temp_dir() / "mono_part.ts").string()});
  const std::string joined = (temp_dir() / "joined.ts").string();
  {
    std::ofstream out(joined, std::ios::binary);
    for (const auto& part : {stereo, mono}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  // MPEG-TS timestamps start at 1.4 s.
  auto r = decode_audio_range(joined, 1.4, 3.4);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const auto& left = (*r)->audio[0];
  ASSERT_EQ(left.size(), 96000u);
  EXPECT_GT(peak(left, 4800, 43200), 0.05f);
  EXPECT_GT(peak(left, 52800, 91200), 0.05f);
}

}  // namespace

namespace {

TEST(DecodeAudioRange, PathIsOnlyEverALocalFile) {
  // Read through FFmpeg's protocols, "concat:a|a" would be a readable 4 s file; as a local file
  // name it does not exist.
  const std::string concat = "concat:" + mono_sine() + "|" + mono_sine();
  auto r = decode_audio_range(concat, 0.0, 1.0);
  EXPECT_FALSE(r);
  auto direct = decode_audio_range(mono_sine(), 0.0, 1.0);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_TRUE(direct->has_value());
}

TEST(DecodeAudioRange, OnlyRegularFilesAreOpened) {
  // A FIFO without a writer would block the open for ever; /dev/zero would be read without end.
  const fs::path fifo = temp_dir() / "audio_fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), temp_dir().string()}) {
    SCOPED_TRACE(path);
    auto r = decode_audio_range(path, 0.0, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "audio open_input: " + std::to_string(kNotRegularFile) + " (not a regular file)");
    // The loudness of such a path is not measured: the usual gain of 0 and one line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(measure_loudness_gain(path), 0.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(not a regular file)"), std::string::npos);
  }
}

}  // namespace

namespace {

// Reads [start, end) through AudioRangeReader in blocks of 1000 samples.
skylume::PlanarAudio read_through_reader(const std::string& path, double start, double end) {
  skylume::PlanarAudio out(2);
  auto reader = skylume::AudioRangeReader::open(path, start, end);
  EXPECT_TRUE(reader && *reader);
  if (!reader || !*reader) return out;
  std::vector<float> left(1000), right(1000);
  for (;;) {
    auto n = (*reader)->read(left.data(), right.data(), left.size());
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
    out[0].insert(out[0].end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*n));
    out[1].insert(out[1].end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
  float m = 0.0f;
  for (std::size_t i = from; i < std::min({to, a.size(), b.size()}); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// A range that starts inside AAC sound is at full level from its first sample: the decoder is
// primed with what precedes the start, so the first 2 ms match a PCM copy of the same range as
// closely as the rest of the range does (AAC's own error), whichever way the range is read.
TEST(DecodeAudioRange, RangeStartingInsideAacSoundIsAtFullLevel) {
  const std::string wave = "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3";
  const std::string aac =
      ffmpeg({"-f", "lavfi", "-i", wave, "-c:a", "aac", "-b:a", "192k", (temp_dir() / "preroll.m4a").string()})
          .string();
  const std::string aac_mka =
      ffmpeg({"-f", "lavfi", "-i", wave, "-c:a", "aac", "-b:a", "192k", (temp_dir() / "preroll.mka").string()})
          .string();
  const std::string pcm =
      ffmpeg({"-f", "lavfi", "-i", wave, "-c:a", "pcm_f32le", (temp_dir() / "preroll.wav").string()}).string();
  constexpr std::size_t kFirst = 96;  // 2 ms
  // Starts on a packet's first sample (1024 × 47 / 48000), inside packets, and closer to the
  // file's start than the pre-roll.
  for (const double start : {1.0026666666666666, 1.0, 2.3127, 0.03}) {
    SCOPED_TRACE(start);
    auto reference = decode_audio_range(pcm, start, start + 0.25);
    ASSERT_TRUE(reference && *reference);
    const auto& expected = (*reference)->audio[0];
    auto whole = decode_audio_range(aac, start, start + 0.25);
    ASSERT_TRUE(whole && *whole);
    const skylume::PlanarAudio read = read_through_reader(aac, start, start + 0.25);
    const std::vector<float>* outcomes[] = {&(*whole)->audio[0], &read[0]};
    for (const std::vector<float>* got : outcomes) {
      ASSERT_EQ(got->size(), expected.size());
      const float codec_error = max_difference(*got, expected, kFirst, got->size());
      EXPECT_LT(codec_error, 0.02f);
      EXPECT_LT(max_difference(*got, expected, 0, kFirst), std::max(2.0f * codec_error, 0.01f));
    }
    // In Matroska the AAC priming is not trimmed (the sound comes 1024 samples late), so only the
    // level is compared, away from the file's start: any 2 ms of a 440 Hz sine hold a full peak.
    if (start < 0.5) continue;
    auto mka = decode_audio_range(aac_mka, start, start + 0.25);
    ASSERT_TRUE(mka && *mka);
    EXPECT_GT(peak((*mka)->audio[0], 0, kFirst), 0.97f * peak((*mka)->audio[0], kFirst, 12000));
  }
}

}  // namespace
