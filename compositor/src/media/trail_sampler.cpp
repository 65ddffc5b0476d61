#include "compositor/src/media/trail_sampler.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define SKYLUME_TRAIL_X86 1
#include <immintrin.h>
#else
#define SKYLUME_TRAIL_X86 0
#endif

#include <fmt/format.h>

#include "compositor/src/media/picture_sampler_rows.hpp"

namespace skylume {
namespace {

using namespace sampler_rows;

constexpr int kMostTaps = 16;

// ---------------------------------------------------------------------------------------------
// Sums and averages. A sample is a bilinear value with 16 fractional bits, at most 255 * 65536;
// sixteen of them stay below 2^28, so a row of uint32 sums holds any pixel's samples unrounded.

// The average of n samples summed in `sum`, rounded to nearest (halves up):
// floor((sum + n * 32768) / (n * 65536)) = floor(v / n) with v = (sum + n * 32768) >> 16 <= 16 * 255 + 8,
// and floor(v / n) = (v * ceil(65536 / n)) >> 16 for every such v (checked below), which the vector
// loops compute with a 16-bit high multiply.
constexpr int kMostRoundedSum = kMostTaps * 255 + kMostTaps / 2;

constexpr std::uint32_t reciprocal(int n) { return (65536u + std::uint32_t(n) - 1) / std::uint32_t(n); }

constexpr bool reciprocals_divide_exactly() {
  for (int n = 1; n <= kMostTaps; ++n)
    for (std::uint32_t v = 0; v <= std::uint32_t(n * 255 + n / 2); ++v)
      if (((v * reciprocal(n)) >> 16) != v / std::uint32_t(n)) return false;
  return true;
}
static_assert(reciprocals_divide_exactly());
static_assert(kMostRoundedSum * reciprocal(1) < (1ull << 32));

// One sample of a run: its two filtered source rows (a == b when a row is read alone) and the
// vertical weight w of b, in 1/256.
struct SampleRead {
  const std::uint16_t* a = nullptr;
  const std::uint16_t* b = nullptr;
  std::uint32_t weight = 0;
};

// The scalar loops: the samples added one after another into a row of sums, then averaged.
// sum[k] += a[k] * (256 - w) + b[k] * w: one more sample, unrounded.
void accumulate_loop(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b, std::uint32_t w,
                     std::uint32_t* __restrict sum, int count) {
  if (w == 0) {
    for (int k = 0; k < count; ++k) sum[k] += std::uint32_t(a[k]) << 8;
    return;
  }
  const std::uint32_t wa = 256 - w;
  for (int k = 0; k < count; ++k) sum[k] += a[k] * wa + b[k] * w;
}

// out[k] = the average of n samples summed in sum[k].
void average_loop(const std::uint32_t* __restrict sum, int n, std::uint8_t* __restrict out, int count) {
  const std::uint32_t half = std::uint32_t(n) * 32768u, r = reciprocal(n);
  for (int k = 0; k < count; ++k) out[k] = std::uint8_t((((sum[k] + half) >> 16) * r) >> 16);
}

void average_samples_scalar(std::span<const SampleRead> reads, int begin, int count, std::uint32_t* sums,
                            std::uint8_t* out) {
  std::memset(sums + begin, 0, std::size_t(count) * sizeof(std::uint32_t));
  for (const SampleRead& read : reads) accumulate_loop(read.a + begin, read.b + begin, read.weight, sums + begin, count);
  average_loop(sums + begin, int(reads.size()), out + begin, count);
}

#if SKYLUME_TRAIL_X86
// The vector loops take a block of values at a time and all the samples of it, keeping the sums
// in registers. a * (256 - w) + b * w comes from pmaddwd as in sample_picture's blends: a and b
// go in less 32768, so each sample comes out 32768 * 256 short, which the average puts back n
// times over (modulo 2^32, exact).
constexpr std::uint32_t kMaddShort = 32768u * 256u;

// (256 - w, w) for pmaddwd, per sample.
using PairedWeights = std::array<std::int32_t, kMostTaps>;
PairedWeights paired_weights(std::span<const SampleRead> reads) {
  PairedWeights paired{};
  for (std::size_t i = 0; i < reads.size(); ++i)
    paired[i] = std::int32_t((reads[i].weight << 16) | (256 - reads[i].weight));
  return paired;
}

// Blocks of 8 values; the values past the last whole block through the scalar loops.
[[gnu::target("ssse3")]] void average_samples_ssse3(std::span<const SampleRead> reads, int begin, int count,
                                                     std::uint32_t* sums, std::uint8_t* out) {
  const int n = int(reads.size());
  const PairedWeights weights = paired_weights(reads);
  const __m128i flip = _mm_set1_epi16(std::int16_t(0x8000));
  const __m128i half = _mm_set1_epi32(std::int32_t(std::uint32_t(n) * (32768u + kMaddShort)));
  const __m128i r = _mm_set1_epi16(std::int16_t(reciprocal(n)));  // 17 bits for n = 1: not used then
  int k = begin;
  for (; k + 8 <= begin + count; k += 8) {
    __m128i lo = half, hi = half;
    for (int i = 0; i < n; ++i) {
      const SampleRead& read = reads[std::size_t(i)];
      const __m128i w = _mm_set1_epi32(weights[std::size_t(i)]);
      const __m128i va = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(read.a + k)), flip);
      const __m128i vb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(read.b + k)), flip);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), w));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), w));
    }
    __m128i v = _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
    if (n > 1) v = _mm_mulhi_epu16(v, r);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(v, v));
  }
  if (k < begin + count) average_samples_scalar(reads, k, begin + count - k, sums, out);
}

