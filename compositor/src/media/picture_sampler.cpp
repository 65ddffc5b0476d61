#include "compositor/src/media/picture_sampler.hpp"

#include "compositor/src/media/picture_sampler_rows.hpp"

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
namespace sampler_rows {
namespace {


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

// Groups [g0, g1) of the row.
template <RowLayout Layout>
[[gnu::target("ssse3")]] void filter_groups_ssse3(const HorizontalPass& pass, SourceRow src, std::uint16_t* row, int g0,
                                                  int g1) {
  for (int g = g0; g < g1; ++g) filter_group<Layout>(pass, src, row, g);
}

// Two groups at once, one in each 128-bit lane (the shuffle works within lanes).
template <RowLayout Layout>
[[gnu::target("avx2")]] void filter_groups_avx2(const HorizontalPass& pass, SourceRow src, std::uint16_t* row, int g0,
                                                int g1) {
  const int* windows = pass.windows.data();
  int g = g0;
  for (; g + 1 < g1; g += 2) {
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
  for (; g < g1; ++g) filter_group<Layout>(pass, src, row, g);
}

template <RowLayout Layout>
void filter_groups_vector(SamplerKernels kernels, const HorizontalPass& pass, SourceRow src, std::uint16_t* row, int g0,
                          int g1) {
  if (kernels == SamplerKernels::avx2)
    filter_groups_avx2<Layout>(pass, src, row, g0, g1);
  else
    filter_groups_ssse3<Layout>(pass, src, row, g0, g1);
}
#endif


// The column table's loop over raw arrays, for the vectoriser.
template <Points P>
[[gnu::always_inline]] inline void fill_taps(const SampleAxis& axis, int first_column, int count, int size,
                                             int* __restrict first, int* __restrict second,
                                             std::uint16_t* __restrict weight) {
  for (int k = 0; k < count; ++k) {
    const Tap tap = tap_at(P == Points::luma ? luma_point(axis, first_column + k) : chroma_point(axis, first_column + k),
                           size);
    first[k] = tap.first;
    second[k] = tap.second;
    weight[k] = std::uint16_t(tap.weight);
  }
}

#if SKYLUME_SAMPLER_X86
// Vectorised by the compiler. The comparisons in tap_at become vector selects only where floating
// point operations may not trap (the default assumes they might); contraction into FMA stays off,
// so every value is the scalar loop's.
template <Points P>
[[gnu::target("avx2"), gnu::optimize("no-trapping-math", "fp-contract=off", "tree-loop-vectorize",
                                     "vect-cost-model=dynamic")]] void
fill_taps_avx2(const SampleAxis& axis, int first_column, int count, int size, int* __restrict first,
               int* __restrict second, std::uint16_t* __restrict weight) {
  for (int k = 0; k < count; ++k) {
    const Tap tap = tap_at(P == Points::luma ? luma_point(axis, first_column + k) : chroma_point(axis, first_column + k),
                           size);
    first[k] = tap.first;
    second[k] = tap.second;
    weight[k] = std::uint16_t(tap.weight);
  }
}
#endif

}  // namespace

void ColumnTable::fill([[maybe_unused]] SamplerKernels kernels, Points points, const SampleAxis& axis,
                       int first_column, int count, int size) {
  first.resize(std::size_t(count));
  second.resize(std::size_t(count));
  weight.resize(std::size_t(count));
#if SKYLUME_SAMPLER_X86
  if (kernels == SamplerKernels::avx2) {
    if (points == Points::luma)
      fill_taps_avx2<Points::luma>(axis, first_column, count, size, first.data(), second.data(), weight.data());
    else
      fill_taps_avx2<Points::chroma>(axis, first_column, count, size, first.data(), second.data(), weight.data());
    return;
  }
#endif
  if (points == Points::luma)
    fill_taps<Points::luma>(axis, first_column, count, size, first.data(), second.data(), weight.data());
  else
    fill_taps<Points::chroma>(axis, first_column, count, size, first.data(), second.data(), weight.data());
}

void filter_row_range([[maybe_unused]] SamplerKernels kernels, const HorizontalPass& pass, SourceRow src,
                      std::uint16_t* row, int begin, int end) {
#if SKYLUME_SAMPLER_X86
  // The whole groups inside [begin, end) through the vector loops, the values either side of them
  // through the scalar ones.
  const int g0 = (begin + kGroupValues - 1) / kGroupValues, g1 = std::min(end / kGroupValues, pass.groups);
  if (kernels != SamplerKernels::scalar && g0 < g1) {
    pass.filter_scalar(src, row, begin, g0 * kGroupValues);
    switch (pass.layout) {
      case RowLayout::luma: filter_groups_vector<RowLayout::luma>(kernels, pass, src, row, g0, g1); break;
      case RowLayout::interleaved: filter_groups_vector<RowLayout::interleaved>(kernels, pass, src, row, g0, g1); break;
      case RowLayout::planar: filter_groups_vector<RowLayout::planar>(kernels, pass, src, row, g0, g1); break;
    }
    pass.filter_scalar(src, row, g1 * kGroupValues, end);
    return;
  }
#endif
  pass.filter_scalar(src, row, begin, end);
}

namespace {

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


void sample_luma(SamplerKernels kernels, const Source& src, const PictureMapping& m, AVFrame& out,
                 const PixelRect& r) {
  const int width = r.right - r.left;
  HorizontalPass pass;
  pass.cols.fill(kernels, Points::luma, m.x, r.left, width, src.width);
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
  pass.cols.fill(kernels, Points::chroma, m.x, left, count, src.chroma_width);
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

platform::Result<void> check_picture_and_output(const AVFrame& picture, const AVFrame& out) {
  if (!picture_sampleable(picture))
    return platform::fail(fmt::format(
        "échantillonnage de l'image : image illisible (format {}, {}x{} ; attendu yuv420p, yuvj420p ou nv12 "
        "avec ses plans)",
        picture.format, picture.width, picture.height));
  if (out.format != AV_PIX_FMT_NV12 || out.width <= 0 || out.height <= 0 || out.data[0] == nullptr ||
      out.data[1] == nullptr)
    return platform::fail(fmt::format("échantillonnage de l'image : sortie {}x{} au format {}, attendu nv12 avec ses plans",
                                      out.width, out.height, out.format));
  return {};
}

platform::Result<void> check_rects(const AVFrame& out, std::span<const PixelRect> rects) {
  for (const PixelRect& r : rects)
    if (auto checked = check_rect(r, out); !checked) return checked;
  return {};
}

}  // namespace sampler_rows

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

bool picture_as_uploaded(const AVFrame& picture) {
  return picture_sampleable(picture) && picture.format != AV_PIX_FMT_YUVJ420P;
}

namespace detail {

bool sampler_kernels_supported(SamplerKernels kernels) { return kernels <= sampler_rows::widest_supported_kernels(); }

platform::Result<void> sample_picture_with(SamplerKernels kernels, const AVFrame& picture,
                                           const PictureMapping& mapping, AVFrame& out,
                                           std::span<const PixelRect> rects) {
  using namespace sampler_rows;
  kernels = std::min(kernels, widest_supported_kernels());
  if (auto checked = check_picture_and_output(picture, out); !checked) return checked;
  for (const SampleAxis* axis : {&mapping.x, &mapping.y})
    if (!std::isfinite(axis->origin) || !std::isfinite(axis->scale))
      return platform::fail(fmt::format("échantillonnage de l'image : correspondance non finie (origine {}, échelle {})",
                                        axis->origin, axis->scale));
  if (auto checked = check_rects(out, rects); !checked) return checked;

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
  return detail::sample_picture_with(sampler_rows::widest_supported_kernels(), picture, mapping, out, rects);
}

}  // namespace skylume
