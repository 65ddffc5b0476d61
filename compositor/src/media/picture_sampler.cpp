#include "compositor/src/media/picture_sampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define SKYLUME_SAMPLER_X86 1
#include <immintrin.h>
#else
#define SKYLUME_SAMPLER_X86 0
#endif

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {
namespace {

// The two texels one output position reads and the weight of the second, in 1/256.
// A weight of 0 reads the first texel alone (second == first), so a row or column that needs one
// texel is never fetched twice.
struct Tap {
  int first = 0;
  int second = 0;
  std::uint32_t weight = 0;  // 0..255
};

// The tap for sample point t (texel centres at integers) on an axis of `size` texels.
Tap tap_at(double t, int size) {
  // Beyond one texel outside the picture every index clamps to an edge texel anyway; clamping t
  // first keeps floor() and the int conversion in range for any finite mapping.
  t = std::clamp(t, -1.0, double(size));
  const double base = std::floor(t);
  auto weight = std::uint32_t(std::lround((t - base) * 256.0));
  int first = int(base);
  if (weight == 256) {  // rounds onto the next texel
    ++first;
    weight = 0;
  }
  const int second = weight == 0 ? first : first + 1;
  return {std::clamp(first, 0, size - 1), std::clamp(second, 0, size - 1), weight};
}

// Luma sample point of output pixel x on one axis.
double luma_point(const SampleAxis& axis, int x) { return axis.origin + (x + 0.5) * axis.scale - 0.5; }

// Chroma sample point of the 2 x 2 block whose first output pixel is 2 * i.
double chroma_point(const SampleAxis& axis, int i) { return (axis.origin + (2.0 * i + 1.0) * axis.scale) / 2.0 - 0.5; }

struct ColumnTable {
  std::vector<int> first, second;
  std::vector<std::uint16_t> weight;

  void fill(int count, int size, auto point_of) {
    first.resize(count);
    second.resize(count);
    weight.resize(count);
    for (int k = 0; k < count; ++k) {
      const Tap tap = tap_at(point_of(k), size);
      first[k] = tap.first;
      second[k] = tap.second;
      weight[k] = std::uint16_t(tap.weight);
    }
  }
};

// A source row filtered horizontally: each value is a * (256 - w) + b * w, 8 fractional bits kept
// (at most 255 * 256, a uint16) so that the only rounding is the final one.
using FilteredRow = std::vector<std::uint16_t>;

using detail::SamplerKernels;

// The scalar loops, over the output samples [begin, end) of a row.
void filter_luma_range(const std::uint8_t* src, const ColumnTable& cols, std::uint16_t* row, int begin, int end) {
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
void filter_chroma_range(const std::uint8_t* u, const std::uint8_t* v, int step, const ColumnTable& cols,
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
        const int a = byte_of(cols.first[k], i), b = byte_of(cols.second[k], i);
        low = std::min({low, a, b});
        high = std::max({high, a, b});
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

#if SKYLUME_SAMPLER_X86
// The vector loops. The arithmetic is the scalar one in 16-bit lanes: a * (256 - w) + b * w
// = (a << 8) + (b - a) * w, exact modulo 2^16 and so exact, the true value being below 2^16.

template <RowLayout Layout>
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i window_at(SourceRow src, int start) {
  if constexpr (Layout == RowLayout::planar)
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src.u + start)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src.v + start)));
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.u + start));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i filter_window(__m128i window, const std::uint8_t* mask,
                                                                          const std::uint16_t* weights) {
  const __m128i picked = _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(picked, zero), b = _mm_unpackhi_epi8(picked, zero);
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights));
  return _mm_add_epi16(_mm_slli_epi16(a, 8), _mm_mullo_epi16(_mm_sub_epi16(b, a), w));
}

// Group g of the row: from its window, or through the scalar loops when it has none.
template <RowLayout Layout>
[[gnu::target("ssse3"), gnu::always_inline]] inline void filter_group(const HorizontalPass& pass, SourceRow src,
                                                                      std::uint16_t* row, int g) {
  const int start = pass.windows[std::size_t(g)];
  const int at = g * kGroupValues;
  if (start < 0) return pass.filter_scalar(src, row, at, at + kGroupValues);
  const __m128i values =
      filter_window(window_at<Layout>(src, start), pass.masks[std::size_t(g)].data(), pass.weights.data() + at);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at), values);
}

template <RowLayout Layout>
[[gnu::target("ssse3")]] void filter_row_ssse3(const HorizontalPass& pass, SourceRow src, std::uint16_t* row) {
  for (int g = 0; g < pass.groups; ++g) filter_group<Layout>(pass, src, row, g);
  pass.filter_scalar(src, row, pass.groups * kGroupValues, pass.values);
}

