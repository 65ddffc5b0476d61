#include "compositor/src/media/aac_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// The aac encoder's priming (its initial padding) in samples.
constexpr long long kPriming = 1024;

using decoder_test::probe;
using decoder_test::run;
using decoder_test::temp_dir;

// Writes `channels` as the only stream of a file through AacStream: in one encode_all call, or
// with `block` > 0 through write in blocks of that many samples and finish, as the export does;
// `detached`: encoded by a detached stream, whose packets the file's stream then writes.
platform::Result<void> write_aac(const std::filesystem::path& path,
                                 const std::vector<std::vector<float>>& channels, std::size_t block = 0,
                                 bool detached = false) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) < 0) {
    return platform::fail("alloc output");
  }
  out->flags |= AVFMT_FLAG_BITEXACT;  // no random identifiers: equal packets give equal files
  auto stream = skylume::AacStream::create(out);
  platform::Result<void> result;
  if (!stream) {
    result = platform::fail(stream.error());
  } else if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    result = platform::fail("avio_open");
  } else {
    if (avformat_write_header(out, nullptr) < 0) {
      result = platform::fail("header");
    } else {
      if (detached) {
        auto ahead = skylume::AacStream::create_detached();
        result = ahead ? ahead->encode_all(channels, nullptr) : platform::Result<void>(platform::fail(ahead.error()));
        skylume::AacPackets packets = ahead ? ahead->take_packets() : skylume::AacPackets{};
        if (result && packets.size() == 0 && !channels[0].empty()) result = platform::fail("no packet kept");
        if (result) result = stream->write_packets(packets, out);
        if (result && packets.size() != 0) result = platform::fail("packets left after writing");
      } else if (block == 0) {
        result = stream->encode_all(channels, out);
      } else {
        const std::size_t length = channels[0].size();
        for (std::size_t at = 0; result && at < length; at += block) {
          const std::size_t n = std::min(block, length - at);
          result = stream->write(channels[0].data() + at, channels[1].data() + at, n, out);
        }
        if (result) result = stream->finish(out);
      }
      if (result && av_write_trailer(out) < 0) result = platform::fail("trailer");
    }
    avio_closep(&out->pb);
  }
  avformat_free_context(out);
  return result;
}

// Decodes the file to interleaved stereo float with ffmpeg.
std::vector<float> decode_pcm(const std::filesystem::path& path) {
  std::string raw;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path.string(), "-f", "f32le", "-ac", "2",
       "-"},
      &raw);
  std::vector<float> pcm(raw.size() / sizeof(float));
  std::memcpy(pcm.data(), raw.data(), pcm.size() * sizeof(float));
  return pcm;
}

// Samples carried by the AAC packets: the sum of their durations (read past the MP4 edit list, whose
// millisecond precision cuts the last frame) less the encoder's priming.
long long carried_samples(const std::filesystem::path& path, long long priming) {
  std::string out;
  run({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams", "a:0", "-show_entries",
       "packet=duration", "-of", "default=nokey=1:noprint_wrappers=1", path.string()},
      &out);
  long long sum = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) sum += std::stoll(line);
  }
  return sum == 0 ? 0 : sum - priming;
}

double rms(const std::vector<float>& interleaved, int channel) {
  double acc = 0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < interleaved.size(); i += 2, ++n) acc += interleaved[i] * interleaved[i];
  return n ? std::sqrt(acc / n) : 0.0;
}

std::vector<float> sine(std::size_t n, double freq) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(std::sin(6.283185307 * freq * i / 48000.0));
  return v;
}