// Blocks of 16 values: unpacking within 128-bit lanes gives lo = values 0-3 | 8-11 and hi = 4-7 |
// 12-15, which packing within lanes puts back as 0-7 | 8-15.
[[gnu::target("avx2")]] void average_samples_avx2(std::span<const SampleRead> reads, int begin, int count,
                                                   std::uint32_t* sums, std::uint8_t* out) {
  const int n = int(reads.size());
  const PairedWeights weights = paired_weights(reads);
  const __m256i flip = _mm256_set1_epi16(std::int16_t(0x8000));
  const __m256i half = _mm256_set1_epi32(std::int32_t(std::uint32_t(n) * (32768u + kMaddShort)));
  const __m256i r = _mm256_set1_epi16(std::int16_t(reciprocal(n)));
  int k = begin;
  for (; k + 16 <= begin + count; k += 16) {
    __m256i lo = half, hi = half;
    for (int i = 0; i < n; ++i) {
      const SampleRead& read = reads[std::size_t(i)];
      const __m256i w = _mm256_set1_epi32(weights[std::size_t(i)]);
      const __m256i va = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(read.a + k)), flip);
      const __m256i vb = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(read.b + k)), flip);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), w));
    }
    __m256i v = _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
    if (n > 1) v = _mm256_mulhi_epu16(v, r);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(bytes));
  }
  if (k < begin + count) average_samples_scalar(reads, k, begin + count - k, sums, out);
}
#endif

// out[begin, begin + count) = the average of the samples `reads` over those values (sums: a row
// of scratch the scalar loops may use over the same values).
void average_samples([[maybe_unused]] SamplerKernels kernels, std::span<const SampleRead> reads, int begin, int count,
                     std::uint32_t* sums, std::uint8_t* out) {
#if SKYLUME_TRAIL_X86
  if (kernels == SamplerKernels::avx2) return average_samples_avx2(reads, begin, count, sums, out);
  if (kernels == SamplerKernels::ssse3) return average_samples_ssse3(reads, begin, count, sums, out);
#endif
  average_samples_scalar(reads, begin, count, sums, out);
}

// ---------------------------------------------------------------------------------------------
// The trail's geometry.

// Where the picture lies on one axis at lambda.
struct AxisAt {
  double pos, size;
};
AxisAt axis_at(const TrailAxis& a, double lambda) {
  return {a.now_pos + lambda * (a.prev_pos - a.now_pos), a.now_size + lambda * (a.prev_size - a.now_size)};
}