// Two groups at once, one in each 128-bit lane (the shuffle works within lanes).
template <RowLayout Layout>
[[gnu::target("avx2")]] void filter_row_avx2(const HorizontalPass& pass, SourceRow src, std::uint16_t* row) {
  const int* windows = pass.windows.data();
  int g = 0;
  for (; g + 1 < pass.groups; g += 2) {
    if (windows[g] < 0 || windows[g + 1] < 0) {
      filter_group<Layout>(pass, src, row, g);
      filter_group<Layout>(pass, src, row, g + 1);
      continue;
    }
    const int at = g * kGroupValues;
    const __m256i window = _mm256_inserti128_si256(_mm256_castsi128_si256(window_at<Layout>(src, windows[g])),
                                                   window_at<Layout>(src, windows[g + 1]), 1);
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pass.masks[std::size_t(g)].data()));
    const __m256i picked = _mm256_shuffle_epi8(window, mask);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_unpacklo_epi8(picked, zero), b = _mm256_unpackhi_epi8(picked, zero);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pass.weights.data() + at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + at),
                        _mm256_add_epi16(_mm256_slli_epi16(a, 8), _mm256_mullo_epi16(_mm256_sub_epi16(b, a), w)));
  }
  for (; g < pass.groups; ++g) filter_group<Layout>(pass, src, row, g);
  pass.filter_scalar(src, row, pass.groups * kGroupValues, pass.values);
}

template <RowLayout Layout>
void filter_row_vector(SamplerKernels kernels, const HorizontalPass& pass, SourceRow src, std::uint16_t* row) {
  if (kernels == SamplerKernels::avx2)
    filter_row_avx2<Layout>(pass, src, row);
  else
    filter_row_ssse3<Layout>(pass, src, row);
}
#endif

// One source row through the horizontal pass with `kernels`.
void filter_row([[maybe_unused]] SamplerKernels kernels, const HorizontalPass& pass, SourceRow src,
                std::uint16_t* row) {
#if SKYLUME_SAMPLER_X86
  if (kernels != SamplerKernels::scalar) {
    switch (pass.layout) {
      case RowLayout::luma: filter_row_vector<RowLayout::luma>(kernels, pass, src, row); return;
      case RowLayout::interleaved: filter_row_vector<RowLayout::interleaved>(kernels, pass, src, row); return;
      case RowLayout::planar: filter_row_vector<RowLayout::planar>(kernels, pass, src, row); return;
    }
  }
#endif
  pass.filter_scalar(src, row, 0, pass.values);
}

// out = round((a * (256 - w) + b * w) / 65536): the vertical half of the filter and the one
// rounding. Plain loop over arrays: the compiler vectorises it. A weight of 0 (an output row on a
// source row, where a == b) needs no multiplication: round(a / 256).
[[gnu::always_inline]] inline void blend_rows_loop(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b,
                                                   std::uint32_t w, std::uint8_t* __restrict out, int count) {
  if (w == 0) {
    // a + 128 <= 255 * 256 + 128 stays a uint16.
    for (int k = 0; k < count; ++k) out[k] = std::uint8_t(std::uint16_t(a[k] + 128u) >> 8);
    return;
  }
  const std::uint32_t wa = 256 - w;
  for (int k = 0; k < count; ++k) out[k] = std::uint8_t((a[k] * wa + b[k] * w + 32768u) >> 16);
}

#if SKYLUME_SAMPLER_X86
// The vector blends take a * (256 - w) + b * w from pmaddwd, which multiplies signed 16-bit lanes:
// a and b go in less 32768 (flipping the top bit), and 32768 * 256 comes back with the rounding
// term. Every sum stays within int32 and the result within 0..255, so it is the scalar one exactly.
constexpr std::int32_t kBlendBias = 32768 * 256 + 32768;

// Blends 8 values; `weights` holds (256 - w, w) in each 32-bit lane.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i blend8(const std::uint16_t* a, const std::uint16_t* b,
                                                                   __m128i weights) {
  const __m128i flip = _mm_set1_epi16(std::int16_t(0x8000)), bias = _mm_set1_epi32(kBlendBias);
  const __m128i va = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), flip);
  const __m128i vb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), flip);
  const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(va, vb), weights), bias), 16);
  const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(va, vb), weights), bias), 16);
  return _mm_packs_epi32(lo, hi);
}

// Blends 16 values, in order (the packing within 128-bit lanes matches the unpacking).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i blend16(const std::uint16_t* a, const std::uint16_t* b,
                                                                   __m256i weights) {
  const __m256i flip = _mm256_set1_epi16(std::int16_t(0x8000)), bias = _mm256_set1_epi32(kBlendBias);
  const __m256i va = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), flip);
  const __m256i vb = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), flip);
  const __m256i lo =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), weights), bias), 16);
  const __m256i hi =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), weights), bias), 16);
  return _mm256_packs_epi32(lo, hi);
}

