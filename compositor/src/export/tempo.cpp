// Tempo change of a segment's audio: the "atempo" filter chain with its corrected second pass, and
// the WSOLA fallback.
#include "compositor/src/export/tempo.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "compositor/src/export/avfilter_library.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace skylume {

namespace {

constexpr std::uint64_t kFeedChunk = 4096;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void print_line(const std::string& text) {
  const std::string line = "[trevalo-compositor] atempo: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}


// round(x) half away from zero, saturated to the signed 64-bit range; NaN gives 0.
std::int64_t round_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}


// (n + 1) × 4096 × ceil(max(r, 1)) zero samples fed after the input, so that every stage has
// flushed its overlap before the end of input.
std::uint64_t stage_pad(std::size_t stages, double r) {
  const double factor = std::ceil(std::fmax(r, 1.0));
  const std::uint64_t f = factor >= 18446744073709551616.0 ? kU64Max : static_cast<std::uint64_t>(factor);
  return mul_sat(mul_sat(static_cast<std::uint64_t>(stages) + 1, kFeedChunk), f);
}

// The shortest decimal text that reads back as the same double, never with an exponent.
std::string shortest_decimal(double x) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Both channels cut or zero-padded to exactly t samples.
PlanarAudio cut_or_pad(const PlanarAudio& slice, std::uint64_t t) {
  PlanarAudio out(2);
  for (std::size_t c = 0; c < 2; ++c) {
    out[c].assign(static_cast<std::size_t>(t), 0.0f);
    if (c < slice.size()) {
      const std::size_t n = std::min<std::size_t>(slice[c].size(), static_cast<std::size_t>(t));
      std::copy_n(slice[c].begin(), n, out[c].begin());
    }
  }
  return out;
}

// Samples over which a stretched segment's ends are blended into the recording (5 ms), and half
// the span over which the sounds on either side of a join are compared.
constexpr std::uint64_t kJoinFade = 240;

// The slice with the sound around it, as the stretchers read it: `margin` samples on each side,
// the recording's own where the caller has them and beyond that the outermost samples mirrored
// (back and forth where there are fewer of them than the margin). Index 0 of `at` is the slice's
// first sample.
struct ExtendedSlice {
  PlanarAudio samples;  // two channels of margin + slice + margin samples
  std::size_t margin = 0;
  std::size_t slice = 0;

