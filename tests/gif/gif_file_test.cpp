// Whole GIF files: the encoder's frames in a temporary file published over the destination, read
// back by the independent decoder; cancellation, refusals and the temporary file's life.
#include "compositor/src/export/gif_encoder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/gif_pipeline.hpp"
#include "tests/gif/gif_support.hpp"

namespace {

namespace fs = std::filesystem;
using skylume::gif::GifFrameEncoder;
using skylume::gif::GifFramePipeline;
using skylume::gif::PartialGifFile;
using skylume::gif::Palette;

// Frame k of a small moving scene: a gradient that drifts, a bright square that moves, and a band
// of noise (so that frames hold many colours and their LZW data fills the dictionary).
std::vector<std::uint8_t> scene_frame(std::uint32_t w, std::uint32_t h, std::uint32_t k) {
  std::vector<std::uint8_t> rgba(4 * w * h);
  std::uint32_t seed = 12345 + k;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[4 * (y * w + x)];
      p[0] = static_cast<std::uint8_t>((x * 255) / w + 3 * k);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(128 + 60 * std::sin((x + 2.0 * k) / 9.0));
      p[3] = 255;
      if (x >= 2 * k % w && x < 2 * k % w + 16 && y >= 8 && y < 24) p[0] = p[1] = p[2] = 250;
      if (y >= h / 4 && x % 2 == 0) {
        seed = seed * 1664525u + 1013904223u;
        p[0] = static_cast<std::uint8_t>(seed >> 24);
        p[1] = static_cast<std::uint8_t>(seed >> 16);
        p[2] = static_cast<std::uint8_t>(seed >> 8);
      }
    }
  return rgba;
}

std::size_t partial_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".partial";
  return n;
}

TEST(GifFile, FramesDecodeToTheEncodersIndicesPalettesAndDelays) {
  struct Case {
    bool dither;
    std::uint32_t fps;
    std::uint16_t loop;
  };
  constexpr std::uint32_t w = 160, h = 64, frames = 32;
  for (const Case c : {Case{true, 12, 0}, Case{false, 200, 1}}) {
    SCOPED_TRACE(c.dither ? "dithered" : "nearest");
    const fs::path dir = gif_test::fresh_dir("file");
    const fs::path dest = dir / "out.gif";
    auto file = PartialGifFile::create(dest);
    ASSERT_TRUE(file) << file.error().text();
    auto enc = GifFrameEncoder::create(w, h, c.fps, c.dither);
    ASSERT_TRUE(enc) << enc.error().text();
    ASSERT_TRUE(skylume::gif::write_gif_header(file->writer(), w, h, c.loop));
    std::vector<Palette> palettes;
    std::vector<std::vector<std::uint8_t>> indices;
    for (std::uint32_t k = 0; k < frames; ++k) {
      ASSERT_TRUE(enc->encode(scene_frame(w, h, k), k, file->writer(), [] { return false; }));
      palettes.push_back(enc->palette());
      indices.emplace_back(enc->indices().begin(), enc->indices().end());
    }
    auto size = file->complete();
    ASSERT_TRUE(size) << size.error().text();
    ASSERT_TRUE(file->publish());
    EXPECT_EQ(*size, fs::file_size(dest));
    EXPECT_EQ(partial_files_in(dir), 0u);

    const auto bytes = gif_test::read_file(dest);
    const std::vector<std::uint8_t> head = {'G', 'I', 'F', '8', '9', 'a', w, 0, h, 0, 0x70, 0, 0,
                                            0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                            0x03, 0x01, static_cast<std::uint8_t>(c.loop), 0, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + head.size()), head);

    const fs::path out = gif_test::fresh_dir("decoded");
    auto summary = gif_test::decode_gif(dest, out);
    ASSERT_TRUE(summary);
    EXPECT_EQ(gif_test::u64(*summary, "loop"), c.loop);
    const auto& decoded = summary->find("frames")->as_array();
    ASSERT_EQ(decoded.size(), frames);
    std::uint64_t delays = 0;
    std::size_t clears = 0;
    for (std::uint32_t k = 0; k < frames; ++k) {
      SCOPED_TRACE(k);
      const auto& f = decoded[k];
      const std::vector<std::uint64_t> gce = {0x21, 0xF9, 4, 0, skylume::gif::frame_delay(c.fps, k) & 0xFFu,
                                              static_cast<std::uint64_t>(skylume::gif::frame_delay(c.fps, k) >> 8u), 0, 0};
      std::vector<std::uint64_t> got_gce;
      for (const auto& b : f.find("gce")->as_array()) got_gce.push_back(b.as_unsigned());
      EXPECT_EQ(got_gce, gce);
      delays += gif_test::u64(f, "delay");
      EXPECT_EQ(gif_test::u64(f, "left") + gif_test::u64(f, "top"), 0u);
      EXPECT_EQ(gif_test::u64(f, "width"), w);
      EXPECT_EQ(gif_test::u64(f, "height"), h);
      EXPECT_EQ(gif_test::u64(f, "packed"), 0x87u);
      EXPECT_EQ(gif_test::u64(f, "min_code_size"), 8u);
      clears += f.find("clears")->as_array().size();
      EXPECT_EQ(gif_test::read_file(out / ("frame" + std::to_string(k) + ".idx")), indices[k]);
      const auto pal = gif_test::read_file(out / ("frame" + std::to_string(k) + ".pal"));
      EXPECT_EQ(pal, std::vector<std::uint8_t>(palettes[k].begin(), palettes[k].end()));
    }
    EXPECT_EQ(delays, enc->delay_total());
    EXPECT_GT(clears, 0u) << "the scene should fill the LZW dictionary";
    // The palette is rebuilt on frame 30 only: frames 1..29 keep frame 0's.
    for (std::uint32_t k = 1; k < 30; ++k) EXPECT_EQ(palettes[k], palettes[0]) << k;
    EXPECT_NE(palettes[30], palettes[29]);
    EXPECT_EQ(palettes[31], palettes[30]);
  }
}

