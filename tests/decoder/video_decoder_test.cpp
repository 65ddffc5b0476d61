#include "compositor/src/media/video_decoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/listening_probe.hpp"
#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/recording_time.hpp"
#include "fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using decoder_test::ffmpeg;
using decoder_test::temp_dir;
using skylume::GpuFrame;
using skylume::ProbedRecording;
using skylume::VideoDecoder;

constexpr int kFps = 30;
constexpr int kFrames = 60;  // 2 s

// A 64 x 64 H.264 clip whose luma is 16 + 3 x (frame index): 2 s at 30 fps, a key frame every 12
// frames, two B-frames between references (x264 drops B-frames when lossless, hence qp 4), and an
// audio stream whose packets the decoder reads and skips.
const std::filesystem::path& index_clip() {
  static const std::filesystem::path path = ffmpeg(
      {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=30:d=2,format=yuv420p,geq=lum='16+3*N':cb=128:cr=128",
       "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", "-c:v", "libx264", "-qp", "4", "-preset", "ultrafast", "-x264-params",
       "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0", "-pix_fmt", "yuv420p",
       (temp_dir() / "index.mp4").string()});
  return path;
}

// Everything a test needs to look at a decoded frame: the device the decoder uploads to.
class DecoderTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    auto device = gpu::create_device(gpu::AdapterKind::software);
    ASSERT_TRUE(device.has_value()) << device.error().text();
    device_ = new gpu::Device(std::move(*device));
  }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }

  // The NV12 texture of a frame read back: luma rows then chroma rows, tightly packed.
  struct Nv12 {
    std::uint32_t width = 0, height = 0;  // texture size
    std::vector<std::uint8_t> luma, chroma;
    std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return luma[row * width + x]; }
  };
  static Nv12 read_back(const GpuFrame& frame) {
    Nv12 out;
    const gpu::TextureDesc src = gpu::describe(*frame.texture);
    gpu::TextureDesc desc = src;
    desc.usage = gpu::Usage::staging;
    desc.bind_flags = 0;
    desc.cpu_access = gpu::cpu_access_read;
    auto staging = device_->create_texture_2d(desc);
    EXPECT_TRUE(staging.has_value());
    if (!staging) return out;
    device_->copy_resource(*staging, frame.texture);
    auto mapped = device_->map(*staging, 0, gpu::MapType::read);
    EXPECT_TRUE(mapped.has_value());
    if (!mapped) return out;
    out.width = src.width;
    out.height = src.height;
    const auto* base = static_cast<const std::uint8_t*>(mapped->data);
    for (std::uint32_t r = 0; r < src.height; ++r) {
      out.luma.insert(out.luma.end(), base + r * mapped->row_pitch, base + r * mapped->row_pitch + src.width);
    }
    const auto* chroma = base + static_cast<std::size_t>(src.height) * mapped->row_pitch;
    for (std::uint32_t r = 0; r < src.height / 2; ++r) {
      out.chroma.insert(out.chroma.end(), chroma + r * mapped->row_pitch,
                        chroma + r * mapped->row_pitch + src.width);
    }
    device_->unmap(*staging, 0);
    return out;
  }

  // The frame index the index clip's luma encodes.
  static int frame_index(const GpuFrame& frame) {
    const Nv12 img = read_back(frame);
    double sum = 0;
    for (int r = 0; r < frame.height; ++r) {
      for (int x = 0; x < frame.width; ++x) sum += img.y(x, r);
    }
    const double mean = sum / (frame.width * frame.height);
    return static_cast<int>(std::lround((mean - 16.0) / 3.0));
  }

  static VideoDecoder open(const std::filesystem::path& path, int read_ahead = 0) {
    auto d = VideoDecoder::open(path.string(), *device_, skylume::preview_decoder_threads(),
                                read_ahead);
    if (!d) ADD_FAILURE() << d.error().text();
    return std::move(*d);
  }

  static gpu::Device* device_;
};
gpu::Device* DecoderTest::device_ = nullptr;

// The frame index of a frame, for helpers outside the fixture.
struct DecoderTestAccess : DecoderTest {
  static int index(const GpuFrame& frame) { return frame_index(frame); }
};
int DecoderTest_frame_index(const GpuFrame& frame) { return DecoderTestAccess::index(frame); }