  float at(std::size_t c, std::int64_t i) const {
    const std::int64_t k = i + static_cast<std::int64_t>(margin);
    if (k < 0 || k >= static_cast<std::int64_t>(samples[c].size())) return 0.0f;
    return samples[c][static_cast<std::size_t>(k)];
  }
  float mono(std::int64_t i) const { return at(0, i) + at(1, i); }
};

std::size_t samples_of(const PlanarAudio* a) { return a == nullptr || a->empty() ? 0 : (*a)[0].size(); }

ExtendedSlice extend_slice(const SliceSurroundings& around, std::size_t margin) {
  const PlanarAudio& slice = *around.slice;
  const std::size_t s = slice.empty() ? 0 : slice[0].size();
  const std::size_t before = std::min(samples_of(around.before), margin);
  const std::size_t after = std::min(samples_of(around.after), margin);
  // The recording's own samples: `before` ahead of the slice, `after` behind it.
  const std::size_t core = before + s + after;
  ExtendedSlice out{PlanarAudio(2, std::vector<float>(s + 2 * margin, 0.0f)), margin, s};
  if (core == 0) return out;
  const std::size_t first = margin - before;  // where the core starts in `samples`
  for (std::size_t c = 0; c < 2; ++c) {
    const auto sample = [&](const PlanarAudio* a, std::size_t i) {
      return a != nullptr && c < a->size() && i < (*a)[c].size() ? (*a)[c][i] : 0.0f;
    };
    std::vector<float>& x = out.samples[c];
    const std::size_t before_from = samples_of(around.before) - before;
    for (std::size_t i = 0; i < before; ++i) x[first + i] = sample(around.before, before_from + i);
    for (std::size_t i = 0; i < s; ++i) x[margin + i] = sample(&slice, i);
    for (std::size_t i = 0; i < after; ++i) x[margin + s + i] = sample(around.after, i);
    // Beyond the core, its samples mirrored about its first and last ones.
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

// The lag within kJoinSearch of 0 at which `moving` best continues `fixed`: the one whose samples
// moving(lag + j), j in [-n, n), have the largest product with fixed(j) over their own energy. Ties
// (silence) go to the lag nearest 0.
template <class Moving, class Fixed>
std::int64_t best_lag(const Moving& moving, const Fixed& fixed, std::int64_t n) {
  double best = -std::numeric_limits<double>::infinity();
  std::int64_t lag = 0;
  for (std::int64_t d = -kJoinSearch; d <= kJoinSearch; ++d) {
    double dot = 0.0, energy = 0.0;
    for (std::int64_t j = -n; j < n; ++j) {
      const double v = moving(d + j);
      dot += v * fixed(j);
      energy += v * v;
    }
    const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
    if (score > best || (score == best && std::abs(d) < std::abs(lag))) {
      best = score;
      lag = d;
    }
  }
  return lag;
}

// The stretched sound of a segment placed between its neighbours. `stretched` is the extended
// slice run through a stretcher; `from` is where the slice's first sample belongs in it. The
// segment before this one left the sound in phase with the recording at `start_shift` samples
// from the slice's start: the segment's `target` samples are taken from within kJoinSearch of
// `from` where the stretched sound best continues that (from `from` itself with no segment
// before), and its end is matched to the recording within kJoinSearch of the slice's end (the end
// shift, where the next segment takes the sound up). Each end is then cross-faded over kJoinFade
// samples into the recording's own samples there, two sounds in phase, so the level holds through
// the join. A stretcher keeps a tone's phase running at its own rate, so without the end shift the
// stretched end and the recording at the slice's end would meet at any phase, and a cross-fade of
// two tones half a period apart cancels them.
FittedSegment join_stretched(const PlanarAudio& stretched, std::uint64_t from, const ExtendedSlice& source,
                             std::optional<std::int64_t> start_shift, std::uint64_t target) {
  const std::int64_t length = stretched.empty() ? 0 : static_cast<std::int64_t>(stretched[0].size());
  const auto z = [&](std::int64_t i) {
    float v = 0.0f;
    for (std::size_t c = 0; c < 2 && c < stretched.size(); ++c)
      if (i >= 0 && i < length) v += stretched[c][static_cast<std::size_t>(i)];
    return v;
  };
  const std::int64_t n = static_cast<std::int64_t>(kJoinFade);
  const std::int64_t t = static_cast<std::int64_t>(target);

  // The start: the stretched position whose sound best continues the recording at the shift,
  // compared over kJoinFade samples on each side of the join.
  const std::int64_t nominal = static_cast<std::int64_t>(from);
  std::int64_t start = nominal;
  // A clip's first segment continues nothing: it starts where the slice's first sample belongs.
  const std::int64_t shift = start_shift.value_or(0);
  if (start_shift) {
    start = nominal + best_lag([&](std::int64_t i) { return z(nominal + i); },
                               [&](std::int64_t i) { return source.mono(shift + i); }, n);
  }
  // The end: the recording's position, within kJoinSearch of the slice's end, that the stretched
  // sound at the segment's last sample best continues into.
  const std::int64_t s = static_cast<std::int64_t>(source.slice);
  const std::int64_t end_shift = best_lag([&](std::int64_t i) { return source.mono(s + i); },
                                          [&](std::int64_t i) { return z(start + t + i); }, n);

  FittedSegment out{PlanarAudio(2, std::vector<float>(static_cast<std::size_t>(target), 0.0f)), end_shift};
  for (std::size_t c = 0; c < 2 && c < stretched.size(); ++c) {
    for (std::int64_t i = 0; i < t; ++i) {
      const std::int64_t at = start + i;
      if (at >= 0 && at < length) out.audio[c][static_cast<std::size_t>(i)] = stretched[c][static_cast<std::size_t>(at)];
    }
  }
  // Equal-sum raised-cosine weights of the recording: 1 at the first sample falling to 0, rising
  // from 0 to 1 at the last.
  const std::int64_t fade = std::min<std::int64_t>(n, t / 2);
  constexpr double kQuarterTurn = 1.5707963267948966;
  for (std::int64_t l = 0; l < fade; ++l) {
    const double head = std::cos(kQuarterTurn * static_cast<double>(l) / static_cast<double>(fade));
    const double tail = std::sin(kQuarterTurn * static_cast<double>(l + 1) / static_cast<double>(fade));
    const float head_w = static_cast<float>(head * head);
    const float tail_w = static_cast<float>(tail * tail);
    for (std::size_t c = 0; c < 2; ++c) {
      float& first = out.audio[c][static_cast<std::size_t>(l)];
      first = first * (1.0f - head_w) + source.at(c, shift + l) * head_w;
      float& last = out.audio[c][static_cast<std::size_t>(t - fade + l)];
      last = last * (1.0f - tail_w) + source.at(c, s + end_shift - fade + l) * tail_w;
    }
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

// The recording from `shift` samples after the slice's start, `target` samples: a segment whose
// speed does not change its length, carrying on where the segment before it left the sound.
FittedSegment shifted_copy(const SliceSurroundings& around, std::int64_t shift, std::uint64_t target) {
  FittedSegment out{PlanarAudio(2, std::vector<float>(static_cast<std::size_t>(target), 0.0f)), shift};
  for (std::size_t c = 0; c < 2; ++c)
    for (std::uint64_t i = 0; i < target; ++i)
      out.audio[c][static_cast<std::size_t>(i)] = recording_at(around, c, shift + static_cast<std::int64_t>(i));
  return out;
}

struct GraphFreer {
  const AvfilterLibrary* filters;
  void operator()(AVFilterGraph* g) const { filters->avfilter_graph_free(&g); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The process's libavfilter for the filter path, null when it could not be loaded; the first
// caller to find it missing prints why, so a process says it once however many segments follow.
const AvfilterLibrary* process_filters() {
  static const AvfilterLibrary* const filters = [] {
    const platform::Result<AvfilterLibrary>& library = avfilter_library();
    if (library) return &*library;
    print_line(fmt::format("libavfilter n'a pas pu être chargé ({}), repli WSOLA pour tout changement "
                           "de tempo", library.error().text()));
    return static_cast<const AvfilterLibrary*>(nullptr);
  }();
  return filters;
}

}  // namespace

std::optional<std::vector<double>> plan_atempo_stages(double ratio) {
  // A ratio that is not a positive number would loop or feed the filter nonsense.
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return std::nullopt;
  std::vector<double> plan;
  double x = ratio;
  while (x > 100.0 || x < 0.5) {
    if (plan.size() == 8) return std::nullopt;
    if (x > 100.0) {
      plan.push_back(100.0);
      x /= 100.0;
    } else {
      plan.push_back(0.5);
      x *= 2.0;
    }
  }
  plan.push_back(x);
  return plan;
}

AVFilterContext* add_graph_filter(const AvfilterLibrary& filters, AVFilterGraph* graph, const char* filter,
                                  const std::string& name, const std::optional<std::string>& init,
                                  std::span<const std::pair<std::string, std::string>> options) {
  if (name.find('\0') != std::string::npos) return nullptr;
  if (init && init->find('\0') != std::string::npos) return nullptr;
  const AVFilter* f = filters.avfilter_get_by_name(filter);
  if (!f) return nullptr;
  AVFilterContext* ctx = filters.avfilter_graph_alloc_filter(graph, f, name.c_str());
  if (!ctx) {
    print_line(fmt::format("alloc_filter({}) a rendu null", name));
    return nullptr;
  }
  for (const auto& [option, value] : options) {
    int st = av_opt_set(ctx, option.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (st < 0) {
      // Older libavfilter keeps a sink's format list as a binary array of formats rather than
      // text; a sample format name is then set as that array.
      const AVSampleFormat fmt = av_get_sample_fmt(value.c_str());
      if (fmt != AV_SAMPLE_FMT_NONE) {
        const int as_int = fmt;
        const int st2 = av_opt_set_bin(ctx, option.c_str(), reinterpret_cast<const std::uint8_t*>(&as_int),
                                       sizeof as_int, AV_OPT_SEARCH_CHILDREN);
        if (st2 >= 0) st = st2;
      }
    }
    if (st < 0)
      print_line(fmt::format("av_opt_set({}.{}={}) a échoué (ret={}), négociation laissée libre", name,
                             option, value, st));
  }
  const int st = filters.avfilter_init_str(ctx, init ? init->c_str() : nullptr);
  if (st < 0) {
    print_line(fmt::format("init_str({}, {}) a échoué (ret={})", name, init.value_or(""), st));
    return nullptr;
  }
  return ctx;
}

DrainStatus drain_buffersink(const AvfilterLibrary& filters, AVFilterContext* sink, AVFrame* frame,
                             PlanarAudio& output, std::uint64_t cap, std::uint64_t& produced) {
  output.resize(2);
  for (;;) {
    const int st = filters.av_buffersink_get_frame(sink, frame);
    if (st == AVERROR_EOF) return DrainStatus::finished;
    if (st == AVERROR(EAGAIN)) return DrainStatus::needs_input;
    if (st < 0) {
      print_line(fmt::format("av_buffersink_get_frame a échoué (ret={}), repli WSOLA", st));
      return DrainStatus::failed;
    }
    const int channels = frame->ch_layout.nb_channels;
    if (channels != 2 || frame->format != AV_SAMPLE_FMT_FLT) {
      print_line(fmt::format("trame de sortie inattendue (format={} canaux={}), repli WSOLA",
                             frame->format, std::max(channels, 0)));
      av_frame_unref(frame);
      return DrainStatus::failed;
    }
    const std::uint64_t samples = static_cast<std::uint64_t>(std::max(frame->nb_samples, 0));
    const std::uint64_t have = output[0].size();
    const std::uint64_t keep = have >= cap ? 0 : std::min(samples, cap - have);
    const float* interleaved = reinterpret_cast<const float*>(frame->data[0]);
    for (std::uint64_t i = 0; i < keep; ++i) {
      output[0].push_back(interleaved[2 * i]);
      output[1].push_back(interleaved[2 * i + 1]);
    }
    produced = add_sat(produced, samples);
    av_frame_unref(frame);
  }
}

AtempoOutcome atempo_stretch(const AvfilterLibrary& filters, std::span<const std::vector<float>> input,
                             std::span<const double> plan, std::uint64_t pad, std::uint64_t cap,
                             PlanarAudio& output) {
  AtempoOutcome outcome;
  output.resize(2);
  std::unique_ptr<AVFilterGraph, GraphFreer> graph(filters.avfilter_graph_alloc(), GraphFreer{&filters});
  if (!graph) return outcome;
  if (!filters.avfilter_get_by_name("abuffer") || !filters.avfilter_get_by_name("abuffersink") ||
      !filters.avfilter_get_by_name("atempo"))
    return outcome;

  const std::string source_init = fmt::format(
      "time_base=1/{}:sample_rate={}:sample_fmt=flt:channel_layout=stereo", kAudioRate, kAudioRate);
  AVFilterContext* source = add_graph_filter(filters, graph.get(), "abuffer", "in", source_init, {});
  if (!source) return outcome;
  const std::pair<std::string, std::string> sink_options[] = {{"sample_fmts", "flt"}};
  AVFilterContext* sink =
      add_graph_filter(filters, graph.get(), "abuffersink", "out", std::nullopt, sink_options);
  if (!sink) return outcome;

  AVFilterContext* previous = source;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    AVFilterContext* stage = add_graph_filter(filters, graph.get(), "atempo", fmt::format("atempo{}", i),
                                              shortest_decimal(plan[i]), {});
    if (!stage) return outcome;
    if (filters.avfilter_link(previous, 0, stage, 0) < 0) {
      print_line(fmt::format("avfilter_link a échoué au maillon {}", i));
      return outcome;
    }
    previous = stage;
  }
  if (filters.avfilter_link(previous, 0, sink, 0) < 0) {
    print_line("avfilter_link vers le sink a échoué");
    return outcome;
  }
  if (filters.avfilter_graph_config(graph.get(), nullptr) < 0) {
    print_line("avfilter_graph_config a échoué");
    return outcome;
  }

  std::unique_ptr<AVFrame, FrameFreer> sink_frame(av_frame_alloc());
  if (!sink_frame) return outcome;

  const std::vector<float>* left = input.empty() ? nullptr : &input[0];
  const std::vector<float>* right = input.size() > 1 ? &input[1] : nullptr;
  const std::uint64_t length = left ? left->size() : 0;
  const std::uint64_t total = add_sat(length, pad);
  for (std::uint64_t offset = 0; offset < total;) {
    const std::uint64_t n = std::min(total - offset, kFeedChunk);
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!frame) {
      print_line("av_frame_alloc (feed) a échoué");
      return outcome;
    }
    frame->format = AV_SAMPLE_FMT_FLT;
    frame->sample_rate = kAudioRate;
    frame->nb_samples = static_cast<int>(n);
    av_channel_layout_default(&frame->ch_layout, 2);
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
      print_line("av_frame_get_buffer (feed) a échoué");
      return outcome;
    }
    float* dst = reinterpret_cast<float*>(frame->data[0]);
    std::fill_n(dst, 2 * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = offset + i;
      if (at < length) dst[2 * i] = (*left)[at];
      if (right && at < right->size()) dst[2 * i + 1] = (*right)[at];
    }
    frame->pts = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
    // The source takes the frame's buffers; the emptied frame is freed with its holder.
    const int st = filters.av_buffersrc_add_frame(source, frame.get());
    if (st < 0) {
      print_line(fmt::format("av_buffersrc_add_frame (offset={}) a échoué (ret={})", offset, st));
      return outcome;
    }
    frame.reset();
    offset += n;
    const DrainStatus drained =
        drain_buffersink(filters, sink, sink_frame.get(), output, cap, outcome.produced);
    if (drained == DrainStatus::finished) {
      outcome.ok = true;
      return outcome;
    }
    if (drained == DrainStatus::failed) return outcome;
  }
  if (filters.av_buffersrc_add_frame(source, nullptr) < 0) {
    print_line("flush du buffersrc a échoué, repli WSOLA");
    return outcome;
  }
  outcome.ok = drain_buffersink(filters, sink, sink_frame.get(), output, cap, outcome.produced) !=
               DrainStatus::failed;
  return outcome;
}

namespace {

// The energy centroid of x, in samples (none for silence).
std::optional<double> energy_centroid(const std::vector<float>& x) {
  double weighted = 0.0, energy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = static_cast<double>(x[i]) * x[i];
    weighted += e * static_cast<double>(i);
    energy += e;
  }
  if (!(energy > 0.0)) return std::nullopt;
  return weighted / energy;
}

}  // namespace

std::vector<double> split_fast_stages(std::span<const double> plan) {
  std::vector<double> stages;
  for (const double factor : plan) {
    if (!(factor > kFastestStage) || !std::isfinite(factor)) {
      stages.push_back(factor);
      continue;
    }
    const double parts = std::ceil(std::log(factor) / std::log(kFastestStage) - 1e-9);
    const double part = std::pow(factor, 1.0 / parts);
    for (double i = 0; i < parts; i += 1.0) stages.push_back(part);
  }
  return stages;
}

std::optional<double> atempo_lead(const AvfilterLibrary& filters, std::span<const double> plan, double ratio) {
  static std::mutex mutex;
  static std::map<std::vector<double>, std::optional<double>> measured;
  const std::vector<double> key(plan.begin(), plan.end());
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = measured.find(key); found != measured.end()) return found->second;
  }
  // A 20 ms 1 kHz burst, faded in and out, half a second into a second of silence.
  constexpr std::size_t kProbe = 48000, kBurstAt = 24000, kBurst = 960;
  PlanarAudio probe(2, std::vector<float>(kProbe, 0.0f));
  for (std::size_t i = 0; i < kBurst; ++i) {
    const double phase = 6.283185307179586 * static_cast<double>(i);
    const float v = static_cast<float>(0.5 * (1.0 - std::cos(phase / kBurst)) * std::sin(phase * 1000.0 / kAudioRate));
    probe[0][kBurstAt + i] = v;
    probe[1][kBurstAt + i] = v;
  }
  std::optional<double> lead;
  PlanarAudio out;
  const AtempoOutcome run = atempo_stretch(filters, probe, plan, stage_pad(plan.size(), ratio),
                                           kU64Max, out);
  if (run.ok) {
    const std::optional<double> in_centre = energy_centroid(probe[0]);
    const std::optional<double> out_centre = energy_centroid(out[0]);
    if (in_centre && out_centre) lead = *in_centre / ratio - *out_centre;
  }
  const std::lock_guard<std::mutex> lock(mutex);
  measured.emplace(key, lead);
  return lead;
}

// ---- WSOLA --------------------------------------------------------------------------------------

WsolaStretcher::WsolaStretcher(std::uint64_t target, double ratio) {
  const std::uint64_t h0 = std::max<std::uint64_t>(target / 8, 120);
  hop_ = std::min<std::uint64_t>(h0, 960);
  search_ = std::min<std::uint64_t>(h0, 480);
  analysis_hop_ = static_cast<double>(hop_) * ratio;
  near_unity_ = std::fabs(ratio - 1.0) < 0.001;
  // Centre on centre: output sample y holds the input around y × ratio. Before the input's start
  // the block reads silence.
  analysis_position_ = static_cast<double>(hop_) * (ratio - 1.0);
  previous_position_ = round_i64(analysis_position_);
  const std::size_t n = static_cast<std::size_t>(2 * hop_);
  window_.resize(n);
  const float denominator = static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i)
    window_[i] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / denominator);
}

