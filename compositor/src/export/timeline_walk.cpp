#include "compositor/src/export/timeline_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "compositor/src/frame/render_frame.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/timeline/cursor.hpp"
#include "compositor/src/timeline/cursor_motion.hpp"

namespace skylume {

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string duration_text(const std::optional<double>& seconds) {
  return seconds ? fmt::format("{:.3f}s", *seconds) : std::string("inconnue");
}

// The decoder cached under `path`, opened and inserted when absent; an opening's error names the
// clip and the recording.
platform::Result<VideoDecoder*> cached_decoder(DecoderCache& cache, const std::string& path, std::size_t clip,
                                               ClipRecording which, const GpuDevice& device, int threads) {
  auto it = cache.find(path);
  if (it == cache.end()) {
    auto opened = open_export_decoder(path, device, threads);
    if (!opened) return platform::fail(clip_recording_error(std::move(opened.error()), clip, which, path));
    it = cache.emplace(path, std::move(*opened)).first;
  }
  return &it->second;
}

// Where a source ends on its recording's time (its first picture at 0).
std::optional<double> end_of(const VideoDecoder& decoder) {
  return decoder.source_end_seconds();
}

// Whether a source's length is its container's rather than its video stream's (a Matroska stream
// usually has none of its own): that may be another stream's, the sound running past the last
// picture, so the source's decoder running out may end the clip first.
bool length_from_container(const VideoDecoder& decoder) {
  return !stream_duration_seconds(decoder.format_context(), decoder.stream_index()) && end_of(decoder);
}

// Where a source of unknown length ran out, seen from the asked time t (the source's own time,
// offset removed): its end (the last frame's time plus one average frame period) once nothing
// follows the current frame and that end is reached at t; none while it still has a frame for t.
// The end is reached as a frame would be (frame_reached with the stream's pick for `step`).
platform::Result<std::optional<double>> end_reached(VideoDecoder& decoder, double t, double step) {
  auto next = decoder.peek_next_time_sec();
  if (!next) return platform::fail(std::move(next.error()));
  if (next->kind != PeekResult::Kind::end_of_stream) return std::optional<double>();
  const double end = decoder.current_time_sec() + 1.0 / decoder.frame_rate();
  if (!frame_reached(end, t, decoder.pick_lead(step))) return std::optional<double>();
  return std::optional<double>(end);
}

// The segments as far as the clip got: `frames` output frames into segment `index`, which starts
// at `output_start` on the clip's output, and whose end becomes the source time of its first frame
// not shown (`shown`, the clip's frames so far); the later segments go.
void cut_segments(std::vector<SpeedSegment>& segments, std::size_t index, double output_start, std::uint64_t frames,
                  std::uint64_t shown, double fps) {
  SpeedSegment& cut = segments[index];
  cut.source_end = std::min(cut.source_end, segment_frame_time(cut, output_start, shown, fps));
  cut.frame_count = frames;
  segments.resize(frames == 0 ? index : index + 1);
}

void print_shortened(std::size_t k, const ExportClip& clip, bool distinct, double end) {
  const std::string sources = distinct ? fmt::format("screen=\"{}\", webcam=\"{}\"", clip.screenPath, clip.webcamPath)
                                       : fmt::format("screen=\"{}\"", clip.screenPath);
  print_line(fmt::format("[pipeline] warning: clip #{} raccourci de {:.3f}s (fin demandée {:.3f}s, fin disponible "
                         "{:.3f}s; {})",
                         k, clip.sourceEndSec - end, clip.sourceEndSec, end, sources));
}

// Forgets the compositor's screen and webcam pictures when a frame is done with, on every way out.
class ScreenPictureScope {
 public:
  explicit ScreenPictureScope(Compositor& c) : c_(c) {}
  ~ScreenPictureScope() {
    c_.screen_picture = nullptr;
    c_.webcam_picture = nullptr;
  }
  ScreenPictureScope(const ScreenPictureScope&) = delete;
  ScreenPictureScope& operator=(const ScreenPictureScope&) = delete;

 private:
  Compositor& c_;
};

}  // namespace

namespace {
// Frames decoded and converted ahead on the decoder's own thread while the walk composes.
constexpr int kExportReadAhead = 2;
}  // namespace

platform::Error clip_recording_error(platform::Error error, std::size_t clip, ClipRecording which,
                                     const std::string& path) {
  const char* recording = which == ClipRecording::screen ? "screen" : "webcam";
  return std::move(error).context(fmt::format("clip #{}, {} \"{}\"", clip, recording, path));
}

platform::Result<VideoDecoder> open_export_decoder(const std::string& path, const GpuDevice& device,
                                                   int threads) {
  return VideoDecoder::open(path, device.device, threads, kExportReadAhead);
}

platform::Result<VideoDecoder> open_export_decoder(ProbedRecording probed, const GpuDevice& device, int threads) {
  return VideoDecoder::open(std::move(probed), device.device, threads, kExportReadAhead);
}