TEST_F(DecoderTest, SeekCases) {
  struct Case {
    const char* name;
    double from;        // position first
    double t;           // then seek here
    int expected;       // frame index, -1 for no frame
    bool seeks;         // the container is seeked
    bool decodes;       // frames are decoded
  };
  const double f = 1.0 / kFps;
  const Case cases[] = {
      {"same time", 1.0, 1.0, 30, false, false},
      {"within half a frame", 1.0, 1.0 + 0.4 * f, 30, false, false},
      {"next frame", 1.0, 1.0 + f, 31, false, true},
      {"small forward step", 1.0, 1.3, 39, false, true},
      {"end of the forward window", 1.0, 1.5, 45, false, true},
      {"beyond the window", 1.0, 1.6, 48, true, true},
      {"between frames shows the frame on screen", 0.2, 1.01, 30, true, true},
      {"less than half a frame before the next shows it", 0.2, 1.0 + 0.6 * f, 31, true, true},
      {"exactly half a frame before the next does not", 0.2, 1.0 + 0.5 * f, 30, true, true},
      {"one frame back", 1.0, 1.0 - f, 29, true, true},
      {"backwards", 1.5, 0.5, 15, true, true},
      {"to the start", 1.5, 0.0, 0, true, true},
      {"the last frame", 0.0, (kFrames - 1) * f, kFrames - 1, true, true},
      {"past the end", 1.0, 5.0, -1, true, true},
      {"window reaching past the end", 1.8, 2.2, -1, false, true},
      {"within the last frame's period", 1.8, 2.0 - 0.1 * f, kFrames - 1, false, true},
  };
  VideoDecoder d = open(index_clip());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = d.seek_to(c.from);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(first->has_value());
    ASSERT_EQ(frame_index(**first), static_cast<int>(std::lround(c.from * kFps)));

    const skylume::DecoderStats before = d.stats();
    auto got = d.seek_to(c.t);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const skylume::DecoderStats after = d.stats();
    EXPECT_EQ(after.container_seeks > before.container_seeks, c.seeks);
    EXPECT_EQ(after.frames_decoded > before.frames_decoded, c.decodes);
    if (c.expected < 0) {
      EXPECT_FALSE(got->has_value());
      auto next = d.next_frame();
      ASSERT_TRUE(next.has_value());
      EXPECT_FALSE(next->has_value()) << "nothing after the end until the next seek";
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const GpuFrame& frame = **got;
    EXPECT_EQ(frame_index(frame), c.expected);
    EXPECT_EQ(frame.slice, 0u);
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.height, 64);
    EXPECT_NEAR(d.current_time_sec(), c.expected * f, 1e-6);
    // Only the frame handed out is converted, not the ones stepped over.
    EXPECT_LE(after.frames_converted - before.frames_converted, 1u);
  }
}

TEST_F(DecoderTest, PlaysEveryFrameInOrderThenStaysAtTheEnd) {
  VideoDecoder d = open(index_clip());
  EXPECT_DOUBLE_EQ(d.frame_rate(), 30.0);
  auto duration = skylume::stream_duration_seconds(d.format_context(), d.stream_index());
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 2.0, 1e-3);

  for (int i = 0; i < kFrames; ++i) {
    auto f = d.next_frame();
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(f->has_value()) << "frame " << i;
    ASSERT_EQ(frame_index(**f), i);
  }
  for (int i = 0; i < 2; ++i) {
    auto f = d.next_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->has_value());
  }
  auto peek = d.peek_next_time_sec();
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->kind, skylume::PeekResult::Kind::end_of_stream);
  auto again = d.seek_to(0.5);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(frame_index(**again), 15);
}

// The index clip's MPEG-TS copy stamps its first picture 1.4 s and a B-frame delay in, its sound's
// priming before it. Times count from the first picture: the frames lie at k / 30, seeking and
// stepping (with read-ahead too) find them there, and the stream ends 2 s in.
TEST_F(DecoderTest, ALateStartingRecordingCountsFromItsFirstPicture) {
  const std::filesystem::path copy = ffmpeg({"-i", index_clip().string(), "-map", "0", "-c", "copy", "-f", "mpegts",
                                             (temp_dir() / "index_late.ts").string()});
  for (const int read_ahead : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "read-ahead " << read_ahead);
    VideoDecoder d = open(copy, read_ahead);
    const AVStream* stream = skylume::fmt_ctx_stream(d.format_context(), d.stream_index());
    ASSERT_GT(stream->start_time * d.time_base(), 1.4);
    auto end = skylume::source_end_seconds(d.format_context(), d.stream_index());
    ASSERT_TRUE(end.has_value());
    EXPECT_NEAR(*end, 2.0, 1e-3);

    auto first = d.seek_to(0.0);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(frame_index(**first), 0);
    EXPECT_NEAR(d.current_time_sec(), 0.0, 1e-9);
    for (int k = 1; k < kFrames; ++k) {
      auto r = skylume::advance_decoder_to(d, k / double(kFps), 0.0);
      ASSERT_TRUE(r.has_value() && *r);
      auto cur = d.current_frame();
      ASSERT_TRUE(cur.has_value() && cur->has_value());
      ASSERT_EQ(frame_index(**cur), k);
      ASSERT_NEAR(d.current_time_sec(), k / double(kFps), 1e-6);
    }
    for (const int k : {45, 7, 31}) {  // behind and far ahead: the container seeks
      auto at = d.seek_to(k / double(kFps));
      ASSERT_TRUE(at.has_value() && at->has_value());
      EXPECT_EQ(frame_index(**at), k);
    }
    auto past = d.seek_to(2.0);
    ASSERT_TRUE(past.has_value());
    EXPECT_FALSE(past->has_value());
  }
}