TEST(GifFile, CancelledFrameLeavesTheFileAsAfterThePreviousFrame) {
  const fs::path dir = gif_test::fresh_dir("cancel");
  auto file = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(file);
  auto enc = GifFrameEncoder::create(32, 16, 12, true);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(skylume::gif::write_gif_header(file->writer(), 32, 16, 0));
  ASSERT_TRUE(enc->encode(scene_frame(32, 16, 0), 0, file->writer(), [] { return false; }));
  ASSERT_TRUE(file->writer().flush());
  const auto before = gif_test::read_file(file->temp_path());
  const auto delay = enc->delay_total();

  auto r = enc->encode(scene_frame(32, 16, 1), 1, file->writer(), [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(skylume::gif::is_gif_export_cancelled(r.error()));
  EXPECT_EQ(r.error().text(), "GIF export cancelled");
  ASSERT_TRUE(file->writer().flush());
  EXPECT_EQ(gif_test::read_file(file->temp_path()), before);
  EXPECT_EQ(enc->delay_total(), delay);
}

TEST(GifFile, SizesTheFileCannotDescribeAreRefusedBeforeAllocation) {
  struct Case {
    std::uint32_t w, h;
    const char* text;
  };
  for (const Case& c : {Case{0, 10, "gif: dimensions must be > 0 (got 0x10)"},
                        Case{10, 0, "gif: dimensions must be > 0 (got 10x0)"},
                        Case{65536, 2, "gif: dimensions must be at most 65535 (got 65536x2)"},
                        Case{2, 4294967295u, "gif: dimensions must be at most 65535 (got 2x4294967295)"}}) {
    auto enc = GifFrameEncoder::create(c.w, c.h, 12, true);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().text(), c.text);
  }
  EXPECT_TRUE(GifFrameEncoder::create(65535, 1, 12, true));
}

#if !defined(__SANITIZE_ADDRESS__)
// The largest size the file allows, where memory is short: a refusal, never an exception or a crash.
TEST(GifFile, FrameBuffersThatCannotBeAllocatedAreARefusal) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{512u << 20, 512u << 20};
    setrlimit(RLIMIT_AS, &limit);
    auto enc = GifFrameEncoder::create(65535, 65535, 12, true);
    auto pipeline = GifFramePipeline::create(65535, 65535, 12, true);
    const char* text = "gif: cannot allocate frame buffers for 65535x65535";
    _exit(!enc && enc.error().text() == text && !pipeline && pipeline.error().text() == text ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(GifPartialFile, TemporaryFileLivesBesideTheDestinationUntilPublished) {
  const fs::path root = gif_test::fresh_dir("partial");
  struct Case {
    const char* name;
    fs::path dest;
  };
  const fs::path cwd = fs::current_path();
  for (const Case& c : {Case{"existing directory", root / "a.gif"},
                        Case{"missing directories are made", root / "x" / "y" / "z.gif"},
                        Case{"no directory part: the working directory", "bare.gif"}}) {
    SCOPED_TRACE(c.name);
    fs::current_path(root);  // for the bare name; the others are absolute
    const mode_t old_mask = umask(027);
    auto file = PartialGifFile::create(c.dest);
    umask(old_mask);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->temp_path().parent_path(), c.dest.has_parent_path() ? c.dest.parent_path() : fs::path("."));
    const std::string name = file->temp_path().filename().string();
    EXPECT_EQ(name.rfind(".trevalo-gif-" + std::to_string(getpid()) + "-", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(lstat(file->temp_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
    ASSERT_TRUE(skylume::gif::write_gif_header(file->writer(), 2, 2, 0));
    ASSERT_TRUE(file->complete());
    const fs::path temp = file->temp_path();
    ASSERT_TRUE(file->publish());
    EXPECT_FALSE(fs::exists(temp));
    const auto bytes = gif_test::read_file(c.dest);
    fs::current_path(cwd);
    ASSERT_EQ(bytes.size(), 13u + 19u + 1u);
    EXPECT_EQ(bytes.back(), 0x3B);
  }
  EXPECT_TRUE(fs::exists(root / "bare.gif"));
}

TEST(GifPartialFile, LeftoverNamesAreSkippedAndNeverWrittenThrough) {
  const fs::path dir = gif_test::fresh_dir("leftover");
  const fs::path target = dir / "victim.txt";
  std::ofstream(target) << "untouched";
  auto first = PartialGifFile::create(dir / "a.gif");
  ASSERT_TRUE(first);
  // The next two names are taken: a file and a symbolic link to another file.
  const std::string stem = first->temp_path().filename().string();
  const std::uint64_t n = std::stoull(stem.substr(stem.rfind('-') + 1));
  const auto name = [&](std::uint64_t k) {
    return dir / (".trevalo-gif-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".partial");
  };
  std::ofstream(name(n + 1)) << "someone else's";
  fs::create_symlink(target, name(n + 2));
  auto second = PartialGifFile::create(dir / "a.gif");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->temp_path(), name(n + 3));
  ASSERT_TRUE(skylume::gif::write_gif_header(second->writer(), 2, 2, 0));
  ASSERT_TRUE(second->complete());
  EXPECT_EQ(gif_test::read_file(target).size(), 9u);
  EXPECT_EQ(gif_test::read_file(name(n + 1)).size(), 14u);
}

TEST(GifPartialFile, DiscardRemovesTheTemporaryFileAndKeepsTheDestination) {
  const fs::path dir = gif_test::fresh_dir("discard");
  const fs::path dest = dir / "sub" / "out.gif";
  fs::create_directories(dest.parent_path());
  std::ofstream(dest) << "previous export";
  auto file = PartialGifFile::create(dest);
  ASSERT_TRUE(file);
  ASSERT_TRUE(skylume::gif::write_gif_header(file->writer(), 2, 2, 0));
  const fs::path temp = file->temp_path();
  const auto error = file->discard(skylume::gif::gif_export_cancelled());
  EXPECT_TRUE(skylume::gif::is_gif_export_cancelled(error));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(gif_test::read_file(dest).size(), 15u);
  EXPECT_EQ(partial_files_in(dest.parent_path()), 0u);
}

TEST(GifPartialFile, DirectoryThatCannotBeMadeAndUndeletableTemporaryFile) {
  const fs::path dir = gif_test::fresh_dir("blocked");
  std::ofstream(dir / "plain") << "a file where a directory is wanted";
  auto blocked = PartialGifFile::create(dir / "plain" / "out.gif");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), std::generic_category().message(ENOTDIR));

  // The temporary file is replaced by a non-empty directory: it cannot be deleted as a file.
  auto file = PartialGifFile::create(dir / "out.gif");
  ASSERT_TRUE(file);
  const fs::path temp = file->temp_path();
  fs::remove(temp);
  fs::create_directories(temp / "inner");
  const auto error = file->discard(platform::Error("walk failed"));
  EXPECT_EQ(error.text(), "could not remove partial GIF " + temp.string() + ": " +
                              std::generic_category().message(EISDIR));
}

}  // namespace

namespace {

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// Frames encoded by the pipeline, whatever its number of workers, are the bytes of the encoder that
// does one frame at a time: 70 frames take the palettes of frames 0, 30 and 60.
TEST(GifPipeline, FilesAreByteIdenticalToOneFrameAtATime) {
  constexpr std::uint32_t w = 96, h = 40, frames = 70;
  for (const bool dither : {true, false}) {
    SCOPED_TRACE(dither ? "dithered" : "nearest");
    const fs::path dir = gif_test::fresh_dir("pipeline");
    auto one = PartialGifFile::create(dir / "one.gif");
    ASSERT_TRUE(one);
    auto enc = GifFrameEncoder::create(w, h, 12, dither);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(skylume::gif::write_gif_header(one->writer(), w, h, 0));
    for (std::uint32_t k = 0; k < frames; ++k)
      ASSERT_TRUE(enc->encode(scene_frame(w, h, k), k, one->writer(), [] { return false; }));
    ASSERT_TRUE(one->complete());
    const auto expected = gif_test::read_file(one->temp_path());

    for (const unsigned workers : {1u, 3u, 0u}) {
      SCOPED_TRACE(workers);
      auto file = PartialGifFile::create(dir / ("pipelined" + std::to_string(workers) + ".gif"));
      ASSERT_TRUE(file);
      auto pipeline = GifFramePipeline::create(w, h, 12, dither, workers);
      ASSERT_TRUE(pipeline) << pipeline.error().text();
      ASSERT_TRUE(skylume::gif::write_gif_header(file->writer(), w, h, 0));
      for (std::uint32_t k = 0; k < frames; ++k) {
        auto r = (*pipeline)->encode(scene_frame(w, h, k), k, file->writer(), [] { return false; });
        ASSERT_TRUE(r) << r.error().text();
      }
      auto done = (*pipeline)->finish(file->writer(), [] { return false; });
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_TRUE(file->complete());
      EXPECT_EQ(gif_test::read_file(file->temp_path()), expected);
      EXPECT_EQ((*pipeline)->delay_total(), enc->delay_total());
    }
  }
}

// A write error, a cancellation or an encoder dropped with frames in flight: the error is the
// answer from then on, nothing more is written after a cancellation, and the workers are joined.
TEST(GifPipeline, ErrorsCancellationAndEarlyDestructionJoinTheWorkers) {
  constexpr std::uint32_t w = 96, h = 40;
  const std::size_t threads_before = threads_of_this_process();
  const auto frame = [&](std::uint32_t k) { return scene_frame(w, h, k); };
  const auto never = [] { return false; };

  {  // The file cannot take the data: the export fails with the write error.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    skylume::gif::GifFileWriter writer(fd);
    auto pipeline = GifFramePipeline::create(w, h, 12, true, 3);
    ASSERT_TRUE(pipeline);
    EXPECT_GT(threads_of_this_process(), threads_before);
    platform::Result<void> r;
    for (std::uint32_t k = 0; k < 200 && r; ++k) r = (*pipeline)->encode(frame(k), k, writer, never);
    if (r) r = (*pipeline)->finish(writer, never);
    ASSERT_FALSE(r) << "a 96x40 frame holds more than the writer's buffer";
    EXPECT_FALSE(skylume::gif::is_gif_export_cancelled(r.error()));
    const std::string text = r.error().text();
    auto again = (*pipeline)->encode(frame(200), 200, writer, never);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), text);
    EXPECT_FALSE((*pipeline)->finish(writer, never));
  }
  EXPECT_EQ(threads_of_this_process(), threads_before);

  {  // Cancelled after frame 5 was handed over: nothing more reaches the file.
    const fs::path dir = gif_test::fresh_dir("pipeline_cancel");
    auto file = PartialGifFile::create(dir / "out.gif");
    ASSERT_TRUE(file);
    auto pipeline = GifFramePipeline::create(w, h, 12, true, 3);
    ASSERT_TRUE(pipeline);
    bool cancel = false;
    const auto cancelled = [&] { return cancel; };
    for (std::uint32_t k = 0; k < 6; ++k) ASSERT_TRUE((*pipeline)->encode(frame(k), k, file->writer(), cancelled));
    cancel = true;
    ASSERT_TRUE(file->writer().flush());
    const auto before = gif_test::read_file(file->temp_path());
    const auto delay = (*pipeline)->delay_total();
    auto r = (*pipeline)->finish(file->writer(), cancelled);
    ASSERT_FALSE(r);
    EXPECT_TRUE(skylume::gif::is_gif_export_cancelled(r.error()));
    EXPECT_EQ(r.error().text(), "GIF export cancelled");
    auto again = (*pipeline)->encode(frame(6), 6, file->writer(), [] { return false; });
    ASSERT_FALSE(again);
    EXPECT_TRUE(skylume::gif::is_gif_export_cancelled(again.error()));
    ASSERT_TRUE(file->writer().flush());
    EXPECT_EQ(gif_test::read_file(file->temp_path()), before);
    EXPECT_EQ((*pipeline)->delay_total(), delay);
  }
  EXPECT_EQ(threads_of_this_process(), threads_before);

  {  // Dropped with frames queued and none written (an export that failed elsewhere).
    const fs::path dir = gif_test::fresh_dir("pipeline_drop");
    auto file = PartialGifFile::create(dir / "out.gif");
    ASSERT_TRUE(file);
    auto pipeline = GifFramePipeline::create(w, h, 12, true, 1);
    ASSERT_TRUE(pipeline);
    for (std::uint32_t k = 0; k < 3; ++k) ASSERT_TRUE((*pipeline)->encode(frame(k), k, file->writer(), never));
  }
  EXPECT_EQ(threads_of_this_process(), threads_before);
}