platform::Result<std::uint64_t> walk_export_timeline(std::span<const ExportClip> clips,
                                                     const GpuDevice& device, Compositor& compositor,
                                                     const FeatureConfig& config, std::int32_t fps,
                                                     const std::optional<Scene>& scene,
                                                     DecoderCache& screen_cache,
                                                     DecoderCache& second_cache,
                                                     const ExportFrameCallback& on_frame,
                                                     const ExportClipCallback& on_clip,
                                                     int decoder_threads,
                                                     const ExportPlanCallback& on_plan) {
  compositor.set_synchronous_segmentation(true);
  // Smoothed, by screen path; none for a cursor file that gave no track (read once per walk).
  std::map<std::string, std::optional<CursorTrack>> tracks;
  std::optional<std::string> cursor_key;
  std::uint64_t counter = 0;
  const double rate = static_cast<double>(fps);

  for (std::size_t k = 0; k < clips.size(); ++k) {
    const ExportClip& clip = clips[k];
    const bool distinct = is_distinct_source_path(clip.webcamPath, clip.screenPath);
    compositor.render_params.webcamPresent = distinct;
    const std::string& second_path = distinct ? clip.webcamPath : clip.screenPath;

    auto screen = cached_decoder(screen_cache, clip.screenPath, k, ClipRecording::screen, device, decoder_threads);
    if (!screen) return platform::fail(std::move(screen.error()));
    VideoDecoder& screen_decoder = **screen;
    // Without a webcam of its own the second picture is never drawn: the screen's decoder and
    // picture stand for it, instead of decoding and importing the same file twice.
    VideoDecoder* second_opened = &screen_decoder;
    if (distinct) {
      auto second = cached_decoder(second_cache, second_path, k, ClipRecording::webcam, device, decoder_threads);
      if (!second) return platform::fail(std::move(second.error()));
      second_opened = *second;
    }
    VideoDecoder& second_decoder = *second_opened;

    // How much of the clip the streams can give. A clip without a webcam of its own is bounded by
    // its screen alone: its offset shifts no second recording.
    const std::optional<double> screen_duration = end_of(screen_decoder);
    const std::optional<double> second_duration =
        distinct ? end_of(second_decoder) : screen_duration;
    double end = clip.sourceEndSec;
    if (screen_duration && *screen_duration < end) end = *screen_duration;
    if (distinct && second_duration && *second_duration + clip.webcamOffsetSec < end) {
      end = *second_duration + clip.webcamOffsetSec;
    }
    // A source of unknown length ends the clip where its decoder runs out (see the frame loop), and
    // so may one whose length is its container's.
    const bool screen_unbounded = !screen_duration;
    const bool second_unbounded = distinct && !second_duration;
    const bool screen_watched = screen_unbounded || length_from_container(screen_decoder);
    const bool second_watched = distinct && (second_unbounded || length_from_container(second_decoder));
    if (screen_unbounded || second_unbounded) {
      const std::string durations =
          distinct ? fmt::format("screen={}, webcam={}", duration_text(screen_duration), duration_text(second_duration))
                   : fmt::format("screen={}", duration_text(screen_duration));
      print_line(fmt::format(
          "[pipeline] warning: clip #{}: durée de flux indéterminée ({}); la borne demandée {:.3f}s ne peut pas "
          "être entièrement validée",
          k, durations, clip.sourceEndSec));
    }
    // A clip whose end the walk may still move is said to be shortened once that end is known: at
    // its end, or when it is skipped.
    const bool end_settles_later = screen_watched || second_watched;
    const auto tell_shortened = [&] {
      if (clip.sourceEndSec > end + 1e-6) print_shortened(k, clip, distinct, end);
    };
    if (!end_settles_later) tell_shortened();
    // A skipped clip is announced to the plan callback as one without frames.
    const auto announce_skip = [&]() -> platform::Result<void> {
      if (end_settles_later) tell_shortened();
      if (!on_plan) return {};
      return on_plan(k, end, 0, std::span<const SpeedSegment>());
    };
    if (clip.sourceStartSec >= end) {
      if (auto told = announce_skip(); !told) return platform::fail(std::move(told.error()));
      continue;
    }

    std::optional<Scene> narrowed;
    if (scene) narrowed = scene_for_clip(*scene, k, clip.sourceStartSec, end);
    std::vector<SpeedSegment> segments =
        narrowed ? build_speed_segments(narrowed->speedRegions, clip.sourceStartSec, end, rate)
                 : build_speed_segments({}, clip.sourceStartSec, end, rate);
    if (narrowed) compositor.replace_scene(std::move(narrowed));

    // The clip's first output frame is picked as every later one: at the first segment's step.
    const double first_step = segments.empty() ? 0.0 : segments.front().speed / rate;
    auto screen_first = screen_decoder.seek_to(clip.sourceStartSec, first_step);
    if (!screen_first) return platform::fail(std::move(screen_first.error()));
    auto second_first =
        distinct ? second_decoder.seek_to(std::max(clip.sourceStartSec - clip.webcamOffsetSec, 0.0), first_step)
                 : screen_first;
    if (!second_first) return platform::fail(std::move(second_first.error()));
    if (!*screen_first || !*second_first) {
      if (auto told = announce_skip(); !told) return platform::fail(std::move(told.error()));
      continue;
    }
    if (on_plan) {
      std::uint64_t planned = 0;
      for (const SpeedSegment& segment : segments) planned += segment.frame_count;
      if (auto told = on_plan(k, end, planned, segments); !told) return platform::fail(std::move(told.error()));
    }

    if (scene) {
      if (!tracks.contains(clip.screenPath)) {
        std::optional<CursorTrack> smoothed;
        if (auto loaded = load_cursor_track(clip.screenPath + ".cursor.json")) {
          smoothed = smooth_cursor_track(*loaded, scene->cursor.smoothing);
        } else if (const auto reason = ignored_cursor_file_reason(clip.screenPath + ".cursor.json", loaded.error())) {
          // A missing or unreadable file is the usual recording without a cursor: said nothing.
          print_line(fmt::format("[pipeline] warning: clip #{}: curseur ignoré — {}", k, *reason));
        }
        tracks.emplace(clip.screenPath, std::move(smoothed));
      }
      if (cursor_key != clip.screenPath) {
        if (auto found = tracks.find(clip.screenPath); found != tracks.end() && found->second) {
          set_cursor_track(compositor, *found->second);
          cursor_key = clip.screenPath;
        } else {
          set_cursor_track(compositor, std::nullopt);
          compositor.cursor_time.reset();
          cursor_key.reset();
        }
      }
    }

    const std::uint64_t clip_start = counter;
    const std::vector<double> output_starts = segment_output_starts(segments);
    const ClipTimelinePlan clip_plan{segments, clip_start, rate};
    bool clip_done = false;
    std::optional<double> ran_out;  // where a source of unknown length ended the clip
    std::pair<std::size_t, std::uint64_t> cut{0, 0};  // then: its segment and the frames shown in it
    for (std::size_t s = 0; s < segments.size() && !clip_done; ++s) {
      const SpeedSegment& segment = segments[s];
      // The source seconds between two output frames of the segment: the frame pick's step.
      const double step = segment.speed / rate;
      for (std::uint64_t i = 0; i < segment.frame_count && !clip_done; ++i) {
        // The frames lie on the clip's output timeline as a whole (see build_speed_segments).
        const double t = segment_frame_time(segment, output_starts[s], counter - clip_start, rate);
        auto screen_ok = advance_decoder_to(screen_decoder, t, 0.0, step);
        if (!screen_ok) return platform::fail(std::move(screen_ok.error()));
        if (!*screen_ok) { clip_done = true; break; }
        if (distinct) {
          auto second_ok = advance_decoder_to(second_decoder, t, clip.webcamOffsetSec, step);
          if (!second_ok) return platform::fail(std::move(second_ok.error()));
          if (!*second_ok) { clip_done = true; break; }
        }
        if (screen_watched) {
          auto over = end_reached(screen_decoder, t, step);
          if (!over) return platform::fail(std::move(over.error()));
          if (*over) ran_out = **over;
        }
        if (second_watched) {
          auto over = end_reached(second_decoder, t - clip.webcamOffsetSec, step);
          if (!over) return platform::fail(std::move(over.error()));
          if (*over) {
            const double second_end = **over + clip.webcamOffsetSec;
            ran_out = ran_out ? std::min(*ran_out, second_end) : second_end;
          }
        }
        if (ran_out) {
          cut = {s, i};
          clip_done = true;
          break;
        }
        auto screen_frame = screen_decoder.current_frame();
        if (!screen_frame) return platform::fail(std::move(screen_frame.error()));
        auto second_frame = distinct ? second_decoder.current_frame() : screen_frame;
        if (!second_frame) return platform::fail(std::move(second_frame.error()));
        if (!*screen_frame || !*second_frame) { clip_done = true; break; }

        // The scene at the output frame's own source time, as a paused view presented there shows it.
        const SceneTimes times = scene_times_at(&clip_plan, t);
        compositor.source_time = times.source;
        compositor.timeline_time = times.timeline;
        if (scene && cursor_key) compositor.cursor_time = times.source;
        // The decoded picture, for an owner that writes part of it itself, until the frame is handed over.
        compositor.screen_picture = screen_decoder.current_picture();
        compositor.webcam_picture = distinct ? second_decoder.current_picture() : compositor.screen_picture;
        const ScreenPictureScope picture_scope(compositor);
        if (auto drawn = render_frame(compositor, **screen_frame, **second_frame,
                                      static_cast<float>(counter), config);
            !drawn) {
          return platform::fail(std::move(drawn.error()));
        }
        if (auto done = on_frame(counter); !done) return platform::fail(std::move(done.error()));
        ++counter;
      }
    }
    if (ran_out) {
      cut_segments(segments, cut.first, output_starts[cut.first], cut.second, counter - clip_start, rate);
      end = std::min(end, *ran_out);
    }
    if (ran_out || end_settles_later) tell_shortened();
    if (auto done = on_clip(k, end, counter - clip_start, segments); !done) {
      return platform::fail(std::move(done.error()));
    }
  }

  compositor.cursor_time.reset();
  compositor.source_time.reset();
  compositor.timeline_time.reset();
  compositor.set_synchronous_segmentation(false);
  return counter;
}

}  // namespace skylume
