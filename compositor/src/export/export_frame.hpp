#pragma once
// What both export jobs (the video export and the GIF export) share around their work: pausing
// the preview views while they run, settling the output size from the options and the scene, and
// reporting progress without ever blocking the export.
//
// Thread-safety: everything here runs on the export job's worker thread. The progress sink it is
// given must queue its call without blocking (a Node thread-safe function in non-blocking mode);
// the call itself runs elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

namespace skylume {

struct FeatureConfig;

// ---- Preview views ----------------------------------------------------------------------------

// The playing flags this pause saw, by view id; handed back to resume_live_views.
using PausedViews = std::map<std::uint32_t, bool>;

// Clears the playing flag of every preview view. Overlapping exports nest: the registry keeps the
// flags saved by the first pause and restores them on the last resume, so no interleaving of two
// exports leaves the preview paused. Views' render threads keep running and read the flag on
// their own turns.
PausedViews pause_live_views();

// Ends one pause. On the last one, every view still registered that was saved gets its flag back;
// views created meanwhile keep their own flag, views destroyed meanwhile are ignored.
void resume_live_views(PausedViews paused);

// Pauses on construction, resumes on destruction: every way out of a job resumes once.
class LiveViewsPause {
public:
  LiveViewsPause() : paused_(pause_live_views()) {}
  ~LiveViewsPause() { resume_live_views(std::move(paused_)); }
  LiveViewsPause(const LiveViewsPause&) = delete;
  LiveViewsPause& operator=(const LiveViewsPause&) = delete;

private:
  PausedViews paused_;
};

// ---- Size -------------------------------------------------------------------------------------

struct ExportSize {
  std::uint32_t width = 2;   // even, at least 2
  std::uint32_t height = 2;  // even, at least 2
  bool operator==(const ExportSize&) const = default;
};

// The export size. With the scene's output size (W, H): both options given give their even values
// when the aspect ratio is within 3 % of the scene's, else the error "export size {w}x{h} does not
// match the scene's output frame {W}x{H}"; otherwise the scene's size made even. Without a scene:
// each option made even, or its default with the lowest bit cleared. even(v) is 2 below 3, else v
// with its lowest bit cleared. The ratio test cannot overflow (128-bit arithmetic).
platform::Result<ExportSize> resolve_export_size(const std::optional<SceneOutput>& scene_output,
                                                 std::optional<std::uint32_t> width,
                                                 std::optional<std::uint32_t> height,
                                                 std::uint32_t default_width,
                                                 std::uint32_t default_height);

// ---- Scene and features ---------------------------------------------------------------------

// The export's scene: none without a scene text or with an empty or blank one (only spaces, tabs
// and line breaks); otherwise the parsed scene. A text the reader refuses fails with
// "scène illisible : " followed by the reader's message and its position: an export never drops
// the edit it was given. The jobs call it first, before pausing the views or opening anything.
platform::Result<std::optional<Scene>> parse_export_scene(const std::optional<std::string>& scene_json);

// The compositor features of an export: the ladder's fullest rung with a single motion-blur tap and
// no zoom or layout animation; background blur and the custom cursor as the scene sets them, and
// no custom cursor without a scene.
FeatureConfig export_feature_config(const std::optional<Scene>& scene);

// Every file an export reads, for the check that its destination is none of them: each clip's
// screen recording, its cursor file (screen path + ".cursor.json") and webcam recording; with a
// scene, its audio tracks, background image, webcam background image and segmentation model,
// annotation images and cursor sprites; and the application's font files (TREVALO_FONTS_DIR).
// Every annotation's image path counts, whatever its kind.
std::vector<std::string> export_inputs(std::span<const SceneClip> clips, const Scene* scene = nullptr);

// ---- Progress ---------------------------------------------------------------------------------

// Queues one call of the caller's progress function with a frame count; never blocks. A call that
// cannot be queued is dropped by the sink.
using ProgressSink = std::function<void(std::uint32_t)>;
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The per-frame progress reporter of an export. Values 0 and 1 always go through; any other value
// only when at least 100 ms passed since the last delivered report. No final report is forced.
class ExportProgress {
public:
  // `sink` empty: reports do nothing. `clock` empty: the steady clock (tests give a fake one).
  explicit ExportProgress(ProgressSink sink, ProgressClock clock = {});

  // Reports `value` frames done (truncated to 32 bits when delivered).
  void report(std::uint64_t value);
  // Reports, then releases the sink: no later report is queued.
  void report_and_drop(std::uint64_t value);
  // Releases the sink.
  void drop() { sink_ = nullptr; }

private:
  ProgressSink sink_;
  ProgressClock clock_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace skylume
