// The recorded picture sampled into a 1920x1080 NV12 frame on the CPU, one whole frame per
// iteration, as the export does for each frame: a 1920x1080 yuv420p picture slightly shrunk
// (scale 1.04), zoomed 1.8x (scale 0.55) and unscaled with a half-pixel origin (every output pixel
// between four texels). Beside it, for scale, swscale's SWS_BILINEAR doing a comparable
// whole-frame yuv420p -> NV12 resize into 1920x1080 (from 1997x1123, shrinking by 1.04, and from
// 1067x600, enlarging 1.8x). The "2 threads" rows split the frame into a top and a bottom rect
// sampled on two threads at once, to show what a second thread would bring. The "kernels" argument
// picks the sampler's row loops: 0 the portable scalar ones, 1 SSSE3, 2 AVX2 (the widest the
// processor runs when it lacks the one asked for); the export runs the widest.
//
// The motion-blur trail: the typical frame of a zoom with motion blur, the picture zoomed 1.8x and
// zooming on by 3% a frame around a point near the middle (the output's edges moving 15 to 37 px),
// strength 0.5, 8 taps: most pixels take 8 samples, the middle fewer (the "samples" counter is the
// average). BM_TrailFrameStill samples the same frame without its trail (sample_picture through
// the trail's lambda-0 mapping), so that the ratio of the two is visible.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>

#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/media/trail_sampler.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

FramePtr noise_frame(AVPixelFormat format, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) {
    std::fprintf(stderr, "av_frame_get_buffer failed\n");
    std::exit(1);
  }
  std::uint32_t state = 12345;
  const int planes = format == AV_PIX_FMT_NV12 ? 2 : 3;
  for (int p = 0; p < planes; ++p) {
    const int rows = p == 0 ? height : (height + 1) / 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < f->linesize[p]; ++x) {
        state = state * 1664525u + 1013904223u;
        f->data[p][y * f->linesize[p] + x] = std::uint8_t((x + y + (state >> 26)) & 0xff);
      }
  }
  return f;
}

// A mapping of the whole output onto the picture's centre at `scale` (texels per output pixel).
skylume::PictureMapping centred(double scale, double extra_origin) {
  return {{kWidth / 2.0 - kWidth / 2.0 * scale + extra_origin, scale},
          {kHeight / 2.0 - kHeight / 2.0 * scale + extra_origin, scale}};
}

// Times `sample` over the whole frame (state.range(0) 1) or over its halves on two threads.
template <typename Sample>
void time_frames(benchmark::State& state, const AVFrame& out, Sample sample, const char* failure) {
  const skylume::PixelRect whole[] = {{0, 0, kWidth, kHeight}};
  const skylume::PixelRect top[] = {{0, 0, kWidth, kHeight / 2}};
  const skylume::PixelRect bottom[] = {{0, kHeight / 2, kWidth, kHeight}};
  const int threads = int(state.range(0));
  for (auto _ : state) {
    bool ok = true;
    if (threads == 1) {
      ok = sample(whole);
    } else {
      bool ok_bottom = true;
      std::thread helper([&] { ok_bottom = sample(bottom); });
      ok = sample(top);
      helper.join();
      ok = ok && ok_bottom;
    }
    if (!ok) {
      state.SkipWithError(failure);
      break;
    }
    benchmark::DoNotOptimize(out.data[0][0]);
  }
}

void run_sampler(benchmark::State& state, double scale, double extra_origin) {
  const FramePtr picture = noise_frame(AV_PIX_FMT_YUV420P, kWidth, kHeight);
  const FramePtr out = noise_frame(AV_PIX_FMT_NV12, kWidth, kHeight);
  const skylume::PictureMapping mapping = centred(scale, extra_origin);
  const auto kernels = skylume::detail::SamplerKernels(state.range(1));
  const auto sample = [&](std::span<const skylume::PixelRect> rects) {
    return skylume::detail::sample_picture_with(kernels, *picture, mapping, *out, rects).has_value();
  };
  time_frames(state, *out, sample, "sample_picture failed");
  state.SetItemsProcessed(state.iterations());
}

// The zoom: 1.8x now, 3% less one frame earlier, around the output point (800, 500).
skylume::TrailAxis zoom_axis(double fixed, double content_at_fixed, double now_size, double picture_size) {
  const double prev_size = now_size / 1.03;
  return {fixed - content_at_fixed * now_size, now_size, fixed - content_at_fixed * prev_size, prev_size, 0,
          picture_size};
}
const skylume::PictureTrail kZoomTrail{zoom_axis(800, 0.45, 1.8 * kWidth, kWidth),
                                       zoom_axis(500, 0.48, 1.8 * kHeight, kHeight), 0.5, 8};

