#include "compositor/src/media/picture_rgba.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compositor/src/media/picture_sampler.hpp"
#include "compositor/src/media/picture_sampler_rows.hpp"
#include "compositor/src/media/row_bands.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {
namespace {

using sampler_rows::Tap;

// The taps of `count` output positions over a plane of `size` texels: position i at
// (i + 0.5) / count * size - 0.5, as the picture sampler's taps (8-bit weight, clamped indices).
std::vector<Tap> taps_for(std::uint32_t count, int size) {
  std::vector<Tap> taps(count);
  const double step = double(size) / double(count);
  for (std::uint32_t i = 0; i < count; ++i) taps[i] = sampler_rows::tap_at((double(i) + 0.5) * step - 0.5, size);
  return taps;
}

// a * (256 - w) + b * w: one filter pass, 8 fractional bits kept.
inline std::uint32_t lerp8(std::uint32_t a, std::uint32_t b, std::uint32_t w) { return a * (256 - w) + b * w; }

inline std::uint8_t unorm8(float c) { return std::uint8_t(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f); }

// One output row's colours from its source rows filtered horizontally (luma values a * (256 - w) +
// b * w, chroma the same as U, V pairs): each blended vertically with its row weight, then
// converted and rounded, over the pixels [begin, end). The vector loop below runs the same float
// operations in the same order, so both write the same bytes.
void convert_row_scalar(const std::uint16_t* l0, const std::uint16_t* l1, std::uint32_t lw, const std::uint16_t* c0,
                        const std::uint16_t* c1, std::uint32_t cw, std::uint8_t* out, std::uint32_t begin,
                        std::uint32_t end) {
  constexpr float kUnit = 1.0f / 65536.0f;  // the filtered values' 16 fractional bits
  for (std::uint32_t x = begin; x < end; ++x) {
    const std::uint32_t Y = lerp8(l0[x], l1[x], lw);
    const std::uint32_t U = lerp8(c0[2 * x], c1[2 * x], cw);
    const std::uint32_t V = lerp8(c0[2 * x + 1], c1[2 * x + 1], cw);
    const float yy = (float(Y) * kUnit - 16.0f) / 219.0f;
    const float u = float(U) * kUnit - 128.0f;
    const float v = float(V) * kUnit - 128.0f;
    std::uint8_t* o = out + 4 * std::size_t(x);
    o[0] = unorm8(yy + 0.00703035761f * v);
    o[1] = unorm8(yy - 0.000836160732f * u - 0.00208973233f * v);
    o[2] = unorm8(yy + 0.00828392897f * u);
    o[3] = 255;
  }
}

#if defined(__SSE2__)
// Four pixels at a time. The blends are exact in 32-bit lanes (16 x 16-bit products put together
// from their low and high halves), and so is their conversion to float (below 2^24); then the
// scalar loop's operations, lane by lane: IEEE single precision without contraction, clamped with
// max and min (the same for finite values), truncated as the scalar conversion truncates. Returns
// where the scalar loop takes over.
std::uint32_t convert_row_sse2(const std::uint16_t* l0, const std::uint16_t* l1, std::uint32_t lw,
                               const std::uint16_t* c0, const std::uint16_t* c1, std::uint32_t cw,
                               std::uint8_t* out, std::uint32_t width) {
  const __m128i luma_a = _mm_set1_epi16(std::int16_t(256 - lw)), luma_b = _mm_set1_epi16(std::int16_t(lw));
  const __m128i chroma_a = _mm_set1_epi16(std::int16_t(256 - cw)), chroma_b = _mm_set1_epi16(std::int16_t(cw));
  const __m128 unit = _mm_set1_ps(1.0f / 65536.0f), sixteen = _mm_set1_ps(16.0f), range = _mm_set1_ps(219.0f);
  const __m128 mid = _mm_set1_ps(128.0f), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f), nothing = _mm_setzero_ps();
  const __m128 rv = _mm_set1_ps(0.00703035761f), gu = _mm_set1_ps(0.000836160732f);
  const __m128 gv = _mm_set1_ps(0.00208973233f), bu = _mm_set1_ps(0.00828392897f);
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  // v * w for the low (or high) four 16-bit lanes, as 32-bit products.
  const auto product_lo = [](__m128i v, __m128i w) {
    return _mm_unpacklo_epi16(_mm_mullo_epi16(v, w), _mm_mulhi_epu16(v, w));
  };
  const auto product_hi = [](__m128i v, __m128i w) {
    return _mm_unpackhi_epi16(_mm_mullo_epi16(v, w), _mm_mulhi_epu16(v, w));
  };
  const auto unorm = [&](__m128 c) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(c, nothing), one), full), half));
  };
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l0 + x));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l1 + x));
    const __m128i Y = _mm_add_epi32(product_lo(a, luma_a), product_lo(b, luma_b));
    const __m128i ca = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + 2 * x));
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + 2 * x));
    // U0 V0 U1 V1 and U2 V2 U3 V3, then the U and the V lanes apart.
    const __m128 uv_lo = _mm_cvtepi32_ps(_mm_add_epi32(product_lo(ca, chroma_a), product_lo(cb, chroma_b)));
    const __m128 uv_hi = _mm_cvtepi32_ps(_mm_add_epi32(product_hi(ca, chroma_a), product_hi(cb, chroma_b)));
    const __m128 U = _mm_shuffle_ps(uv_lo, uv_hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 V = _mm_shuffle_ps(uv_lo, uv_hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 yy = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(Y), unit), sixteen), range);
    const __m128 u = _mm_sub_ps(_mm_mul_ps(U, unit), mid);
    const __m128 v = _mm_sub_ps(_mm_mul_ps(V, unit), mid);
    const __m128i r = unorm(_mm_add_ps(yy, _mm_mul_ps(rv, v)));
    const __m128i g = unorm(_mm_sub_ps(_mm_sub_ps(yy, _mm_mul_ps(gu, u)), _mm_mul_ps(gv, v)));
    const __m128i bl = unorm(_mm_add_ps(yy, _mm_mul_ps(bu, u)));
    const __m128i rgba =
        _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)), _mm_or_si128(_mm_slli_epi32(bl, 16), opaque));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t(x)), rgba);
  }
  return x;
}
#endif

