#pragma once
// The pieces of the CPU picture sampler that more than one sampler shares: the bilinear tap with its
// 8-bit weight, the column tables, the horizontal pass over a source row (scalar and vector loops),
// the picture's planes and the argument checks. Internal to compositor/src/media; callers use
// picture_sampler.hpp, trail_sampler.hpp or picture_rgba.hpp.
//
// Thread-safety: plain functions and values; no state.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "compositor/src/media/picture_sampler.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume::sampler_rows {

using detail::SamplerKernels;

// The two texels one output position reads and the weight of the second, in 1/256.
// A weight of 0 reads the first texel alone (second == first), so a row or column that needs one
// texel is never fetched twice.
struct Tap {
  int first = 0;
  int second = 0;
  std::uint32_t weight = 0;  // 0..255
};

// The tap for sample point t (texel centres at integers) on an axis of `size` texels.
// Written without calls and branches (conditional expressions only) so that a column table's
// loop vectorises (ColumnTable::fill).
[[gnu::always_inline]] inline Tap tap_at(double t, int size) {
  // Beyond one texel outside the picture every index clamps to an edge texel anyway; clamping t
  // first keeps the int conversions in range for any finite mapping.
  t = t < -1.0 ? -1.0 : t;
  t = t > double(size) ? double(size) : t;
  // floor(t), then the weight rounded half away from zero as lround would: t lies in [-1, size],
  // so the int conversions are exact, and so is f - trunc(f).
  int first = int(t);
  first -= int(double(first) > t);
  const double f = (t - first) * 256.0;
  int weight = int(f);
  weight += int(f - double(weight) >= 0.5);
  // A weight rounding up to 256 lands on the next texel.
  first += weight >> 8;
  weight &= 255;
  const int second = first + int(weight != 0);
  first = first < 0 ? 0 : first > size - 1 ? size - 1 : first;
  const int clamped_second = second < 0 ? 0 : second > size - 1 ? size - 1 : second;
  return {first, clamped_second, std::uint32_t(weight)};
}

// Luma sample point of output pixel x on one axis.
[[gnu::always_inline]] inline double luma_point(const SampleAxis& axis, int x) {
  return axis.origin + (x + 0.5) * axis.scale - 0.5;
}

// Chroma sample point of the 2 x 2 block whose first output pixel is 2 * i.
[[gnu::always_inline]] inline double chroma_point(const SampleAxis& axis, int i) {
  return (axis.origin + (2.0 * i + 1.0) * axis.scale) / 2.0 - 0.5;
}

// Which sample points a column table holds.
enum class Points {
  luma,    // of output pixels
  chroma,  // of 2 x 2 blocks
};

// The taps of a run of output columns (or chroma blocks).
struct ColumnTable {
  std::vector<int> first, second;
  std::vector<std::uint16_t> weight;

  // The taps of columns `first_column` .. first_column + count - 1 through `axis`, on an axis of
  // `size` texels. The AVX2 loop computes them in the same order of operations, so with the same
  // values.
  void fill(SamplerKernels kernels, Points points, const SampleAxis& axis, int first_column, int count, int size);
};

// A source row filtered horizontally: each value is a * (256 - w) + b * w, 8 fractional bits kept
// (at most 255 * 256, a uint16) so that the only rounding is the final one.
using FilteredRow = std::vector<std::uint16_t>;

// The scalar loops, over the output samples [begin, end) of a row.
inline void filter_luma_range(const std::uint8_t* src, const ColumnTable& cols, std::uint16_t* row, int begin, int end) {
  const int* first = cols.first.data();
  const int* second = cols.second.data();
  const std::uint16_t* weight = cols.weight.data();
  for (int k = begin; k < end; ++k) {
    const std::uint32_t w = weight[k];
    row[k] = std::uint16_t(src[first[k]] * (256 - w) + src[second[k]] * w);
  }
}

// Chroma rows come out interleaved (U, V) as the NV12 plane holds them. `u` and `v` point at the
// first sample of each component and `step` is the distance between a component's samples: 1 for
// planar U and V planes, 2 for an interleaved plane.
inline void filter_chroma_range(const std::uint8_t* u, const std::uint8_t* v, int step, const ColumnTable& cols,
                         std::uint16_t* row, int begin, int end) {
  for (int k = begin; k < end; ++k) {
    const std::uint32_t w = cols.weight[k];
    const int a = cols.first[k] * step;
    const int b = cols.second[k] * step;
    row[2 * k] = std::uint16_t(u[a] * (256 - w) + u[b] * w);
    row[2 * k + 1] = std::uint16_t(v[a] * (256 - w) + v[b] * w);
  }
}

// How a plane's rows lie in memory, for the horizontal pass.
enum class RowLayout {
  luma,         // one sample per texel
  interleaved,  // U, V, U, V... (NV12)
  planar,       // U and V rows apart
};

// One source row as the horizontal pass reads it: the luma row, or where the first U and V samples
// of a chroma row are (for NV12, v == u + 1).
struct SourceRow {
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
};

// The horizontal pass of one plane over one rect: the column taps, and for the vector loops the
// same taps cut into groups of kGroupValues filtered values (8 luma samples, or 4 U,V pairs).
//
// A group whose texels all lie in one 16-byte window of the source is filtered from that window
// with a byte shuffle: `windows` holds where the window starts (a byte offset into the row; for
// planar chroma a sample offset into both the U and V rows, whose 8-byte windows sit side by side)
// or -1 where the texels spread wider (a shrink by about 2 or more), and `masks` the shuffle that
// picks each value's first texel into bytes 0..7 and its second into bytes 8..15. Windows never
// reach past the row's last sample. Values left over after the last whole group, and groups
// without a window, go through the scalar loops, which the vector loops match byte for byte.
constexpr int kGroupValues = 8;