TEST_F(DecoderTest, PeekAndCommit) {
  VideoDecoder d = open(index_clip());
  auto missing = d.commit_peek();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "commit_peek sans peek_next_time_sec préalable");

  ASSERT_TRUE(d.seek_to(0.0).has_value());
  auto peek = d.peek_next_time_sec();
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->kind, skylume::PeekResult::Kind::time);
  EXPECT_NEAR(peek->seconds, 1.0 / kFps, 1e-9);
  const auto decoded = d.stats().frames_decoded;
  auto peek2 = d.peek_next_time_sec();  // the same frame, nothing decoded
  ASSERT_TRUE(peek2.has_value());
  EXPECT_NEAR(peek2->seconds, 1.0 / kFps, 1e-9);
  EXPECT_EQ(d.stats().frames_decoded, decoded);
  EXPECT_NEAR(d.current_time_sec(), 0.0, 1e-9) << "peeking does not move the current frame";

  auto taken = d.commit_peek();
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_EQ(frame_index(*taken), 1);
  EXPECT_NEAR(d.current_time_sec(), 1.0 / kFps, 1e-9);
  EXPECT_FALSE(d.commit_peek().has_value());

  // A peeked frame is taken by next_frame too; a seek keeps it while the current frame stays and
  // drops it when the container moves.
  ASSERT_TRUE(d.peek_next_time_sec().has_value());
  auto next = d.next_frame();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(frame_index(**next), 2);
  ASSERT_TRUE(d.peek_next_time_sec().has_value());
  auto same = d.seek_to(2.0 / kFps);  // the current frame: reused, the peeked one kept
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ(frame_index(**same), 2);
  auto kept = d.commit_peek();
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(frame_index(*kept), 3);
  ASSERT_TRUE(d.peek_next_time_sec().has_value());
  auto back = d.seek_to(1.0 / kFps);  // behind: the container seeks and the peeked frame goes
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(frame_index(**back), 1);
  auto after = d.commit_peek();
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(frame_index(*after), 2);
}

TEST_F(DecoderTest, AdvanceDecoderTo) {
  VideoDecoder d = open(index_clip());
  auto none = skylume::advance_decoder_to(d, 0.5, 0.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none) << "no current frame before the first decoding";

  ASSERT_TRUE(d.seek_to(0.0).has_value());
  struct Step {
    double t, offset;
    int expected;
  };
  const Step steps[] = {
      {0.5, 0.0, 15},              // the last frame not after t
      {0.5, 0.0, 15},              // the same request changes nothing
      {0.5 + 0.5 / kFps, 0.0, 15}, // between frames: still 15
      {1.0, 0.2, 24},              // time + offset not after t: 0.8
      {10.0, 0.0, kFrames - 1},    // past the end keeps the last frame
      {12.0, 0.0, kFrames - 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "t=" << s.t << " offset=" << s.offset);
    auto r = skylume::advance_decoder_to(d, s.t, s.offset);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(*r);
    auto cur = d.current_frame();
    ASSERT_TRUE(cur.has_value() && cur->has_value());
    EXPECT_EQ(frame_index(**cur), s.expected);
  }
}