#if defined(__SSE2__)
// Two output texels at a time, in 16-bit lanes: a texel's four channels times their column weights
// (at most 255 * 256) summed as the scalar loop sums them, then the rows' blend in 32-bit lanes
// (16 x 16-bit products put together from their halves) and the same rounding. Returns where the
// scalar loop takes over.
std::uint32_t shrink_row_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t row_weight,
                              const std::vector<Tap>& columns, std::uint8_t* out, std::uint32_t to_width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i upper = _mm_set1_epi16(std::int16_t(256 - row_weight));
  const __m128i lower = _mm_set1_epi16(std::int16_t(row_weight));
  const __m128i round = _mm_set1_epi32(32768);
  const auto texel = [](const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  // The texels at byte offsets a and c of a row, as 8 16-bit lanes (a's channels, then c's).
  const auto pair = [&](const std::uint8_t* row, std::size_t a, std::size_t c) {
    return _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(texel(row + a)), _mm_cvtsi32_si128(texel(row + c))),
                             zero);
  };
  std::uint32_t x = 0;
  for (; x + 2 <= to_width; x += 2) {
    const Tap t0 = columns[x], t1 = columns[x + 1];
    const std::size_t a0 = std::size_t(t0.first) * 4, b0 = std::size_t(t0.second) * 4;
    const std::size_t a1 = std::size_t(t1.first) * 4, b1 = std::size_t(t1.second) * 4;
    const __m128i wa = _mm_unpacklo_epi64(_mm_set1_epi16(std::int16_t(256 - t0.weight)),
                                          _mm_set1_epi16(std::int16_t(256 - t1.weight)));
    const __m128i wb =
        _mm_unpacklo_epi64(_mm_set1_epi16(std::int16_t(t0.weight)), _mm_set1_epi16(std::int16_t(t1.weight)));
    const __m128i h0 = _mm_add_epi16(_mm_mullo_epi16(pair(r0, a0, a1), wa), _mm_mullo_epi16(pair(r0, b0, b1), wb));
    const __m128i h1 = _mm_add_epi16(_mm_mullo_epi16(pair(r1, a0, a1), wa), _mm_mullo_epi16(pair(r1, b0, b1), wb));
    const __m128i top_lo = _mm_unpacklo_epi16(_mm_mullo_epi16(h0, upper), _mm_mulhi_epu16(h0, upper));
    const __m128i top_hi = _mm_unpackhi_epi16(_mm_mullo_epi16(h0, upper), _mm_mulhi_epu16(h0, upper));
    const __m128i bottom_lo = _mm_unpacklo_epi16(_mm_mullo_epi16(h1, lower), _mm_mulhi_epu16(h1, lower));
    const __m128i bottom_hi = _mm_unpackhi_epi16(_mm_mullo_epi16(h1, lower), _mm_mulhi_epu16(h1, lower));
    const __m128i v_lo = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(top_lo, bottom_lo), round), 16);
    const __m128i v_hi = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(top_hi, bottom_hi), round), 16);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v_lo, v_hi), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * std::size_t(x)), bytes);
  }
  return x;
}
#endif


}  // namespace

