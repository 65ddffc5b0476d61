// The video decoder on a 10 s 1080p30 H.264 clip (made with ffmpeg on first run):
// - decode-to-texture throughput: every frame decoded, converted to NV12, written into the decoder's
//   dynamic texture and copied on the device into a private NV12 texture (what the compositor's
//   frame import does), against `ffmpeg -benchmark -i clip.mp4 -vf format=nv12 -f null -` with the
//   same (automatic) decoding threads; prints both rates and their ratio (target: at least 0.8).
//   Like is compared with like: our time is the decode loop after the file is opened, ffmpeg's is
//   the `rtime` its -benchmark prints for its transcoding loop (after start-up and probing); the
//   whole ffmpeg process's rate is printed beside it for reference;
// - the median time of 50 exact seeks to random times;
// - the render thread's time per frame in the decoder during playback, with read-ahead against
//   without it (decoding and converting on the render thread), and their ratio;
// - a paused view of a 10-minute MPEG-TS: its first frame and exact seeks, against `ffmpeg -ss`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compositor/src/media/video_decoder.hpp"

#include "bench/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using skylume::bench::run_captured;

const std::string& clip() {
  static const std::string path =
      skylume::bench::cached_ffmpeg_output("skylume-bench-decoder-1080p30-10s.mp4",
                                           {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264",
                                            "-preset", "veryfast", "-pix_fmt", "yuv420p"})
          .string();
  return path;
}

gpu::Device& device() {
  static gpu::Device d = [] {
    auto r = gpu::create_device(gpu::AdapterKind::software);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return d;
}


struct FfmpegRate {
  double loop_fps = 0;   // frames over -benchmark's rtime: the transcoding loop alone
  double whole_fps = 0;  // frames over the whole process, start-up and probing included
};

FfmpegRate ffmpeg_fps(int frames) {
  std::string text;
  const auto start = Clock::now();
  const int st = run_captured({"ffmpeg", "-nostdin", "-nostats", "-benchmark", "-i", clip(), "-vf", "format=nv12",
                               "-f", "null", "-"},
                              text);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  FfmpegRate rate;
  rate.whole_fps = frames / seconds;
  // "bench: utime=0.047s stime=0.046s rtime=0.184s"
  const auto at = text.rfind("rtime=");
  const double rtime = at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + 6, nullptr);
  if (st != 0 || !(rtime > 0.0)) {
    std::fprintf(stderr, "ffmpeg -benchmark printed no rtime (exit %d)\n", st);
    return rate;
  }
  rate.loop_fps = frames / rtime;
  return rate;
}

