// Opening inputs as local regular files: the file FFmpeg reads is the one that was checked, even
// when its name is made to name something else between the check and FFmpeg's open.
#include "compositor/src/media/local_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tests/decoder/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using skylume::open_local_input;

std::function<void(const std::string&)> between_check_and_open;

void run_between(const std::string& path) {
  if (between_check_and_open) between_check_and_open(path);
}

// Installs `action` as the seam's hook for one scope.
struct Between {
  explicit Between(std::function<void(const std::string&)> action) {
    between_check_and_open = std::move(action);
    skylume::set_local_input_checked_hook(run_between);
  }
  ~Between() {
    skylume::set_local_input_checked_hook(nullptr);
    between_check_and_open = nullptr;
  }
};

// The codec of each stream and the packets up to the end, read from an opened context.
struct Contents {
  std::string codecs;
  int packets = 0;
};

Contents read_all(AVFormatContext* ctx) {
  Contents out;
  EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    out.codecs += std::string(i ? "," : "") + avcodec_get_name(ctx->streams[i]->codecpar->codec_id);
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(ctx, packet) >= 0) {
    ++out.packets;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return out;
}

TEST(LocalInput, TheCheckedFileIsReadWhateverItsNameBecomes) {
  const fs::path original = decoder_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-c:v",
                                                  "libx264", "-pix_fmt", "yuv420p",
                                                  (decoder_test::temp_dir() / "checked.mp4").string()});
  const fs::path other = decoder_test::ffmpeg({"-f", "lavfi", "-i", "sine=d=1", (decoder_test::temp_dir() / "other.wav").string()});
  AVFormatContext* plain = nullptr;
  ASSERT_EQ(open_local_input(&plain, original.string()), 0);
  const Contents expected = read_all(plain);
  avformat_close_input(&plain);
  ASSERT_EQ(expected.codecs, "h264");
  ASSERT_EQ(expected.packets, 10);

  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"names another file", [&](const std::string& path) {
         const fs::path swapped = fs::path(path).replace_extension(".swap");
         fs::copy_file(other, swapped, fs::copy_options::overwrite_existing);
         fs::rename(swapped, path);
       }},
      {"is removed", [](const std::string& path) { fs::remove(path); }},
      // Last: opened by name, a FIFO without a writer would block FFmpeg's open for ever.
      {"becomes a FIFO", [](const std::string& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = decoder_test::temp_dir() / "flipping.mp4";
    fs::remove(input);
    fs::copy_file(original, input);
    AVFormatContext* ctx = nullptr;
    {
      Between flip(c.change);
      ASSERT_EQ(open_local_input(&ctx, input.string()), 0);
    }
    const Contents got = read_all(ctx);
    avformat_close_input(&ctx);
    EXPECT_EQ(got.codecs, expected.codecs);
    EXPECT_EQ(got.packets, expected.packets);
  }
}

TEST(LocalInput, RefusedBeforeAnythingIsOpened) {
  const fs::path fifo = decoder_test::temp_dir() / "named.fifo";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path file = decoder_test::temp_dir() / "keep.mp4";
  decoder_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=0.2", "-c:v", "libx264", file.string()});
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {fifo.string(), skylume::kNotRegularFile},
      {"/dev/zero", skylume::kNotRegularFile},
      {decoder_test::temp_dir().string(), skylume::kNotRegularFile},
      {(decoder_test::temp_dir() / "missing.mp4").string(), AVERROR(ENOENT)},
      // The C side would stop at the NUL and open keep.mp4.
      {file.string() + std::string("\0.mkv", 5), AVERROR(EINVAL)},
  };
  int checked = 0;
  Between count([&](const std::string&) { ++checked; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AVFormatContext* ctx = nullptr;
    EXPECT_EQ(open_local_input(&ctx, c.path), c.status);
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_EQ(checked, 0);
}

}  // namespace
