// Tempo change of a segment's audio: a WSOLA led by a time map that pins the segment's ends and its
// transients, and the one rule by which a segment joins the recording on either side.
#include "compositor/src/export/tempo.hpp"

#include "compositor/src/export/harmonic_percussive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace skylume {

namespace {

// Where sample c of a slice of s samples stretched to t lands in the output: scaled inside the
// slice, at speed 1 before and after it.
double output_place(double c, double s, double t) { return c < 0.0 ? c : c >= s ? t + (c - s) : c * t / s; }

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

// Two channels of n zeros, each made in place (not copied from a first one).
PlanarAudio silence(std::size_t n) {
  PlanarAudio a(2);
  for (std::vector<float>& channel : a) channel.assign(n, 0.0f);
  return a;
}

std::size_t samples_of(const PlanarAudio* a) { return a == nullptr || a->empty() ? 0 : (*a)[0].size(); }

// The slice with kSegmentContext samples of the recording on each side: the caller's where it gave
// them, beyond that the outermost samples mirrored (back and forth where there are fewer of them
// than the margin). Sample i of the slice is [c][i + kMargin].
constexpr std::int64_t kMargin = static_cast<std::int64_t>(kSegmentContext);
PlanarAudio extend_slice(const SliceSurroundings& around) {
  constexpr std::size_t margin = kSegmentContext;
  const std::size_t s = samples_of(around.slice);
  const std::size_t before = std::min(samples_of(around.before), margin);
  const std::size_t after = std::min(samples_of(around.after), margin);
  const std::size_t core = before + s + after;
  PlanarAudio out = silence(s + 2 * margin);
  if (core == 0) return out;
  const std::size_t first = margin - before;  // where the recording's own samples start
  for (std::size_t c = 0; c < 2; ++c) {
    const auto sample = [&](const PlanarAudio* a, std::size_t i) {
      return a != nullptr && c < a->size() && i < (*a)[c].size() ? (*a)[c][i] : 0.0f;
    };
    std::vector<float>& x = out[c];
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

// Sample k of channel c of the recording around a slice (0: the slice's first), 0 if not given.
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

// Adds Σ a[i] b[i] to dot and Σ a[i]² to energy over n samples (n a multiple of 8), vectorised.
void add_dot_and_energy(const float* a, const float* b, std::int64_t n, double& dot, double& energy) {
  float d[8] = {}, e[8] = {};
  for (std::int64_t j = 0; j < n; j += 8) {
    for (int l = 0; l < 8; ++l) {
      d[l] += a[j + l] * b[j + l];
      e[l] += a[j + l] * a[j + l];
    }
  }
  for (int l = 0; l < 8; ++l) {
    dot += d[l];
    energy += e[l];
  }
}

// The WSOLA: output samples [first, first + length) of the extended slice read through `map`.
// Frame k covers output [first + k × kHop, + kFrame) and reads the input from where the map puts
// its centre, moved within kSearch to where the input best continues the frame before over the half
// they overlap (over a whole frame, a voice whose pitch moves finds no good match 3-4x ahead):
// correlations summed over the channels, over the candidate's energy, on every 4th candidate and
// sample (of those within 1 % of the best, or half for the first frame past the slice's end when
// need be, the nearest to the map's place, so that the lag stays small), then sample by sample. The
// first frame is read where the map puts it. `lag`: how far the last frame was from the map's place.
// `guide`: what the search matches (x itself, or a part of it); the recording is x over
// [recorded_from, recorded_to) (slice samples), mirror images of it beyond.
PlanarAudio stretch(const PlanarAudio& x, const PlanarAudio& guide, const TimeMap& map, std::int64_t first, std::int64_t length,
                    std::int64_t recorded_from, std::int64_t recorded_to, std::int64_t& lag) {
  const std::int64_t frames = (length + kFrame - 1) / kHop + 1;
  PlanarAudio y = silence(static_cast<std::size_t>(frames * kHop + kFrame));
  std::vector<float> window(static_cast<std::size_t>(kFrame));
  for (std::int64_t j = 0; j < kFrame; ++j)
    window[static_cast<std::size_t>(j)] = static_cast<float>(0.5 - 0.5 * std::cos(6.283185307179586 * j / kFrame));
  const std::int64_t lowest = -kMargin;
  const std::int64_t highest = static_cast<std::int64_t>(x[0].size()) - kMargin - kFrame;
  const float* in[2] = {guide[0].data() + kMargin, guide[1].data() + kMargin};
  const float* sound[2] = {x[0].data() + kMargin, x[1].data() + kMargin};
  // Every kCoarse-th sample of each channel from each phase, for the coarse search.
  std::vector<float> decimated[kCoarse][2];
  for (std::size_t phase = 0; phase < kCoarse; ++phase)
    for (std::size_t c = 0; c < 2; ++c) {
      decimated[phase][c].reserve(guide[c].size() / kCoarse + 1);
      for (std::size_t i = phase; i < guide[c].size(); i += kCoarse) decimated[phase][c].push_back(guide[c][i]);
    }

  std::int64_t previous = 0;
  for (std::int64_t k = 0; k < frames; ++k) {
    const double centre = static_cast<double>(first + k * kHop + kHop);
    const std::int64_t nominal =
        std::clamp<std::int64_t>(std::llround(map.input_at(centre)) - kHop, lowest, highest);
    std::int64_t position = nominal;
    lag = 0;
    double alike = 1.0;
    if (k > 0) {
      const std::int64_t from = std::max(nominal - kSearch, lowest);
      const std::int64_t to = std::min(nominal + kSearch, highest);
      // The natural continuation of the frame before.
      const std::int64_t follow = std::clamp<std::int64_t>(previous + kHop, lowest, highest);
      // Every 4th candidate over every 4th sample, then the best of those refined sample by sample.
      const auto score = [&](std::int64_t p, std::int64_t step) {
        double dot = 0.0, energy = 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
          // At step 4: the every-4th-sample copies whose phase holds p and follow.
          const auto at = [&](std::int64_t i) {
            const std::int64_t index = i + kMargin;
            return decimated[static_cast<std::size_t>(index % kCoarse)][c].data() + index / kCoarse;
          };
          if (step == 1) add_dot_and_energy(in[c] + p, in[c] + follow, kHop, dot, energy);
          else add_dot_and_energy(at(p), at(follow), kHop / kCoarse, dot, energy);
        }
        return energy > 1e-12 ? dot / std::sqrt(energy) : 0.0;
      };
      std::vector<std::pair<std::int64_t, double>> coarse;
      double best = -std::numeric_limits<double>::infinity();
      for (std::int64_t p = from; p <= to; p += kCoarse) {
        coarse.emplace_back(p, score(p, kCoarse));
        best = std::max(best, coarse.back().second);
      }
      if (best > 0.0) {
        // The first frame past the slice's end sets the lag the segment's end makes up: where the
        // good candidates lie farther than the read rate may make up, one within half the best.
        const bool past_end = centre >= map.target && centre - kHop < map.target;
        std::int64_t near = nominal, nearest = std::numeric_limits<std::int64_t>::max();
        for (const double tolerance : {1e-2, 0.5}) {
          for (const auto& [p, v] : coarse)
            if (v >= best - tolerance * best && std::llabs(p - nominal) < nearest) {
              near = p;
              nearest = std::llabs(p - nominal);
            }
          if (!past_end || static_cast<double>(nearest) <= kLargestRateChange * map.target) break;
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
      // How alike the two sounds cross-faded over the overlap are (0 for unrelated noise, 1 for the
      // same sound in phase): their sum keeps its power when each sample is divided by the RMS
      // weight of such a sum.
      double dot = 0.0, candidate = 0.0, before = 0.0;
      for (std::size_t c = 0; c < 2; ++c) {
        double unused = 0.0;
        add_dot_and_energy(sound[c] + position, sound[c] + follow, kHop, dot, candidate);
        add_dot_and_energy(sound[c] + follow, sound[c] + follow, kHop, unused, before);
      }
      // Only over the recording: a mirror image's reversed phase makes a tone seem unlike itself.
      const auto recorded = [&](std::int64_t p) { return p >= recorded_from && p + kHop <= recorded_to; };
      if (candidate > 1e-9 && before > 1e-9 && recorded(position) && recorded(follow))
        alike = std::clamp(dot / std::sqrt(candidate * before), 0.0, 1.0);
    }
    previous = position;
    const std::size_t at = static_cast<std::size_t>(k * kHop);
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t j = 0; j < kFrame; ++j)
        y[c][at + static_cast<std::size_t>(j)] += window[static_cast<std::size_t>(j)] * sound[c][position + j];
    if (k > 0 && alike < 1.0) {
      for (std::int64_t j = 0; j < kHop; ++j) {
        const double a = window[static_cast<std::size_t>(j + kHop)], b = window[static_cast<std::size_t>(j)];
        const float gain = static_cast<float>(1.0 / std::sqrt(a * a + b * b + 2.0 * alike * a * b));
        for (std::size_t c = 0; c < 2; ++c) y[c][at + static_cast<std::size_t>(j)] *= gain;
      }
    }
  }
  for (auto& channel : y) channel.resize(static_cast<std::size_t>(length));
  return y;
}

// The weight of a held transient's own samples at sample k of its hold of `length`: rising over
// kHoldBefore, falling over the last kHoldAfter.
float hold_weight(std::int64_t k, std::int64_t length) {
  const auto rise = [](double u) { return static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * std::min(u, 1.0))); };
  return std::min(rise(static_cast<double>(k) / kHoldBefore), rise(static_cast<double>(length - k) / kHoldAfter));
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

// Transients belong to a texture (applause, rain), stretched with the rest of the sound rather than
// laid one by one, when three others lie within 50 ms of one, or another within 100 ms and it stays
// loud 15 ms or more (a clap among claps, where a click, a key or a plosive is short).
constexpr std::int64_t kTextureReach = 2400;
constexpr std::int64_t kLongTransient = 720;

// The transients of `found` to lay one by one: those of no texture, lying where the caller gave the
// recording (beyond it, mirror images stand in, whose joins are no sound of the recording).
std::vector<Transient> to_lay(const std::vector<Transient>& found, std::int64_t recorded_from, std::int64_t recorded_to) {
  std::vector<Transient> kept;
  for (std::size_t k = 0; k < found.size(); ++k) {
    int near = 0, around = 0;
    for (std::size_t j = 0; j < found.size(); ++j) {
      if (j == k) continue;
      const std::int64_t apart = std::llabs(found[j].at - found[k].at);
      if (apart <= kTextureReach) ++near;
      if (apart <= 2 * kTextureReach) ++around;
    }
    const bool texture = near >= 3 || (around >= 1 && found[k].length >= kLongTransient);
    const bool recorded = found[k].at - kHoldBefore >= recorded_from &&
                          found[k].at + found[k].length + kHoldAfter <= recorded_to;
    if (!texture && recorded) kept.push_back(found[k]);
  }
  return kept;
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

TimeMap make_time_map(std::int64_t source, std::int64_t target, const std::vector<Transient>& transients) {
  TimeMap map;
  map.source = static_cast<double>(source);
  map.target = static_cast<double>(target);
  const double s = map.source, t = map.target;
  map.knots.push_back({0.0, 0.0});
  for (const Transient& transient : transients) {
    const double c = static_cast<double>(transient.at);
    // Where the transient's first sample belongs in the output.
    const double at = output_place(c, s, t);
    // A transient whose hold would start inside the one before (in the recording or the output)
    // ends that one there: both are heard, the later one from its first sample.
    if (!map.pinned.empty()) {
      TimeMap::Knot& end = map.knots.back();  // the last hold's end
      const double overlap = std::max(end.in - c, end.out - at) + static_cast<double>(kHoldBefore);
      if (overlap > 0.0 && overlap < map.pinned.back().to - map.pinned.back().from - static_cast<double>(kHoldBefore + kHoldAfter)) {
        end.in -= overlap;
        end.out -= overlap;
        map.pinned.back().to -= overlap;
      }
    }
    const TimeMap::Knot last = map.knots.back();
    // Speed 1 from kHoldBefore before it, or from the last knot where that leaves less room.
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
  // The running sum of both channels' first differences' squares (a click stands out in them).
  std::vector<double> running(static_cast<std::size_t>(n) + 1, 0.0);
  for (std::int64_t k = 0; k < n; ++k) {
    double e = 0.0;
    for (std::size_t c = 0; c < 2 && c < x.size() && k > 0; ++c) {
      const double step = static_cast<double>(x[c][static_cast<std::size_t>(k)]) - x[c][static_cast<std::size_t>(k - 1)];
      e += step * step;
    }
    running[static_cast<std::size_t>(k) + 1] = running[static_cast<std::size_t>(k)] + e;
  }
  const auto change = [&](std::int64_t block_start) {
    const auto sum_to = [&](std::int64_t i) { return running[static_cast<std::size_t>(std::clamp<std::int64_t>(i + origin, 0, n))]; };
    return sum_to(block_start + kBlock) - sum_to(block_start);
  };
  // -40 dBFS at 3 kHz on both channels (a first difference there is 0.39 of the sound).
  constexpr double kFloor = 2.0 * kBlock * 1e-4 * 0.15;
  std::int64_t quiet_until = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t b = from - kBlock; b < to; b += kBlock / 2) {
    if (b < quiet_until) continue;
    const double e = change(b);
    if (e < kFloor) continue;
    double before = 0.0;
    for (std::int64_t k = 1; k <= kBlocksBefore; ++k) before += change(b - k * kBlock);
    if (e <= 10.0 * (before / kBlocksBefore)) continue;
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
    std::int64_t at = b - kBlock;
    while (at < b + kBlock && level(at) <= 0.25f * peak) ++at;
    // Loud for as long as its blocks stay within 18 dB of this one.
    std::int64_t end = b + kBlock;
    while (end - at < kLongestTransient && change(end) > e / 64.0) end += kBlock;
    if (at >= from && at < to) found.push_back({at, end - at});
    quiet_until = end;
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
  PlanarAudio out = silence(static_cast<std::size_t>(target));
  if (source == 0) return out;
  const std::int64_t s = static_cast<std::int64_t>(source);
  const std::int64_t t = static_cast<std::int64_t>(target);
  // Lengths within a sample: the recording as it is.
  if (std::llabs(s - t) < 2) {
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t i = 0; i < t; ++i) out[c][static_cast<std::size_t>(i)] = recording_at(around, c, i);
    return out;
  }

  PlanarAudio x = extend_slice(around);
  // Transients are found in the percussive part alone, so that a louder steady sound (in the other
  // channel, under the click) neither hides one nor moves its first sample; only those of no
  // texture are laid at their place, denser hits being a texture like any other.
  PlanarAudio part = percussive_part(x);  // the percussive part, then the harmonic part
  const std::vector<Transient> transients =
      to_lay(find_transients(part, kMargin, -kLongestTransient - kHoldAfter, s + kFrame),
             -static_cast<std::int64_t>(samples_of(around.before)), s + static_cast<std::int64_t>(samples_of(around.after)));
  const TimeMap map = make_time_map(s, t, {});
  // The percussive part over each laid transient's hold (from `from`, sample i of x; 0 beyond x's
  // ends).
  struct Percussive {
    std::int64_t from = 0, length = 0;
    PlanarAudio over;
  };
  std::vector<Percussive> held;
  const std::int64_t extended = static_cast<std::int64_t>(x[0].size());
  for (const Transient& transient : transients) {
    Percussive h;
    h.length = transient.length + kHoldBefore + kHoldAfter;
    h.from = transient.at - kHoldBefore + kMargin;
    h.over.assign(2, std::vector<float>(static_cast<std::size_t>(h.length), 0.0f));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t k = 0; k < h.length; ++k) {
        const std::int64_t i = h.from + k;
        if (i >= 0 && i < extended) h.over[c][static_cast<std::size_t>(k)] = part[c][static_cast<std::size_t>(i)];
      }
    held.push_back(std::move(h));
  }
  // The stretch reads the recording without the percussive share of those transients (each
  // replaced by the percussive sound just before it), so that no frame repeats or cuts one; they
  // are laid back below, added to the stretched sound. `part` is as analysed until after this.
  for (const Percussive& h : held) {
    for (std::int64_t k = 0, i = h.from; k < h.length; ++k, ++i) {
      if (i < h.length || i >= extended) continue;
      const float w = hold_weight(k, h.length);
      const auto at = static_cast<std::size_t>(i);
      for (std::size_t c = 0; c < 2; ++c) x[c][at] += w * (part[c][at - static_cast<std::size_t>(h.length)] - part[c][at]);
    }
  }
  // What the stretch follows: what it reads less the percussive part, so the laid transients' zones
  // hold the harmonic part with their percussive share taken out once more.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < part[c].size(); ++i) part[c][i] = x[c][i] - part[c][i];
  const PlanarAudio& harmonic = part;
  // From two frames before the slice, where the map reads the recording as it is, to a frame and
  // a half after its end, where it reads it again at speed 1 from the lag the stretch reached.
  const std::int64_t first = -2 * kFrame;
  std::int64_t lag = 0;
  const PlanarAudio y = stretch(x, harmonic, map, first, t - first + 2 * kFrame,
                                -static_cast<std::int64_t>(samples_of(around.before)),
                                s + static_cast<std::int64_t>(samples_of(around.after)), lag);

  // The stretched sound reaches the recording's sample at the slice's end at output t - lag: read
  // at the rate that lands there on its last sample, changed by at most kLargestRateChange.
  const std::int64_t reach = static_cast<std::int64_t>(kLargestRateChange * static_cast<double>(t));
  lag = std::clamp(lag, -reach, reach);
  const double rate = static_cast<double>(t - lag) / static_cast<double>(t);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::int64_t i = 0; i < t; ++i)
      out[c][static_cast<std::size_t>(i)] = sample_at(y[c], static_cast<double>(i) * rate - static_cast<double>(first));

  // Both ends cross-faded into what the stretch read there (equal-sum raised cosine): the
  // recording, less the transients laid below, so a click near the end is not heard again from it.
  const auto blend = [&](std::int64_t i, std::int64_t j, double w) {
    for (std::size_t c = 0; c < 2; ++c) {
      float& v = out[c][static_cast<std::size_t>(i)];
      v += static_cast<float>(w) * (x[c][static_cast<std::size_t>(j + kMargin)] - v);
    }
  };
  const std::int64_t fade = std::min<std::int64_t>(kJoinFade, t / 2);
  constexpr double kQuarterTurn = 1.5707963267948966;
  for (std::int64_t l = 0; l < fade; ++l) {
    blend(l, l, std::pow(std::cos(kQuarterTurn * static_cast<double>(l) / static_cast<double>(fade)), 2));
    blend(t - fade + l, s - fade + l, std::pow(std::sin(kQuarterTurn * static_cast<double>(l + 1) / static_cast<double>(fade)), 2));
  }
  // The transients laid once, each at its place at speed 1: the recording's percussive part over
  // its hold, faded in and out as it was taken out.
  for (std::size_t n = 0; n < transients.size(); ++n) {
    const Transient& transient = transients[n];
    const Percussive& h = held[n];
    const double c = static_cast<double>(transient.at);
    const double place = output_place(c, static_cast<double>(s), static_cast<double>(t));
    const std::int64_t from = std::llround(place) - kHoldBefore;
    for (std::int64_t k = std::max<std::int64_t>(0, -from); k < h.length && from + k < t; ++k) {
      const float w = hold_weight(k, h.length);
      for (std::size_t ch = 0; ch < 2; ++ch)
        out[ch][static_cast<std::size_t>(from + k)] += w * h.over[ch][static_cast<std::size_t>(k)];
    }
  }
  return out;
}

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target) {
  return fit_segment_in_context(SliceSurroundings{nullptr, &slice, nullptr}, target);
}

}  // namespace skylume
