#include "compositor/src/live/live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "compositor/src/scene/export_limits.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"

namespace skylume {

using namespace std::chrono_literals;

namespace {

constexpr auto kNoSceneSleep = 8ms;
constexpr auto kIdleSleep = 4ms;
constexpr auto kReadbackFailureSleep = 8ms;
constexpr auto kSettleWindow = 500ms;
constexpr auto kSettleInterval = 33ms;
constexpr double kMaxTurnSeconds = 0.1;
constexpr double kPrefetchLead = 0.75;
constexpr int kMaxWebcamCatchUp = 1001;
constexpr auto kSpareBufferLife = 1s;

// A frame dimension that fits the view's: even (the render targets and the encoders need it), so an
// odd one goes down by one, as the exports' sizes do; at least 2.
std::uint32_t fitting_even(std::uint32_t v) { return v < 3 ? 2 : (v & ~1u); }

// Field by field, floats compared with ==, so that a NaN always counts as a change.
bool same_params(const LiveParams& a, const LiveParams& b) {
  for (int i = 0; i < 4; ++i)
    if (!(a.backgroundColor[i] == b.backgroundColor[i])) return false;
  return a.backgroundBlur == b.backgroundBlur && a.shadow == b.shadow && a.roundness == b.roundness &&
         a.motionBlurTaps == b.motionBlurTaps && a.padding == b.padding && a.webcamSize == b.webcamSize &&
         a.webcamShape == b.webcamShape && a.cursorSize == b.cursorSize &&
         a.cursorClickBounce == b.cursorClickBounce && a.cursorSmoothing == b.cursorSmoothing &&
         a.cursorMotionBlur == b.cursorMotionBlur && a.webcamMirror == b.webcamMirror &&
         a.cursorShow == b.cursorShow && a.cursorModel3d == b.cursorModel3d &&
         a.cursorAutoHide == b.cursorAutoHide;
}

// The index shown by a re-render: the frame last drawn.
float previous_frame_index(std::uint32_t counter) {
  return static_cast<float>(counter == 0 ? 0 : counter - 1);
}

bool both_valid(ActiveSources& s) {
  return s.screen && s.second && s.screen->current_frame_valid() && s.second->current_frame_valid();
}

}  // namespace

// ---- Frame helpers ------------------------------------------------------------------------------

void set_frame_times(ActiveSources& sources, LiveCanvas& canvas) {
  const double s = sources.scene_time ? *sources.scene_time
                                      : sources.screen ? sources.screen->current_time_sec() : 0.0;
  const SceneTimes times = scene_times_at(sources.plan ? &*sources.plan : nullptr, s);
  canvas.set_times(times.source, times.source, times.timeline);
}

double plan_pick_step(const std::optional<ClipTimelinePlan>& plan, double t) {
  if (!plan || plan->segments.empty() || !(plan->fps > 0)) return 0.0;
  const SpeedSegment* holding = &plan->segments.front();
  for (const SpeedSegment& segment : plan->segments) {
    if (segment.source_start <= t) holding = &segment;
  }
  return holding->speed / plan->fps;
}

namespace {

// The source time of the planned clip's last output frame before source time `end` (the export's
// last frame of a clip that ends there); none without a plan or a frame before it.
std::optional<double> last_frame_before(const ClipTimelinePlan& plan, double end) {
  if (!(plan.fps > 0)) return std::nullopt;
  const std::vector<double> starts = segment_output_starts(plan.segments);
  std::uint64_t frames = 0;
  for (const SpeedSegment& segment : plan.segments) frames += segment.frame_count;
  for (std::size_t s = plan.segments.size(); s-- > 0;) {
    const SpeedSegment& segment = plan.segments[s];
    frames -= segment.frame_count;
    if (segment.frame_count == 0) continue;
    // The segment's frames are frames .. frames + count - 1 of the clip, their times rising: the
    // last before `end` from the segment's rule (segment_frame_time), checked against it, a frame
    // either way for the rounding.
    const std::uint64_t last = frames + segment.frame_count - 1;
    std::uint64_t k = last;
    if (segment.speed > 0) {
      const double n = std::floor(((end - segment.source_start) / segment.speed + starts[s]) * plan.fps) + 1.0;
      if (n < double(last)) k = n > double(frames) ? std::uint64_t(n) : frames;
    }
    for (int tries = 0; tries < 3; ++tries) {
      const double time = segment_frame_time(segment, starts[s], k, plan.fps);
      if (time < end) return time;
      if (k == frames) break;
      --k;
    }
  }
  return std::nullopt;
}

// Where the active clip ends for the export (its walk shortens it so): the plan's end, or the
// screen's or its own webcam's (offset) end when earlier; none when nothing tells one.
std::optional<double> effective_end(const ActiveSources& sources) {
  std::optional<double> end;
  const auto earlier = [&](std::optional<double> e) {
    if (e && std::isfinite(*e) && (!end || *e < *end)) end = e;
  };
  if (sources.plan && !sources.plan->segments.empty()) earlier(sources.plan->segments.back().source_end);
  earlier(sources.screen->end_sec());
  // Without a webcam of its own the second source is the screen again, which no offset shifts.
  if (sources.has_webcam) {
    if (const std::optional<double> webcam = sources.second->end_sec()) earlier(*webcam + sources.webcam_offset);
  }
  return end;
}

// Whether t is known to lie before the active clip's end without asking its sources for their
// ends (which may wait for a reading of the whole file): before the plan's end, and the sources
// run past it.
bool known_before_end(const ActiveSources& sources, double t) {
  if (!sources.plan || sources.plan->segments.empty() || !(t < sources.plan->segments.back().source_end)) return false;
  if (!sources.screen->runs_past(t)) return false;
  return !sources.has_webcam || sources.second->runs_past(t - sources.webcam_offset);
}

}  // namespace

platform::Result<bool> present_at(ActiveSources& sources, LiveCanvas& canvas, const FeatureConfig& config,
                                  double t) {
  // Past the clip's end the export's last frame stays: a caller asking for a later time gets that
  // frame rather than nothing.
  if (sources.plan && !known_before_end(sources, t)) {
    if (const std::optional<double> end = effective_end(sources); end && t >= *end) {
      if (const std::optional<double> last = last_frame_before(*sources.plan, *end)) t = std::min(t, *last);
    }
  }
  const double step = plan_pick_step(sources.plan, t);
  auto screen = sources.screen->seek_to(t, step);
  if (!screen) return std::unexpected(std::move(screen.error()));
  auto second = sources.second->seek_to(std::fmax(t - sources.webcam_offset, 0.0), step);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*screen || !*second) {
    sources.positioned = false;
    sources.scene_time.reset();
    return false;
  }
  sources.positioned = true;
  sources.first_frame_pending = false;
  // The scene as the export composes its output frame at t, whatever the shown frame's stamp.
  sources.scene_time = t;
  set_frame_times(sources, canvas);
  sources.frame_counter = round_to_u32(t * stream_fps_or_30(*sources.screen));
  auto drawn = canvas.render(*sources.screen, *sources.second, static_cast<float>(sources.frame_counter), config);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return true;
}