void WsolaStretcher::append(const PlanarAudio& slice) {
  const std::size_t n = slice.empty() ? 0 : slice[0].size();
  for (std::size_t c = 0; c < 2; ++c) {
    const std::size_t from = input_[c].size();
    input_[c].resize(from + n, 0.0f);
    if (c < slice.size()) {
      const std::size_t m = std::min(n, slice[c].size());
      std::copy_n(slice[c].begin(), m, input_[c].begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  const std::size_t from = mono_.size();
  mono_.resize(from + n);
  for (std::size_t i = 0; i < n; ++i)
    mono_[from + i] = (input_[0][from + i] + input_[1][from + i]) * 0.5f;
}

std::int64_t WsolaStretcher::available_end() const {
  return input_base_ - static_cast<std::int64_t>(input_skip_) + static_cast<std::int64_t>(mono_.size());
}

float WsolaStretcher::mono_at(std::int64_t absolute) const {
  const std::int64_t i = absolute - (input_base_ - static_cast<std::int64_t>(input_skip_));
  if (absolute < input_base_ || i < 0 || i >= static_cast<std::int64_t>(mono_.size())) return 0.0f;
  return mono_[static_cast<std::size_t>(i)];
}

void WsolaStretcher::wsola_process(bool flush, PlanarAudio& out) {
  out.resize(2);
  const std::int64_t n = static_cast<std::int64_t>(window_.size());
  const std::int64_t h = static_cast<std::int64_t>(hop_);
  const std::int64_t s = static_cast<std::int64_t>(search_);
  for (;;) {
    const std::int64_t pos = round_i64(analysis_position_ + analysis_hop_);
    const std::int64_t end = available_end();
    const std::int64_t need = std::max(pos + n + s, previous_position_ + n + h);
    if (!flush && end < need) return;
    if (previous_position_ + n > end) {
      if (flush && started_)
        wsola_emit_ready(static_cast<std::int64_t>(frames_ - 1) * h + n, out);
      return;
    }

    // Overlap-add frame k from the block chosen for it.
    const std::int64_t out_at = static_cast<std::int64_t>(frames_) * h;
    const std::size_t needed = static_cast<std::size_t>(out_at + n - static_cast<std::int64_t>(output_base_));
    if (needed > weight_.size()) {
      const std::size_t grown = std::max({2 * weight_.size(), needed, static_cast<std::size_t>(4 * n)});
      weight_.resize(grown, 0.0f);
      for (auto& acc : output_) acc.resize(grown, 0.0f);
    }
    const std::size_t base = static_cast<std::size_t>(out_at - static_cast<std::int64_t>(output_base_));
    const std::int64_t first_index = previous_position_ - (input_base_ - static_cast<std::int64_t>(input_skip_));
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<float>& in = input_[c];
      float* acc = output_[c].data() + base;
      for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t i = first_index + j;
        const bool live = previous_position_ + j >= input_base_ && i >= 0 &&
                          i < static_cast<std::int64_t>(in.size());
        if (live) acc[j] += window_[static_cast<std::size_t>(j)] * in[static_cast<std::size_t>(i)];
      }
    }
    for (std::int64_t j = 0; j < n; ++j) weight_[base + static_cast<std::size_t>(j)] += window_[static_cast<std::size_t>(j)];
    started_ = true;

    // The next frame starts where the input best continues this one.
    std::int64_t offset = 0;
    const std::int64_t continuation = previous_position_ + h;
    if (continuation + n <= end) {
      std::vector<float> next(static_cast<std::size_t>(n));
      double next_energy = 0.0;
      for (std::int64_t j = 0; j < n; ++j) {
        next[static_cast<std::size_t>(j)] = mono_at(continuation + j);
        next_energy += static_cast<double>(next[static_cast<std::size_t>(j)]) * next[static_cast<std::size_t>(j)];
      }
      const std::int64_t lo = std::max(input_base_ - pos, -s);
      const std::int64_t hi = std::min(end - n - pos, s);
      if (next_energy != 0.0 && lo <= hi) {
        double best = -std::numeric_limits<double>::infinity();
        // Candidate energies slide along with the offset.
        double energy = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
          const double v = mono_at(pos + lo + j);
          energy += v * v;
        }
        for (std::int64_t d = lo; d <= hi; ++d) {
          if (d > lo) {
            const double gone = mono_at(pos + d - 1);
            const double come = mono_at(pos + d + n - 1);
            energy += come * come - gone * gone;
          }
          const std::int64_t first = pos + d - (input_base_ - static_cast<std::int64_t>(input_skip_));
          const float* cand = mono_.data() + first;
          double dot = 0.0;
          for (std::int64_t j = 0; j < n; ++j) dot += static_cast<double>(cand[j]) * next[static_cast<std::size_t>(j)];
          const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
          if (score > best) {
            best = score;
            offset = d;
          }
        }
      }
    }

    previous_position_ = pos + offset;
    analysis_position_ += analysis_hop_;
    frames_ += 1;
    wsola_emit_ready(h * static_cast<std::int64_t>(frames_ - 1), out);

    // Consumed input is dropped lazily, once the dead prefix outgrows what remains.
    if (previous_position_ > input_base_) {
      const std::uint64_t live = mono_.size() - input_skip_;
      input_skip_ += std::min(static_cast<std::uint64_t>(previous_position_ - input_base_), live);
      input_base_ = previous_position_;
      if (input_skip_ > mono_.size() - input_skip_) {
        const auto cut = static_cast<std::ptrdiff_t>(input_skip_);
        for (auto& in : input_) in.erase(in.begin(), in.begin() + cut);
        mono_.erase(mono_.begin(), mono_.begin() + cut);
        input_skip_ = 0;
      }
    }
  }
}