// The mapping sample_picture reads the picture through at lambda: texel_origin + (p - pos) / size *
// texel_span as origin + p * scale.
SampleAxis sample_axis(const TrailAxis& a, double lambda) {
  const AxisAt at = axis_at(a, lambda);
  return {a.texel_origin - at.pos * a.texel_span / at.size, a.texel_span / at.size};
}
PictureMapping mapping_at(const PictureTrail& t, double lambda) {
  return {sample_axis(t.x, lambda), sample_axis(t.y, lambda)};
}

// A run of positions [begin, end) on a row that all take n samples.
struct Run {
  int begin, end, n;
};

// The sample positions along the trail: the distinct lambdas every (n, i) uses, and how many
// samples a position takes.
class TrailSamples {
public:
  TrailSamples(const PictureTrail& trail, double strength, int taps) : trail_(trail), taps_(taps) {
    at_s_x_ = axis_at(trail.x, strength);
    at_s_y_ = axis_at(trail.y, strength);
    // Equal fractions i / (n - 1) give the same double, so equal lambdas share one entry.
    for (int n = 1; n <= taps; ++n)
      for (int i = 0; i < n; ++i) {
        const double lambda = n > 1 ? strength * (1.0 - double(i) / double(n - 1)) : 0.0;
        auto found = std::find(lambdas_.begin(), lambdas_.end(), lambda);
        if (found == lambdas_.end()) found = lambdas_.insert(lambdas_.end(), lambda);
        index_[std::size_t(n)][std::size_t(i)] = std::uint8_t(found - lambdas_.begin());
      }
    // |qx - px| is |alpha * px + beta|: its smallest value splits a row into two sides on each of
    // which the count only grows away from it.
    const double r = trail.x.now_size / at_s_x_.size;
    alpha_ = r - 1.0;
    beta_ = trail.x.now_pos - at_s_x_.pos * r;
  }

  const std::vector<double>& lambdas() const { return lambdas_; }
  int lambda_index(int n, int i) const { return index_[std::size_t(n)][std::size_t(i)]; }

  // The number of samples position (px, py) takes, from dy = qy - py.
  int count_from(double px, double dy) const {
    const double qx = trail_.x.now_pos + (px - at_s_x_.pos) / at_s_x_.size * trail_.x.now_size;
    const double trail = std::hypot(qx - px, dy);
    if (taps_ > 2 && trail + 1 < taps_) return std::max(2, int(std::ceil(trail)) + 1);
    return taps_;
  }

  // Splits the positions p(k) = first + k * step, k in [lo, hi), of the row at py into runs of
  // equal counts, in order.
  void runs(int lo, int hi, double first, double step, double py, std::vector<Run>& out) const {
    out.clear();
    if (lo >= hi) return;
    const Row row{*this, first, step, qy(py) - py};
    // The first k whose position lies at or past the smallest |qx - px|.
    int middle = lo;
    if (alpha_ != 0) {
      const double k = std::ceil((-beta_ / alpha_ - first) / step);
      if (k >= hi) middle = hi;
      else if (k > lo) middle = int(k);
    }
    row.monotone_runs(lo, middle, out);
    row.monotone_runs(middle, hi, out);
    // The two sides may end and start with the same count.
    if (lo < middle && middle < hi) {
      for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].begin == middle && out[i - 1].n == out[i].n) {
          out[i - 1].end = out[i].end;
          out.erase(out.begin() + std::ptrdiff_t(i));
          break;
        }
    }
  }