platform::Result<bool> rerender_current_frame(ActiveSources& sources, LiveCanvas& canvas,
                                              const FeatureConfig& config) {
  if (!sources.positioned || !both_valid(sources)) return false;
  set_frame_times(sources, canvas);
  auto drawn = canvas.render(*sources.screen, *sources.second, previous_frame_index(sources.frame_counter), config);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return true;
}

// ---- Pure rules ---------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> needed_target_size(std::int32_t w, std::int32_t h,
                                                           const SceneOutput* output) {
  const double w2 = std::max(w, 2);
  const double h2 = std::max(h, 2);
  std::uint32_t width, height;
  if (output) {
    const double W = std::max<std::uint32_t>(output->width, 1);
    const double H = std::max<std::uint32_t>(output->height, 1);
    const double s = std::min({w2 / W, h2 / H, 1.0});
    width = round_to_u32(W * s);
    height = round_to_u32(H * s);
  } else {
    width = static_cast<std::uint32_t>(w2);
    height = static_cast<std::uint32_t>(h2);
  }
  return {fitting_even(width), fitting_even(height)};
}

std::uint32_t step_budget(double rate) {
  return std::min<std::uint32_t>(saturate_u32(std::ceil(std::fmax(rate, 1.0) * 3.0)), 64);
}

double playback_rate(const Scene& scene, std::uint64_t clip, double t) {
  for (const auto& region : scene.speedRegions) {
    if (region.clipIndex && *region.clipIndex != clip) continue;
    if (!(region.startSec <= t && t < region.endSec)) continue;
    return (std::isfinite(region.speed) && region.speed > 0.0) ? region.speed : 1.0;
  }
  return 1.0;
}

double plan_fps(const Scene& scene, const SourceDecoder& screen) {
  if (scene.output.fps) return *scene.output.fps;
  // A recording's own rate is held to the limits the exports hold it to, so that both step the
  // same frames (a Matroska default duration of 1 ns reads 30000 fps).
  if (auto avg = screen.average_frame_rate())
    return held_export_fps(std::round(*avg));
  return 30.0;
}

// ---- Session ------------------------------------------------------------------------------------

