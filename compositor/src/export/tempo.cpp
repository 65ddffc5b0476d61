// Tempo change of a segment's audio: a WSOLA led by a time map that pins the segment's ends and its
// transients, and the one rule by which a segment joins the recording on either side.
#include "compositor/src/export/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace skylume {

namespace {

// Samples over which a segment's ends are cross-faded into the recording (5 ms).
constexpr std::int64_t kJoinFade = 240;
// The most a segment's read rate is changed to land on the recording at its end (12 cents).
constexpr double kLargestRateChange = 0.007;
constexpr std::int64_t kHop = kFrame / 2;
constexpr std::int64_t kCoarse = 4;
// Transients: blocks of 2.5 ms against the 20 ms before them.
constexpr std::int64_t kBlock = 120;
constexpr std::int64_t kBlocksBefore = 8;
// The longest a transient is held at speed 1 after its first sample (20 ms).
constexpr std::int64_t kLongestTransient = 960;

std::size_t samples_of(const PlanarAudio* a) { return a == nullptr || a->empty() ? 0 : (*a)[0].size(); }

// The slice with kSegmentContext samples of the recording on each side: the caller's where it gave
// them, beyond that the outermost samples mirrored (back and forth where there are fewer of them
// than the margin). Sample i of the slice is samples[c][i + margin].
struct ExtendedSlice {
  PlanarAudio samples;
  std::int64_t margin = 0;

