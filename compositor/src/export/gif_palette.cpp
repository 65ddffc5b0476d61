#include "compositor/src/export/gif_palette.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <bit>
#include <cstring>
#include <cassert>
#include <limits>
#include <vector>

namespace skylume::gif {

namespace {

struct ColorCount {
  std::uint8_t rgb[3];
  std::uint32_t count;
};

// A box of distinct colours with its per-channel ranges, computed once when the box is made.
struct ColorBox {
  std::vector<ColorCount> entries;
  int range[3] = {0, 0, 0};
  int spread = 0;

  explicit ColorBox(std::vector<ColorCount> e) : entries(std::move(e)) {
    for (int c = 0; c < 3; ++c) {
      int lo = 255, hi = 0;
      for (const ColorCount& cc : entries) {
        lo = std::min<int>(lo, cc.rgb[c]);
        hi = std::max<int>(hi, cc.rgb[c]);
      }
      range[c] = entries.empty() ? 0 : hi - lo;
    }
    spread = std::max({range[0], range[1], range[2]});
  }
};

// The distinct colours of the frame with their counts, in order of first appearance (a fixed order,
// so that an export is reproducible: the stable sorts below keep it among equal channel values).
std::vector<ColorCount> count_colors(std::span<const std::uint8_t> rgba) {
  const std::size_t pixels = rgba.size() / 4;
  std::size_t capacity = std::bit_ceil(std::max<std::size_t>(1024, pixels * 2));
  capacity = std::min<std::size_t>(capacity, std::size_t{1} << 25);  // at most 2^24 colours exist
  const std::size_t mask = capacity - 1;
  // Slot: colour + 1 in the high 32 bits (0 = free), position in `colors` in the low 32 bits.
  std::vector<std::uint64_t> slots(capacity, 0);
  std::vector<ColorCount> colors;
  std::uint32_t last_key = 0xFFFFFFFFu;
  std::size_t last_pos = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t* px = rgba.data() + 4 * p;
    const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
    if (key == last_key) {  // runs of one colour are the common case on screen content
      ++colors[last_pos].count;
      continue;
    }
    std::size_t h = (key * 0x9E3779B1u) & mask;
    for (;;) {
      const std::uint64_t slot = slots[h];
      if (slot == 0) {
        slots[h] = (std::uint64_t{key + 1} << 32) | colors.size();
        last_pos = colors.size();
        colors.push_back(ColorCount{{px[0], px[1], px[2]}, 1});
        break;
      }
      if ((slot >> 32) == key + 1) {
        last_pos = static_cast<std::uint32_t>(slot);
        ++colors[last_pos].count;
        break;
      }
      h = (h + 1) & mask;
    }
    last_key = key;
  }
  return colors;
}

std::array<std::uint8_t, 3> mean_color(const ColorBox& box) {
  std::uint64_t sum[3] = {0, 0, 0};
  std::uint64_t total = 0;
  for (const ColorCount& cc : box.entries) {
    for (int c = 0; c < 3; ++c) sum[c] += std::uint64_t{cc.rgb[c]} * cc.count;
    total += cc.count;
  }
  std::array<std::uint8_t, 3> rgb{0, 0, 0};
  if (total == 0) return rgb;
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>(sum[c] / total);
  return rgb;
}

}  // namespace

Palette build_median_cut_palette(std::span<const std::uint8_t> rgba) {
  Palette palette{};
  std::vector<ColorCount> colors = count_colors(rgba);
  if (colors.empty()) return palette;

  std::vector<ColorBox> boxes;
  boxes.reserve(256);
  boxes.emplace_back(std::move(colors));
  while (boxes.size() <= 255) {
    std::size_t chosen = boxes.size();
    int best_spread = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].entries.size() < 2) continue;
      if (boxes[i].spread > best_spread) {  // strictly larger: the first of equal boxes wins
        best_spread = boxes[i].spread;
        chosen = i;
      }
    }
    if (chosen == boxes.size()) break;

    const int* r = boxes[chosen].range;
    const int channel = (r[0] >= r[1] && r[0] >= r[2]) ? 0 : (r[1] < r[2] ? 2 : 1);
    std::vector<ColorCount> entries = std::move(boxes[chosen].entries);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(chosen));

    std::uint64_t total = 0;
    for (const ColorCount& cc : entries) total += cc.count;
    const std::uint64_t half = total / 2;
    std::stable_sort(entries.begin(), entries.end(), [channel](const ColorCount& a, const ColorCount& b) {
      return a.rgb[channel] < b.rgb[channel];
    });
    const std::size_t n = entries.size();
    std::size_t k = n;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
      running += entries[i].count;
      if (running >= half) {
        k = i + 1;
        break;
      }
    }
    const std::size_t split = std::clamp<std::size_t>(k, 1, n - 1);
    std::vector<ColorCount> upper(entries.begin() + static_cast<std::ptrdiff_t>(split), entries.end());
    entries.resize(split);
    boxes.emplace_back(std::move(entries));
    boxes.emplace_back(std::move(upper));
  }

  for (std::size_t m = 0; m < 256; ++m) {
    const ColorBox& box = m < boxes.size() ? boxes[m] : boxes[0];
    const auto rgb = mean_color(box);
    for (int c = 0; c < 3; ++c) palette[3 * m + c] = rgb[c];
  }
  return palette;
}

