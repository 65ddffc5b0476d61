#pragma once
// Tempo change of a speed segment's audio: the audio is fitted to exactly the number of samples
// the segment's output frames last, keeping its pitch.
//
// fit_segment_audio copies the audio when the lengths differ by less than two samples; otherwise it
// runs a chain of FFmpeg "atempo" filters (atempo_stretch over the stages of plan_atempo_stages),
// its output moved back by the chain's own lead (atempo_lead) so that the sound stays at its time,
// and falls back to the module's own WSOLA time stretcher (WsolaStretcher) when the filter path
// fails or falls short. Either stretcher reads the recording around the slice, and the segment is
// joined to its neighbours in phase (fit_segment_in_context).
// Nothing here fails: a filter-graph problem prints one "[trevalo-compositor] atempo: " line on
// standard error (where there is one to print) and the segment goes to WSOLA, which cannot fail.
// libavfilter is opened by the first stretch that runs the filter path (avfilter_library.hpp); when
// it cannot be, one line says why, once per process, and every stretch goes to WSOLA.
//
// Audio is 48 kHz stereo 32-bit float, one vector per channel (PlanarAudio with two channels).
// Thread-safety: every function is reentrant and shares nothing; the clip audio jobs call
// fit_segment_audio on their own threads. A WsolaStretcher is used by one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compositor/src/media/audio.hpp"

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace skylume {

struct AvfilterLibrary;

// The recording around a segment's slice: `before` ends where the slice starts and `after` starts
// where it ends. Either may be null or shorter than the stretch reads (segment_context_samples):
// beyond the recording's samples given, mirror images of the outermost ones stand in.
struct SliceSurroundings {
  const PlanarAudio* before = nullptr;
  const PlanarAudio* slice = nullptr;
  const PlanarAudio* after = nullptr;
};

// A segment's sound and where it leaves the recording.
struct FittedSegment {
  PlanarAudio audio;           // two channels of exactly the target's samples
  // The segment's sound ends in phase with the recording this many samples from the slice's end
  // (at most kJoinSearch either way): the next segment carries on from there.
  std::int64_t end_shift = 0;
};

// How far a join may move to meet the sound on its other side (samples): 5 ms, a whole period of
// any tone down to 100 Hz.
inline constexpr std::int64_t kJoinSearch = 240;

// The most samples of the recording the stretch reads on each side of a slice (2 s); beyond them
// it reads mirror images.
inline constexpr std::uint64_t kMostContext = 96000;

// How many samples of the recording before and after a slice of `source` samples fitted to
// `target` samples the fitting reads (at most kMostContext); 0 when there is nothing to fit.
std::uint64_t segment_context_samples(std::uint64_t source, std::uint64_t target);

// One speed segment of a clip fitted to exactly `target` samples per channel, joined to the
// segments around it as a continuous recording would be. The segment before it left the sound in
// phase with the recording `start_shift` samples from the slice's start; none for a clip's first
// segment, which continues nothing and starts where its slice does. A segment whose lengths differ by less than two samples is the recording from there,
// cut or padded with zeros where the caller gave no more (its end shift is its start shift).
// Otherwise the slice is stretched with the recording around it, so the stretcher's windows read the
// sound that is there up to the slice's ends; the segment is taken from within kJoinSearch of where
// the slice's first sample lands, where the stretched sound best continues the recording at the
// start shift, and its end is matched to the recording within kJoinSearch of the slice's end (the
// end shift); its first and last 5 ms are then cross-faded into the recording's own samples there,
// two sounds in phase, so the level holds through both joins and nothing steps.
// Errors, libavfilter use and the WSOLA fallback as fit_segment_audio's.
FittedSegment fit_segment_in_context(const SliceSurroundings& around, std::optional<std::int64_t> start_shift,
                                     std::uint64_t target);
// The same through `filters`; null stands for a libavfilter that could not be loaded.
FittedSegment fit_segment_in_context(const SliceSurroundings& around, std::optional<std::int64_t> start_shift,
                                     std::uint64_t target, const AvfilterLibrary* filters);

// Exactly `target` samples per channel (two channels) of the slice played at tempo
// slice length / target, on its own: fit_segment_in_context with no recording around the slice and
// no segment before it. An empty slice gives target zeros; target 0 gives two empty channels.
// A slice whose second channel is missing or shorter is read with zeros there.
// Throws std::length_error or std::bad_alloc, before any work, when `target` samples cannot be held
// (the clip audio job turns that into a silent clip).
// Runs the filter path through the process's libavfilter, opened on the first stretch that needs it.
PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target);
// The same through `filters`; null stands for a libavfilter that could not be loaded: every
// stretch goes to WSOLA, and nothing is printed for it here.
PlanarAudio fit_segment_audio(const PlanarAudio& slice, std::uint64_t target,
                              const AvfilterLibrary* filters);

// The factors of a chain of "atempo" filters whose product is `ratio`: fixed stages of 100 (while
// above 100) or 0.5 (while below 0.5), then the remainder. None when more than 8 fixed stages
// would be needed (or the ratio is not a positive finite number).
std::optional<std::vector<double>> plan_atempo_stages(double ratio);