LiveSession::LiveSession(std::shared_ptr<ViewShared> view, std::string screen, std::string webcam,
                         std::string cursor, std::shared_ptr<LiveServices> services)
    : view_(std::move(view)),
      services_(std::move(services)),
      start_cursor_path_(std::move(cursor)),
      screen_path_(std::move(screen)),
      webcam_path_(std::move(webcam)) {}

LiveSession::~LiveSession() { shutdown(); }

void LiveSession::shutdown() {
  pool_.clear();
  prefetch_.reset();  // a prefetch thread still running finishes on its own
  scene_.reset();
  screen_path_.clear();
  webcam_path_.clear();
  active_.screen.reset();
  active_.second.reset();
  active_.plan.reset();
  last_cursor_path_.clear();
  raw_cursor_.reset();
  canvas_.reset();
  services_.reset();  // the last reference of this thread to the device
}

double LiveSession::screen_time() const {
  return active_.screen ? active_.screen->current_time_sec() : 0.0;
}

platform::Result<void> LiveSession::start() {
  auto canvas = services_->create_canvas();
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  canvas_ = std::move(*canvas);

  // A missing or unreadable cursor file leaves the view without a cursor, silently.
  if (auto track = services_->load_cursor_track(start_cursor_path_)) raw_cursor_ = std::move(*track);
  last_cursor_path_ = start_cursor_path_;
  if (raw_cursor_) canvas_->set_cursor_track(smooth_cursor_track(*raw_cursor_, 0.0f));

  auto second = open_second_source(screen_path_, webcam_path_, *services_);
  if (!second) return std::unexpected(std::move(second.error()));
  auto screen = open_screen_source(screen_path_, *services_);
  if (!screen) return std::unexpected(std::move(screen.error()));
  active_.screen = std::move(*screen);
  active_.second = std::move(second->decoder);
  active_.has_webcam = second->has_webcam;
  active_.webcam_offset = 0.0;
  active_.frame_counter = 0;
  active_.positioned = false;
  active_.first_frame_pending = false;
  active_.plan.reset();

  config_ = feature_ladder().back();
  config_.zoom_animation = false;
  config_.layout_animation = false;

  previous_turn_ = last_render_ = services_->now();
  started_ = true;
  return {};
}

void LiveSession::apply_settings(const LiveParams& p) {
  RenderParams rp;
  rp.background = p.backgroundColor;
  rp.shadow = p.shadow;
  rp.roundness = p.roundness;
  rp.padding = p.padding;
  rp.webcamSize = p.webcamSize;
  rp.webcamShape = p.webcamShape;
  rp.cursorSize = p.cursorSize;
  rp.cursorClickBounce = p.cursorClickBounce;
  rp.cursorMotionBlur = p.cursorMotionBlur;
  rp.webcamMirror = p.webcamMirror;
  rp.cursorModel3d = p.cursorModel3d;
  rp.cursorAutoHide = p.cursorAutoHide;
  rp.webcamPresent = is_distinct_source_path(webcam_path_, screen_path_) && active_.has_webcam;
  canvas_->set_render_params(rp);

  config_.background_blur = p.backgroundBlur;
  config_.motion_blur_taps = p.motionBlurTaps;
  config_.custom_cursor = p.cursorShow;

  if (raw_cursor_ && !(p.cursorSmoothing == last_smoothing_)) {
    canvas_->set_cursor_track(smooth_cursor_track(*raw_cursor_, p.cursorSmoothing));
    last_smoothing_ = p.cursorSmoothing;
  }
  // With a scene the frame shows the cursor by the scene's "show": a setParam of cursorShow made
  // after the scene overrides it (the canvas gets a new copy only when the two differ).
  if (scene_ && scene_->cursor.show != p.cursorShow) {
    scene_->cursor.show = p.cursorShow;
    apply_scene_copy_to_canvas();
  }
}

void LiveSession::apply_scene_copy_to_canvas() {
  if (clip_index_ < scene_->clips.size()) {
    const SceneClip& clip = scene_->clips[clip_index_];
    canvas_->set_scene(scene_for_clip(*scene_, clip_index_, clip.sourceStartSec, clip.sourceEndSec));
  } else {
    canvas_->set_scene(clone_scene(*scene_));
  }
}

bool LiveSession::take_scene_change() {
  if (!view_->sceneChanged.exchange(false)) return false;
  prefetch_.reset();
  std::optional<Scene> copy;
  const bool readable = view_->scene.with([&](std::optional<Scene>& slot) {
    if (slot) copy = clone_scene(*slot);
  });
  if (!readable) return false;  // an abandoned slot holds nothing new
  scene_ = std::move(copy);
  if (!scene_) {
    canvas_->set_scene(std::nullopt);
    return true;
  }
  if (auto found = find_scene_clip(scene_->clips, clip_index_, screen_path_, webcam_path_, webcam_offset_)) {
    clip_index_ = *found;
    take_scene_clip_offset();
  }
  apply_scene_copy_to_canvas();
  scene_applied_ = true;
  return true;
}