private:
  // One row's positions, and the search for where their count changes.
  struct Row {
    const TrailSamples& samples;
    double first, step;  // position of k: first + k * step
    double dy;           // qy - py

    int count(int k) const { return samples.count_from(first + k * step, dy); }

    // Where the count n, which holds at k = lo, should end going right: the first position past a
    // trail threshold (count n means a trail in (n - 2, n - 1], or past N - 2 for N, or up to 1 for
    // 2), from the affine |qx - px|. Only a guess: the counts decide.
    int guess_end(int lo, int hi, int n) const {
      int best = hi;
      const double per_dx = 1.0 / (samples.alpha_ * step);  // k per unit of qx - px
      const double k0 = (-samples.beta_ / samples.alpha_ - first) / step;  // k where qx == px
      for (const double threshold : {n >= 3 ? n - 2.0 : -1.0, n < samples.taps_ ? n - 1.0 : -1.0}) {
        const double reach = threshold * threshold - dy * dy;
        if (threshold < 0 || !(reach >= 0)) continue;
        const double root = std::sqrt(reach);
        for (const double k : {k0 - root * per_dx, k0 + root * per_dx})
          if (k >= lo && k < hi) best = std::min(best, int(k) + 1);
      }
      return best;
    }

    // Runs of [lo, hi) where the count is monotonic.
    void monotone_runs(int lo, int hi, std::vector<Run>& out) const {
      if (lo >= hi) return;
      int n = count(lo);
      const int last = count(hi - 1);
      while (n != last) {
        // Narrow down to count(a) == n, count(b) == nb != n, b = a + 1: from a guess, galloping
        // away from it while the count says the guess was wrong, then bisecting.
        int a = lo, b = hi - 1, nb = last;
        const int g = std::clamp(samples.alpha_ != 0 ? guess_end(lo, hi, n) : hi, lo + 1, hi - 1);
        if (const int c = count(g); c == n) {
          a = g;
          for (int step = 1; a + step < b; step *= 2) {
            const int c2 = count(a + step);
            if (c2 != n) {
              b = a + step;
              nb = c2;
              break;
            }
            a += step;
          }
        } else {
          b = g;
          nb = c;
          for (int step = 1; b - step > a; step *= 2) {
            const int c2 = count(b - step);
            if (c2 == n) {
              a = b - step;
              break;
            }
            b -= step;
            nb = c2;
          }
        }
        while (b - a > 1) {
          const int mid = a + (b - a) / 2;
          const int c = count(mid);
          if (c == n) {
            a = mid;
          } else {
            b = mid;
            nb = c;
          }
        }
        out.push_back({lo, b, n});
        lo = b;
        n = nb;
      }
      out.push_back({lo, hi, n});
    }
  };

  double qy(double py) const { return trail_.y.now_pos + (py - at_s_y_.pos) / at_s_y_.size * trail_.y.now_size; }

  const PictureTrail& trail_;
  int taps_;
  AxisAt at_s_x_{}, at_s_y_{};
  double alpha_ = 0, beta_ = 0;
  std::vector<double> lambdas_;
  std::array<std::array<std::uint8_t, kMostTaps>, kMostTaps + 1> index_{};
};

// ---------------------------------------------------------------------------------------------
// One sample position's horizontal pass over a rect, and its filtered source rows.

// Values are filtered, sampled and averaged in blocks of kBlock (a multiple of every vector loop's
// width).
constexpr int kBlock = 16;

// A set of blocks of a row, a bit each.
class BlockSet {
public:
  void reset(int blocks) { words_.assign(std::size_t((blocks + 63) / 64), 0); }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

  // The first block in [from, to) that is in the set (`in`) or not, else `to`.
  int next(bool in, int from, int to) const {
    for (int b = from; b < to; b = (b | 63) + 1) {
      const std::uint64_t word = (in ? words_[std::size_t(b >> 6)] : ~words_[std::size_t(b >> 6)]) >> (b & 63);
      if (word != 0) return std::min(to, b + std::countr_zero(word));
    }
    return to;
  }

  void add(int from, int to) {
    for (int b = from; b < to; b = (b | 63) + 1) {
      const int last = std::min(to, (b | 63) + 1);  // one past the last block in this word
      const int bits = last - b;
      const std::uint64_t mask = (bits == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << bits) - 1)) << (b & 63);
      words_[std::size_t(b >> 6)] |= mask;
    }
  }

private:
  std::vector<std::uint64_t> words_;
};

// Two filtered rows keyed by source row, as sample_picture's cache, but each filled only over the
// blocks of values the runs read so far (a sample position that only the trail's long end uses is
// never filtered in the middle of the row).
class SampleRows {
public:
  // `length`: values per row and padding past them.
  void resize(int length) {
    for (Slot& slot : slots_) {
      slot.values.resize(std::size_t(length));
      slot.key = -1;
      slot.filled.reset((length + kBlock - 1) / kBlock);
    }
  }