platform::Result<void> resample_picture_rgba(const AVFrame& picture, std::uint32_t width, std::uint32_t height,
                                             std::span<std::uint8_t> rgba, std::size_t row_pitch) {
  if (!picture_sampleable(picture)) {
    return platform::fail(fmt::format("copie RGBA de l'image : image illisible (format {}, {}x{})", picture.format,
                                      picture.width, picture.height));
  }
  if (width == 0 || height == 0 || row_pitch < std::size_t(width) * 4 ||
      rgba.size() < row_pitch * (std::size_t(height) - 1) + std::size_t(width) * 4) {
    return platform::fail(fmt::format("copie RGBA de l'image : sortie {}x{} (pas de {} octets, {} octets) invalide",
                                      width, height, row_pitch, rgba.size()));
  }
  using namespace sampler_rows;
  const Source src = source_of(picture);
  const SamplerKernels kernels = widest_supported_kernels();
  // Columns: output pixel x reads each plane at (x + 0.5) / width * plane_width - 0.5, the
  // sampler's luma point through an axis of origin 0; chroma once per pixel, as U, V pairs.
  HorizontalPass luma, chroma;
  luma.cols.fill(kernels, Points::luma, SampleAxis{0.0, double(src.width) / double(width)}, 0, int(width), src.width);
  luma.values = int(width);
  chroma.layout = src.chroma_step == 2 ? RowLayout::interleaved : RowLayout::planar;
  chroma.cols.fill(kernels, Points::luma, SampleAxis{0.0, double(src.chroma_width) / double(width)}, 0, int(width),
                   src.chroma_width);
  chroma.values = 2 * int(width);
  if (kernels != SamplerKernels::scalar) {
    luma.plan_groups(src.width);
    chroma.plan_groups(src.chroma_width);
  }
  const std::vector<Tap> luma_y = taps_for(height, src.height), chroma_y = taps_for(height, src.chroma_height);

  auto rows = [&](std::uint32_t top, std::uint32_t bottom) {
    std::vector<std::uint16_t> l0(width), l1(width), c0(2 * std::size_t(width)), c1(2 * std::size_t(width));
    const auto luma_row = [&](int row, std::uint16_t* to) {
      const std::uint8_t* line = src.luma + std::ptrdiff_t(row) * src.luma_pitch;
      filter_row(kernels, luma, {line, line}, to);
    };
    const auto chroma_row = [&](int row, std::uint16_t* to) {
      filter_row(kernels, chroma,
                 {src.u + std::ptrdiff_t(row) * src.u_pitch, src.v + std::ptrdiff_t(row) * src.v_pitch}, to);
    };
    for (std::uint32_t y = top; y < bottom; ++y) {
      const Tap ly = luma_y[y], cy = chroma_y[y];
      // A weight of 0 reads the first row alone (second == first).
      luma_row(ly.first, l0.data());
      if (ly.weight != 0) luma_row(ly.second, l1.data());
      chroma_row(cy.first, c0.data());
      if (cy.weight != 0) chroma_row(cy.second, c1.data());
      const std::uint16_t* const l_next = ly.weight != 0 ? l1.data() : l0.data();
      const std::uint16_t* const c_next = cy.weight != 0 ? c1.data() : c0.data();
      std::uint8_t* out = rgba.data() + row_pitch * y;
      std::uint32_t done = 0;
#if defined(__SSE2__)
      done = convert_row_sse2(l0.data(), l_next, ly.weight, c0.data(), c_next, cy.weight, out, width);
#endif
      convert_row_scalar(l0.data(), l_next, ly.weight, c0.data(), c_next, cy.weight, out, done, width);
    }
  };
  // The drawing thread waits on this copy every frame of a tilted screen: a large one is cut into
  // row bands on a few threads (each output row depends on its taps alone).
  constexpr int kMostBands = 4;
  constexpr std::int64_t kPixelsPerBand = 128 * 1024;
  const int bands = band_count(std::int64_t(width) * height, kPixelsPerBand, kMostBands);
  run_bands(bands, [&](int i) {
    rows(std::uint32_t(std::uint64_t(height) * i / bands), std::uint32_t(std::uint64_t(height) * (i + 1) / bands));
  });
  return {};
}

void shrink_rgba_level(std::span<const std::uint8_t> from, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> to, std::uint32_t to_width, std::uint32_t to_height) {
  const std::vector<Tap> columns = taps_for(to_width, int(width)), rows = taps_for(to_height, int(height));
  const std::size_t pitch = std::size_t(width) * 4;
  for (std::uint32_t y = 0; y < to_height; ++y) {
    const Tap row = rows[y];
    const std::uint8_t* const r0 = from.data() + pitch * std::size_t(row.first);
    const std::uint8_t* const r1 = from.data() + pitch * std::size_t(row.second);
    std::uint8_t* const row_out = to.data() + std::size_t(to_width) * 4 * y;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    x = shrink_row_sse2(r0, r1, row.weight, columns, row_out, to_width);
#endif
    std::uint8_t* out = row_out + 4 * std::size_t(x);
    for (; x < to_width; ++x) {
      const std::size_t a = std::size_t(columns[x].first) * 4, b = std::size_t(columns[x].second) * 4;
      const std::uint32_t w = columns[x].weight;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t v = lerp8(lerp8(r0[a + k], r0[b + k], w), lerp8(r1[a + k], r1[b + k], w), row.weight);
        *out++ = std::uint8_t((v + 32768) >> 16);
      }
    }
  }
}

}  // namespace skylume
