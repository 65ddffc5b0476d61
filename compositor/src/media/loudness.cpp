// Integrated loudness (BS.1770 at 48 kHz), the normalisation gain and its per-file-version cache.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "compositor/src/media/audio.hpp"

namespace skylume {

namespace {

constexpr double kChunkSeconds = 60.0;
constexpr int kMaxChunks = 1440;  // 24 hours
constexpr int kBlockSamples = 4800;  // 100 ms
constexpr std::chrono::milliseconds kStopPoll{50};

// One second-order section in transposed direct form II.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double z1 = 0.0, z2 = 0.0;
  double step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// The K-weighting of one channel: a high-shelf then a high-pass section.
struct KWeighting {
  Biquad shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
               0.73248077421585};
  Biquad highpass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
  double step(double x) { return highpass.step(shelf.step(x)); }
};

double loudness_of(double power) { return 10.0 * std::log10(power) - 0.691; }

}  // namespace

platform::Result<std::optional<double>> integrated_loudness(const std::string& path, const StopRequested& stop) {
  KWeighting filters[2];
  double power_sum = 0.0;
  int counter = 0;
  std::vector<double> blocks;

  // One chunk's samples and the streams' planes, reused by every chunk: a long file is decoded
  // without reallocating or faulting in fresh memory each minute.
  DecodedAudioRange range;
  AudioDecodeBuffers buffers;
  blocks.reserve(static_cast<std::size_t>(kChunkSeconds * kAudioRate / kBlockSamples) + 1);
  for (int k = 0; k < kMaxChunks; ++k) {
    if (stop && stop()) throw LoudnessStopped{};
    auto has_audio = decode_audio_range_into(path, kChunkSeconds * k, kChunkSeconds * k + kChunkSeconds,
                                             range, buffers);
    if (!has_audio) return std::unexpected(std::move(has_audio.error()));
    if (!*has_audio) return std::optional<double>{};
    const PlanarAudio& audio = range.audio;
    if (!audio.empty()) {
      const std::vector<float>& left = audio[0];
      const std::vector<float>* right = audio.size() > 1 ? &audio[1] : nullptr;
      for (std::size_t i = 0; i < left.size(); ++i) {
        const double x0 = left[i];
        const double x1 = (right && i < right->size()) ? static_cast<double>((*right)[i]) : 0.0;
        const double y0 = filters[0].step(x0);
        const double y1 = filters[1].step(x1);
        power_sum += y0 * y0 + y1 * y1;
        if (++counter == kBlockSamples) {
          blocks.push_back(power_sum / kBlockSamples);
          power_sum = 0.0;
          counter = 0;
        }
      }
    }
    if (!range.reached_end) break;
  }

  // 400 ms windows every 100 ms.
  std::vector<double> windows;
  for (std::size_t i = 0; i + 3 < blocks.size(); ++i)
    windows.push_back((blocks[i] + blocks[i + 1] + blocks[i + 2] + blocks[i + 3]) / 4.0);

  double kept_sum = 0.0;
  std::size_t kept = 0;
  for (double w : windows) {
    if (loudness_of(w) > -70.0) kept_sum += w, ++kept;
  }
  if (kept == 0) return std::optional<double>{};
  const double threshold = loudness_of(kept_sum / static_cast<double>(kept)) - 10.0;

  double gated_sum = 0.0;
  std::size_t gated = 0;
  for (double w : windows) {
    const double l = loudness_of(w);
    if (l > -70.0 && l > threshold) gated_sum += w, ++gated;
  }
  // Only non-finite samples (an infinite power) can leave no window above the relative gate or a
  // non-finite loudness; such a file has no measurable loudness.
  if (gated == 0) return std::optional<double>{};
  const double loudness = loudness_of(gated_sum / static_cast<double>(gated));
  if (!std::isfinite(loudness)) return std::optional<double>{};
  return std::optional<double>(loudness);
}

float measure_loudness_gain(const std::string& path, const StopRequested& stop) {
  auto loudness = integrated_loudness(path, stop);
  if (!loudness) {
    const std::string line = fmt::format("[audio] loudness of {} not measured ({}); left as recorded\n",
                                          path, loudness.error().text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0.0f;
  }
  if (!*loudness) return 0.0f;
  return static_cast<float>(std::fmin(-16.0 - **loudness, 12.0));
}

float LoudnessCache::gain(const std::string& path, const StopRequested& stop) {
  // The path must name a file whose metadata we can read; a zero byte cannot name one.
  if (path.find('\0') != std::string::npos) return 0.0f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0f;
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Key key{path, static_cast<std::uint64_t>(st.st_size), mtime_ns};

  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(mutex_);
    auto& slot = cells_[std::move(key)];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  // Measured outside the lock; other callers of this version wait here for the one measurement.
  std::unique_lock cell_lock(cell->mutex);
  const auto settled = [&] { return cell->filled || !cell->measuring; };
  if (stop) {
    // The measurement waited for may be another caller's, which this stop does not end.
    while (!cell->changed.wait_for(cell_lock, kStopPoll, settled)) {
      if (stop()) throw LoudnessStopped{};
    }
  } else {
    cell->changed.wait(cell_lock, settled);
  }
  if (cell->filled) return cell->gain;
  cell->measuring = true;
  cell_lock.unlock();
  float gain = 0.0f;
  try {
    gain = measure_(path, stop);
  } catch (...) {
    // Left fillable: the next caller (or a waiter) measures again.
    cell_lock.lock();
    cell->measuring = false;
    cell_lock.unlock();
    cell->changed.notify_all();
    throw;
  }
  cell_lock.lock();
  cell->gain = gain;
  cell->filled = true;
  cell->measuring = false;
  cell_lock.unlock();
  cell->changed.notify_all();
  return gain;
}

float clip_loudness_gain_db(const std::string& path, const StopRequested& stop) {
  // Made on first use and never destroyed: measurements may still run on worker threads while
  // static destructors run at exit.
  static LoudnessCache* const cache = new LoudnessCache(
      LoudnessCache::Measure([](const std::string& p, const StopRequested& s) { return measure_loudness_gain(p, s); }));
  try {
    return cache->gain(path, stop);
  } catch (const LoudnessStopped&) {
    return 0.0f;  // its work is abandoned; the version stays to be measured
  }
}

}  // namespace skylume