void WsolaStretcher::wsola_emit_ready(std::int64_t limit, PlanarAudio& out) {
  out.resize(2);
  const std::int64_t n = limit - static_cast<std::int64_t>(output_base_);
  if (n <= 0) return;
  const std::size_t count = static_cast<std::size_t>(n);
  const std::size_t have = std::min(count, weight_.size());
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < have; ++i) {
      const float w = weight_[i];
      out[c].push_back(w > 0.000001f ? output_[c][i] / w : output_[c][i]);
    }
    out[c].resize(out[c].size() + (count - have), 0.0f);
    output_[c].erase(output_[c].begin(), output_[c].begin() + static_cast<std::ptrdiff_t>(have));
  }
  weight_.erase(weight_.begin(), weight_.begin() + static_cast<std::ptrdiff_t>(have));
  output_base_ = static_cast<std::uint64_t>(limit);
}

PlanarAudio wsola_fit(const PlanarAudio& slice, std::uint64_t target, double ratio) {
  WsolaStretcher stretcher(target, ratio);
  if (stretcher.near_unity()) return cut_or_pad(slice, target);
  stretcher.append(slice);
  PlanarAudio out(2);
  stretcher.wsola_process(false, out);
  stretcher.wsola_process(true, out);
  return cut_or_pad(out, target);
}

