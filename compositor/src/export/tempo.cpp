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

// Samples over which a stretched segment's ends are blended into its source (5 ms).
constexpr std::uint64_t kJoinFade = 240;

// A stretched segment does not end on the phase its source ends on (and WSOLA starts from
// silence), so placed against audio at its own speed it would click. Its first and last samples
// are cross-faded with the slice's own first and last samples (equal-sum raised-cosine weights),
// so the segment starts and ends exactly where its source does and joins whatever plays before
// and after it as the source itself would.
PlanarAudio joined_to_slice(PlanarAudio fitted, const PlanarAudio& slice) {
  const std::uint64_t t = fitted.empty() ? 0 : fitted[0].size();
  const std::uint64_t s = slice.empty() ? 0 : slice[0].size();
  const std::uint64_t n = std::min({kJoinFade, t / 2, s / 2});
  if (n == 0) return fitted;
  const auto source = [&](std::size_t c, std::uint64_t i) {
    return c < slice.size() && i < slice[c].size() ? slice[c][static_cast<std::size_t>(i)] : 0.0f;
  };
  constexpr double kQuarterTurn = 1.5707963267948966;
  for (std::uint64_t l = 0; l < n; ++l) {
    // Weight of the source: 1 at the segment's first sample falling to 0, and rising from 0 to 1
    // at its last sample.
    const double head = std::cos(kQuarterTurn * static_cast<double>(l) / static_cast<double>(n));
    const double tail = std::sin(kQuarterTurn * static_cast<double>(l + 1) / static_cast<double>(n));
    const float head_w = static_cast<float>(head * head);
    const float tail_w = static_cast<float>(tail * tail);
    for (std::size_t c = 0; c < fitted.size() && c < 2; ++c) {
      float& first = fitted[c][static_cast<std::size_t>(l)];
      first = first * (1.0f - head_w) + source(c, l) * head_w;
      float& last = fitted[c][static_cast<std::size_t>(t - n + l)];
      last = last * (1.0f - tail_w) + source(c, s - n + l) * tail_w;
    }
  }
  return fitted;
}

// The slice's two channels with `margin` samples before and after it, each the slice's samples
// mirrored about its first or last sample (repeated back and forth for a slice shorter than that).
PlanarAudio mirrored_ends(const PlanarAudio& slice, std::size_t margin) {
  const std::size_t s = slice.empty() ? 0 : slice[0].size();
  PlanarAudio out(2, std::vector<float>(s + 2 * margin, 0.0f));
  if (s == 0) return out;
  // Index i of the extended signal, read from the slice by reflection at both ends.
  const std::int64_t period = s > 1 ? 2 * static_cast<std::int64_t>(s - 1) : 1;
  for (std::size_t c = 0; c < 2; ++c) {
    if (c >= slice.size()) continue;
    const std::vector<float>& x = slice[c];
    std::copy_n(x.begin(), std::min(x.size(), s), out[c].begin() + static_cast<std::ptrdiff_t>(margin));
    const auto reflected = [&](std::size_t i) {
      std::int64_t k = (static_cast<std::int64_t>(i) - static_cast<std::int64_t>(margin)) % period;
      if (k < 0) k += period;
      if (k >= static_cast<std::int64_t>(s)) k = period - k;
      return k < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(k)] : 0.0f;
    };
    for (std::size_t i = 0; i < margin; ++i) out[c][i] = reflected(i);
    for (std::size_t i = margin + s; i < out[c].size(); ++i) out[c][i] = reflected(i);
  }
  return out;
}

// How far a stretched start may move to meet its slice's phase: 2.5 ms.
constexpr std::uint64_t kStartSearch = 120;

// `target` samples of `stretched` from about `from`, where the slice's first sample belongs: moved
// by up to kStartSearch samples to where the stretched sound best continues the slice's own first
// kJoinFade samples (the stretcher's windows settle on their own phase), so that the cross-fade of
// joined_to_slice joins two sounds in phase. Zeros past the stretched sound.
PlanarAudio take_aligned(const PlanarAudio& stretched, const PlanarAudio& slice, std::uint64_t from,
                         std::uint64_t target) {
  const auto mono = [](const PlanarAudio& a, std::uint64_t i) {
    float v = 0.0f;
    for (std::size_t c = 0; c < 2 && c < a.size(); ++c)
      if (i < a[c].size()) v += a[c][static_cast<std::size_t>(i)];
    return v;
  };
  const std::uint64_t length = stretched.empty() ? 0 : stretched[0].size();
  std::int64_t best_d = 0;
  double reference = 0.0;
  for (std::uint64_t j = 0; j < kJoinFade; ++j) reference += static_cast<double>(mono(slice, j)) * mono(slice, j);
  if (reference > 0.0) {
    const std::int64_t radius = static_cast<std::int64_t>(std::min(kStartSearch, from));
    double best = -std::numeric_limits<double>::infinity();
    for (std::int64_t d = -radius; d <= radius; ++d) {
      const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(from) + d);
      double dot = 0.0, energy = 0.0;
      for (std::uint64_t j = 0; j < kJoinFade; ++j) {
        const double v = mono(stretched, at + j);
        dot += v * mono(slice, j);
        energy += v * v;
      }
      const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
      if (score > best) {
        best = score;
        best_d = d;
      }
    }
  }
  const std::uint64_t start = static_cast<std::uint64_t>(static_cast<std::int64_t>(from) + best_d);
  PlanarAudio out(2);
  for (std::size_t c = 0; c < 2; ++c) {
    out[c].assign(static_cast<std::size_t>(target), 0.0f);
    if (c >= stretched.size() || start >= length) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(target, stretched[c].size() - start));
    std::copy_n(stretched[c].begin() + static_cast<std::ptrdiff_t>(start), n, out[c].begin());
  }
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