  // Source rows r0 and r1 filtered over `ranges` of values at least (the same pointer when
  // r0 == r1), filling what is missing with filter(source_row, destination, from, to). Ranges
  // start on a block and end on one or at the row's end.
  template <typename Filter>
  std::pair<const std::uint16_t*, const std::uint16_t*> get(int r0, int r1, std::span<const std::pair<int, int>> ranges,
                                                            const Filter& filter) {
    int s0 = find(r0);
    int s1 = find(r1);
    if (s0 < 0) {
      s0 = s1 == 0 ? 1 : 0;
      claim(s0, r0);
    }
    if (r1 == r0) {
      s1 = s0;
    } else if (s1 < 0) {
      s1 = 1 - s0;
      claim(s1, r1);
    }
    for (const auto& [begin, end] : ranges) {
      cover(slots_[s0], begin, end, filter);
      if (s1 != s0) cover(slots_[s1], begin, end, filter);
    }
    return {slots_[s0].values.data(), slots_[s1].values.data()};
  }

private:
  struct Slot {
    int key = -1;
    std::vector<std::uint16_t> values;
    BlockSet filled;
  };

  int find(int r) const {
    for (int s = 0; s < 2; ++s)
      if (slots_[s].key == r) return s;
    return -1;
  }
  void claim(int s, int r) {
    slots_[s].key = r;
    slots_[s].filled.clear();
  }

  template <typename Filter>
  static void cover(Slot& slot, int begin, int end, const Filter& filter) {
    const int last = (end + kBlock - 1) / kBlock;
    for (int b = slot.filled.next(false, begin / kBlock, last); b < last;) {
      const int e = slot.filled.next(true, b, last);
      filter(slot.key, slot.values.data(), b * kBlock, std::min(e * kBlock, end));
      slot.filled.add(b, e);
      b = slot.filled.next(false, e, last);
    }
  }

  Slot slots_[2];
};

struct SamplePass {
  bool ready = false;
  HorizontalPass pass;
  SampleRows rows;
};

// The samples of one plane over one rect: a pass per sample position, made when first needed.
class PlaneSampler {
public:
  PlaneSampler(SamplerKernels kernels, const TrailSamples& samples, const std::vector<PictureMapping>& mappings,
               RowLayout layout, int first_column, int columns, int texels)
      : kernels_(kernels), samples_(samples), mappings_(mappings), layout_(layout), first_column_(first_column),
        columns_(columns), texels_(texels), values_(layout == RowLayout::luma ? columns : 2 * columns),
        passes_(mappings.size()), reads_(mappings.size()) {
    sums_.resize(std::size_t(padded()));
    bytes_.resize(std::size_t(padded()));
  }