namespace {

// The palette split into channel planes, for searches that compute all 256 distances at once.
template <typename T>
struct PalettePlanes {
  alignas(64) T r[256];
  alignas(64) T g[256];
  alignas(64) T b[256];
  explicit PalettePlanes(const Palette& p) {
    for (int i = 0; i < 256; ++i) {
      r[i] = static_cast<T>(p[3 * i]);
      g[i] = static_cast<T>(p[3 * i + 1]);
      b[i] = static_cast<T>(p[3 * i + 2]);
    }
  }
};

// Eight palette entries per step in vector lanes. Each lane keeps its smallest distance and the
// index where it first met it (strictly smaller replaces, and a lane sees its indices in increasing
// order); the lanes are then merged by smallest distance, then lowest index. The result is exactly
// the sequential search's: the lowest index among the smallest distances. Each distance is
// computed with the same operations in the same order as one at a time (no contraction into FMA).
typedef float FloatLanes __attribute__((vector_size(32)));
typedef std::int32_t IntLanes __attribute__((vector_size(32)));
using LaneIndex = IntLanes;

// Eight entries of one channel plane into lanes.
template <typename V, typename T>
inline void load(V& v, const T* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename T, typename V>
std::uint8_t merge_lanes(const V& best, const LaneIndex& best_index) {
  T m = best[0];
  std::int32_t at = best_index[0];
  for (int l = 1; l < 8; ++l) {
    if (best[l] < m || (best[l] == m && best_index[l] < at)) {
      m = best[l];
      at = best_index[l];
    }
  }
  return static_cast<std::uint8_t>(at);
}

// Integer squared distance, accumulated as dR² + dG² + dB².
inline std::uint8_t nearest_int(const PalettePlanes<std::int32_t>& p, std::int32_t r, std::int32_t g,
                                std::int32_t b) {
  using V = IntLanes;
  const V vr = V{} + r, vg = V{} + g, vb = V{} + b;
  V best = V{} + std::numeric_limits<std::int32_t>::max();
  LaneIndex best_index = {0, 1, 2, 3, 4, 5, 6, 7};
  LaneIndex index = best_index;
  for (int i = 0; i < 256; i += 8) {
    V pr, pg, pb;
    load(pr, p.r + i);
    load(pg, p.g + i);
    load(pb, p.b + i);
    const V dr = vr - pr, dg = vg - pg, db = vb - pb;
    const V d = dr * dr + dg * dg + db * db;
    const V smaller = d < best;
    best = smaller ? d : best;
    best_index = smaller ? index : best_index;
    index += 8;
  }
  return merge_lanes<std::int32_t>(best, best_index);
}

// Single-precision squared distance, (dR² + dG²) + dB².
inline std::uint8_t nearest_float(const PalettePlanes<float>& p, float r, float g, float b) {
  using V = FloatLanes;
  const V vr = V{} + r, vg = V{} + g, vb = V{} + b;
  V best = V{} + std::numeric_limits<float>::infinity();
  LaneIndex best_index = {0, 1, 2, 3, 4, 5, 6, 7};
  LaneIndex index = best_index;
  for (int i = 0; i < 256; i += 8) {
    V pr, pg, pb;
    load(pr, p.r + i);
    load(pg, p.g + i);
    load(pb, p.b + i);
    const V dr = vr - pr, dg = vg - pg, db = vb - pb;
    const V d = (dr * dr + dg * dg) + db * db;
    const LaneIndex smaller = d < best;
    best = smaller ? d : best;
    best_index = smaller ? index : best_index;
    index += 8;
  }
  return merge_lanes<float>(best, best_index);
}

}  // namespace

// Built for AVX2 and for the baseline, chosen at load time; both give the same indices.
__attribute__((target_clones("avx2", "default")))
void map_nearest(std::span<const std::uint8_t> rgba, const Palette& palette, std::span<std::uint8_t> indices) {
  assert(rgba.size() / 4 == indices.size());
  const PalettePlanes<std::int32_t> planes(palette);
  std::uint32_t last_key = 0xFFFFFFFFu;
  std::uint8_t last_index = 0;
  for (std::size_t p = 0; p < indices.size(); ++p) {
    const std::uint8_t* px = rgba.data() + 4 * p;
    const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
    if (key != last_key) {  // the same colour always maps to the same entry
      last_index = nearest_int(planes, px[0], px[1], px[2]);
      last_key = key;
    }
    indices[p] = last_index;
  }
}

namespace {

// The last search of a row, reused when a pixel's value is exactly the same (flat areas without
// error).
struct RowCache {
  float v[3] = {-1.0f, -1.0f, -1.0f};
  std::uint8_t index = 0;
};

// Pixels [x0, x1) of one row: `cur` holds the error carried to this row (and gains this row's 7/16
// shares), `next` gains the shares of the row below.
__attribute__((target_clones("avx2", "default")))
void dither_span(const std::uint8_t* row, std::uint8_t* out, float* cur, float* next, std::size_t x0, std::size_t x1,
                 std::size_t w, const PalettePlanes<float>& planes, RowCache& cache) {
  for (std::size_t x = x0; x < x1; ++x) {
    float v[3];
    for (int c = 0; c < 3; ++c) {
      const float s = static_cast<float>(row[4 * x + c]) + cur[3 * x + c];
      v[c] = std::clamp(s, 0.0f, 255.0f);
    }
    if (v[0] != cache.v[0] || v[1] != cache.v[1] || v[2] != cache.v[2]) {
      cache.index = nearest_float(planes, v[0], v[1], v[2]);
      cache.v[0] = v[0];
      cache.v[1] = v[1];
      cache.v[2] = v[2];
    }
    const std::uint8_t i = cache.index;
    out[x] = i;
    const float e[3] = {v[0] - planes.r[i], v[1] - planes.g[i], v[2] - planes.b[i]};
    for (int c = 0; c < 3; ++c) {
      if (x + 1 < w) {
        cur[3 * (x + 1) + c] += e[c] * 0.4375f;
        next[3 * (x + 1) + c] += e[c] * 0.0625f;
      }
      if (x > 0) next[3 * (x - 1) + c] += e[c] * 0.1875f;
      next[3 * x + c] += e[c] * 0.3125f;
    }
  }
}

// How far one wavefront thread has got, counted in pixels over the rows in frame order (pixel x of
// row y is y × width + x, so the count only grows as the thread moves down the frame), and a way for
// the thread of the next band of rows to wait for it without spinning: on a busy machine a waiter
// that keeps polling takes the processor from the very thread it waits for.
// Thread-safety: publish() from the owning thread only, wait_for() from the one thread that follows
// it.
class Progress {
 public:
  // Everything the owner wrote before this call is visible to a waiter that sees `pixels`.
  void publish(std::uint64_t pixels) {
    pixels_.store(pixels, std::memory_order_seq_cst);
    // Paired with wait_for(): either the waiter sees the new count, or this sees its request.
    if (wanted_.load(std::memory_order_seq_cst) <= pixels) {
      { const std::lock_guard lock(mutex_); }  // the waiter is now asleep or has seen the count
      woken_.notify_one();
    }
  }

