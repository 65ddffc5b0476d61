// Integrated loudness (BS.1770 at 48 kHz), the normalisation gain and its per-file-version cache.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "compositor/src/media/audio.hpp"

namespace skylume {

namespace {

constexpr double kLongestSeconds = 24.0 * 3600.0;
constexpr std::size_t kReadSamples = 48000;  // read a second at a time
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
  void rest() { shelf.z1 = shelf.z2 = highpass.z1 = highpass.z2 = 0.0; }
};

double loudness_of(double power) { return 10.0 * std::log10(power) - 0.691; }

// The mean K-weighted power of every 100 ms block of the sound.
class BlockPowers {
public:
  void add(const float* left, const float* right, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double y0 = filters_[0].step(left[i]);
      const double y1 = filters_[1].step(right[i]);
      power_sum_ += y0 * y0 + y1 * y1;
      if (++counter_ == kBlockSamples) {
        blocks_.push_back(power_sum_ / kBlockSamples);
        power_sum_ = 0.0;
        counter_ = 0;
      }
    }
  }

  // `n` samples of silence, in a time that does not depend on `n`. The first 0.4 s are fed as
  // zeros, so that the filters ring out and every window reaching into the silence is whole; after
  // that the silence only adds silent blocks, which the absolute gate leaves out, and four of them
  // (enough for the windows that reach back into it from the sound after) stand for them all.
  void add_silence(std::uint64_t n) {
    static const std::vector<float> zeros(4 * kBlockSamples, 0.0f);
    const std::size_t fed = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
    add(zeros.data(), zeros.data(), fed);
    n -= fed;
    if (n == 0) return;
    const std::uint64_t total = static_cast<std::uint64_t>(counter_) + n;
    const std::uint64_t whole = total / kBlockSamples;
    if (whole > 0) {
      blocks_.push_back(power_sum_ / kBlockSamples);
      power_sum_ = 0.0;
      for (std::uint64_t i = 1; i < std::min<std::uint64_t>(whole, 4); ++i) blocks_.push_back(0.0);
    }
    counter_ = static_cast<int>(total % kBlockSamples);
    for (KWeighting& f : filters_) f.rest();
  }

  const std::vector<double>& blocks() const { return blocks_; }

private:
  KWeighting filters_[2];
  double power_sum_ = 0.0;
  int counter_ = 0;
  std::vector<double> blocks_;
};

}  // namespace

platform::Result<std::optional<double>> integrated_loudness(const std::string& path, const StopRequested& stop) {
  // The file read once in order; a jump forward in its sound's stamps is passed over, not decoded
  // as silence, so its length costs neither time nor memory.
  auto opened = AudioRangeReader::open(path, 0.0, kLongestSeconds);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<double>{};
  AudioRangeReader& reader = **opened;
  BlockPowers powers;
  std::vector<float> left(kReadSamples), right(kReadSamples);
  for (;;) {
    if (stop && stop()) throw LoudnessStopped{};
    auto quiet = reader.skip_silence(reader.length());
    if (!quiet) return std::unexpected(std::move(quiet.error()));
    if (*quiet > 0) {
      powers.add_silence(*quiet);
      continue;
    }
    auto n = reader.read(left.data(), right.data(), kReadSamples);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    powers.add(left.data(), right.data(), *n);
  }
  const std::vector<double>& blocks = powers.blocks();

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