// The pick's lead: half the shorter of the recording's period and the output step; the time of a
// coarse stamp: the rate's grid point within half a tick of it, else the stamp.
TEST(FramePick, LeadAndFrameTimes) {
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(30, 0), 1.0 / 60);        // the recording's own period
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(30, 1.0 / 30), 1.0 / 60);  // the same rate
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(30, 1.0 / 60), 1.0 / 120); // 0.5x, or shown at 60 fps
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(60, 1.0 / 30), 1.0 / 120); // 60 fps shown at 30
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(0, -1), 1.0 / 60);         // neither known: 30 fps
  EXPECT_DOUBLE_EQ(skylume::frame_pick_lead(30, std::nan("")), 1.0 / 60);

  const AVRational ntsc{30000, 1001};
  struct Case {
    const char* name;
    std::int64_t timestamp;
    double time_base;
    std::optional<AVRational> rate;
    double seconds;
  };
  const Case cases[] = {
      {"a millisecond stamp rounded down onto 29.97 fps frame 1", 33, 0.001, ntsc, 1001.0 / 30000},
      {"rounded up onto frame 2", 67, 0.001, ntsc, 2002.0 / 30000},
      {"frame 299, 0.3 ms off", 9977, 0.001, ntsc, 299 * 1001.0 / 30000},
      {"off the grid by more than half a tick", 40, 0.001, ntsc, 0.040},
      {"no rate", 33, 0.001, std::nullopt, 0.033},
      {"a fine stamp stays", 3306, 1.0 / 90000, AVRational{30, 1}, 3306 / 90000.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(skylume::frame_time_of(c.timestamp, c.time_base, c.rate), c.seconds, 1e-12) << c.name;
  }
  // Reached strictly before t plus the lead: a frame on the boundary goes to the later output frame.
  EXPECT_TRUE(skylume::frame_reached(0.1 + 1.0 / 60 - 2e-6, 0.1, 1.0 / 60));
  EXPECT_FALSE(skylume::frame_reached(0.1 + 1.0 / 60, 0.1, 1.0 / 60));
}

TEST_F(DecoderTest, OddSizeUploadsIntoAnEvenTextureWithRepeatedEdges) {
  // FFV1 keeps odd sizes in 4:2:0 (the chroma planes round up).
  const auto path = ffmpeg({"-f", "lavfi", "-i",
                            "testsrc2=s=640x480:r=10:d=0.3,scale=641:481,format=yuv420p", "-c:v",
                            "ffv1", (temp_dir() / "odd.mkv").string()});
  VideoDecoder d = open(path);
  auto f = d.seek_to(0.1);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->width, 641);
  EXPECT_EQ((*f)->height, 481);
  const gpu::TextureDesc desc = gpu::describe(*(*f)->texture);
  EXPECT_EQ(desc.width, 642u);
  EXPECT_EQ(desc.height, 482u);
  EXPECT_EQ(desc.format, gpu::Format::nv12);

  const Nv12 img = read_back(**f);
  for (std::uint32_t r = 0; r < 481; ++r) {
    ASSERT_EQ(img.y(641, r), img.y(640, r)) << "padding column, row " << r;
  }
  for (std::uint32_t x = 0; x < 642; ++x) {
    ASSERT_EQ(img.y(x, 481), img.y(x, 480)) << "padding row, column " << x;
  }
}

TEST_F(DecoderTest, RgbCodecConvertsToNv12) {
  // QuickTime Animation stores RGB; pure red becomes Y 81, U 90, V 240 (BT.601, limited range).
  const auto path = ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=66x34:r=10:d=0.3", "-c:v", "qtrle",
                            (temp_dir() / "red.mov").string()});
  VideoDecoder d = open(path);
  auto f = d.next_frame();
  ASSERT_TRUE(f.has_value()) << f.error().text();
  ASSERT_TRUE(f->has_value());
  const Nv12 img = read_back(**f);
  ASSERT_EQ(img.width, 66u);
  for (std::uint32_t r = 0; r < 34; r += 5) {
    for (std::uint32_t x = 0; x < 66; x += 5) EXPECT_NEAR(img.y(x, r), 81, 2);
  }
  for (std::size_t i = 0; i + 1 < img.chroma.size(); i += 2) {
    ASSERT_NEAR(img.chroma[i], 90, 2);
    ASSERT_NEAR(img.chroma[i + 1], 240, 2);
  }
}