  float at(std::size_t c, std::int64_t i) const {
    const std::int64_t k = i + margin;
    if (k < 0 || k >= static_cast<std::int64_t>(samples[c].size())) return 0.0f;
    return samples[c][static_cast<std::size_t>(k)];
  }
};

ExtendedSlice extend_slice(const SliceSurroundings& around, std::size_t margin) {
  const std::size_t s = samples_of(around.slice);
  const std::size_t before = std::min(samples_of(around.before), margin);
  const std::size_t after = std::min(samples_of(around.after), margin);
  const std::size_t core = before + s + after;
  ExtendedSlice out{PlanarAudio(2, std::vector<float>(s + 2 * margin, 0.0f)), static_cast<std::int64_t>(margin)};
  if (core == 0) return out;
  const std::size_t first = margin - before;  // where the recording's own samples start
  for (std::size_t c = 0; c < 2; ++c) {
    const auto sample = [&](const PlanarAudio* a, std::size_t i) {
      return a != nullptr && c < a->size() && i < (*a)[c].size() ? (*a)[c][i] : 0.0f;
    };
    std::vector<float>& x = out.samples[c];
    const std::size_t before_from = samples_of(around.before) - before;
    for (std::size_t i = 0; i < before; ++i) x[first + i] = sample(around.before, before_from + i);
    for (std::size_t i = 0; i < s; ++i) x[margin + i] = sample(around.slice, i);
    for (std::size_t i = 0; i < after; ++i) x[margin + s + i] = sample(around.after, i);
    const std::int64_t period = core > 1 ? 2 * static_cast<std::int64_t>(core - 1) : 1;
    const auto reflected = [&](std::size_t i) {
      std::int64_t k = (static_cast<std::int64_t>(i) - static_cast<std::int64_t>(first)) % period;
      if (k < 0) k += period;
      if (k >= static_cast<std::int64_t>(core)) k = period - k;
      return x[first + static_cast<std::size_t>(k)];
    };
    for (std::size_t i = 0; i < first; ++i) x[i] = reflected(i);
    for (std::size_t i = first + core; i < x.size(); ++i) x[i] = reflected(i);
  }
  return out;
}

// Sample k of channel c of the recording around a slice (0: the slice's first), 0 where the caller
// gave none.
float recording_at(const SliceSurroundings& around, std::size_t c, std::int64_t k) {
  const PlanarAudio* from = around.slice;
  std::int64_t i = k;
  if (k < 0) {
    from = around.before;
    i = static_cast<std::int64_t>(samples_of(around.before)) + k;
  } else if (k >= static_cast<std::int64_t>(samples_of(around.slice))) {
    from = around.after;
    i = k - static_cast<std::int64_t>(samples_of(around.slice));
  }
  if (from == nullptr || i < 0 || c >= from->size() || i >= static_cast<std::int64_t>((*from)[c].size())) return 0.0f;
  return (*from)[c][static_cast<std::size_t>(i)];
}

struct Sums {
  double dot = 0.0;
  double energy = 0.0;
  Sums& operator+=(const Sums& o) {
    dot += o.dot;
    energy += o.energy;
    return *this;
  }
};

// Σ a[i] b[i] and Σ a[i]² over n samples (n a multiple of 8), in eight lanes the compiler vectorises.
Sums dot_and_energy(const float* a, const float* b, std::int64_t n) {
  float dot[8] = {}, energy[8] = {};
  for (std::int64_t j = 0; j < n; j += 8) {
    for (int l = 0; l < 8; ++l) {
      dot[l] += a[j + l] * b[j + l];
      energy[l] += a[j + l] * a[j + l];
    }
  }
  Sums sums;
  for (int l = 0; l < 8; ++l) {
    sums.dot += dot[l];
    sums.energy += energy[l];
  }
  return sums;
}

// The WSOLA: output samples [first, first + length) of the extended slice read through `map`.
// Frame k covers output [first + k × kHop, + kFrame) and reads the input from the position the map
// gives its centre, moved within the search radius to where the input best continues the frame
// before over the half they overlap (matched over the whole frame, a voice whose pitch moves, as
// with vibrato, finds no good match 3-4x ahead and its level dips): the sum over the channels of
// their correlations, over the candidate's energy, first on
// every 4th candidate and sample (among those within 1 % of the best, the nearest to the map's
// position, so that a steady tone keeps the lag small; within half the best for the first frame
// past the slice's end), then sample by sample around it. The first
// frame lies where the map runs at speed 1 and is read as it is. `lag` receives how far the last
// frame was read from the map's position.
PlanarAudio stretch(const ExtendedSlice& x, const TimeMap& map, std::int64_t first, std::int64_t length,
                    std::int64_t& lag) {
  const std::int64_t frames = (length + kFrame - 1) / kHop + 1;
  PlanarAudio y(2, std::vector<float>(static_cast<std::size_t>(frames * kHop + kFrame), 0.0f));
  std::vector<float> window(static_cast<std::size_t>(kFrame));
  for (std::int64_t j = 0; j < kFrame; ++j)
    window[static_cast<std::size_t>(j)] = static_cast<float>(0.5 - 0.5 * std::cos(6.283185307179586 * j / kFrame));
  const std::int64_t lowest = -x.margin;
  const std::int64_t highest = static_cast<std::int64_t>(x.samples[0].size()) - x.margin - kFrame;
  const float* in[2] = {x.samples[0].data() + x.margin, x.samples[1].data() + x.margin};
  // Every kCoarse-th sample of each channel from each phase, for the coarse search.
  std::vector<std::vector<float>> decimated[kCoarse];
  for (std::int64_t phase = 0; phase < kCoarse; ++phase) {
    for (std::size_t c = 0; c < 2; ++c) {
      std::vector<float> d;
      d.reserve(x.samples[c].size() / kCoarse + 1);
      for (std::size_t i = static_cast<std::size_t>(phase); i < x.samples[c].size(); i += kCoarse) d.push_back(x.samples[c][i]);
      decimated[phase].push_back(std::move(d));
    }
  }

  std::int64_t previous = 0;
  for (std::int64_t k = 0; k < frames; ++k) {
    const double centre = static_cast<double>(first + k * kHop + kHop);
    const std::int64_t nominal =
        std::clamp<std::int64_t>(std::llround(map.input_at(centre)) - kHop, lowest, highest);
    std::int64_t position = nominal;
    lag = 0;
    if (k > 0) {
      const std::int64_t radius = map.is_pinned(centre) ? kPinnedSearch : kSearch;
      const std::int64_t from = std::max(nominal - radius, lowest);
      const std::int64_t to = std::min(nominal + radius, highest);
      // The natural continuation of the frame before.
      const std::int64_t follow = std::clamp<std::int64_t>(previous + kHop, lowest, highest);
      // Every 4th candidate over every 4th sample, then the best of those refined sample by sample.
      const auto score = [&](std::int64_t p, std::int64_t step) {
        Sums sums;
        for (std::size_t c = 0; c < 2; ++c) {
          if (step == 1) {
            sums += dot_and_energy(in[c] + p, in[c] + follow, kHop);
          } else {
            // The every-4th-sample copies whose phase holds p and follow.
            const auto at = [&](std::int64_t i) {
              const std::int64_t index = i + x.margin;
              return decimated[static_cast<std::size_t>(index % kCoarse)][c].data() + index / kCoarse;
            };
            sums += dot_and_energy(at(p), at(follow), kHop / kCoarse);
          }
        }
        return sums.energy > 1e-12 ? sums.dot / std::sqrt(sums.energy) : 0.0;
      };
      std::vector<std::pair<std::int64_t, double>> coarse;
      double best = -std::numeric_limits<double>::infinity();
      for (std::int64_t p = from; p <= to; p += kCoarse) {
        coarse.emplace_back(p, score(p, kCoarse));
        best = std::max(best, coarse.back().second);
      }
      if (best > 0.0) {
        // Among candidates within 1 % of the best, the nearest to the map's position.
        // The first frame past the slice's end sets the lag the segment's end must make up: it
        // takes the candidate nearest the map's position among those within half the best.
        const double tolerance = centre >= map.target && centre - kHop < map.target ? 0.5 : 1e-2;
        std::int64_t near = follow;
        bool found = false;
        for (const auto& [p, v] : coarse) {
          if (v < best - tolerance * best) continue;
          if (!found || std::llabs(p - nominal) < std::llabs(near - nominal)) near = p;
          found = true;
        }
        double fine = -std::numeric_limits<double>::infinity();
        for (std::int64_t p = std::max(near - kCoarse + 1, from); p <= std::min(near + kCoarse - 1, to); ++p) {
          const double v = score(p, 1);
          if (v > fine) {
            fine = v;
            position = p;
          }
        }
      }
      lag = position - nominal;
    }
    previous = position;
    const std::size_t at = static_cast<std::size_t>(k * kHop);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t j = 0; j < kFrame; ++j)
        y[c][at + static_cast<std::size_t>(j)] += window[static_cast<std::size_t>(j)] * in[c][position + j];
  }
  for (auto& channel : y) channel.resize(static_cast<std::size_t>(length));
  return y;
}