namespace {

// The reach of the WSOLA fallback's frames beyond a slice: a frame's window, its search and its
// centring.
std::uint64_t wsola_margin(double r) { return static_cast<std::uint64_t>(4096.0 * std::ceil(std::fmax(r, 1.0))); }

// The stage plan of the filter path for ratio r, fast stages split (none: WSOLA only).
std::optional<std::vector<double>> filter_plan(double r) {
  std::optional<std::vector<double>> plan;
  if (std::isfinite(r) && r != 0.0) plan = plan_atempo_stages(r);
  // Fast stages would drop short sounds between their windows: they are split into slower ones.
  if (plan) plan = split_fast_stages(*plan);
  return plan;
}

// The slice, extended by WSOLA's reach, through the WSOLA fallback and placed between its
// neighbours (its frames are centred, so the slice's first sample lands at margin / r).
FittedSegment wsola_segment(const SliceSurroundings& around, std::optional<std::int64_t> start_shift, std::uint64_t target,
                            double r) {
  const std::size_t margin = static_cast<std::size_t>(wsola_margin(r));
  const ExtendedSlice extended = extend_slice(around, margin);
  const std::uint64_t length = extended.samples[0].size();
  const std::uint64_t whole = round_u64(static_cast<double>(length) / r);
  const PlanarAudio stretched =
      wsola_fit(extended.samples, whole, static_cast<double>(length) / static_cast<double>(whole));
  return join_stretched(stretched, round_u64(static_cast<double>(margin) / r), extended, start_shift, target);
}

// fit_segment_in_context with `library()` giving the libavfilter of the filter path (null: none).
// It is asked only when a stretch has a stage plan, so copies and empty slices never open it.
template <typename LibrarySource>
FittedSegment fit_with(const SliceSurroundings& around, std::optional<std::int64_t> start_shift, std::uint64_t target,
                       LibrarySource library) {
  const std::uint64_t s = samples_of(around.slice);
  if (s == 0) return {PlanarAudio(2, std::vector<float>(static_cast<std::size_t>(target), 0.0f)), start_shift.value_or(0)};
  if (target == 0) return {PlanarAudio(2), start_shift.value_or(0)};
  // A target that cannot be held fails here (std::length_error or std::bad_alloc), before any
  // stretching work towards it.
  if (target > std::vector<float>().max_size()) throw std::length_error("fit_segment_audio: target");
  {
    PlanarAudio probe(2);
    for (auto& channel : probe) channel.reserve(static_cast<std::size_t>(target));
  }
  const std::uint64_t difference = s > target ? s - target : target - s;
  if (difference < 2) return shifted_copy(around, start_shift.value_or(0), target);

  const double r = static_cast<double>(s) / static_cast<double>(target);
  const std::optional<std::vector<double>> plan = filter_plan(r);
  const AvfilterLibrary* filters = plan ? library() : nullptr;
  if (filters != nullptr) {
    // The chain places its sound ahead of its time by a fixed amount (its lead): the slice's
    // first sample belongs that much later in the chain's output, so the sound keeps its place
    // under the frames. The graph reads two channels; a missing or short second one is read as
    // silence.
    const std::optional<double> lead = atempo_lead(*filters, *plan, r);
    const std::uint64_t pad = stage_pad(plan->size(), r);
    // The slice runs with the recording around it (mirror images of its ends where there is
    // none), as far as the chain's windows reach: they read the sound that is there rather than
    // silence, so the segment keeps its level up to its ends.
    const std::uint64_t margin = pad;
    const double margin_out = static_cast<double>(margin) / r;
    if (lead && std::fabs(*lead) + static_cast<double>(kJoinSearch + kJoinFade) < margin_out) {
      const std::uint64_t from = round_u64(margin_out - *lead);
      const ExtendedSlice extended = extend_slice(around, static_cast<std::size_t>(margin));
      const std::uint64_t needed =
          add_sat(add_sat(from, static_cast<std::uint64_t>(kJoinSearch + kJoinFade)), target);
      PlanarAudio stretched;
      const AtempoOutcome one = atempo_stretch(*filters, extended.samples, *plan, pad, needed, stretched);
      if (one.ok && stretched[0].size() >= needed)
        return join_stretched(stretched, from, extended, start_shift, target);
      if (one.ok) {
        print_line(fmt::format("sortie de {} échantillons pour une cible de {} (vitesse {}, {} étages), "
                               "repli WSOLA",
                               stretched[0].size() > from ? stretched[0].size() - from : 0, target, r,
                               plan->size()));
      }
    }
  }
  return wsola_segment(around, start_shift, target, r);
}

}  // namespace