[[gnu::target("ssse3")]] void blend_rows_ssse3(const std::uint16_t* a, const std::uint16_t* b, std::uint32_t w,
                                                std::uint8_t* out, int count) {
  int k = 0;
  if (w == 0) {
    const __m128i half = _mm_set1_epi16(128);
    for (; k + 16 <= count; k += 16) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                       _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, half), 8),
                                        _mm_srli_epi16(_mm_add_epi16(hi, half), 8)));
    }
  } else {
    const __m128i weights = _mm_set1_epi32(std::int32_t((w << 16) | (256 - w)));
    for (; k + 16 <= count; k += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                       _mm_packus_epi16(blend8(a + k, b + k, weights), blend8(a + k + 8, b + k + 8, weights)));
  }
  blend_rows_loop(a + k, b + k, w, out + k, count - k);
}

[[gnu::target("avx2")]] void blend_rows_avx2(const std::uint16_t* a, const std::uint16_t* b, std::uint32_t w,
                                              std::uint8_t* out, int count) {
  int k = 0;
  // Packing works within 128-bit lanes; the final permute puts the four 8-byte runs back in order.
  if (w == 0) {
    const __m256i half = _mm256_set1_epi16(128);
    for (; k + 32 <= count; k += 32) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k + 16));
      const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, half), 8),
                                                 _mm256_srli_epi16(_mm256_add_epi16(hi, half), 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permute4x64_epi64(packed, 0xd8));
    }
  } else {
    const __m256i weights = _mm256_set1_epi32(std::int32_t((w << 16) | (256 - w)));
    for (; k + 32 <= count; k += 32) {
      const __m256i packed =
          _mm256_packus_epi16(blend16(a + k, b + k, weights), blend16(a + k + 16, b + k + 16, weights));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permute4x64_epi64(packed, 0xd8));
    }
  }
  blend_rows_loop(a + k, b + k, w, out + k, count - k);
}
#endif

void blend_rows([[maybe_unused]] SamplerKernels kernels, const std::uint16_t* a, const std::uint16_t* b,
                std::uint32_t w, std::uint8_t* out, int count) {
#if SKYLUME_SAMPLER_X86
  if (kernels == SamplerKernels::avx2) return blend_rows_avx2(a, b, w, out, count);
  if (kernels == SamplerKernels::ssse3) return blend_rows_ssse3(a, b, w, out, count);
#endif
  blend_rows_loop(a, b, w, out, count);
}

// Two filtered rows keyed by their source row: enough for any output row, and reused by the next
// output rows that read the same source rows (an enlarged picture, or scale 1 with a fractional
// origin, reads each source row for two output rows).
class RowCache {
public:
  RowCache(int length) {
    for (FilteredRow& row : rows_) row.resize(std::size_t(length));
  }

  // The filtered rows for source rows r0 and r1 (the same pointer when r0 == r1), filling missing
  // ones with `filter(source_row, destination)`.
  template <typename Filter>
  std::pair<const std::uint16_t*, const std::uint16_t*> get(int r0, int r1, Filter&& filter) {
    int s0 = find(r0);
    int s1 = find(r1);
    if (s0 < 0) {
      s0 = s1 == 0 ? 1 : 0;
      load(s0, r0, filter);
    }
    if (r1 == r0) {
      s1 = s0;
    } else if (s1 < 0) {
      s1 = 1 - s0;
      load(s1, r1, filter);
    }
    return {rows_[s0].data(), rows_[s1].data()};
  }

private:
  int find(int r) const {
    for (int s = 0; s < 2; ++s)
      if (keys_[s] == r) return s;
    return -1;
  }
  template <typename Filter>
  void load(int slot, int r, Filter& filter) {
    filter(r, rows_[slot].data());
    keys_[slot] = r;
  }