void BM_DecodeToTexture(benchmark::State& state) {
  gpu::Device& dev = device();
  int frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto decoder = skylume::VideoDecoder::open(clip(), dev);
    if (!decoder) {
      state.SkipWithError(decoder.error().text().c_str());
      return;
    }
    gpu::TexturePtr copy;
    frames = 0;
    const auto start = Clock::now();
    for (;;) {
      auto f = decoder->next_frame();
      if (!f) {
        state.SkipWithError(f.error().text().c_str());
        return;
      }
      if (!f->has_value()) break;
      const gpu::TextureDesc src = gpu::describe(*(*f)->texture);
      if (!copy || gpu::describe(*copy).width != src.width || gpu::describe(*copy).height != src.height) {
        gpu::TextureDesc desc = src;
        desc.usage = gpu::Usage::default_;
        desc.cpu_access = 0;
        copy = *dev.create_texture_2d(desc);
      }
      dev.copy_resource(copy, (*f)->texture);
      ++frames;
    }
    dev.flush();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  const double ours = frames / seconds;
  const FfmpegRate peer = ffmpeg_fps(frames);
  state.counters["frames"] = frames;
  state.counters["fps"] = ours;
  state.counters["ffmpeg_fps"] = peer.loop_fps;
  state.counters["ratio"] = peer.loop_fps > 0 ? ours / peer.loop_fps : 0.0;
  std::printf("decode to NV12 texture (loop after open): %.1f fps; ffmpeg -vf format=nv12 -f null (rtime, loop "
              "after probing): %.1f fps; ratio %.2f (whole ffmpeg process: %.1f fps)\n",
              ours, peer.loop_fps, peer.loop_fps > 0 ? ours / peer.loop_fps : 0.0, peer.whole_fps);
}
BENCHMARK(BM_DecodeToTexture)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RandomExactSeek(benchmark::State& state) {
  gpu::Device& dev = device();
  auto decoder = skylume::VideoDecoder::open(clip(), dev);
  if (!decoder) {
    state.SkipWithError(decoder.error().text().c_str());
    return;
  }
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> when(0.0, 9.9);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 50; ++i) {
      const double t = when(rng);
      const auto start = Clock::now();
      auto f = decoder->seek_to(t);
      const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!f || !f->has_value()) {
        state.SkipWithError("seek gave no frame");
        return;
      }
      ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
  }
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  std::printf("50 random exact seeks: median %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.back());
}
BENCHMARK(BM_RandomExactSeek)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Preview playback as the render thread sees it: each frame is peeked and committed, copied like
// the compositor's frame import, then the thread spends `render_ms` on its render (a busy loop
// standing for the compositor's work, during which a read-ahead worker decodes the next frame).
// Returns the time per frame spent in the decoder's calls (ms).
struct DecoderShare {
  double median_ms = 0, mean_ms = 0, p90_ms = 0, max_ms = 0;
};
std::optional<DecoderShare> render_thread_share(gpu::Device& dev, int read_ahead, int frames,
                                                int render_ms, std::string& error) {
  auto decoder = skylume::VideoDecoder::open(clip(), dev, skylume::preview_decoder_threads(), read_ahead);
  if (!decoder) {
    error = decoder.error().text();
    return std::nullopt;
  }
  if (auto first = decoder->seek_to(0.0); !first || !first->has_value()) {
    error = "no first frame";
    return std::nullopt;
  }
  std::vector<double> ms;
  gpu::TexturePtr copy;
  for (int i = 0; i < frames; ++i) {
    const auto start = Clock::now();
    auto peek = decoder->peek_next_time_sec();
    if (!peek || peek->kind == skylume::PeekResult::Kind::end_of_stream) break;
    auto f = decoder->commit_peek();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!f) {
      error = f.error().text();
      return std::nullopt;
    }
    const gpu::TextureDesc src = gpu::describe(*f->texture);
    if (!copy) {
      gpu::TextureDesc desc = src;
      desc.usage = gpu::Usage::default_;
      desc.cpu_access = 0;
      copy = *dev.create_texture_2d(desc);
    }
    dev.copy_resource(copy, f->texture);
    dev.flush();
    const auto render_end = Clock::now() + std::chrono::milliseconds(render_ms);
    while (Clock::now() < render_end) {
    }
  }
  if (ms.empty()) {
    error = "no frames";
    return std::nullopt;
  }
  DecoderShare share;
  for (double v : ms) share.mean_ms += v;
  share.mean_ms /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  share.median_ms = ms[ms.size() / 2];
  share.p90_ms = ms[ms.size() * 9 / 10];
  share.max_ms = ms.back();
  return share;
}