struct HorizontalPass {
  RowLayout layout = RowLayout::luma;
  ColumnTable cols;
  int values = 0;  // filtered values per row: cols' count, twice that for chroma
  int groups = 0;  // whole groups
  std::vector<int> windows;
  std::vector<std::array<std::uint8_t, 16>> masks;
  std::vector<std::uint16_t> weights;  // per value

  // Cuts the taps into groups; `texels` is the plane's width in texels.
  void plan_groups(int texels) {
    groups = values / kGroupValues;
    windows.assign(std::size_t(groups), -1);
    masks.assign(std::size_t(groups), {});
    weights.resize(std::size_t(values));
    const bool chroma = layout != RowLayout::luma;
    for (int i = 0; i < values; ++i) weights[std::size_t(i)] = cols.weight[std::size_t(chroma ? i / 2 : i)];

    const int window_bytes = layout == RowLayout::planar ? 8 : 16;
    const int row_bytes = layout == RowLayout::interleaved ? 2 * texels : texels;
    if (row_bytes < window_bytes) return;
    // The byte offset in the window's row of value i's texel `index`.
    const auto byte_of = [&](int index, int i) { return layout == RowLayout::interleaved ? 2 * index + i % 2 : index; };
    for (int g = 0; g < groups; ++g) {
      int low = row_bytes, high = -1;
      for (int i = 0; i < kGroupValues; ++i) {
        const std::size_t k = std::size_t(chroma ? (g * kGroupValues + i) / 2 : g * kGroupValues + i);
        // second >= first, so the first texels bound the window below and the second ones above.
        low = std::min(low, byte_of(cols.first[k], i));
        high = std::max(high, byte_of(cols.second[k], i));
      }
      const int start = std::min(low, row_bytes - window_bytes);
      if (high - start >= window_bytes) continue;
      windows[std::size_t(g)] = start;
      for (int i = 0; i < kGroupValues; ++i) {
        const std::size_t k = std::size_t(chroma ? (g * kGroupValues + i) / 2 : g * kGroupValues + i);
        // Planar chroma: the U window fills bytes 0..7, the V window bytes 8..15.
        const int lane = layout == RowLayout::planar ? (i % 2) * 8 : 0;
        masks[std::size_t(g)][std::size_t(i)] = std::uint8_t(lane + byte_of(cols.first[k], i) - start);
        masks[std::size_t(g)][std::size_t(8 + i)] = std::uint8_t(lane + byte_of(cols.second[k], i) - start);
      }
    }
  }

  // The scalar loops over the values [begin, end) (even for chroma).
  void filter_scalar(SourceRow src, std::uint16_t* row, int begin, int end) const {
    switch (layout) {
      case RowLayout::luma: filter_luma_range(src.u, cols, row, begin, end); break;
      case RowLayout::interleaved: filter_chroma_range(src.u, src.v, 2, cols, row, begin / 2, end / 2); break;
      case RowLayout::planar: filter_chroma_range(src.u, src.v, 1, cols, row, begin / 2, end / 2); break;
    }
  }
};
// The picture's planes as the sampler reads them.
struct Source {
  int width = 0, height = 0;                // luma
  int chroma_width = 0, chroma_height = 0;  // half, rounded up
  const std::uint8_t* luma = nullptr;
  int luma_pitch = 0;
  const std::uint8_t* u = nullptr;  // first U sample
  const std::uint8_t* v = nullptr;  // first V sample
  int u_pitch = 0, v_pitch = 0;
  int chroma_step = 1;  // 1 planar, 2 interleaved
};

inline Source source_of(const AVFrame& picture) {
  Source s;
  s.width = picture.width;
  s.height = picture.height;
  s.chroma_width = (picture.width + 1) / 2;
  s.chroma_height = (picture.height + 1) / 2;
  s.luma = picture.data[0];
  s.luma_pitch = picture.linesize[0];
  if (picture.format == AV_PIX_FMT_NV12) {
    s.u = picture.data[1];
    s.v = picture.data[1] + 1;
    s.u_pitch = s.v_pitch = picture.linesize[1];
    s.chroma_step = 2;
  } else {
    s.u = picture.data[1];
    s.v = picture.data[2];
    s.u_pitch = picture.linesize[1];
    s.v_pitch = picture.linesize[2];
  }
  return s;
}

// Values [begin, end) of one source row through the horizontal pass with `kernels` (for chroma,
// begin and end even: whole U, V pairs); the values outside are left as they are. Every variant
// writes the scalar loops' bytes.
void filter_row_range(SamplerKernels kernels, const HorizontalPass& pass, SourceRow src, std::uint16_t* row,
                      int begin, int end);

// All the values of one source row.
inline void filter_row(SamplerKernels kernels, const HorizontalPass& pass, SourceRow src, std::uint16_t* row) {
  filter_row_range(kernels, pass, src, row, 0, pass.values);
}

// The widest row loops this processor runs.
SamplerKernels widest_supported_kernels();

// The checks every sampler makes before writing anything, each failure's text starting with
// "échantillonnage de l'image : ": a sampleable picture and an NV12 output with its planes; then
// rects inside the output with even coordinates.
[[nodiscard]] platform::Result<void> check_picture_and_output(const AVFrame& picture, const AVFrame& out);
[[nodiscard]] platform::Result<void> check_rects(const AVFrame& out, std::span<const PixelRect> rects);

}  // namespace skylume::sampler_rows