  // Samples the positions of one output row: `runs` over columns (absolute), at source row tap
  // `tap_of(mapping)`, reading rows with `source_row(row)`, averaged into `out` (the output row
  // at the rect's first column).
  template <typename TapOf, typename SourceOf>
  void row(const std::vector<Run>& runs, const TapOf& tap_of, const SourceOf& source_row, std::uint8_t* out) {
    const int per_column = layout_ == RowLayout::luma ? 1 : 2;
    const auto values_of = [&](const Run& run) {
      return std::pair{(run.begin - first_column_) * per_column, (run.end - first_column_) * per_column};
    };
    // First the values each sample position reads on this row, so that each of its source rows is
    // filtered in as few pieces as can be, in whole blocks. The runs come in order and a position
    // appears once per run, so its ranges come in order and touching ones merge.
    for (const int l : used_) reads_[std::size_t(l)].ranges.clear();
    used_.clear();
    for (const Run& run : runs) {
      auto [begin, end] = values_of(run);
      begin = begin / kBlock * kBlock;
      end = std::min(round_up(end), values_);
      for (int i = 0; i < run.n; ++i) {
        const int l = samples_.lambda_index(run.n, i);
        auto& ranges = reads_[std::size_t(l)].ranges;
        if (ranges.empty()) used_.push_back(l);
        if (!ranges.empty() && ranges.back().second >= begin)
          ranges.back().second = end;
        else
          ranges.emplace_back(begin, end);
      }
    }
    // The taps first, all at once: each is a chain of conversions, and they do not depend on
    // each other.
    for (const int l : used_) reads_[std::size_t(l)].tap = tap_of(mappings_[std::size_t(l)]);
    for (const int l : used_) {
      SamplePass& sample = pass(l);
      Reads& reads = reads_[std::size_t(l)];
      const Tap tap = reads.tap;
      const auto filter = [&](int source, std::uint16_t* dst, int from, int to) {
        filter_row_range(kernels_, sample.pass, source_row(source), dst, from, to);
      };
      std::tie(reads.read.a, reads.read.b) = sample.rows.get(tap.first, tap.second, reads.ranges, filter);
      reads.read.weight = tap.weight;
    }
    // Then each run in whole blocks: the loops run past a run's end into the next run's values
    // (whose bytes the next run writes again) or into the padding, reading filtered values that
    // may be stale there, and the row's bytes go out once, exactly.
    std::array<SampleRead, kMostTaps> run_reads;
    for (const Run& run : runs) {
      const auto [begin, end] = values_of(run);
      for (int i = 0; i < run.n; ++i) run_reads[std::size_t(i)] = reads_[std::size_t(samples_.lambda_index(run.n, i))].read;
      average_samples(kernels_, std::span(run_reads.data(), std::size_t(run.n)), begin, round_up(end - begin),
                      sums_.data(), bytes_.data());
    }
    std::memcpy(out, bytes_.data(), std::size_t(values_));
  }

private:
  // Buffers hold a block more than a row so that the last run's last block stays inside them.
  static int round_up(int values) { return (values + kBlock - 1) / kBlock * kBlock; }
  int padded() const { return round_up(values_) + kBlock; }

  SamplePass& pass(int l) {
    SamplePass& sample = passes_[std::size_t(l)];
    if (sample.ready) return sample;
    const SampleAxis& axis = mappings_[std::size_t(l)].x;
    HorizontalPass& pass = sample.pass;
    pass.layout = layout_;
    const bool luma = layout_ == RowLayout::luma;
    pass.cols.fill(kernels_, luma ? Points::luma : Points::chroma, axis, first_column_, columns_, texels_);
    pass.values = luma ? columns_ : 2 * columns_;
    if (kernels_ != SamplerKernels::scalar) pass.plan_groups(texels_);
    sample.rows.resize(padded());
    sample.ready = true;
    return sample;
  }

  SamplerKernels kernels_;
  const TrailSamples& samples_;
  const std::vector<PictureMapping>& mappings_;
  RowLayout layout_;
  int first_column_, columns_, texels_;
  int values_;  // per row
  std::vector<SamplePass> passes_;
  // What each sample position reads on the current row.
  struct Reads {
    std::vector<std::pair<int, int>> ranges;
    Tap tap;
    SampleRead read;
  };
  std::vector<Reads> reads_;
  std::vector<int> used_;
  std::vector<std::uint32_t> sums_;
  std::vector<std::uint8_t> bytes_;
};

void sample_trail_luma(SamplerKernels kernels, const Source& src, const TrailSamples& samples,
                       const std::vector<PictureMapping>& mappings, AVFrame& out, const PixelRect& r,
                       std::vector<Run>& runs) {
  PlaneSampler plane(kernels, samples, mappings, RowLayout::luma, r.left, r.right - r.left, src.width);
  const auto source_row = [&](int row) {
    const std::uint8_t* line = src.luma + std::ptrdiff_t(row) * src.luma_pitch;
    return SourceRow{line, line};
  };
  for (int y = r.top; y < r.bottom; ++y) {
    samples.runs(r.left, r.right, 0.5, 1.0, y + 0.5, runs);
    const auto tap_of = [&](const PictureMapping& m) { return tap_at(luma_point(m.y, y), src.height); };
    plane.row(runs, tap_of, source_row, out.data[0] + std::ptrdiff_t(y) * out.linesize[0] + r.left);
  }
}