void BM_RenderThreadDecoderShare(benchmark::State& state) {
  gpu::Device& dev = device();
  constexpr int kFrames = 120;
  constexpr int kRenderMs = 12;
  std::optional<DecoderShare> inline_share, ahead_share;
  std::string error;
  for (auto _ : state) {
    inline_share = render_thread_share(dev, 0, kFrames, kRenderMs, error);
    if (inline_share) ahead_share = render_thread_share(dev, 3, kFrames, kRenderMs, error);
    if (!inline_share || !ahead_share) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(ahead_share->mean_ms / 1000.0);
  }
  state.counters["inline_ms"] = inline_share->mean_ms;
  state.counters["read_ahead_ms"] = ahead_share->mean_ms;
  for (const auto& [name, share] : {std::pair{"inline    ", *inline_share}, std::pair{"read-ahead", *ahead_share}}) {
    std::printf("render-thread time in the decoder per 1080p frame, %s: median %.2f ms, mean %.2f ms, "
                "p90 %.2f ms, max %.2f ms\n",
                name, share.median_ms, share.mean_ms, share.p90_ms, share.max_ms);
  }
  std::printf("(%d ms of render between frames) ratio inline / read-ahead: mean %.1f, p90 %.1f\n", kRenderMs,
              inline_share->mean_ms / std::max(ahead_share->mean_ms, 1e-6),
              inline_share->p90_ms / std::max(ahead_share->p90_ms, 1e-6));
}
BENCHMARK(BM_RenderThreadDecoderShare)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 10-minute MPEG-TS capture (640x360 at 30 fps, a key frame every 250 frames, as a screen
// recorder writes one; no index of its key frames in the container).
const std::string& ten_minute_ts() {
  static const std::string path =
      skylume::bench::cached_ffmpeg_output("skylume-bench-decoder-10min.ts",
                                           {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=600", "-c:v", "libx264",
                                            "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", "-f",
                                            "mpegts"})
          .string();
  return path;
}

// Seconds `ffmpeg -ss <t> -i <file> -frames:v 1 -f null -` takes, the whole process (it seeks to the
// key frame before t and decodes to t), or for the first frame without -ss.
double ffmpeg_first_frame_s(const std::string& file, std::optional<double> t) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (t) argv.insert(argv.end(), {"-ss", std::to_string(*t)});
  argv.insert(argv.end(), {"-i", file, "-frames:v", "1", "-f", "null", "-"});
  std::string text;
  const auto start = Clock::now();
  run_captured(argv, text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A paused view of a 10-minute MPEG-TS: the first frame after the open (the file is read through
// beside it, for its key frames), then seeks to random times, each to the exact frame, as a paused
// view makes them, against `ffmpeg -ss` on the same file and times (its whole process). The first
// seek may wait for the end of the reading; the file is in the page cache (made just before).
void BM_TransportStreamPausedSeek(benchmark::State& state) {
  gpu::Device& dev = device();
  const std::string& file = ten_minute_ts();
  std::mt19937 rng(20261217);
  std::uniform_real_distribution<double> when(5.0, 595.0);
  std::vector<double> times(10);
  for (double& t : times) t = when(rng);
  double first_s = 0, first_seek_s = 0;
  std::vector<double> seeks;
  for (auto _ : state) {
    seeks.clear();
    auto start = Clock::now();
    auto decoder = skylume::VideoDecoder::open(file, dev, skylume::preview_decoder_threads(), 3);
    if (!decoder) {
      state.SkipWithError(decoder.error().text().c_str());
      return;
    }
    auto first = decoder->seek_to(0.0);
    first_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!first || !first->has_value()) {
      state.SkipWithError("no first frame");
      return;
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      start = Clock::now();
      auto f = decoder->seek_to(times[i]);
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!f || !f->has_value()) {
        state.SkipWithError("seek gave no frame");
        return;
      }
      if (i == 0) first_seek_s = s;
      seeks.push_back(s);
    }
    state.SetIterationTime(first_seek_s);
  }
  std::vector<double> theirs;
  for (std::size_t i = 0; i < 5; ++i) theirs.push_back(ffmpeg_first_frame_s(file, times[i]));
  const double their_first = ffmpeg_first_frame_s(file, std::nullopt);
  std::sort(seeks.begin(), seeks.end());
  std::sort(theirs.begin(), theirs.end());
  const double ours_median = seeks[seeks.size() / 2], their_median = theirs[theirs.size() / 2];
  state.counters["first_frame_s"] = first_s;
  state.counters["first_seek_s"] = first_seek_s;
  state.counters["seek_median_s"] = ours_median;
  state.counters["seek_max_s"] = seeks.back();
  state.counters["ffmpeg_ss_median_s"] = their_median;
  std::printf("10-minute MPEG-TS: first frame %.3f s after the open (ffmpeg -frames:v 1, whole process: %.3f s); "
              "paused seeks: first %.3f s (may wait for the reading), median %.3f s, max %.3f s; ffmpeg -ss "
              "(whole process): median %.3f s; ratio median ours / ffmpeg %.2f\n",
              first_s, their_first, first_seek_s, ours_median, seeks.back(), their_median,
              ours_median / std::max(their_median, 1e-6));
}
BENCHMARK(BM_TransportStreamPausedSeek)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
