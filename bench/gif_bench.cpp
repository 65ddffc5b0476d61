// The GIF encoder on 120 frames of a moving 854x480 scene (ffmpeg's testsrc2, made on first run),
// side by side in one run with the encoders a user would pick instead:
// - ffmpeg, a palette per frame (palettegen stats_mode=single, paletteuse new=1, Floyd–Steinberg
//   for the dithered row, none for the other), from the same raw frames;
// - gifski 1.7.1 (the npm package's bundled binary, installed into a temporary directory at run
//   time; skipped when npm cannot provide it), from the frames as PNG files.
// For each: wall seconds, file bytes and the PSNR of the decoded GIF against the source frames, and
// the time ratio against this encoder. Usage: bench_gif [frames] (default 120).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>

#include "bench/support.hpp"
#include "compositor/src/export/gif_encoder.hpp"
#include "compositor/src/export/gif_pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 854, kHeight = 480, kFps = 30;

using skylume::bench::run_quiet;

double seconds_of(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  if (run_quiet(argv) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// PSNR over all frames (RGB) of a GIF decoded by ffmpeg against the RGBA source frames.
double psnr(const fs::path& gif, const std::vector<std::uint8_t>& rgba, std::uint32_t frames, const fs::path& dir,
            std::uint32_t* decoded_frames) {
  const fs::path raw = dir / "decoded.rgb";
  if (run_quiet({"ffmpeg", "-nostdin", "-y", "-i", gif.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
           "-pix_fmt", "rgb24", raw.string()}) != 0)
    return 0;
  const auto rgb = read_all(raw);
  const std::size_t frame_rgb = std::size_t{kWidth} * kHeight * 3;
  *decoded_frames = static_cast<std::uint32_t>(rgb.size() / frame_rgb);
  const std::uint32_t n = std::min(frames, *decoded_frames);
  double se = 0;
  for (std::size_t p = 0; p < std::size_t{n} * kWidth * kHeight; ++p)
    for (int c = 0; c < 3; ++c) {
      const double d = double(rgb[3 * p + c]) - double(rgba[4 * p + c]);
      se += d * d;
    }
  const double mse = se / (double(n) * kWidth * kHeight * 3);
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

struct Row {
  std::string name;
  double seconds = -1;
  std::uintmax_t bytes = 0;
  double psnr = 0;
  std::uint32_t frames = 0;
};

// This encoder, writing the whole file as the export does (header, frames, trailer).
double ours(const std::vector<std::uint8_t>& rgba, std::uint32_t frames, bool dither, const fs::path& out) {
  const auto t0 = Clock::now();
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  skylume::gif::GifFileWriter writer(fd);
  auto enc = skylume::gif::GifFramePipeline::create(kWidth, kHeight, kFps, dither);
  if (!enc || !skylume::gif::write_gif_header(writer, kWidth, kHeight, 0)) std::exit(1);
  const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * 4;
  for (std::uint32_t k = 0; k < frames; ++k) {
    const auto* frame = rgba.data() + k * frame_bytes;
    if (!(*enc)->encode(std::vector<std::uint8_t>(frame, frame + frame_bytes), k, writer, nullptr)) std::exit(1);
  }
  if (!(*enc)->finish(writer, nullptr)) std::exit(1);
  skylume::gif::finish_gif(writer);
  if (!writer.close()) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 120;
  char tmpl[] = "/tmp/skylume-bench-gif-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const fs::path raw = dir / "frames.rgba";
  const std::string source = "testsrc2=s=" + size + ":r=" + std::to_string(kFps);
  if (run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames),
           "-pix_fmt", "rgba", "-f", "rawvideo", raw.string()}) != 0 ||
      run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames),
           (dir / "f%04d.png").string()}) != 0) {
    std::fprintf(stderr, "could not make the frames with ffmpeg\n");
    return 1;
  }
  const auto rgba = read_all(raw);
  std::printf("%u frames of %s (testsrc2), one palette per frame for the peers\n", frames, size.c_str());

  std::vector<Row> rows;
  const auto finish = [&](Row row, const fs::path& gif) {
    if (row.seconds >= 0) {
      row.bytes = fs::file_size(gif);
      row.psnr = psnr(gif, rgba, frames, dir, &row.frames);
    }
    rows.push_back(row);
  };
  for (const bool dither : {true, false}) {
    const fs::path gif = dir / (dither ? "ours_fs.gif" : "ours_nearest.gif");
    finish({dither ? "ours (Floyd-Steinberg)" : "ours (nearest)", ours(rgba, frames, dither, gif)}, gif);
  }
  for (const bool dither : {true, false}) {
    const fs::path gif = dir / (dither ? "ffmpeg_fs.gif" : "ffmpeg_none.gif");
    const std::string graph = std::string("split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=") +
                              (dither ? "floyd_steinberg" : "none");
    finish({dither ? "ffmpeg palettegen/paletteuse (FS)" : "ffmpeg palettegen/paletteuse (none)",
            seconds_of({"ffmpeg", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", size, "-r",
                        std::to_string(kFps), "-i", raw.string(), "-lavfi", graph, gif.string()})},
           gif);
  }
  // gifski from npm, into this run's temporary directory only.
  const fs::path npm_dir = dir / "npm";
  const fs::path gifski = npm_dir / "node_modules" / "gifski" / "bin" / "debian" / "gifski";
  if (run_quiet({"npm", "install", "--no-audit", "--no-fund", "--prefix", npm_dir.string(), "gifski@1.7.1"}) == 0 &&
      fs::exists(gifski)) {
    std::vector<std::string> args = {gifski.string(), "--quiet", "--fps", std::to_string(kFps), "-W",
                                     std::to_string(kWidth), "-H", std::to_string(kHeight), "-o",
                                     (dir / "gifski.gif").string()};
    for (std::uint32_t k = 1; k <= frames; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04u.png", k);
      args.push_back((dir / name).string());
    }
    finish({"gifski 1.7.1 (quality 90)", seconds_of(args)}, dir / "gifski.gif");
  } else {
    std::printf("gifski: npm could not provide gifski@1.7.1, row skipped\n");
  }

  const double base = rows.front().seconds;
  std::printf("%-38s %9s %12s %9s %7s %14s\n", "encoder", "seconds", "bytes", "PSNR dB", "frames", "time / ours FS");
  for (const Row& r : rows) {
    if (r.seconds < 0) {
      std::printf("%-38s failed\n", r.name.c_str());
      continue;
    }
    std::printf("%-38s %9.3f %12ju %9.2f %7u %14.2f\n", r.name.c_str(), r.seconds, r.bytes, r.psnr, r.frames,
                r.seconds / base);
  }
  fs::remove_all(dir);
  return 0;
}