// The weight of a held transient's own samples at sample k of its hold of `length` samples: rising
// over the kHoldBefore samples before its first, falling over the kHoldAfter after its end.
float hold_weight(std::int64_t k, std::int64_t length) {
  constexpr double kHalfTurn = 3.141592653589793;
  if (k < kHoldBefore) return static_cast<float>(0.5 - 0.5 * std::cos(kHalfTurn * static_cast<double>(k) / kHoldBefore));
  const std::int64_t left = length - k;
  if (left <= kHoldAfter) return static_cast<float>(0.5 - 0.5 * std::cos(kHalfTurn * static_cast<double>(left) / kHoldAfter));
  return 1.0f;
}

// y at fractional index f (Catmull-Rom), the outermost samples held beyond y's ends.
float sample_at(const std::vector<float>& y, double f) {
  const std::int64_t n = static_cast<std::int64_t>(y.size());
  const std::int64_t i = static_cast<std::int64_t>(std::floor(f));
  const double u = f - static_cast<double>(i);
  const auto v = [&](std::int64_t k) { return static_cast<double>(y[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, n - 1))]); };
  const double p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
  return static_cast<float>(p1 + 0.5 * u * (p2 - p0 + u * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + u * (3.0 * (p1 - p2) + p3 - p0))));
}

}  // namespace