void LiveSession::take_scene_clip_offset() {
  // createView names no offset: the view's first clip takes the scene's, as the export does.
  const double offset = scene_->clips[clip_index_].webcamOffsetSec;
  if (!std::isfinite(offset) || offset == webcam_offset_) return;
  webcam_offset_ = offset;
  active_.webcam_offset = offset;
  // The webcam shown moves with the offset (playing, its catch-up only moves it forward).
  if (!active_.second || !active_.second->current_frame_valid()) return;
  const double t = active_.scene_time ? *active_.scene_time : screen_time();
  const double step = plan_pick_step(active_.plan, t);
  auto second = active_.second->seek_to(std::fmax(t - offset, 0.0), step);
  if (second && !*second) second = active_.second->seek_to(0.0, step);
  if (!second || !*second) active_.positioned = false;
}

void LiveSession::install(ClipSources sources, bool pool_previous) {
  ClipSources previous;
  previous.screen = std::move(active_.screen);
  previous.second = std::move(active_.second);
  previous.webcam_offset = active_.webcam_offset;
  previous.start_frame = active_.frame_counter;
  previous.has_webcam = active_.has_webcam;

  active_.screen = std::move(sources.screen);
  active_.second = std::move(sources.second);
  active_.webcam_offset = sources.webcam_offset;
  active_.frame_counter = sources.start_frame;
  active_.has_webcam = sources.has_webcam;
  active_.positioned = true;
  active_.first_frame_pending = true;
  active_.scene_time.reset();
  clip_ended_ = false;

  if (pool_previous) {
    pool_.put(ClipKey{screen_path_, webcam_path_, webcam_offset_}, std::move(previous));
  } else {
    previous.release();
  }
}

void LiveSession::reload_cursor_for_switch() {
  std::string path = screen_path_ + ".cursor.json";
  if (path == last_cursor_path_) return;
  last_cursor_path_ = path;
  auto track = services_->load_cursor_track(path);
  if (track) {
    services_->print(fmt::format("[live] cursor: path={} loaded=ok samples={}", path, track->positions.size()));
    canvas_->set_cursor_track(smooth_cursor_track(*track, 0.0f));
    raw_cursor_ = std::move(*track);
  } else {
    services_->print(fmt::format("[live] cursor: path={} loaded=FAIL — clear_cursor()", path));
    canvas_->set_cursor_track(std::nullopt);
    raw_cursor_.reset();
  }
  last_smoothing_ = -1.0f;
}

bool LiveSession::handle_clip_request(ActiveClipRequest request) {
  const double t = std::fmax(request.sourceTimeSec, 0.0);
  prefetch_.reset();
  clip_ended_ = false;

  // The active clip at another time: two seeks, no files opened, the pool untouched.
  bool reseeked = false;
  if (request.screenPath == screen_path_ && request.webcamPath == webcam_path_ &&
      std::fabs(request.webcamOffsetSec - webcam_offset_) < 1e-9) {
    const double step = plan_pick_step(active_.plan, t);
    active_.scene_time.reset();
    auto screen = active_.screen->seek_to(t, step);
    if (screen && *screen) {
      auto second = active_.second->seek_to(std::fmax(t - webcam_offset_, 0.0), step);
      if (second && !*second) second = active_.second->seek_to(0.0, step);
      if (second && *second) {
        active_.frame_counter = round_to_u32(t * stream_fps_or_30(*active_.screen));
        active_.positioned = true;
        active_.first_frame_pending = true;
        reseeked = true;
      }
    }
  }

  if (!reseeked) {
    const bool timing = services_->clipswitch_timing();
    const LiveInstant started = services_->now();
    auto give_up = [&](const platform::Error& error) {
      services_->print("[live] set_active_clip: " + error.text());
      return false;
    };

    std::optional<ClipSources> chosen;
    const char* label = "";
    if (auto hit = pool_.take(ClipKey{request.screenPath, request.webcamPath, request.webcamOffsetSec})) {
      auto screen = hit->screen->seek_to(t);
      if (!screen) {
        hit.reset();
        return give_up(screen.error());
      }
      if (*screen) {
        auto second = hit->second->seek_to(std::fmax(t - request.webcamOffsetSec, 0.0));
        if (second && !*second) second = hit->second->seek_to(0.0);
        if (!second) {
          hit.reset();
          return give_up(second.error());
        }
        if (*second) {
          hit->start_frame = round_to_u32(t * hit->screen->frame_rate());
          chosen = std::move(hit);
          label = "POOL_HIT reseek";
        }
      }
      // No frame at that time: the pooled decoders go and the clip is opened afresh.
    }
    if (!chosen) {
      auto opened = open_clip_sources(request.screenPath, request.webcamPath, request.webcamOffsetSec, t,
                                      *services_);
      if (!opened) return give_up(opened.error());
      opened->cursor.reset();
      chosen = std::move(*opened);
      label = "OPEN     fresh ";
    }
    install(std::move(*chosen), true);
    if (timing) {
      const std::chrono::duration<double, std::milli> elapsed = services_->now() - started;
      services_->print(fmt::format("[clipswitch] {} {:.1f}ms (t_src={:.2f}s, pool={})", label, elapsed.count(), t,
                                   pool_.size()));
    }
    canvas_->clear_frame_texture_cache();
  }

  screen_path_ = request.screenPath;
  webcam_path_ = request.webcamPath;
  webcam_offset_ = request.webcamOffsetSec;

  std::optional<Scene> copy;
  const bool readable = view_->scene.with([&](std::optional<Scene>& slot) {
    if (slot) copy = clone_scene(*slot);
  });
  if (readable) {
    if (copy) {
      scene_ = std::move(copy);
      if (auto found = find_scene_clip(scene_->clips, request.clipIndex, screen_path_, webcam_path_, webcam_offset_)) {
        clip_index_ = *found;
      } else {
        services_->print(fmt::format(
            "[live] set_active_clip: sources absentes de la scène (screen=\"{}\", webcam=\"{}\")", screen_path_,
            webcam_path_));
      }
      apply_scene_copy_to_canvas();
      scene_applied_ = true;
    } else {
      scene_.reset();
    }
  }

  reload_cursor_for_switch();
  return true;
}