// The fastest factor one "atempo" stage is given by fit_segment_audio. A faster stage reads its
// input in windows that leave gaps between them (each output hop moves the input by the factor
// times the hop): a sound of a few milliseconds, a click, can fall between two windows and vanish.
inline constexpr double kFastestStage = 1.5;

// `plan` with every factor above kFastestStage replaced by the fewest equal factors of at most
// kFastestStage whose product it is (3 becomes three stages of 3^(1/3)); slower factors are kept.
std::vector<double> split_fast_stages(std::span<const double> plan);

struct AtempoOutcome {
  bool ok = false;
  // Samples per channel the graph produced in all, including those beyond the cap.
  std::uint64_t produced = 0;
};

// Runs `input` (1 or 2 channels; a missing second channel is silent), followed by `pad` zero
// samples, through the chain of "atempo" stages of `plan`. At most `cap` samples per channel are
// appended to `output` (resized to two channels); the full count is still measured. Fails (ok false)
// on any graph problem, after printing its line where it has one.
AtempoOutcome atempo_stretch(const AvfilterLibrary& filters, std::span<const std::vector<float>> input,
                             std::span<const double> plan, std::uint64_t pad, std::uint64_t cap,
                             PlanarAudio& output);

// How many output samples the chain of `plan` (product `ratio`) places its sound ahead of where
// the tempo puts it (input sample p at output p / ratio; negative: behind): the energy centroid of a
// short tone burst in silence run through the chain, against the burst's own centroid over the
// ratio. Measured once per plan and process (the filters' windows fix it), none when the chain
// fails. fit_segment_audio moves its output back by it.
std::optional<double> atempo_lead(const AvfilterLibrary& filters, std::span<const double> plan, double ratio);

// One filter instance added to `graph` and initialised with `init` (none: no initialisation text),
// its options set first (a failed option is reported and left to the negotiation). Null on
// failure, after its line where it has one.
AVFilterContext* add_graph_filter(const AvfilterLibrary& filters, AVFilterGraph* graph, const char* filter,
                                  const std::string& name, const std::optional<std::string>& init,
                                  std::span<const std::pair<std::string, std::string>> options);

enum class DrainStatus { needs_input, finished, failed };

// Takes every frame the sink has ready into `output` (two channels, at most `cap` samples each);
// `produced` grows by every frame's full sample count. `frame` is a reusable frame.
DrainStatus drain_buffersink(const AvfilterLibrary& filters, AVFilterContext* sink, AVFrame* frame,
                             PlanarAudio& output, std::uint64_t cap, std::uint64_t& produced);

// A WSOLA time stretcher for one segment: Hann-windowed frames of N = 2H samples are placed every H
// output samples; each frame's input position is chosen within S samples of its nominal position
// (k × H × ratio) to match the continuation of the previous frame best.
class WsolaStretcher {
public:
  // For a target of `target` samples at `ratio` input samples per output sample.
  WsolaStretcher(std::uint64_t target, double ratio);

  // |ratio - 1| < 0.001: the caller copies the slice instead of stretching.
  bool near_unity() const { return near_unity_; }
  std::uint64_t hop() const { return hop_; }            // H
  std::uint64_t search_radius() const { return search_; }  // S
  std::uint64_t window_length() const { return window_.size(); }  // N

  // Appends input samples (the second channel is padded with zeros to the first's length).
  void append(const PlanarAudio& slice);

  // Places every frame the input allows (with `flush`, also what the last frame reached) and
  // appends the samples that became final to `out` (two channels).
  void wsola_process(bool flush, PlanarAudio& out);

  // Appends the accumulated output up to absolute output position `limit` to `out`, normalised by
  // the window weights, and drops it from the accumulators.
  void wsola_emit_ready(std::int64_t limit, PlanarAudio& out);

private:
  std::int64_t available_end() const;
  float mono_at(std::int64_t absolute) const;

  std::vector<float> window_;
  std::vector<float> input_[2];
  std::vector<float> mono_;
  std::vector<float> output_[2];
  std::vector<float> weight_;
  std::uint64_t hop_ = 0;              // H, synthesis hop
  double analysis_hop_ = 0.0;          // Ha = H × ratio
  std::uint64_t search_ = 0;           // S
  std::int64_t input_base_ = 0;        // absolute input position of the first live sample
  std::uint64_t input_skip_ = 0;       // dead samples at the front of the input vectors
  std::uint64_t output_base_ = 0;      // absolute output position of the accumulators' start
  double analysis_position_ = 0.0;     // k × Ha
  std::int64_t previous_position_ = 0; // input position of the next frame to place
  std::uint64_t frames_ = 0;           // k
  bool near_unity_ = false;
  bool started_ = false;
};

// The WSOLA fallback of fit_segment_audio: `slice` stretched at `ratio` and cut or zero-padded to
// exactly `target` samples per channel (a copy, cut or padded, when the ratio is near 1). Frames
// are placed centre on centre: frame k's input block is centred where the centre of its output
// span maps to (its start at k × Ha + N/2 × (ratio - 1)), so the sound lies at its time rather than
// ahead of it when slowing down (behind when speeding up) by half a window.
PlanarAudio wsola_fit(const PlanarAudio& slice, std::uint64_t target, double ratio);

}  // namespace skylume
