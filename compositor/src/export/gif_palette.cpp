#include "compositor/src/export/gif_palette.hpp"

#include <algorithm>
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

// One row of w pixels: `cur` holds the error carried to this row (and gains this row's 7/16
// shares), `next` gains the shares of the row below.
__attribute__((target_clones("avx2", "default")))
void dither_row(const std::uint8_t* row, std::uint8_t* out, float* cur, float* next, std::size_t w,
                const PalettePlanes<float>& planes) {
  RowCache cache;
  for (std::size_t x = 0; x < w; ++x) {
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

}  // namespace

void map_floyd_steinberg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const Palette& palette, std::span<std::uint8_t> indices, std::span<float> errors) {
  const std::size_t w = width;
  assert(rgba.size() == 4 * w * height && indices.size() == w * height);
  assert(errors.size() >= floyd_steinberg_error_floats(width));
  const PalettePlanes<float> planes(palette);
  // One row at a time: the error carried to this row and the one gathered for the row below.
  const auto used = errors.first(floyd_steinberg_error_floats(width));
  std::fill(used.begin(), used.end(), 0.0f);
  float* cur = used.data();
  float* next = cur + 3 * w;
  for (std::size_t y = 0; y < height; ++y) {
    dither_row(rgba.data() + 4 * w * y, indices.data() + w * y, cur, next, w, planes);
    std::copy(next, next + 3 * w, cur);
    std::fill(next, next + 3 * w, 0.0f);
  }
}

}  // namespace skylume::gif