double TimeMap::input_at(double o) const {
  if (o <= 0.0) return o;
  if (o >= target) return source + (o - target);
  // The knots' outputs never go down (make_time_map): the piece holding o starts at the last knot
  // at or before it. Searched, since every frame of a long segment asks.
  const auto b = std::upper_bound(knots.begin(), knots.end(), o, [](double v, const Knot& k) { return v < k.out; });
  if (b == knots.begin() || b == knots.end()) return source;
  const Knot& a = *(b - 1);
  return a.in + (o - a.out) * (b->in - a.in) / (b->out - a.out);
}

bool TimeMap::is_pinned(double o) const {
  // The intervals follow one another without overlapping (make_time_map).
  const auto after = std::upper_bound(pinned.begin(), pinned.end(), o, [](double v, const Interval& i) { return v < i.from; });
  return after != pinned.begin() && o < (after - 1)->to;
}

TimeMap make_time_map(std::int64_t source, std::int64_t target, const std::vector<Transient>& transients) {
  TimeMap map;
  map.source = static_cast<double>(source);
  map.target = static_cast<double>(target);
  const double s = map.source, t = map.target;
  map.knots.push_back({0.0, 0.0});
  for (const Transient& transient : transients) {
    const double c = static_cast<double>(transient.at);
    // Where the transient's first sample belongs in the output.
    const double at = c < 0.0 ? c : c >= s ? t + (c - s) : c * t / s;
    // A transient whose hold would start inside the one before shortens that one's end (both
    // are heard, the later one from its first sample).
    if (!map.pinned.empty() && map.knots.back().out == map.pinned.back().to) {
      const double overlap = map.knots.back().out - (at - static_cast<double>(kHoldBefore));
      const double room = map.pinned.back().to - map.pinned.back().from - static_cast<double>(kHoldBefore + kHoldAfter);
      if (overlap > 0.0 && overlap < room) {
        map.knots.back().in -= overlap;
        map.knots.back().out -= overlap;
        map.pinned.back().to -= overlap;
      }
    }
    const TimeMap::Knot last = map.knots.back();
    // Speed 1 from kHoldBefore before it, or as far as the last knot leaves room for, on both sides
    // of the map.
    // (A transient before the slice, or one the knot before reaches, is held from that knot.)
    const double a = std::max({c - static_cast<double>(kHoldBefore), last.in, c - at + last.out});
    const double a_out = at + (a - c);
    double b = std::min(c + static_cast<double>(transient.length + kHoldAfter), s);
    double b_out = at + (b - c);
    if (b_out > t) {
      b -= b_out - t;
      b_out = t;
    }
    if (b <= a || a_out < last.out || a < last.in) continue;
    if (a > last.in || a_out > last.out) map.knots.push_back({a, a_out});
    map.knots.push_back({b, b_out});
    map.pinned.push_back({a_out, b_out});
  }
  const TimeMap::Knot last = map.knots.back();
  if (last.in < s || last.out < t) map.knots.push_back({s, t});
  return map;
}