TEST_F(DecoderTest, OpenErrors) {
  const auto audio_only = ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "aac",
                                  (temp_dir() / "audio_only.m4a").string()});
  const auto corrupt = temp_dir() / "corrupt.mp4";
  {
    std::ofstream out(corrupt, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) % 251));
  }
  const auto missing = temp_dir() / "missing.mp4";
  // Not regular files: refused at once (a FIFO without a writer would block the open for ever,
  // /dev/zero would be read without end).
  const auto fifo = temp_dir() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "open_input: " + std::to_string(skylume::kNotRegularFile) + " (not a regular file)";
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {audio_only.string(), "aucun flux vidéo dans " + audio_only.string()},
      {missing.string(), "open_input: -2 (No such file or directory)"},
      {fifo.string(), not_regular},
      {"/dev/zero", not_regular},
      {temp_dir().string(), not_regular},
      {corrupt.string(), "open_input: -1094995529 (Invalid data found when processing input)"},
      {std::string("a\0b", 3), "nul byte found in provided data at position: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = VideoDecoder::open(c.path, *device_);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.text);
    auto probed = ProbedRecording::probe(c.path);  // the part that needs no device: the same errors
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().text(), c.text);
  }
}

// A recording probed before the device exists opens into the decoder a path would give; a probe
// taken by one decoder cannot open a second.
TEST_F(DecoderTest, ProbedRecordingOpensLikeItsPath) {
  auto probed = ProbedRecording::probe(index_clip());
  ASSERT_TRUE(probed.has_value()) << probed.error().text();
  ASSERT_NE(probed->format_context(), nullptr);
  EXPECT_GE(probed->stream_index(), 0);
  ProbedRecording taken = std::move(*probed);
  auto d = VideoDecoder::open(std::move(taken), *device_, 2, 2);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  auto f = d->seek_to(0.5);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ(frame_index(**f), 15);
  auto again = VideoDecoder::open(std::move(*probed), *device_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "enregistrement non sondé");
}

// A recording path is a local file: a URL fails like a missing file and never opens a connection.
TEST_F(DecoderTest, UrlsAreNotFetched) {
  test_support::ListeningProbe probe;
  ASSERT_GT(probe.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(probe.port());
  for (const std::string& url : {"http://" + host + "/x.mp4", "tcp://" + host, "async:http://" + host + "/x.mp4"}) {
    SCOPED_TRACE(url);
    auto d = VideoDecoder::open(url, *device_);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), "open_input: -2 (No such file or directory)");
  }
  EXPECT_EQ(probe.connections(), 0);
}

// ---- Read-ahead: the same calls give the same results with and without it -----------------

// One call of a script run on a decoder.
struct Op {
  enum Kind { seek, next, peek, commit, advance, current } kind;
  double t = 0, offset = 0;
  int times = 1;  // the call repeated
};

// What each call gave, as text ("frame <index> @<seconds>", "none", "end", "error: <text>", ...),
// then the decoder's stats.
std::vector<std::string> run_script(VideoDecoder& d, const std::vector<Op>& ops) {
  std::vector<std::string> out;
  auto frame_text = [&](const platform::Result<std::optional<GpuFrame>>& f) -> std::string {
    if (!f) return "error: " + f.error().text();
    if (!f->has_value()) return "none";
    return "frame " + std::to_string(DecoderTest_frame_index(**f)) + " @" +
           std::to_string(d.current_time_sec());
  };
  for (const Op& op : ops) {
    for (int i = 0; i < op.times; ++i) {
      switch (op.kind) {
        case Op::seek:
          out.push_back("seek " + frame_text(d.seek_to(op.t)));
          break;
        case Op::next:
          out.push_back("next " + frame_text(d.next_frame()));
          break;
        case Op::current:
          out.push_back("current " + frame_text(d.current_frame()));
          break;
        case Op::peek: {
          auto p = d.peek_next_time_sec();
          if (!p) {
            out.push_back("peek error: " + p.error().text());
          } else {
            out.push_back("peek " + std::to_string(static_cast<int>(p->kind)) + " " +
                          std::to_string(p->seconds));
          }
          break;
        }
        case Op::commit: {
          auto c = d.commit_peek();
          out.push_back(c ? "commit frame " + std::to_string(DecoderTest_frame_index(*c))
                          : "commit error: " + c.error().text());
          break;
        }
        case Op::advance: {
          auto a = skylume::advance_decoder_to(d, op.t, op.offset);
          out.push_back(!a ? "advance error: " + a.error().text()
                           : "advance " + std::to_string(*a) + " " + frame_text(d.current_frame()));
          break;
        }
      }
    }
  }
  const skylume::DecoderStats& s = d.stats();
  out.push_back("stats " + std::to_string(s.frames_decoded) + " " +
                std::to_string(s.frames_converted) + " " + std::to_string(s.container_seeks));
  return out;
}