// The average number of samples a luma pixel of the frame takes.
double average_samples(const skylume::PictureTrail& t) {
  const auto q = [&](const skylume::TrailAxis& a, double p) {
    const double pos = a.now_pos + t.strength * (a.prev_pos - a.now_pos);
    const double size = a.now_size + t.strength * (a.prev_size - a.now_size);
    return a.now_pos + (p - pos) / size * a.now_size;
  };
  double total = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double trail = std::hypot(q(t.x, x + 0.5) - (x + 0.5), q(t.y, y + 0.5) - (y + 0.5));
      total += t.taps > 2 && trail + 1 < t.taps ? std::max(2, int(std::ceil(trail)) + 1) : t.taps;
    }
  return total / (double(kWidth) * kHeight);
}

void BM_TrailZoom18(benchmark::State& state) {
  const FramePtr picture = noise_frame(AV_PIX_FMT_YUV420P, kWidth, kHeight);
  const FramePtr out = noise_frame(AV_PIX_FMT_NV12, kWidth, kHeight);
  const auto kernels = skylume::detail::SamplerKernels(state.range(1));
  const auto sample = [&](std::span<const skylume::PixelRect> rects) {
    return skylume::detail::sample_picture_trail_with(kernels, *picture, kZoomTrail, *out, rects).has_value();
  };
  time_frames(state, *out, sample, "sample_picture_trail failed");
  static const double samples = average_samples(kZoomTrail);
  state.counters["samples"] = samples;
  state.SetItemsProcessed(state.iterations());
}

void BM_TrailFrameStill(benchmark::State& state) {
  const FramePtr picture = noise_frame(AV_PIX_FMT_YUV420P, kWidth, kHeight);
  const FramePtr out = noise_frame(AV_PIX_FMT_NV12, kWidth, kHeight);
  const auto kernels = skylume::detail::SamplerKernels(state.range(1));
  const auto axis = [](const skylume::TrailAxis& a) {
    return skylume::SampleAxis{a.texel_origin - a.now_pos * a.texel_span / a.now_size, a.texel_span / a.now_size};
  };
  const skylume::PictureMapping mapping{axis(kZoomTrail.x), axis(kZoomTrail.y)};
  const skylume::PixelRect whole[] = {{0, 0, kWidth, kHeight}};
  for (auto _ : state) {
    if (!skylume::detail::sample_picture_with(kernels, *picture, mapping, *out, whole).has_value()) {
      state.SkipWithError("sample_picture failed");
      break;
    }
    benchmark::DoNotOptimize(out->data[0][0]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SampleShrink104(benchmark::State& state) { run_sampler(state, 1.04, 0); }
void BM_SampleZoom18(benchmark::State& state) { run_sampler(state, 0.55, 0); }
void BM_SampleHalfPixelOrigin(benchmark::State& state) { run_sampler(state, 1.0, 0.5); }

void run_swscale(benchmark::State& state, int source_width, int source_height) {
  const FramePtr picture = noise_frame(AV_PIX_FMT_YUV420P, source_width, source_height);
  const FramePtr out = noise_frame(AV_PIX_FMT_NV12, kWidth, kHeight);
  SwsContext* sws = sws_getContext(source_width, source_height, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  for (auto _ : state) {
    sws_scale(sws, picture->data, picture->linesize, 0, source_height, out->data, out->linesize);
    benchmark::DoNotOptimize(out->data[0][0]);
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
}

void BM_SwscaleShrink104(benchmark::State& state) { run_swscale(state, 1997, 1123); }
void BM_SwscaleZoom18(benchmark::State& state) { run_swscale(state, 1067, 600); }

}  // namespace

// One thread with each kind of row loops, and two threads with the widest.
void sampler_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "kernels"});
  for (int kernels = 0; kernels <= 2; ++kernels) b->Args({1, kernels});
  b->Args({2, 2});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SampleShrink104)->Apply(sampler_args);
BENCHMARK(BM_SampleZoom18)->Apply(sampler_args);
BENCHMARK(BM_SampleHalfPixelOrigin)->Apply(sampler_args);
BENCHMARK(BM_TrailZoom18)->Apply(sampler_args);
BENCHMARK(BM_TrailFrameStill)->ArgNames({"threads", "kernels"})->Args({1, 0})->Args({1, 2})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwscaleShrink104)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwscaleZoom18)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