double LiveSession::clip_start_step(std::uint64_t clip) const {
  // The next clip's plan is made once its screen is open; its rate is taken as the active one's.
  if (!scene_ || clip >= scene_->clips.size() || !active_.screen) return 0.0;
  const double fps = plan_fps(*scene_, *active_.screen);
  return fps > 0 ? playback_rate(*scene_, clip, scene_->clips[clip].sourceStartSec) / fps : 0.0;
}

void LiveSession::maybe_prefetch() {
  const auto& clips = scene_->clips;
  if (clips.size() < 2 || clip_index_ >= clips.size() || prefetch_) return;
  const double remaining = clips[clip_index_].sourceEndSec - screen_time();
  if (!(remaining >= 0.0 && remaining < kPrefetchLead)) return;
  const std::uint64_t next = clip_index_ + 1 < clips.size() ? clip_index_ + 1 : 0;
  auto [sender, receiver] = make_prefetch_channel();
  const SceneClip& clip = clips[next];
  // std::function wants a copyable body: the job travels in a shared holder.
  auto job = std::make_shared<PrefetchJob>(
      PrefetchJob{clip.screenPath, clip.webcamPath, clip.sourceStartSec, clip.webcamOffsetSec, services_,
                  std::move(sender), clip_start_step(next)});
  if (!services_->spawn([job] { prefetch_thread_main(std::move(*job)); })) return;
  prefetch_ = PendingPrefetch{std::move(receiver), next};
}

LiveSession::Advance LiveSession::advance_to_next_clip() {
  if (!scene_ || scene_->clips.size() < 2) return Advance::stayed;
  const std::uint64_t next = clip_index_ + 1 < scene_->clips.size() ? clip_index_ + 1 : 0;
  if (prefetch_ && prefetch_->index == next && !prefetch_->receiver.ready()) return Advance::waiting;
  std::optional<PendingPrefetch> pending = std::move(prefetch_);
  prefetch_.reset();

  std::optional<ClipSources> sources;
  bool from_prefetch = false;
  if (pending && pending->index == next) {
    std::optional<PrefetchResult> message = pending->receiver.wait();
    if (message && *message) {
      sources = std::move(**message);
      from_prefetch = true;
    } else if (message) {
      services_->print("[live] préchargement du clip suivant: " + message->error().text() +
                       " — repli sur ouverture synchrone");
    }
  }
  pending.reset();

  const SceneClip clip = scene_->clips[next];
  if (!sources) {
    auto opened = open_clip_sources(clip.screenPath, clip.webcamPath, clip.webcamOffsetSec, clip.sourceStartSec,
                                    *services_, clip_start_step(next));
    if (!opened) {
      // The active clip stays; the next playing step tries again.
      services_->print("[live] auto-advance clip: " + opened.error().text());
      return Advance::stayed;
    }
    opened->cursor.reset();  // loaded again below
    sources = std::move(*opened);
  }
  std::optional<CursorTrack> prefetched_cursor = std::move(sources->cursor);
  sources->cursor.reset();
  install(std::move(*sources), false);

  canvas_->clear_frame_texture_cache();
  screen_path_ = clip.screenPath;
  webcam_path_ = clip.webcamPath;
  webcam_offset_ = clip.webcamOffsetSec;
  clip_index_ = next;
  canvas_->set_scene(scene_for_clip(*scene_, next, clip.sourceStartSec, clip.sourceEndSec));
  active_.plan = clip_timeline_plan(*scene_, next, plan_fps(*scene_, *active_.screen));

  const std::string path = screen_path_ + ".cursor.json";
  if (from_prefetch) {
    raw_cursor_ = std::move(prefetched_cursor);
  } else if (auto track = services_->load_cursor_track(path)) {
    raw_cursor_ = std::move(*track);
  } else {
    raw_cursor_.reset();
  }
  last_cursor_path_ = path;
  if (raw_cursor_) {
    canvas_->set_cursor_track(smooth_cursor_track(*raw_cursor_, 0.0f));
  } else {
    canvas_->set_cursor_track(std::nullopt);
  }
  last_smoothing_ = -1.0f;
  return Advance::switched;
}