std::vector<Transient> find_transients(const PlanarAudio& x, std::int64_t origin, std::int64_t from, std::int64_t to) {
  std::vector<Transient> found;
  const std::int64_t n = x.empty() ? 0 : static_cast<std::int64_t>(x[0].size());
  // The running sums of both channels' squares and of their first differences' squares (the rise
  // is looked for in the latter, so that a click over a louder voice or hum still stands out).
  std::vector<double> running(static_cast<std::size_t>(n) + 1, 0.0), rising(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::int64_t k = 0; k < n; ++k) {
    double e = 0.0, d = 0.0;
    for (std::size_t c = 0; c < 2 && c < x.size(); ++c) {
      const double v = x[c][static_cast<std::size_t>(k)];
      const double step = k > 0 ? v - x[c][static_cast<std::size_t>(k - 1)] : 0.0;
      e += v * v;
      d += step * step;
    }
    running[static_cast<std::size_t>(k) + 1] = running[static_cast<std::size_t>(k)] + e;
    rising[static_cast<std::size_t>(k) + 1] = rising[static_cast<std::size_t>(k)] + d;
  }
  const auto sum_over = [&](const std::vector<double>& sums, std::int64_t block_start) {
    const auto sum_to = [&](std::int64_t i) { return sums[static_cast<std::size_t>(std::clamp<std::int64_t>(i + origin, 0, n))]; };
    return sum_to(block_start + kBlock) - sum_to(block_start);
  };
  const auto energy = [&](std::int64_t block_start) { return sum_over(running, block_start); };
  const auto change = [&](std::int64_t block_start) { return sum_over(rising, block_start); };
  constexpr double kFloor = 2.0 * kBlock * 1e-4;  // -40 dBFS on both channels
  std::int64_t quiet_until = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t b = from - kBlock; b < to; b += kBlock / 2) {
    if (b < quiet_until) continue;
    if (energy(b) < kFloor) continue;
    const double e = change(b);
    double before = 0.0;
    for (std::int64_t k = 1; k <= kBlocksBefore; ++k) before += change(b - k * kBlock);
    if (e <= 10.0 * (before / kBlocksBefore) + 1e-2 * kFloor) continue;
    // Its first sample: the first above a quarter of the block's peak, from a block earlier.
    float peak = 0.0f;
    const auto level = [&](std::int64_t i) {
      const std::int64_t k = i + origin;
      float v = 0.0f;
      for (std::size_t c = 0; c < 2 && c < x.size(); ++c)
        if (k >= 0 && k < n) v = std::max(v, std::fabs(x[c][static_cast<std::size_t>(k)]));
      return v;
    };
    for (std::int64_t i = b; i < b + kBlock; ++i) peak = std::max(peak, level(i));
    std::int64_t at = b;
    for (std::int64_t i = b - kBlock; i < b + kBlock; ++i)
      if (level(i) > 0.25f * peak) {
        at = i;
        break;
      }
    // Loud for as long as its blocks stay within 18 dB of this one.
    std::int64_t end = b + kBlock;
    while (end - at < kLongestTransient && change(end) > e / 64.0) end += kBlock;
    if (at >= from && at < to) found.push_back({at, end - at});
    quiet_until = std::max(end, at + kLongestTransient);
  }
  return found;
}

std::uint64_t segment_context_samples(std::uint64_t source, std::uint64_t target) {
  return source == 0 || target == 0 ? 0 : kSegmentContext;
}