std::uint64_t segment_context_samples(std::uint64_t source, std::uint64_t target) {
  if (source == 0 || target == 0) return 0;
  const double r = static_cast<double>(source) / static_cast<double>(target);
  std::uint64_t reach = static_cast<std::uint64_t>(kJoinSearch + kJoinFade);
  const std::uint64_t difference = source > target ? source - target : target - source;
  if (difference < 2) return reach;
  reach = std::max(reach, wsola_margin(r));
  if (const std::optional<std::vector<double>> plan = filter_plan(r)) reach = std::max(reach, stage_pad(plan->size(), r));
  return std::min(reach, kMostContext);
}

FittedSegment fit_segment_in_context(const SliceSurroundings& around, std::optional<std::int64_t> start_shift,
                                     std::uint64_t target) {
  return fit_with(around, start_shift, target, process_filters);
}

FittedSegment fit_segment_in_context(const SliceSurroundings& around, std::optional<std::int64_t> start_shift,
                                     std::uint64_t target, const AvfilterLibrary* filters) {
  return fit_with(around, start_shift, target, [filters] { return filters; });
}

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target) {
  return fit_with(SliceSurroundings{nullptr, &slice, nullptr}, std::nullopt, target, process_filters).audio;
}

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target,
                              const AvfilterLibrary* filters) {
  return fit_with(SliceSurroundings{nullptr, &slice, nullptr}, std::nullopt, target, [filters] { return filters; }).audio;
}

}  // namespace skylume