platform::Result<void> LiveSession::loop_active_file() {
  active_.frame_counter = 0;
  auto again = active_.screen->seek_to(0.0);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) {
    active_.positioned = false;
    return {};
  }
  const double step = plan_pick_step(active_.plan, 0.0);
  auto second = active_.second->seek_to(std::fmax(-active_.webcam_offset, 0.0), step);
  if (!second) return std::unexpected(std::move(second.error()));
  active_.first_frame_pending = true;
  return {};
}

// A playing step keeps everything a render changes outside the canvas (positioned flag, frame
// times, frame counter) but leaves the pixels to draw_pending: when the loop catches up several
// frames in one turn, only the last one is published, so only that one is drawn. The frame
// drawn is exactly the one an immediate render would have drawn: the decoders still hold it and
// nothing the render reads has changed since (clip changes draw the pending frame first).
platform::Result<void> LiveSession::draw_pending() {
  if (!pending_draw_) return {};
  const float frame_index = static_cast<float>(*pending_draw_);
  pending_draw_.reset();
  if (!both_valid(active_)) return {};  // nothing left to draw: the canvas keeps the last frame
  set_frame_times(active_, *canvas_);
  auto drawn = canvas_->render(*active_.screen, *active_.second, frame_index, config_);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  canvas_drawn_ = true;
  return {};
}

