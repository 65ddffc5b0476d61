#pragma once
// The render loop of one preview view.
//
// Each view has one render thread (view_thread_main). It owns a device, a compositor, the active
// clip's decoders and a pool of recently left clips, and meets the JavaScript thread only through
// the view's ViewShared: every turn it reads the settings, a pending clip switch, the scene, the
// view size and a present request, advances the playback clock, decodes the frames that are due,
// renders, reads the canvas back and publishes it as the view's newest frame.
//
// The loop reaches the GPU, the decoders, the clock and standard error through LiveServices and
// LiveCanvas, so its timing and publishing rules run in tests with a scripted clock and scripted
// decoders; live_backend.cpp provides the real ones (make_gpu_live_services).
//
// Thread-safety: a LiveSession, its canvas and its active sources belong to the render thread.
// LiveServices members may be called from any thread (prefetch threads open decoders with them).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compositor/src/live/clip_sources.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "platform/error/error.hpp"
#include "compositor/src/live/view_state.hpp"

namespace skylume {

using LiveClock = std::chrono::steady_clock;
using LiveInstant = LiveClock::time_point;

// The compositor as the loop uses it: settings and per-frame inputs in, one composed frame, the
// canvas read back. Render-thread only.
class LiveCanvas {
public:
  virtual ~LiveCanvas() = default;
  virtual void set_render_params(const RenderParams& params) = 0;
  // Replaces the compositor's current scene (none clears it).
  virtual void set_scene(std::optional<Scene> scene) = 0;
  virtual void set_cursor_track(std::optional<CursorTrack> track) = 0;
  // The cursor, source and timeline time slots of the next frame.
  virtual void set_times(std::optional<float> cursor, std::optional<float> source,
                         std::optional<float> timeline) = 0;
  // Composes one frame from the decoders' current frames.
  virtual platform::Result<void> render(SourceDecoder& screen, SourceDecoder& second, float frame_index,
                                        const FeatureConfig& config) = 0;
  // The render targets' size.
  virtual std::pair<std::uint32_t, std::uint32_t> target_size() const = 0;
  // Replaces the render targets (the old ones are released); on failure the old ones stay.
  virtual platform::Result<void> resize_targets(std::uint32_t width, std::uint32_t height) = 0;
  // The canvas, top row first, 4 bytes a pixel and no padding, written into `into` (any contents;
  // resized to fit) and handed back as the frame's pixels.
  virtual platform::Result<RgbaFrame> read_back(std::vector<std::uint8_t> into) = 0;
  // Where the footage lay in the last frame; none before the first.
  virtual std::optional<FootageQuad> footage() const = 0;
  virtual void clear_frame_texture_cache() = 0;
};

// Everything the loop asks of the outside world.
class LiveServices : public SourceServices {
public:
  virtual LiveInstant now() = 0;
  virtual void sleep(LiveClock::duration duration) = 0;
  // Whether TREVALO_CLIPSWITCH_TIMING is set to a valid Unicode value (read at every switch).
  virtual bool clipswitch_timing() = 0;
  // Starts a detached thread running `body`; false when none could be started.
  virtual bool spawn(std::function<void()> body) = 0;
  // The device (hardware, else software) and a 1920 x 1080 compositor on it; decoders opened
  // afterwards use that device. Called once, on the render thread.
  virtual platform::Result<std::unique_ptr<LiveCanvas>> create_canvas() = 0;
};

// The real services: GPU device with fallback, Compositor, VideoDecoder, steady clock, stderr.
std::shared_ptr<LiveServices> make_gpu_live_services();

// The decoders of the active clip and where playback stands.
struct ActiveSources {
  std::unique_ptr<SourceDecoder> screen;
  std::unique_ptr<SourceDecoder> second;
  double webcam_offset = 0.0;
  std::uint32_t frame_counter = 0;   // output frame index handed to the compositor
  bool has_webcam = false;
  bool positioned = false;           // both decoders hold frames that can be drawn
  bool first_frame_pending = false;  // the frames just positioned have not been drawn while playing
  std::optional<ClipTimelinePlan> plan;
  // The source time presented (present_at) while the decoders stay on the frames it showed: the
  // scene is evaluated there rather than at the shown frame's stamp. Cleared when they move.
  std::optional<double> scene_time;
};

// Hands the canvas the cursor, source and timeline times of the frame shown (scene_times_at): the
// presented time while there is one, else the screen's current frame's stamp.
void set_frame_times(ActiveSources& sources, LiveCanvas& canvas);
// The frame pick's step at source time t (see VideoDecoder::seek_to): the speed of the plan's
// segment holding t (the first before it, the last after it) over the plan's fps, as the export
// steps that segment; 0 (the recording's period) without a plan.
double plan_pick_step(const std::optional<ClipTimelinePlan>& plan, double t);
// Shows source time t: seeks both decoders to the frames the export shows at t and renders. At or
// past the clip's effective end (the plan's end, or where the screen or its own webcam, offset,
// ends first, as the export's walk ends the clip), shows the export's last frame: the clip's last
// output frame before that end, with its scene. False when either decoder has no frame there.
platform::Result<bool> present_at(ActiveSources& sources, LiveCanvas& canvas, const FeatureConfig& config,
                                  double t);
// Renders the current frames again; false when the sources are not positioned.
platform::Result<bool> rerender_current_frame(ActiveSources& sources, LiveCanvas& canvas,
                                              const FeatureConfig& config);

// The render-target size for a view of w x h: the scene output scaled down to fit (never up), or
// the view size without a scene; an odd dimension goes down to even (the frame never exceeds the
// view), at least 2 x 2.
std::pair<std::uint32_t, std::uint32_t> needed_target_size(std::int32_t w, std::int32_t h,
                                                           const SceneOutput* output);
// Frames decoded per turn while playing: ceil(max(rate, 1) * 3), at most 64 (NaN gives 0).
std::uint32_t step_budget(double rate);
// The playback rate at source time t: the first speed region of the clip covering t, when its
// speed is finite and positive; else 1.
double playback_rate(const Scene& scene, std::uint64_t clip, double t);
// The frame rate of a clip's timeline plan: the scene output's fps, else the stream's average
// rate rounded (at least 1), else 30.
double plan_fps(const Scene& scene, const SourceDecoder& screen);

// The render thread's state from start-up to stop.
class LiveSession {
public:
  LiveSession(std::shared_ptr<ViewShared> view, std::string screen, std::string webcam,
              std::string cursor, std::shared_ptr<LiveServices> services);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Device, compositor, cursor track and decoders.
  platform::Result<void> start();
  // One turn of the loop; false when the stop flag was seen. An error ends the thread.
  platform::Result<bool> turn();
  // Releases everything in order (also done by the destructor).
  void shutdown();