PlanarAudio fit_segment_in_context(const SliceSurroundings& around, std::uint64_t target) {
  const std::uint64_t source = samples_of(around.slice);
  if (target == 0) return PlanarAudio(2);
  if (target > std::vector<float>().max_size()) throw std::length_error("fit_segment_audio: target");
  PlanarAudio out(2);
  for (auto& channel : out) channel.resize(static_cast<std::size_t>(target), 0.0f);
  if (source == 0) return out;
  const std::int64_t s = static_cast<std::int64_t>(source);
  const std::int64_t t = static_cast<std::int64_t>(target);
  // Lengths within a sample: the recording as it is.
  if (std::llabs(s - t) < 2) {
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t i = 0; i < t; ++i) out[c][static_cast<std::size_t>(i)] = recording_at(around, c, i);
    return out;
  }

  const ExtendedSlice x = extend_slice(around, static_cast<std::size_t>(kSegmentContext));
  const std::vector<Transient> transients = find_transients(x.samples, x.margin, -kLongestTransient - kHoldAfter, s + kFrame);
  const TimeMap map = make_time_map(s, t, transients);
  // The stretch reads the recording without its transients (each span replaced by the sound just
  // before it), so that no frame repeats or cuts one; the held ones are put back at their places
  // below. Transients the map could not hold in a region faster than 2x stay in it: its frames read
  // every input sample at most once, so such a one is heard once or, where they crowd, skipped.
  ExtendedSlice without = x;
  for (const Transient& transient : transients) {
    const double at_out = static_cast<double>(transient.at) * static_cast<double>(t) / static_cast<double>(s);
    const bool held = std::any_of(map.pinned.begin(), map.pinned.end(), [&](const TimeMap::Interval& i) {
      return i.from <= at_out && at_out < i.to;
    });
    const bool inside = transient.at >= 0 && transient.at < s;
    if (inside && !held && s > 2 * t) continue;
    const std::int64_t from = transient.at - kHoldBefore;
    const std::int64_t length = transient.length + kHoldBefore + kHoldAfter;
    for (std::int64_t k = 0; k < length; ++k) {
      const std::int64_t i = from + k + x.margin;
      const std::int64_t j = i - length;
      if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(x.samples[0].size())) continue;
      const float w = hold_weight(k, length);
      for (std::size_t c = 0; c < 2; ++c) {
        float& v = without.samples[c][static_cast<std::size_t>(i)];
        v = v * (1.0f - w) + without.samples[c][static_cast<std::size_t>(j)] * w;
      }
    }
  }
  // From two frames before the slice, where the map reads the recording as it is, to a frame and
  // a half after its end, where it reads it again at speed 1 from the lag the stretch reached.
  const std::int64_t first = -2 * kFrame;
  std::int64_t lag = 0;
  const PlanarAudio y = stretch(without, map, first, t - first + 2 * kFrame, lag);

  // The stretched sound reaches the recording's sample at the slice's end at output t - lag: the
  // segment reads it at the rate that lands there on its last sample, changed by at most
  // kLargestRateChange (its pitch by 12 cents); its end cross-fade covers what is left.
  const std::int64_t reach = static_cast<std::int64_t>(kLargestRateChange * static_cast<double>(t));
  lag = std::clamp(lag, -reach, reach);
  const double rate = static_cast<double>(t - lag) / static_cast<double>(t);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::int64_t i = 0; i < t; ++i)
      out[c][static_cast<std::size_t>(i)] = sample_at(y[c], static_cast<double>(i) * rate - static_cast<double>(first));

  // The held transients: the recording itself over each held stretch, faded in and out.
  for (const TimeMap::Interval& held : map.pinned) {
    const std::int64_t from = static_cast<std::int64_t>(std::ceil(held.from));
    const std::int64_t length = static_cast<std::int64_t>(std::floor(held.to)) - from;
    const std::int64_t shift = std::llround(map.input_at(static_cast<double>(from))) - from;
    for (std::int64_t k = std::max<std::int64_t>(0, -from); k < length && from + k < t; ++k) {
      const float w = hold_weight(k, length);
      for (std::size_t c = 0; c < 2; ++c) {
        float& v = out[c][static_cast<std::size_t>(from + k)];
        v = v * (1.0f - w) + x.at(c, from + k + shift) * w;
      }
    }
  }

  // Both ends cross-faded into the recording's own samples (equal-sum raised cosine).
  const std::int64_t fade = std::min<std::int64_t>(kJoinFade, t / 2);
  constexpr double kQuarterTurn = 1.5707963267948966;
  for (std::int64_t l = 0; l < fade; ++l) {
    const double head = std::cos(kQuarterTurn * static_cast<double>(l) / static_cast<double>(fade));
    const double tail = std::sin(kQuarterTurn * static_cast<double>(l + 1) / static_cast<double>(fade));
    const float head_w = static_cast<float>(head * head);
    const float tail_w = static_cast<float>(tail * tail);
    for (std::size_t c = 0; c < 2; ++c) {
      float& first_sample = out[c][static_cast<std::size_t>(l)];
      first_sample = first_sample * (1.0f - head_w) + x.at(c, l) * head_w;
      float& last_sample = out[c][static_cast<std::size_t>(t - fade + l)];
      last_sample = last_sample * (1.0f - tail_w) + x.at(c, s - fade + l) * tail_w;
    }
  }
  return out;
}

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target) {
  return fit_segment_in_context(SliceSurroundings{nullptr, &slice, nullptr}, target);
}

}  // namespace skylume