platform::Result<void> LiveSession::playing_steps(double dt, bool& publish) {
  active_.scene_time.reset();  // playing: the scene follows the frames drawn
  const double rate = scene_ ? playback_rate(*scene_, clip_index_, screen_time()) : 1.0;
  accumulated_ += dt * rate;
  // Frames are picked as the export picks them for this speed (see plan_pick_step).
  const double step = active_.plan && active_.plan->fps > 0 ? rate / active_.plan->fps : 0.0;
  const std::uint32_t budget = step_budget(rate);
  bool rendered_before = false;
  // Marks the active frame as rendered without drawing it yet (see draw_pending).
  auto defer_render = [this] {
    active_.positioned = true;
    set_frame_times(active_, *canvas_);
    pending_draw_ = active_.frame_counter;
    ++active_.frame_counter;
  };

  // At a clip's end whose next clip is still being opened by its prefetch: the last frame drawn
  // stays and the clock waits there; the next turn looks again.
  auto hold_at_clip_end = [&]() -> platform::Result<void> {
    if (auto r = draw_pending(); !r) return r;
    accumulated_ = 0.0;
    publish = rendered_before || force_publish_;
    return {};
  };

  for (std::uint32_t turn = 0; turn < budget; ++turn) {
    if (scene_) {
      maybe_prefetch();
      const bool past_end =
          clip_index_ < scene_->clips.size() && screen_time() >= scene_->clips[clip_index_].sourceEndSec;
      if (clip_ended_ || past_end) {
        if (auto r = draw_pending(); !r) return r;
        const Advance advanced = advance_to_next_clip();
        if (advanced == Advance::waiting) return hold_at_clip_end();
        if (advanced == Advance::stayed && clip_ended_) {
          // No next clip to go to: the file plays again from its start.
          clip_ended_ = false;
          if (auto r = loop_active_file(); !r) return r;
        }
      }
    }
    const double a0 = screen_time();
    bool rendered = false;

    if (active_.first_frame_pending) {
      active_.first_frame_pending = false;
      if (both_valid(active_)) {
        defer_render();
        rendered = true;
      } else {
        active_.positioned = false;
      }
    } else {
      bool took = false;
      auto peek = active_.screen->peek_next_time_sec();
      if (!peek) return std::unexpected(std::move(peek.error()));
      switch (peek->kind) {
        case PeekResult::Kind::end_of_stream: {
          // The file ended (the frame before the end is drawn first).
          if (auto r = draw_pending(); !r) return r;
          if (scene_ && scene_->clips.size() >= 2) {
            // Before its clip did: the next clip follows from the last frame shown, at the next
            // step. Going back to the file's start first would draw its first frame in between.
            clip_ended_ = true;
            continue;
          }
          // Nothing follows: play it again from the start.
          active_.frame_counter = 0;
          auto again = active_.screen->seek_to(0.0);
          if (!again) return std::unexpected(std::move(again.error()));
          if (*again) {
            took = true;
          } else {
            active_.positioned = false;
          }
          break;
        }
        case PeekResult::Kind::no_time:
          if (auto c = active_.screen->commit_peek(); !c) return c;
          took = true;
          break;
        case PeekResult::Kind::time:
          if (frame_reached(peek->seconds, a0 + accumulated_, active_.screen->pick_lead(step))) {
            if (auto c = active_.screen->commit_peek(); !c) return c;
            took = true;
          }
          break;
      }

      if (took) {
        SourceDecoder& second = *active_.second;
        const double target = std::fmax(screen_time() - active_.webcam_offset, 0.0);
        if (second.current_frame_valid()) {
          for (int i = 0; i < kMaxWebcamCatchUp; ++i) {
            auto p = second.peek_next_time_sec();
            if (!p) return std::unexpected(std::move(p.error()));
            if (p->kind == PeekResult::Kind::end_of_stream) break;  // the last frame stays
            if (p->kind == PeekResult::Kind::no_time) {
              if (auto c = second.commit_peek(); !c) return c;
              break;
            }
            if (!frame_reached(p->seconds, target, second.pick_lead(step))) break;
            if (auto c = second.commit_peek(); !c) return c;
          }
        } else {
          auto s = second.seek_to(target, step);
          if (!s) return std::unexpected(std::move(s.error()));
        }
        if (second.current_frame_valid()) {
          defer_render();
          rendered = true;
        } else {
          active_.positioned = false;
        }
      }
    }

    // The screen went back in time during the step (its stamps went back, or a lone clip's file
    // started again): the next clip, when there is one.
    if (scene_ && screen_time() < a0) {
      if (auto r = draw_pending(); !r) return r;
      if (advance_to_next_clip() == Advance::waiting) {
        clip_ended_ = true;
        return hold_at_clip_end();
      }
    }

    if (!rendered) {
      if (auto r = draw_pending(); !r) return r;
      publish = rendered_before || force_publish_;
      return {};
    }
    rendered_before = true;
    const double now_t = screen_time();
    if (a0 <= now_t) {
      // The clock stays where it was: a frame is taken up to the pick's lead before its time, so
      // the clock may lie that much behind the frame shown.
      accumulated_ = std::fmax(accumulated_ - (now_t - a0), -active_.screen->pick_lead(step));
    } else {
      accumulated_ = 0.0;
    }
  }
  // Budget used up: publish the last frame and keep the clock from running away.
  if (auto r = draw_pending(); !r) return r;
  accumulated_ = 0.0;
  publish = rendered_before || force_publish_;
  return {};
}

void LiveSession::publish_frame(std::int32_t w, std::int32_t h) {
  if (w == 0 || h == 0) return;
  const auto [tw, th] = canvas_->target_size();
  auto frame = canvas_->read_back(view_->pixelBuffers->take(std::size_t(tw) * th * 4));
  if (!frame) {
    services_->print("[live] readback_direct: " + frame.error().text());
    services_->sleep(kReadbackFailureSleep);
    return;
  }
  PreviewFrame published;
  published.pixels = std::move(frame->pixels);
  published.width = frame->width;
  published.height = frame->height;
  published.footage = canvas_->footage();
  published.recycle = view_->pixelBuffers;
  view_->publish(std::move(published));
  force_publish_ = false;
}

double LiveSession::clip_start() const {
  if (!scene_ || clip_index_ >= scene_->clips.size()) return 0.0;
  return std::fmax(scene_->clips[clip_index_].sourceStartSec, 0.0);  // as presentTime holds a time
}

