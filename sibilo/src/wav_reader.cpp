#include "wav_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log.hpp"

namespace sibilo {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A little-endian reader over a stdio stream. Once a read comes up short the stream counts as
// failed; bytes it could not deliver read as zero.
class Stream {
 public:
  explicit Stream(std::FILE* file) : file_(file) {}

  bool failed() const { return failed_; }

  // Returns how many bytes arrived; the rest of `out` is zeroed.
  size_t read(void* out, size_t size) {
    const size_t got = std::fread(out, 1, size, file_);
    if (got < size) {
      std::memset(static_cast<unsigned char*>(out) + got, 0, size - got);
      failed_ = true;
    }
    return got;
  }

  uint16_t u16() {
    unsigned char b[2];
    read(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }

  uint32_t u32() {
    unsigned char b[4];
    read(b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }

  void skip(uint64_t bytes) {
    if (bytes == 0 || failed_) return;
    // Seeking past the end is allowed; the next read then comes up short.
    if (fseeko(file_, static_cast<off_t>(std::min<uint64_t>(bytes, INT64_MAX)), SEEK_CUR) != 0) failed_ = true;
  }

  // Bytes between the current position and the end of the file.
  uint64_t remaining() const {
    struct stat st {};
    const off_t here = ftello(file_);
    if (here < 0 || fstat(fileno(file_), &st) != 0 || st.st_size < here) return 0;
    return static_cast<uint64_t>(st.st_size - here);
  }

 private:
  std::FILE* file_;
  bool failed_ = false;
};

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
};

}  // namespace

bool read_wav_pcm16(const std::string& path, std::vector<float>& samples, int32_t& sample_rate,
                    int32_t& channels) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    log_line("cannot open " + path);
    return false;
  }
  return read_wav_pcm16(file.get(), path, samples, sample_rate, channels);
}

bool read_wav_pcm16(std::FILE* file, const std::string& path, std::vector<float>& samples,
                    int32_t& sample_rate, int32_t& channels) {
  const std::optional<WavLayout> layout = locate_wav_pcm16(file, path);
  if (!layout) return false;
  read_wav_samples(file, *layout, samples);
  sample_rate = layout->sample_rate;
  channels = layout->channels;
  return true;
}

std::optional<WavLayout> locate_wav_pcm16(std::FILE* file, const std::string& path) {
  Stream in(file);

  std::array<char, 4> id{};
  if (in.read(id.data(), 4) < 4 || std::memcmp(id.data(), "RIFF", 4) != 0) {
    log_line("not RIFF");
    return std::nullopt;
  }
  in.u32();  // RIFF size: not trusted, the chunks are walked instead
  if (in.read(id.data(), 4) < 4 || std::memcmp(id.data(), "WAVE", 4) != 0) {
    log_line("not WAVE");
    return std::nullopt;
  }

  Format format;
  bool have_format = false;
  while (!in.failed()) {
    if (in.read(id.data(), 4) < 4) break;
    const uint32_t size = in.u32();  // zero when it could not be read

    if (std::memcmp(id.data(), "fmt ", 4) == 0) {
      if (size < 16) {
        log_line("invalid fmt chunk size: " + std::to_string(size));
        return std::nullopt;
      }
      Format f;
      f.tag = in.u16();
      f.channels = in.u16();
      if (f.channels == 0) {
        log_line("invalid fmt_channels: 0");
        return std::nullopt;
      }
      f.sample_rate = in.u32();
      in.u32();  // byte rate
      in.u16();  // block align
      f.bits = in.u16();
      // Extension bytes; unlike other chunks, no pad byte follows the format chunk here.
      in.skip(size - 16u);
      format = f;
      have_format = true;
      continue;
    }

    if (std::memcmp(id.data(), "data", 4) == 0) {
      if (!have_format || format.tag != 1 || format.bits != 16 || format.channels == 0) {
        log_line("expected PCM16, got format=" + std::to_string(format.tag) + " bits=" +
                 std::to_string(format.bits) + " channels=" + std::to_string(format.channels));
        return std::nullopt;
      }
      const uint64_t frame_bytes = 2u * format.channels;
      // Only the whole frames that are really there: a placeholder size (0x7FFFF000 from a stream
      // writer) must not turn into a 2 GB allocation.
      const uint64_t present = std::min<uint64_t>(size, in.remaining());
      const off_t here = ftello(file);
      if (here < 0) {
        log_line("cannot read " + path);
        return std::nullopt;
      }
      WavLayout layout;
      layout.sample_rate = static_cast<int32_t>(format.sample_rate);
      layout.channels = static_cast<int32_t>(format.channels);
      layout.data_offset = static_cast<uint64_t>(here);
      layout.frames = present / frame_bytes;
      return layout;
    }

    in.skip(static_cast<uint64_t>(size) + (size & 1u));
  }

  log_line("data chunk not found in " + path);
  return std::nullopt;
}

void read_wav_samples(std::FILE* file, const WavLayout& layout, std::vector<float>& samples) {
  const uint64_t frames = layout.frames;
  const auto channels = static_cast<uint16_t>(layout.channels);
  const uint64_t frame_bytes = 2u * channels;
  std::vector<float> out(frames);
  Stream in(file);
  if (fseeko(file, static_cast<off_t>(layout.data_offset), SEEK_SET) != 0) {
    samples = std::move(out);  // nothing could be read: zeros, as from a file that shrank
    return;
  }
  const float scale = 1.0f / 32768.0f;
  const float count = static_cast<float>(channels);
  std::vector<unsigned char> block;
  constexpr uint64_t frames_per_block = 16384;
  for (uint64_t first = 0; first < frames; first += frames_per_block) {
    const uint64_t n = std::min(frames_per_block, frames - first);
    block.resize(n * frame_bytes);
    in.read(block.data(), block.size());  // a file that shrank meanwhile reads as zeros
    const unsigned char* p = block.data();
    for (uint64_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (uint16_t c = 0; c < channels; ++c, p += 2) {
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        sum += static_cast<float>(s) * scale;
      }
      out[first + i] = sum / count;
    }
  }
  samples = std::move(out);
}

}  // namespace sibilo