TEST_F(DecoderTest, ReadAheadGivesTheSameFramesTimesAndStats) {
  const double f = 1.0 / kFps;
  struct Script {
    const char* name;
    std::vector<Op> ops;
  };
  const Script scripts[] = {
      {"sequential to the end and past it",
       {{Op::next, 0, 0, kFrames + 2}, {Op::peek}, {Op::commit}, {Op::current}, {Op::seek, 0.5},
        {Op::next, 0, 0, 3}}},
      {"seeks interleaved with reads",
       {{Op::seek, 1.0}, {Op::next, 0, 0, 3}, {Op::seek, 1.1 + 0.4 * f}, {Op::next},
        {Op::seek, 1.4}, {Op::peek}, {Op::commit}, {Op::seek, 0.2}, {Op::next, 0, 0, 5},
        {Op::seek, 1.6}, {Op::peek}, {Op::seek, 1.6}, {Op::next}, {Op::seek, 1.0 - f},
        {Op::peek, 0, 0, 2}, {Op::next, 0, 0, 2}, {Op::seek, 0.0}, {Op::next, 0, 0, 13}}},
      {"peek, commit and advance",
       {{Op::advance, 0.5}, {Op::seek, 0.0}, {Op::advance, 0.5}, {Op::advance, 1.0, 0.2},
        {Op::peek}, {Op::commit}, {Op::next}, {Op::advance, 1.5}, {Op::current},
        {Op::advance, 10.0}, {Op::next}, {Op::peek}, {Op::current}}},
      {"seeks after the end",
       {{Op::next, 0, 0, kFrames + 1}, {Op::seek, (kFrames - 1) * f}, {Op::next},
        {Op::seek, 1.9}, {Op::next, 0, 0, 3}, {Op::seek, 5.0}, {Op::next}, {Op::peek},
        {Op::seek, 1.8}, {Op::seek, 2.2}, {Op::seek, 0.0}, {Op::next}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    VideoDecoder plain = open(index_clip());
    const auto expected = run_script(plain, script.ops);
    for (int depth : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "read-ahead " << depth);
      VideoDecoder ahead = open(index_clip(), depth);
      const auto got = run_script(ahead, script.ops);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "call " << i;
    }
  }
}

// The worker does not convert the frames a seek steps over: after a seek into the middle of a
// group of pictures, the frames from the key frame to the target come without a picture, and the
// frames after it with one again.
TEST_F(DecoderTest, ReadAheadConvertsNoFrameASeekStepsOver) {
  for (int depth : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "read-ahead " << depth);
    VideoDecoder d = open(index_clip(), depth);
    auto target = d.seek_to(1.9);  // frame 57; the key frame before it is 48
    ASSERT_TRUE(target.has_value() && target->has_value()) << target.error().text();
    EXPECT_EQ(frame_index(**target), 57);
    EXPECT_GE(d.stats().frames_decoded, 10u);
    EXPECT_EQ(d.stats().frames_converted_ahead, 2u) << "only the frame shown and the next, peeked to decide";
    for (int i = 58; i < kFrames; ++i) {
      auto f = d.next_frame();
      ASSERT_TRUE(f.has_value() && f->has_value());
      EXPECT_EQ(frame_index(**f), i);
    }
    EXPECT_EQ(d.stats().frames_converted_ahead, 3u) << "the frames after it are converted ahead";

    // A step forward within the window: what the worker converted before it knew stays converted
    // (its queue and the frame in hand), the frames it decodes after do not up to the target.
    auto start = d.seek_to(0.0);
    ASSERT_TRUE(start.has_value() && start->has_value());
    const auto before = d.stats().frames_converted_ahead;
    auto forward = d.seek_to(0.4);  // frame 12, stepping over 1 to 11
    ASSERT_TRUE(forward.has_value() && forward->has_value());
    EXPECT_EQ(frame_index(**forward), 12);
    EXPECT_EQ(d.stats().container_seeks, 2u);
    EXPECT_LE(d.stats().frames_converted_ahead - before, static_cast<std::uint64_t>(depth + 2));
  }
}