  // ---- For tests ----
  const ActiveSources& active() const { return active_; }
  std::uint64_t active_clip_index() const { return clip_index_; }
  const std::string& active_screen_path() const { return screen_path_; }
  const std::string& active_webcam_path() const { return webcam_path_; }
  const ClipSourcePool& pool() const { return pool_; }
  bool prefetch_pending() const { return prefetch_.has_value(); }
  const FeatureConfig& config() const { return config_; }
  double accumulated_time() const { return accumulated_; }
  LiveCanvas* canvas() { return canvas_.get(); }

private:
  struct PendingPrefetch {
    PrefetchReceiver receiver;
    std::uint64_t index = 0;
  };

  void apply_settings(const LiveParams& params);
  bool take_scene_change();
  // Takes the active clip's webcam offset from the scene's clip (clip_index_) and moves the webcam
  // to it.
  void take_scene_clip_offset();
  bool handle_clip_request(ActiveClipRequest request);
  void install(ClipSources sources, bool pool_previous);
  void apply_scene_copy_to_canvas();
  void reload_cursor_for_switch();
  void maybe_prefetch();
  // The frame pick's step at the start of scene clip `clip`, as the export starts it (0 without a
  // scene).
  double clip_start_step(std::uint64_t clip) const;
  enum class Advance { switched, waiting, stayed };
  // Starts the next clip of the scene: `waiting` while its prefetch is still opening it (the render
  // thread never blocks on a prefetch, so that a stop or a new request is seen at the next turn),
  // `stayed` when there is no next clip or it could not be opened (the active clip stays).
  Advance advance_to_next_clip();
  // Plays the active clip's file again from its start, as a view without a next clip does.
  platform::Result<void> loop_active_file();
  platform::Result<void> playing_steps(double dt, bool& publish);
  platform::Result<void> draw_pending();
  void publish_frame(std::int32_t w, std::int32_t h);
  double screen_time() const;
  // Where the active clip starts in its recording (0 without a scene clip).
  double clip_start() const;

  std::shared_ptr<ViewShared> view_;
  std::shared_ptr<LiveServices> services_;
  std::unique_ptr<LiveCanvas> canvas_;
  std::string start_cursor_path_;

  ActiveSources active_;
  std::string screen_path_;
  std::string webcam_path_;
  double webcam_offset_ = 0.0;
  std::uint64_t clip_index_ = 0;

  std::optional<Scene> scene_;
  std::optional<CursorTrack> raw_cursor_;
  std::string last_cursor_path_;
  float last_smoothing_ = -1.0f;
  FeatureConfig config_;

  ClipSourcePool pool_;
  std::optional<PendingPrefetch> prefetch_;

  LiveInstant previous_turn_{};
  double accumulated_ = 0.0;
  std::optional<LiveInstant> settle_deadline_;
  LiveInstant last_render_{};

  std::optional<LiveParams> previous_params_;
  LiveParams params_;
  std::int32_t previous_w_ = 0, previous_h_ = 0;
  std::int32_t w_ = 0, h_ = 0;
  bool force_publish_ = true;
  bool scene_applied_ = false;
  // The canvas holds a drawn frame: set by every render that succeeded, cleared when the render
  // targets are made again. Only a drawn canvas is published.
  bool canvas_drawn_ = false;
  bool switch_applied_ = false;
  bool started_ = false;
  // A playing step's frame whose pixels are not drawn yet: a catch-up step that is followed by
  // another one is never drawn, only the last one of the turn (or the one before a clip change).
  std::optional<std::uint32_t> pending_draw_;
  // The active clip's file ended before the clip did and the next clip is not installed yet.
  bool clip_ended_ = false;
};

// Runs the loop until the view's stop flag is raised or an error ends it.
platform::Result<void> run_live_session(std::shared_ptr<ViewShared> view, const std::string& screen,
                                        const std::string& webcam, const std::string& cursor,
                                        std::shared_ptr<LiveServices> services);

// The render thread's body: runs the loop on the real services; an error is printed as
// "[live] render thread error: <text>" and stored in the view's error slot.
void view_thread_main(std::string screen, std::string webcam, std::string cursor,
                      std::shared_ptr<ViewShared> view);

}  // namespace skylume