void sample_trail_chroma(SamplerKernels kernels, const Source& src, const TrailSamples& samples,
                         const std::vector<PictureMapping>& mappings, AVFrame& out, const PixelRect& r,
                         std::vector<Run>& runs) {
  const int left = r.left / 2;
  PlaneSampler plane(kernels, samples, mappings,
                     src.chroma_step == 2 ? RowLayout::interleaved : RowLayout::planar, left,
                     (r.right - r.left) / 2, src.chroma_width);
  const auto source_row = [&](int row) {
    return SourceRow{src.u + std::ptrdiff_t(row) * src.u_pitch, src.v + std::ptrdiff_t(row) * src.v_pitch};
  };
  for (int j = r.top / 2; j < r.bottom / 2; ++j) {
    samples.runs(left, r.right / 2, 1.0, 2.0, 2.0 * j + 1.0, runs);
    const auto tap_of = [&](const PictureMapping& m) { return tap_at(chroma_point(m.y, j), src.chroma_height); };
    plane.row(runs, tap_of, source_row, out.data[1] + std::ptrdiff_t(j) * out.linesize[1] + 2 * left);
  }
}

platform::Result<void> check_trail(const PictureTrail& t) {
  for (const TrailAxis* a : {&t.x, &t.y}) {
    for (double v : {a->now_pos, a->now_size, a->prev_pos, a->prev_size, a->texel_origin, a->texel_span})
      if (!std::isfinite(v))
        return platform::fail(fmt::format(
            "échantillonnage de l'image : traînée non finie (position {} puis {}, taille {} puis {}, texels {} sur {})",
            a->prev_pos, a->now_pos, a->prev_size, a->now_size, a->texel_origin, a->texel_span));
    if (!(a->now_size > 0) || !(a->prev_size > 0))
      return platform::fail(fmt::format("échantillonnage de l'image : traînée de taille non positive ({} puis {})",
                                        a->prev_size, a->now_size));
  }
  if (!std::isfinite(t.strength))
    return platform::fail(fmt::format("échantillonnage de l'image : intensité de traînée non finie ({})", t.strength));
  return {};
}

bool mapping_finite(const PictureMapping& m) {
  return std::isfinite(m.x.origin) && std::isfinite(m.x.scale) && std::isfinite(m.y.origin) &&
         std::isfinite(m.y.scale);
}

}  // namespace

namespace detail {

platform::Result<void> sample_picture_trail_with(SamplerKernels kernels, const AVFrame& picture,
                                                 const PictureTrail& trail, AVFrame& out,
                                                 std::span<const PixelRect> rects) {
  kernels = std::min(kernels, widest_supported_kernels());
  if (auto checked = check_picture_and_output(picture, out); !checked) return checked;
  if (auto checked = check_trail(trail); !checked) return checked;
  const double strength = std::clamp(trail.strength, 0.0, 1.0);
  const int taps = std::clamp(trail.taps, 1, kMostTaps);
  const TrailSamples samples(trail, strength, taps);
  std::vector<PictureMapping> mappings;
  for (double lambda : samples.lambdas()) {
    mappings.push_back(mapping_at(trail, lambda));
    if (!mapping_finite(mappings.back()))
      return platform::fail(fmt::format("échantillonnage de l'image : correspondance non finie à lambda = {}", lambda));
  }
  if (auto checked = check_rects(out, rects); !checked) return checked;

  // Every sample the same: one is the average, and the bytes are sample_picture's.
  const auto still = [](const TrailAxis& a) { return a.prev_pos == a.now_pos && a.prev_size == a.now_size; };
  if (strength == 0 || taps == 1 || (still(trail.x) && still(trail.y)))
    return sample_picture_with(kernels, picture, mapping_at(trail, 0.0), out, rects);

  const Source src = source_of(picture);
  std::vector<Run> runs;
  for (const PixelRect& r : rects) {
    if (r.left == r.right || r.top == r.bottom) continue;
    sample_trail_luma(kernels, src, samples, mappings, out, r, runs);
    sample_trail_chroma(kernels, src, samples, mappings, out, r, runs);
  }
  return {};
}

}  // namespace detail

platform::Result<void> sample_picture_trail(const AVFrame& picture, const PictureTrail& trail, AVFrame& out,
                                            std::span<const PixelRect> rects) {
  return detail::sample_picture_trail_with(sampler_rows::widest_supported_kernels(), picture, trail, out, rects);
}

}  // namespace skylume