// A frame the worker left unconverted that is shown after all is converted when handed out: here
// advance_decoder_to expects frames every period but the stream jumps from frame 15 to 30.
TEST_F(DecoderTest, ReadAheadConvertsASkippedFrameThatIsShown) {
  const auto gap = ffmpeg(
      {"-f", "lavfi", "-i",
       "color=c=black:s=64x64:r=30:d=2,format=yuv420p,geq=lum='16+3*N':cb=128:cr=128,"
       "select='not(between(n,16,29))'",
       "-fps_mode", "vfr", "-c:v", "libx264", "-qp", "4", "-preset", "ultrafast", "-x264-params",
       "keyint=12:min-keyint=12:scenecut=0:bframes=0", "-pix_fmt", "yuv420p",
       (temp_dir() / "gap.mp4").string()});
  const std::vector<Op> ops = {{Op::seek, 0.0},     {Op::advance, 0.9}, {Op::current},
                               {Op::advance, 0.95}, {Op::next},         {Op::advance, 1.5},
                               {Op::seek, 0.3},     {Op::advance, 0.99}, {Op::next, 0, 0, 2}};
  VideoDecoder plain = open(gap);
  const auto expected = run_script(plain, ops);
  ASSERT_EQ(expected[1], "advance 1 frame 15 @0.500000") << "the fixture must leave a gap";
  for (int depth : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "read-ahead " << depth);
    VideoDecoder ahead = open(gap, depth);
    EXPECT_EQ(run_script(ahead, ops), expected);
  }
  // Frames 1 to 15 are stepped over or shown without a picture, frame 15 included: only the
  // frames the worker had queued or was decoding when advance_decoder_to set its threshold (at
  // most the depth; whether it got there first depends on thread timing) keep theirs, and frame
  // 30, peeked past 0.9 s and above the threshold, is converted ahead as always.
  constexpr int kDepth = 1;
  VideoDecoder d = open(gap, kDepth);
  ASSERT_TRUE(d.seek_to(0.0).has_value());
  const auto before = d.stats().frames_converted_ahead;
  auto advanced = skylume::advance_decoder_to(d, 0.9, 0.0);
  ASSERT_TRUE(advanced.has_value() && *advanced);
  const auto ahead = d.stats().frames_converted_ahead - before;
  EXPECT_GE(ahead, 1u) << "the frame peeked past the target";
  EXPECT_LE(ahead, static_cast<std::uint64_t>(kDepth + 1)) << "of the 16 frames taken";
  auto cur = d.current_frame();
  ASSERT_TRUE(cur.has_value() && cur->has_value());
  EXPECT_EQ(frame_index(**cur), 15);
}

// A frame handed out keeps its picture while the worker decodes and converts the next ones, and
// the worker cycles through a bounded set of textures (the compositor keeps a copy per texture).
TEST_F(DecoderTest, ReadAheadKeepsTheHandedOutPictureUntilTheNextTaking) {
  constexpr int kDepth = 3;
  VideoDecoder d = open(index_clip(), kDepth);
  auto first = d.seek_to(0.0);
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::set<gpu::Texture*> textures;
  for (int i = 1; i < kFrames; ++i) {
    auto peek = d.peek_next_time_sec();  // the next frame is ready: the current one must not change
    ASSERT_TRUE(peek.has_value());
    auto cur = d.current_frame();
    ASSERT_TRUE(cur.has_value() && cur->has_value());
    ASSERT_EQ(frame_index(**cur), i - 1);
    auto taken = d.commit_peek();
    ASSERT_TRUE(taken.has_value()) << taken.error().text();
    ASSERT_EQ(frame_index(*taken), i);
    textures.insert(taken->texture.get());
  }
  // Queued, being written, peeked, current and handed out.
  EXPECT_LE(textures.size(), static_cast<std::size_t>(kDepth + 4));
}

// Destroying or assigning over a decoder whose worker is decoding neither hangs nor loses the
// moved decoder's place.
TEST_F(DecoderTest, ReadAheadStopsOnDestroyAndSurvivesAMove) {
  const auto path = ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264",
                            "-preset", "ultrafast", (temp_dir() / "busy.mp4").string()});
  for (int i = 0; i < 5; ++i) {
    VideoDecoder d = open(path, 4);
    ASSERT_TRUE(d.next_frame().has_value());  // the worker now decodes ahead; dropped at once
  }
  { VideoDecoder never_started = open(path, 2); }

  VideoDecoder a = open(index_clip(), 3);
  ASSERT_TRUE(a.seek_to(0.5).has_value());
  VideoDecoder b = open(path, 3);
  ASSERT_TRUE(b.next_frame().has_value());
  b = std::move(a);  // b's worker is joined; a's keeps going inside b
  for (int i = 16; i < 20; ++i) {
    auto f = b.next_frame();
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ(frame_index(**f), i);
  }
}