  // Returns once the count reaches `needed`: polls for a few steps' time of the owner (when both
  // threads have a processor, the owner is about to get there), then sleeps until woken.
  void wait_for(std::uint64_t needed) {
    if (pixels_.load(std::memory_order_acquire) >= needed) return;
    const auto poll_until = std::chrono::steady_clock::now() + kPollTime;
    do {
      for (int k = 0; k < 64; ++k) {
        if (pixels_.load(std::memory_order_acquire) >= needed) return;
        relax();
      }
    } while (std::chrono::steady_clock::now() < poll_until);
    std::unique_lock lock(mutex_);
    wanted_.store(needed, std::memory_order_seq_cst);
    woken_.wait(lock, [&] { return pixels_.load(std::memory_order_seq_cst) >= needed; });
    wanted_.store(kNobody, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint64_t kNobody = std::numeric_limits<std::uint64_t>::max();
  // A few times what one step of a band (a 32-pixel chunk of each of its rows) takes on a free
  // processor.
  static constexpr std::chrono::microseconds kPollTime{50};

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<std::uint64_t> pixels_{0};
  std::atomic<std::uint64_t> wanted_{kNobody};  // the count a sleeping waiter needs, or kNobody
  std::mutex mutex_;
  std::condition_variable woken_;
};

// Rows in a wavefront: each row has its own error buffer (row y + 1's is where row y spreads its
// lower shares), and row y handles pixel x only once row y - 1 has finished pixel x + 2, the last
// one to touch the entries that pixel x reads (x) and writes in its own row (x + 1). Every entry
// then receives the same additions in the same order as in the one-row-at-a-time loop, so the
// indices are identical. The rows go to the threads in bands of kBand rows, in turn; a thread steps
// through its band diagonally, each step doing the next chunk of every row it has started, top row
// first (each row one chunk behind the row above), and waits only on the band above's last row:
// a thread that finds the band above behind sleeps less often, and has more work of its own
// between waits, than one that follows a single row.
// `errors` holds (h + 1) rows of 3 × w floats, all zero.
void dither_wavefront(std::span<const std::uint8_t> rgba, std::size_t w, std::size_t h,
                      const PalettePlanes<float>& planes, std::span<std::uint8_t> indices, std::span<float> errors,
                      unsigned threads) {
  constexpr std::size_t kChunk = 32;
  // Rows a thread takes at a time: its wait is for the last row of the band above, once a step of
  // its own band, which does a chunk of each of its rows. Larger bands sleep less but leave the
  // threads idle longer while each frame's bands start one after the other.
  constexpr std::size_t kBand = 4;
  // One per thread, each on cache lines of its own.
  struct alignas(64) Slot {
    Progress progress;
  };
  std::unique_ptr<Slot[]> slots(new Slot[threads]);
  const std::size_t chunks = (w + kChunk - 1) / kChunk;
  const auto work = [&](unsigned t) {
    Progress& mine = slots[t].progress;
    Progress& above = slots[(t + threads - 1) % threads].progress;
    RowCache caches[kBand];
    for (std::size_t y0 = std::size_t{t} * kBand; y0 < h; y0 += std::size_t{threads} * kBand) {
      const std::size_t rows = std::min(kBand, h - y0);
      for (RowCache& c : caches) c = RowCache{};
      for (std::size_t step = 0; step < chunks + rows - 1; ++step) {
        if (y0 > 0 && step < chunks) {  // the band's top row starts chunk `step`
          const std::size_t x1 = std::min(w, (step + 1) * kChunk);
          above.wait_for(std::uint64_t{y0 - 1} * w + std::min(w, x1 + 2));
        }
        for (std::size_t i = 0; i < rows; ++i) {
          if (step < i || step - i >= chunks) continue;
          const std::size_t y = y0 + i, x0 = (step - i) * kChunk, x1 = std::min(w, x0 + kChunk);
          float* cur = errors.data() + 3 * w * y;
          dither_span(rgba.data() + 4 * w * y, indices.data() + w * y, cur, cur + 3 * w, x0, x1, w, planes, caches[i]);
        }
        if (step + 1 >= rows) {  // the band's last row has finished chunk step + 1 - rows
          const std::size_t last = y0 + rows - 1;
          mine.publish(std::uint64_t{last} * w + std::min(w, (step + 2 - rows) * kChunk));
        }
      }
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
}

}  // namespace

void map_floyd_steinberg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const Palette& palette, std::span<std::uint8_t> indices, std::span<float> errors,
                         unsigned threads) {
  const std::size_t w = width;
  assert(rgba.size() == 4 * w * height && indices.size() == w * height);
  assert(errors.size() >= (threads == 1 ? floyd_steinberg_serial_error_floats(width)
                                          : floyd_steinberg_error_floats(width, height)));
  const PalettePlanes<float> planes(palette);
  if (threads == 0) {
    // Small frames are not worth the threads.
    const bool large = w * height >= (std::size_t{1} << 17) && height >= 16;
    threads = large ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : 1u;
  }
  threads = std::min<unsigned>(threads, height);
  if (threads > 1) {
    const auto used = errors.first(floyd_steinberg_error_floats(width, height));
    std::fill(used.begin(), used.end(), 0.0f);
    dither_wavefront(rgba, w, height, planes, indices, used, threads);
    return;
  }
  // One row at a time: the error carried to this row and the one gathered for the row below.
  const auto used = errors.first(floyd_steinberg_serial_error_floats(width));
  std::fill(used.begin(), used.end(), 0.0f);
  float* cur = used.data();
  float* next = cur + 3 * w;
  for (std::size_t y = 0; y < height; ++y) {
    RowCache cache;
    dither_span(rgba.data() + 4 * w * y, indices.data() + w * y, cur, next, 0, w, w, planes, cache);
    std::copy(next, next + 3 * w, cur);
    std::fill(next, next + 3 * w, 0.0f);
  }
}

}  // namespace skylume::gif