platform::Result<bool> LiveSession::turn() {
  // 1. Stop.
  if (view_->stop.load()) return false;

  // 2. Settings (an abandoned slot keeps the previous values).
  view_->params.with([&](LiveParams& p) { params_ = p; });

  // 3. Clip switch.
  switch_applied_ = false;
  std::optional<ActiveClipRequest> request;
  view_->clipRequest.with([&](std::optional<ActiveClipRequest>& slot) {
    request = std::move(slot);
    slot.reset();
  });
  if (request) switch_applied_ = handle_clip_request(std::move(*request));

  // 4. Apply the settings.
  apply_settings(params_);
  const bool settings_changed = !previous_params_ || !same_params(*previous_params_, params_);

  // 5. Scene.
  const bool scene_changed = take_scene_change();

  // 6. Plan.
  if (scene_changed || switch_applied_) {
    active_.plan.reset();
    if (scene_) active_.plan = clip_timeline_plan(*scene_, clip_index_, plan_fps(*scene_, *active_.screen));
  }

  // 7. Size.
  view_->size.with([&](ViewSize& size) {
    w_ = size.width;
    h_ = size.height;
  });
  const bool size_changed = w_ != previous_w_ || h_ != previous_h_;
  const auto needed = needed_target_size(w_, h_, scene_ ? &scene_->output : nullptr);
  if (needed != canvas_->target_size()) {
    auto resized = canvas_->resize_targets(needed.first, needed.second);
    if (!resized) return std::unexpected(std::move(resized.error()));
    canvas_drawn_ = false;  // new targets hold nothing yet
    force_publish_ = true;
    return true;  // the turn starts again
  }
  if (!scene_applied_) {
    services_->sleep(kNoSceneSleep);  // nothing is drawn before the view has had a scene
    return true;
  }

  // 8. Clock.
  std::optional<double> present;
  view_->presentRequest.with([&](std::optional<double>& slot) {
    present = slot;
    slot.reset();
  });
  const LiveInstant now = services_->now();
  double dt = std::chrono::duration<double>(now - previous_turn_).count();
  dt = std::min(std::fmax(dt, 0.0), kMaxTurnSeconds);

  // 9. Present, play or settle.
  bool publish = false;
  if (present) {
    clip_ended_ = false;  // the decoders go where the time asks
    auto shown = present_at(active_, *canvas_, config_, *present);
    if (!shown) return std::unexpected(std::move(shown.error()));
    accumulated_ = 0.0;
    if (*shown) {
      canvas_drawn_ = true;
      settle_deadline_ = now + kSettleWindow;
      last_render_ = now;
      publish = true;
    } else {
      publish = force_publish_;
    }
  } else if (view_->playing.load()) {
    if (auto r = playing_steps(dt, publish); !r) return std::unexpected(std::move(r.error()));
  } else if (scene_changed || settings_changed || size_changed || switch_applied_ || force_publish_) {
    settle_deadline_ = now + kSettleWindow;
    // A failed paused render is silent: the previous canvas is published.
    auto again = rerender_current_frame(active_, *canvas_, config_);
    if (again && *again) {
      canvas_drawn_ = true;
    } else if (again && view_->generation.load() == 0) {
      // Not positioned and nothing shown yet (a scene came before any present or play): the view
      // stands at its clip's start, and shows it as presentTime would. An error there ends the
      // thread as a present's does.
      auto shown = present_at(active_, *canvas_, config_, clip_start());
      if (!shown) return std::unexpected(std::move(shown.error()));
      if (*shown) canvas_drawn_ = true;
    }
    last_render_ = now;
    publish = true;
  } else if (settle_deadline_ && now < *settle_deadline_ && now - last_render_ >= kSettleInterval) {
    if (auto again = rerender_current_frame(active_, *canvas_, config_); again && *again) canvas_drawn_ = true;
    last_render_ = now;
    publish = true;
  }

  // 10. Publish or idle. A published frame is a drawn one: targets that nothing was drawn on
  // since they were made (a blank, all-transparent canvas) are never published.
  if (publish && canvas_drawn_) {
    publish_frame(w_, h_);
  } else {
    // Frame buffers that no publish needed for a while go back to the system.
    view_->pixelBuffers->release_older_than(PixelBufferPool::Clock::now() - kSpareBufferLife);
    services_->sleep(kIdleSleep);
    force_publish_ = false;
  }

  // 11. End of turn.
  previous_turn_ = now;
  previous_params_ = params_;
  previous_w_ = w_;
  previous_h_ = h_;
  return true;
}

platform::Result<void> run_live_session(std::shared_ptr<ViewShared> view, const std::string& screen,
                                        const std::string& webcam, const std::string& cursor,
                                        std::shared_ptr<LiveServices> services) {
  LiveSession session(std::move(view), screen, webcam, cursor, std::move(services));
  if (auto started = session.start(); !started) return started;
  for (;;) {
    auto more = session.turn();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  session.shutdown();
  return {};
}

void view_thread_main(std::string screen, std::string webcam, std::string cursor,
                      std::shared_ptr<ViewShared> view) {
  auto result = run_live_session(view, screen, webcam, cursor, make_gpu_live_services());
  if (result) return;
  const std::string text = result.error().text();
  const std::string line = "[live] render thread error: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  view->error.with([&](std::optional<std::string>& slot) { slot = text; });
}

}  // namespace skylume