  FilteredRow rows_[2];
  int keys_[2] = {-1, -1};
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

Source source_of(const AVFrame& picture) {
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

void sample_luma(SamplerKernels kernels, const Source& src, const PictureMapping& m, AVFrame& out,
                 const PixelRect& r) {
  const int width = r.right - r.left;
  HorizontalPass pass;
  pass.cols.fill(width, src.width, [&](int k) { return luma_point(m.x, r.left + k); });
  pass.values = width;
  if (kernels != SamplerKernels::scalar) pass.plan_groups(src.width);
  RowCache cache(width);
  auto filter = [&](int row, std::uint16_t* dst) {
    const std::uint8_t* line = src.luma + std::ptrdiff_t(row) * src.luma_pitch;
    filter_row(kernels, pass, {line, line}, dst);
  };
  for (int y = r.top; y < r.bottom; ++y) {
    const Tap tap = tap_at(luma_point(m.y, y), src.height);
    const auto [a, b] = cache.get(tap.first, tap.second, filter);
    blend_rows(kernels, a, b, tap.weight, out.data[0] + std::ptrdiff_t(y) * out.linesize[0] + r.left, width);
  }
}

void sample_chroma(SamplerKernels kernels, const Source& src, const PictureMapping& m, AVFrame& out,
                   const PixelRect& r) {
  const int left = r.left / 2, count = (r.right - r.left) / 2;
  HorizontalPass pass;
  pass.layout = src.chroma_step == 2 ? RowLayout::interleaved : RowLayout::planar;
  pass.cols.fill(count, src.chroma_width, [&](int k) { return chroma_point(m.x, left + k); });
  pass.values = 2 * count;
  if (kernels != SamplerKernels::scalar) pass.plan_groups(src.chroma_width);
  RowCache cache(2 * count);
  auto filter = [&](int row, std::uint16_t* dst) {
    filter_row(kernels, pass, {src.u + std::ptrdiff_t(row) * src.u_pitch, src.v + std::ptrdiff_t(row) * src.v_pitch},
               dst);
  };
  for (int j = r.top / 2; j < r.bottom / 2; ++j) {
    const Tap tap = tap_at(chroma_point(m.y, j), src.chroma_height);
    const auto [a, b] = cache.get(tap.first, tap.second, filter);
    blend_rows(kernels, a, b, tap.weight, out.data[1] + std::ptrdiff_t(j) * out.linesize[1] + 2 * left, 2 * count);
  }
}

platform::Result<void> check_rect(const PixelRect& r, const AVFrame& out) {
  const auto where = [&] { return fmt::format("({}, {})-({}, {})", r.left, r.top, r.right, r.bottom); };
  if (r.left < 0 || r.top < 0 || r.right > out.width || r.bottom > out.height || r.left > r.right ||
      r.top > r.bottom)
    return platform::fail(fmt::format("échantillonnage de l'image : rectangle {} hors de la sortie {}x{}", where(),
                                      out.width, out.height));
  if ((r.left | r.top | r.right | r.bottom) & 1)
    return platform::fail(fmt::format("échantillonnage de l'image : rectangle {} aux coordonnées impaires", where()));
  return {};
}

}  // namespace

bool picture_sampleable(const AVFrame& picture) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  if (picture.data[0] == nullptr || picture.data[1] == nullptr) return false;
  switch (picture.format) {
    case AV_PIX_FMT_NV12: return true;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return picture.data[2] != nullptr;
    default: return false;
  }
}

namespace detail {

namespace {
SamplerKernels widest_supported_kernels() {
#if SKYLUME_SAMPLER_X86
  static const SamplerKernels widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SamplerKernels::avx2;
    if (__builtin_cpu_supports("ssse3")) return SamplerKernels::ssse3;
    return SamplerKernels::scalar;
  }();
  return widest;
#else
  return SamplerKernels::scalar;
#endif
}
}  // namespace

bool sampler_kernels_supported(SamplerKernels kernels) { return kernels <= widest_supported_kernels(); }

platform::Result<void> sample_picture_with(SamplerKernels kernels, const AVFrame& picture,
                                           const PictureMapping& mapping, AVFrame& out,
                                           std::span<const PixelRect> rects) {
  kernels = std::min(kernels, widest_supported_kernels());
  if (!picture_sampleable(picture))
    return platform::fail(fmt::format(
        "échantillonnage de l'image : image illisible (format {}, {}x{} ; attendu yuv420p, yuvj420p ou nv12 "
        "avec ses plans)",
        picture.format, picture.width, picture.height));
  if (out.format != AV_PIX_FMT_NV12 || out.width <= 0 || out.height <= 0 || out.data[0] == nullptr ||
      out.data[1] == nullptr)
    return platform::fail(fmt::format("échantillonnage de l'image : sortie {}x{} au format {}, attendu nv12 avec ses plans",
                                      out.width, out.height, out.format));
  for (const SampleAxis* axis : {&mapping.x, &mapping.y})
    if (!std::isfinite(axis->origin) || !std::isfinite(axis->scale))
      return platform::fail(fmt::format("échantillonnage de l'image : correspondance non finie (origine {}, échelle {})",
                                        axis->origin, axis->scale));
  for (const PixelRect& r : rects)
    if (auto checked = check_rect(r, out); !checked) return checked;

  const Source src = source_of(picture);
  for (const PixelRect& r : rects) {
    if (r.left == r.right || r.top == r.bottom) continue;
    sample_luma(kernels, src, mapping, out, r);
    sample_chroma(kernels, src, mapping, out, r);
  }
  return {};
}

}  // namespace detail

platform::Result<void> sample_picture(const AVFrame& picture, const PictureMapping& mapping, AVFrame& out,
                                      std::span<const PixelRect> rects) {
  return detail::sample_picture_with(detail::widest_supported_kernels(), picture, mapping, out, rects);
}

}  // namespace skylume
