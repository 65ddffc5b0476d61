#pragma once
// The walk over an export's clips that produces every output frame in order, shared by the video
// and GIF exports. For each clip it opens (or reuses) the decoders of its sources, settles how much
// of the clip the streams can give, hands the compositor the scene narrowed to the clip and the
// clip's cursor track, plans the clip's output frames through its speed segments, steps both
// decoders to each frame's source time, composes the frame and hands it to the per-frame callback;
// after each clip that was not skipped it calls the per-clip callback. A caller that wants to know
// what the walk means to produce before it does passes a plan callback, told each clip's plan
// before the clip's frames. A clip without a webcam of its own has one decoder, the screen's, whose
// picture also stands for the (undrawn) webcam; the clip is bounded by its screen alone.
//
// A clip ends at the first end among its request and its sources' lengths (the stream's, else the
// container's; a webcam's shifted by the clip's offset). A source whose length the file does not
// tell ends the clip where its decoder runs out: the clip's segments are then cut at its last
// frame shown and the per-clip callback gets that end.
//
// Thread-safety: runs entirely on the export job's thread (the one that owns the device); the
// callbacks run there too. The walk owns nothing beyond its loop: the device, the compositor and
// both decoder caches belong to the caller.
//
// Failure: opening, seeking or stepping a decoder, render_frame and any callback end the walk
// with their error, returned unchanged (an opening's with the clip and the recording named in
// front, see clip_recording_error), and the compositor is left as it was at that moment. An
// unknown stream duration or a shortened clip prints a warning line; a clip that starts at or
// after its end, or whose decoders give no frame at its start, is skipped silently; a cursor file
// that cannot be used leaves that clip without a cursor (one line when the file is there but was
// refused for its kind, size or text, see ignored_cursor_file_reason).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "compositor/src/scene/scene.hpp"
#include "compositor/src/timeline/speed.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// One clip of an export, as the caller passed it: the six fields of a scene clip.
using ExportClip = SceneClip;

// Decoders by the exact path text; the caller may pre-fill it, the walk adds what it opens and
// leaves everything there. The second cache gets only webcam decoders.
using DecoderCache = std::map<std::string, VideoDecoder>;

// Called once per composed frame with the global output frame index (from 0 over the export).
using ExportFrameCallback = std::function<platform::Result<void>(std::uint64_t frame_index)>;
// Called at the end of every clip that was not skipped (also when it produced no frame): the clip's
// index in the list, its effective end (seconds), its frame count and its speed segments.
using ExportClipCallback = std::function<platform::Result<void>(
    std::uint64_t clip_index, double effective_end, std::uint64_t frames,
    std::span<const SpeedSegment> segments)>;
// Called for every clip before its first frame, in order, with the per-clip callback's arguments as
// the clip will end when its sources give every frame planned: its end, its frame count (the sum
// of the segments' counts) and its speed segments. A clip the walk skips is announced with no
// frames and no segments (and gets no per-clip call). The per-clip call differs from the plan only
// where a source ran out before the clip's end (unknown length, or frames missing at the end).
using ExportPlanCallback = ExportClipCallback;

// Which of a clip's recordings an error is about.
enum class ClipRecording { screen, webcam };

// An error of opening one of clip `clip`'s recordings, with the clip, which recording and its path
// in front of it: `clip #0, screen "/home/me/take.mp4": open_input: -2 (No such file or directory)`.
// The exports say this of every recording they open, the walk's and the one opened ahead of it.
platform::Error clip_recording_error(platform::Error error, std::size_t clip, ClipRecording which,
                                     const std::string& path);

// A decoder as the walk opens one: `threads` decoding threads (0: one per core) and two frames
// decoded and converted ahead on its own thread. A caller that pre-fills a cache opens with this.
platform::Result<VideoDecoder> open_export_decoder(const std::string& path, const GpuDevice& device,
                                                   int threads);
// The same for a recording probed already.
platform::Result<VideoDecoder> open_export_decoder(ProbedRecording probed, const GpuDevice& device, int threads);

// Walks `clips` in order and returns the number of output frames. `fps` is the export frame rate;
// `scene` (none: no speed regions, no cursor, the compositor's scene untouched) is the job's scene.
// The compositor segments the webcam inline during the walk; at the end its time slots are cleared
// and asynchronous segmentation is back. Decoders the walk opens get `decoder_threads` (0: one
// per core, for an export that has the machine to itself). `on_plan` (none: not called) is told each
// clip's plan; its error ends the walk like the other callbacks'.
platform::Result<std::uint64_t> walk_export_timeline(std::span<const ExportClip> clips,
                                                     const GpuDevice& device, Compositor& compositor,
                                                     const FeatureConfig& config, std::int32_t fps,
                                                     const std::optional<Scene>& scene,
                                                     DecoderCache& screen_cache,
                                                     DecoderCache& second_cache,
                                                     const ExportFrameCallback& on_frame,
                                                     const ExportClipCallback& on_clip,
                                                     int decoder_threads = preview_decoder_threads(),
                                                     const ExportPlanCallback& on_plan = {});

}  // namespace skylume