TEST(AacStream, WritesStereo48kAacWithEverySample) {
  struct Case {
    const char* name;
    std::size_t samples;
    int channels;  // 1: mono input (second channel silent)
    std::size_t second;  // length of channel 1 when two channels are given
  };
  const Case cases[] = {
      {"empty", 0, 2, 0},
      {"short", 1000, 2, 1000},
      {"three_frames_and_17", 3 * 1024 + 17, 2, 3 * 1024 + 17},
      {"mono", 3 * 1024 + 17, 1, 0},
      {"short_second_channel", 2500, 2, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> audio;
    audio.push_back(sine(c.samples, 440.0));
    if (c.channels > 1) audio.push_back(sine(c.second, 660.0));
    const auto path = temp_dir() / (std::string("aac_") + c.name + ".m4a");
    auto r = write_aac(path, audio);
    ASSERT_TRUE(r.has_value()) << r.error().text();

    if (c.samples == 0) {
      // Nothing was encoded: the flush gives no packet (and MP4 then leaves the empty track out).
      EXPECT_EQ(carried_samples(path, kPriming), 0);
      continue;
    }
    EXPECT_EQ(probe(path, "a:0", "stream=codec_name,sample_rate,channels"), "aac\n48000\n2");
    EXPECT_EQ(carried_samples(path, kPriming), static_cast<long long>(c.samples));

    const auto pcm = decode_pcm(path);
    ASSERT_GE(pcm.size(), 2 * 1024u);
    EXPECT_GT(rms(pcm, 0), 0.1);
    if (c.channels == 1) {
      EXPECT_LT(rms(pcm, 1), 1e-3) << "a mono mix has a silent right channel";
    } else {
      EXPECT_GT(rms(pcm, 1), 0.01);
    }
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The encoder gets the same frames whatever blocks the mix arrives in: the same packets.
TEST(AacStream, BlocksGiveTheSamePacketsAsTheWholeMix) {
  const std::vector<std::vector<float>> audio = {sine(5 * 1024 + 300, 440.0), sine(5 * 1024 + 300, 660.0)};
  const auto whole = temp_dir() / "aac_whole.aac";
  ASSERT_TRUE(write_aac(whole, audio).has_value());
  const std::string expected = file_bytes(whole);
  ASSERT_GT(expected.size(), 1000u);
  for (const std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{4096},
                                  std::size_t{100000}}) {
    SCOPED_TRACE(block);
    const auto path = temp_dir() / ("aac_blocks_" + std::to_string(block) + ".aac");
    auto r = write_aac(path, audio, block);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(file_bytes(path) == expected);
  }
}

// Packets encoded away from the muxer and written afterwards make the file the stream makes itself,
// also where the muxer changes the stream's time base (Matroska counts in milliseconds).
TEST(AacStream, PacketsKeptByADetachedEncoderWriteTheSameFile) {
  const std::vector<std::vector<float>> audio = {sine(7 * 1024 + 300, 440.0), sine(7 * 1024 + 300, 660.0)};
  for (const char* extension : {".m4a", ".mkv", ".aac"}) {
    SCOPED_TRACE(extension);
    const auto own = temp_dir() / (std::string("aac_own") + extension);
    const auto kept = temp_dir() / (std::string("aac_kept") + extension);
    auto r = write_aac(own, audio, 4096);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    r = write_aac(kept, audio, 0, true);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const std::string expected = file_bytes(own);
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_TRUE(file_bytes(kept) == expected);
  }
  // A detached stream adds no stream, and one without an output stream writes nothing.
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, nullptr, (temp_dir() / "aac_none.mkv").c_str()), 0);
  auto detached = skylume::AacStream::create_detached();
  ASSERT_TRUE(detached.has_value()) << detached.error().text();
  EXPECT_EQ(out->nb_streams, 0u);
  EXPECT_EQ(detached->stream(), nullptr);
  ASSERT_TRUE(detached->encode_all(audio, nullptr).has_value());
  skylume::AacPackets packets = detached->take_packets();
  EXPECT_GE(packets.size(), 8u);
  EXPECT_EQ(detached->take_packets().size(), 0u);
  EXPECT_FALSE(detached->write_packets(packets, out).has_value());
  avformat_free_context(out);
}

TEST(AacStream, AddsItsStreamWithTheEncoderSettings) {
  AVFormatContext* out = nullptr;
  const auto path = temp_dir() / "aac_pts.mkv";
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()), 0);
  auto stream = skylume::AacStream::create(out);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(stream->chunk_size(), 1024);
  EXPECT_EQ(out->nb_streams, 1u);
  EXPECT_EQ(stream->stream()->codecpar->sample_rate, 48000);
  EXPECT_EQ(stream->stream()->codecpar->ch_layout.nb_channels, 2);
  EXPECT_EQ(stream->stream()->codecpar->bit_rate, 128000);
  avformat_free_context(out);
}

}  // namespace