// A frame whose packet cannot be decoded fails the same call with and without read-ahead, and
// the frames after it come as before.
TEST_F(DecoderTest, ReadAheadReportsAMidStreamErrorAtTheSameCall) {
  const auto clean = ffmpeg({"-f", "lavfi", "-i",
                             "color=c=black:s=64x64:r=30:d=0.4,format=rgb24,geq=r='3*N*255/219':g='3*N*255/219':b='3*N*255/219'",
                             "-c:v", "png", (temp_dir() / "png_frames.mkv").string()});
  // The sixth picture's PNG signature is zeroed: the codec rejects that packet.
  std::string bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    at = bytes.find(signature, i == 0 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos) << "picture " << i;
  }
  bytes.replace(at, signature.size(), std::string(signature.size(), '\0'));
  const auto broken = temp_dir() / "png_broken.mkv";
  {
    std::ofstream out(broken, std::ios::binary);
    out << bytes;
  }

  const std::vector<Op> ops = {{Op::next, 0, 0, 14}, {Op::seek, 0.0}, {Op::next, 0, 0, 8}};
  VideoDecoder plain = open(broken);
  const auto expected = run_script(plain, ops);
  EXPECT_NE(std::find_if(expected.begin(), expected.end(),
                         [](const std::string& s) { return s.find("error") != std::string::npos; }),
            expected.end())
      << "the fixture must make the codec fail";
  VideoDecoder ahead = open(broken, 3);
  EXPECT_EQ(run_script(ahead, ops), expected);
}

TEST(StreamDuration, FromDurationElseFrameCount) {
  struct Case {
    const char* name;
    std::int64_t duration;
    AVRational time_base;
    std::int64_t nb_frames;
    AVRational fps;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"duration", 30720, {1, 15360}, 0, {30, 1}, 2.0},
      {"frame count at 30 fps", AV_NOPTS_VALUE, {1, 15360}, 300, {30, 1}, 10.0},
      {"frame count without a rate counts 30 fps", 0, {1, 1000}, 300, {0, 1}, 10.0},
      {"frame count at 25 fps", 0, {0, 0}, 50, {25, 1}, 2.0},
      {"time base with a zero denominator", 1000, {1, 0}, 0, {30, 1}, std::nullopt},
      {"neither", AV_NOPTS_VALUE, {1, 1000}, 0, {30, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* ctx = avformat_alloc_context();
    AVStream* s = avformat_new_stream(ctx, nullptr);
    s->duration = c.duration;
    s->time_base = c.time_base;
    s->nb_frames = c.nb_frames;
    s->avg_frame_rate = c.fps;
    const auto got = skylume::stream_duration_seconds(ctx, 0);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_NEAR(*got, *c.expected, 1e-9);
    }
    avformat_free_context(ctx);
  }
}

// A file's time counts from its picture's first stamp; the container's end is read on that time,
// its duration taken from its start (as FFmpeg measures an MPEG-TS file) or from 0 (as a Matroska
// file states it), whichever ends later.
TEST(RecordingTime, OriginAndContainerEnd) {
  struct Case {
    const char* name;
    bool video;
    std::int64_t video_start;  // in 1/90000
    std::int64_t start, duration;  // the container's, in microseconds
    double origin;
    std::optional<double> end;
  };
  const Case cases[] = {
      {"from 0", true, 0, 0, 2'000'000, 0.0, 2.0},
      {"priming before the picture (Matroska)", true, 0, -21'333, 2'000'000, 0.0, 2.0},
      {"MPEG-TS: clock from 1.4 s, priming first", true, 127'920, 1'400'000, 6'021'333, 1.421333, 6.0},
      {"no video: stamps as they are", false, 0, 250'000, 1'000'000, 0.0, 1.25},
      {"no duration", true, 127'920, 1'400'000, AV_NOPTS_VALUE, 1.421333, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* ctx = avformat_alloc_context();
    AVStream* s = avformat_new_stream(ctx, nullptr);
    s->codecpar->codec_type = c.video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    s->time_base = {1, 90000};
    s->start_time = c.video_start;
    ctx->start_time = c.start;
    ctx->duration = c.duration;
    const skylume::RecordingOrigin origin = skylume::recording_origin(ctx);
    EXPECT_NEAR(origin.seconds(), c.origin, 1e-6);
    EXPECT_EQ(origin.ticks_in(s), c.video ? c.video_start : 0);
    const auto end = skylume::container_end_on_recording(ctx, origin);
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_NEAR(*end, *c.end, 1e-5);
    }
    avformat_free_context(ctx);
  }
}

TEST_F(DecoderTest, HardwareGateIsClosedOnThisPlatform) {
  EXPECT_FALSE(skylume::hardware_decode_gate(AV_CODEC_ID_H264, *device_));
  EXPECT_FALSE(skylume::hardware_decode_gate(AV_CODEC_ID_HEVC, *device_));
}

}  // namespace
