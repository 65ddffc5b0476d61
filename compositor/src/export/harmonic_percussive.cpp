// Harmonic-percussive separation by median filtering of the magnitude spectrogram: a bin belongs to
// the harmonic part as far as the median of its magnitude across neighbouring frames outweighs the
// median across neighbouring bins (soft masks of their squares).
#include "compositor/src/export/harmonic_percussive.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace skylume {

namespace {

// Frames of 1024 samples (21 ms) every 512; medians over 9 frames (96 ms) and 17 bins (800 Hz).
constexpr std::size_t kSize = 1024;
// Two frames over every sample (the weight below counts on it).
constexpr std::size_t kStep = kSize / 2;
constexpr std::size_t kBins = kSize / 2 + 1;
constexpr std::size_t kAcrossTime = 9;
constexpr std::size_t kAcrossFrequency = 17;
// Bins above 16 kHz (which the AAC track does not keep) go with the harmonic part unfiltered.
constexpr std::size_t kSorted = 16000 * kSize / 48000 + 1;
static_assert(kAcrossTime < 32 && kAcrossFrequency < 32, "running_medians keeps windows of up to 31");

struct TxDeleter {
  void operator()(AVTXContext* c) const { av_tx_uninit(&c); }
};
using Tx = std::unique_ptr<AVTXContext, TxDeleter>;
struct AvFree {
  void operator()(void* p) const { av_free(p); }
};

struct Transform {
  Tx context;
  av_tx_fn run = nullptr;
};

Transform make_transform(bool inverse) {
  AVTXContext* c = nullptr;
  av_tx_fn fn = nullptr;
  const float scale = inverse ? 1.0f / static_cast<float>(kSize) : 1.0f;
  if (av_tx_init(&c, &fn, AV_TX_FLOAT_RDFT, inverse ? 1 : 0, static_cast<int>(kSize), &scale, 0) < 0 || c == nullptr)
    throw std::bad_alloc();
  return {Tx(c), fn};
}

template <class T>
std::unique_ptr<T[], AvFree> aligned(std::size_t n) {
  void* p = av_mallocz(n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], AvFree>(static_cast<T*>(p));
}

// The running median of v[k × stride], k < count, over windows of `width` centred on each k (cut
// short at the ends), written to out[k × out_stride]: a sorted copy of the window slides along.
void running_medians(const float* v, std::size_t count, std::size_t stride, std::size_t width, float* out,
                     std::size_t out_stride) {
  const std::size_t half = width / 2;
  float window[32];
  std::size_t n = 0;
  const auto insert = [&](float value) {
    std::size_t i = n++;
    while (i > 0 && window[i - 1] > value) {
      window[i] = window[i - 1];
      --i;
    }
    window[i] = value;
  };
  const auto remove = [&](float value) {
    std::size_t i = 0;
    while (i + 1 < n && window[i] != value) ++i;
    for (--n; i < n; ++i) window[i] = window[i + 1];
  };
  // In the middle, the value leaving is replaced by the one coming and moved to its rank.
  const auto replace = [&](float old_value, float value) {
    std::size_t i = 0;
    while (i + 1 < n && window[i] != old_value) ++i;
    while (i > 0 && window[i - 1] > value) {
      window[i] = window[i - 1];
      --i;
    }
    while (i + 1 < n && window[i + 1] < value) {
      window[i] = window[i + 1];
      ++i;
    }
    window[i] = value;
  };
  for (std::size_t k = 0; k <= half && k < count; ++k) insert(v[k * stride]);
  for (std::size_t k = 0; k < count; ++k) {
    out[k * out_stride] = window[n / 2];
    const bool coming = k + half + 1 < count, leaving = k >= half;
    if (coming && leaving) replace(v[(k - half) * stride], v[(k + half + 1) * stride]);
    else if (coming) insert(v[(k + half + 1) * stride]);
    else if (leaving) remove(v[(k - half) * stride]);
  }
}

// The percussive part of every channel, a block of frames at a time (with the frames around it
// that its medians across time read), so that the spectra held stay small however long the sound.
// One mask serves all channels: it is made from the power of the channels summed, so a click in
// one channel and a tone in another fall in different bins and each goes its own way.
PlanarAudio percussive_channels(const PlanarAudio& x, Transform& forward, Transform& inverse) {
  const std::size_t channels = x.size();
  const std::size_t n = channels == 0 ? 0 : x[0].size();
  // The harmonic part is summed here first, then turned into the percussive part.
  PlanarAudio percussive(channels);
  for (std::vector<float>& channel : percussive) channel.assign(n, 0.0f);
  if (n == 0) return percussive;
  // Frame f covers x[f × kStep − kSize + kStep, + kSize): every sample lies in kSize / kStep frames.
  const std::size_t frames = (n + kSize - kStep) / kStep + 1;
  const auto start_of = [](std::size_t f) {
    return static_cast<std::ptrdiff_t>(f * kStep) - static_cast<std::ptrdiff_t>(kSize - kStep);
  };
  std::vector<float> window(kSize);
  for (std::size_t j = 0; j < kSize; ++j)
    window[j] = static_cast<float>(0.5 - 0.5 * std::cos(6.283185307179586 * static_cast<double>(j) / kSize));
  auto in = aligned<float>(kSize + 2);
  auto out = aligned<float>(kSize + 2);
  // The spectrum of channel c's frame f, into `spectrum` (kBins + 1 values).
  const auto analyse = [&](std::size_t c, std::size_t f, AVComplexFloat* spectrum) {
    const std::ptrdiff_t at = start_of(f);
    const std::vector<float>& channel = x[c];
    for (std::size_t j = 0; j < kSize; ++j) {
      const std::ptrdiff_t i = at + static_cast<std::ptrdiff_t>(j);
      in[j] = i >= 0 && i < static_cast<std::ptrdiff_t>(channel.size()) ? window[j] * channel[static_cast<std::size_t>(i)] : 0.0f;
    }
    forward.run(forward.context.get(), spectrum, in.get(), sizeof(float));
  };
  constexpr std::size_t kBlock = 64;
  constexpr std::size_t kReach = kAcrossTime / 2;
  std::vector<float> magnitude((kBlock + 2 * kReach) * kBins), along_time(kBlock * kBins), across(kBins);
  // The spectra of the frames a block reads, kept from their analysis for the resynthesis (each
  // frame is transformed forward once per block, not again to be masked).
  // Each spectrum starts 64-byte aligned, as the transforms' vector code wants.
  constexpr std::size_t kKeptStride = (kBins + 1 + 7) / 8 * 8;
  const auto kept = aligned<AVComplexFloat>((kBlock + 2 * kReach) * channels * kKeptStride);
  const auto kept_spectrum = [&](std::size_t row, std::size_t c) { return kept.get() + (row * channels + c) * kKeptStride; };
  for (std::size_t first = 0; first < frames; first += kBlock) {
    const std::size_t last = std::min(frames, first + kBlock);
    // Magnitudes of the block's frames and of those its medians across time reach.
    const std::size_t from = first >= kReach ? first - kReach : 0;
    const std::size_t to = std::min(frames, last + kReach);
    for (std::size_t f = from; f < to; ++f) {
      float* row = magnitude.data() + (f - from) * kBins;
      std::fill(row, row + kBins, 0.0f);
      for (std::size_t c = 0; c < channels; ++c) {
        AVComplexFloat* spectrum = kept_spectrum(f - from, c);
        analyse(c, f, spectrum);
        for (std::size_t b = 0; b < kBins; ++b) row[b] += spectrum[b].re * spectrum[b].re + spectrum[b].im * spectrum[b].im;
      }
      for (std::size_t b = 0; b < kBins; ++b) row[b] = std::sqrt(row[b]);
    }
    // Medians across time, bin by bin (windows cut short only at the sound's ends).
    std::vector<float> medians(to - from);
    for (std::size_t b = 0; b < kSorted; ++b) {
      running_medians(magnitude.data() + b, to - from, kBins, kAcrossTime, medians.data(), 1);
      for (std::size_t f = first; f < last; ++f) along_time[(f - first) * kBins + b] = medians[f - from];
    }
    // Each frame again, its harmonic share kept (against the median across frequency), added under
    // the window.
    for (std::size_t f = first; f < last; ++f) {
      running_medians(magnitude.data() + (f - from) * kBins, kSorted, 1, kAcrossFrequency, across.data(), 1);
      for (std::size_t b = 0; b < kSorted; ++b) {
        const float t = along_time[(f - first) * kBins + b];
        const float h = t * t, p = across[b] * across[b];
        across[b] = h + p > 0.0f ? h / (h + p) : 0.5f;
      }
      const std::ptrdiff_t at = start_of(f);
      for (std::size_t c = 0; c < channels; ++c) {
        AVComplexFloat* spectrum = kept_spectrum(f - from, c);  // masked in place: read once more by nothing
        for (std::size_t b = 0; b < kSorted; ++b) {
          spectrum[b].re *= across[b];
          spectrum[b].im *= across[b];
        }
        inverse.run(inverse.context.get(), out.get(), spectrum, sizeof(AVComplexFloat));
        std::vector<float>& sum = percussive[c];
        for (std::size_t j = 0; j < kSize; ++j) {
          const std::ptrdiff_t i = at + static_cast<std::ptrdiff_t>(j);
          if (i >= 0 && i < static_cast<std::ptrdiff_t>(n)) sum[static_cast<std::size_t>(i)] += window[j] * out[j];
        }
      }
    }
  }
  // The weight the windows give each sample (the squares of the two frames over it) divides the
  // harmonic sum out; the percussive part is what is left of the sound.
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = (i + kSize - kStep) % kStep;
      const float weight = window[j] * window[j] + window[j + kStep] * window[j + kStep];
      const float sample = i < x[c].size() ? x[c][i] : 0.0f;
      percussive[c][i] = sample - (weight > 1e-6f ? percussive[c][i] / weight : 0.0f);
    }
  return percussive;
}

}  // namespace

PlanarAudio percussive_part(const PlanarAudio& x) {
  Transform forward = make_transform(false);
  Transform inverse = make_transform(true);
  return percussive_channels(x, forward, inverse);
}

}  // namespace skylume