// WSOLA with the slice between mirror images of its ends, as the filter path runs its chain, the
// target taken from where the slice's first sample lands.
PlanarAudio wsola_fallback(const PlanarAudio& slice, std::uint64_t target, double r) {
  if (std::fabs(r - 1.0) < 0.001) return wsola_fit(slice, target, r);
  // Beyond the reach of a frame's window, its search and its centring.
  const std::size_t margin = static_cast<std::size_t>(4096.0 * std::ceil(std::fmax(r, 1.0)));
  const PlanarAudio extended = mirrored_ends(slice, margin);
  const std::uint64_t length = extended[0].size();
  const std::uint64_t whole = round_u64(static_cast<double>(length) / r);
  const PlanarAudio stretched = wsola_fit(extended, whole, static_cast<double>(length) / static_cast<double>(whole));
  return take_aligned(stretched, slice, round_u64(static_cast<double>(margin) / r), target);
}

// fit_segment_audio with `library()` giving the libavfilter of the filter path (null: none). It is
// asked only when a stretch has a stage plan, so copies and empty slices never open the library.
template <typename LibrarySource>
PlanarAudio fit_with(const PlanarAudio& slice, std::uint64_t target, LibrarySource library) {
  const std::uint64_t s = slice.empty() ? 0 : slice[0].size();
  if (s == 0) return PlanarAudio{std::vector<float>(static_cast<std::size_t>(target), 0.0f),
                                 std::vector<float>(static_cast<std::size_t>(target), 0.0f)};
  if (target == 0) return PlanarAudio(2);
  // A target that cannot be held fails here (std::length_error or std::bad_alloc), before any
  // stretching work towards it.
  if (target > std::vector<float>().max_size()) throw std::length_error("fit_segment_audio: target");
  {
    PlanarAudio probe(2);
    for (auto& channel : probe) channel.reserve(static_cast<std::size_t>(target));
  }
  const std::uint64_t difference = s > target ? s - target : target - s;
  if (difference < 2) return cut_or_pad(slice, target);

  const double r = static_cast<double>(s) / static_cast<double>(target);
  std::optional<std::vector<double>> plan;
  if (std::isfinite(r) && r != 0.0) plan = plan_atempo_stages(r);
  // Fast stages would drop short sounds between their windows: they are split into slower ones.
  if (plan) plan = split_fast_stages(*plan);
  const AvfilterLibrary* filters = plan ? library() : nullptr;
  if (filters != nullptr) {
    // The chain places its sound ahead of its time by a fixed amount (its lead): the target is
    // taken from where the slice's first sample belongs in the chain's output, so the sound keeps
    // its place under the frames. The graph reads two channels; a missing or short second one is
    // read as silence.
    const std::optional<double> lead = atempo_lead(*filters, *plan, r);
    const std::uint64_t pad = stage_pad(plan->size(), r);
    // The slice runs between mirror images of its own ends: the windows that reach past its ends
    // read sound of the same level instead of silence, so its first and last milliseconds keep
    // their level and join the cross-fades into the slice's own samples without a dip.
    const std::uint64_t margin = pad;
    const double margin_out = static_cast<double>(margin) / r;
    if (lead && std::fabs(*lead) < margin_out) {
      const std::uint64_t from = round_u64(margin_out - *lead);
      const PlanarAudio extended = mirrored_ends(slice, static_cast<std::size_t>(margin));
      const std::uint64_t needed = add_sat(add_sat(from, kStartSearch), target);
      PlanarAudio first;
      const AtempoOutcome one = atempo_stretch(*filters, extended, *plan, pad, needed, first);
      if (one.ok && first[0].size() >= needed) return joined_to_slice(take_aligned(first, slice, from, target), slice);
      if (one.ok) {
        print_line(fmt::format("sortie de {} échantillons pour une cible de {} (vitesse {}, {} étages), "
                               "repli WSOLA",
                               first[0].size() > from ? first[0].size() - from : 0, target, r, plan->size()));
      }
    }
  }
  return joined_to_slice(wsola_fallback(slice, target, r), slice);
}

}  // namespace

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target) {
  return fit_with(slice, target, process_filters);
}

PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target,
                              const AvfilterLibrary* filters) {
  return fit_with(slice, target, [filters] { return filters; });
}

}  // namespace skylume
