#pragma once
// The video export job behind exportMulti: every clip of an edit composed on the GPU and encoded as
// H.264 or HEVC, with the clips' mixed and normalised sound as an AAC track, in the container the
// destination's extension selects from a fixed table (export_destination.hpp).
//
// A scene text the reader refuses fails the job before the views are paused (parse_export_scene);
// a request beyond export_request.hpp (frame rate, bit rate, size, output length) is refused before
// anything is opened. The job pauses the preview views, makes its own device and compositor,
// settles size, codec, frame rate and bit rate, chooses the encoder, writes into a temporary file
// beside the destination, walks the timeline encoding each frame and noting each clip's sound
// (whose loudness is measured meanwhile), flushes the encoder, writes the sound, then the trailer,
// syncs the file and renames it over the destination. The sound is mixed block by block (the
// clips' sources are decoded as the mix reaches them) and encoded while the frames are composed,
// once the walk has planned every clip (export_sound.hpp); its AAC packets (about 16 kB a second
// of sound) are kept and written after the video when every clip ended as planned. Where a clip
// ended short of its plan (a source that ran out before its end was known) the sound is mixed
// again after the walk, straight into the AAC track. Every path is opened as a local file; a
// destination without an accepted extension, not a regular file, or one of the export's inputs
// (any spelling, links followed) is refused before anything is opened.
//
// Failure: the rejection text of the first error (message and causes). On every failure the
// destination is exactly as it was and no temporary file remains; the views are resumed on every
// way out.
//
// Thread-safety: run_export_multi runs on one worker thread and owns everything it makes; the
// clips' loudness measurements run on threads of their own (at most four), and so does the sound
// made during the walk (stopped and joined on every way out); progress goes through the sink,
// never blocking.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/export/export_frame.hpp"
#include "compositor/src/export/export_shutdown.hpp"
#include "compositor/src/export/timeline_walk.hpp"
#include "platform/error/error.hpp"

namespace skylume {

struct ExportMultiOptions {
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps;         // as given: checked against export_request.hpp
  std::optional<std::string> codec;  // "h264" (default) or "h265", compared exactly
  std::optional<double> bitrate;     // as given: checked against export_request.hpp; 0: from the size
};

struct ExportMultiRequest {
  std::vector<ExportClip> clips;
  std::string output_path;
  std::optional<std::string> scene_json;  // none, empty or blank: no scene; unreadable: rejected
  std::optional<ExportMultiOptions> options;
  ProgressSink progress;  // empty: no progress reports
  // The host's shutdown: once requested, the job stops at its next frame (null: never); its
  // temporary file is listed in the shutdown's partials().
  std::shared_ptr<const ExportShutdown> shutdown;
};

struct ExportMultiResult {
  std::uint32_t frames = 0;     // output frames (truncated to 32 bits)
  double wallS = 0;             // from just before the walk to just after the trailer
  double fps = 0;               // frames / wallS: the encoding speed
  double videoDurationS = 0;    // frames / export fps
};

// The default bit rate of a size: 8 Mb/s at 1920 x 1080, proportionally, at least 2 Mb/s.
std::uint64_t default_export_bitrate(std::uint32_t width, std::uint32_t height);

// The export frame rate of a recording's frame rate (recording_frame_rate; none: 30): rounded
// (halves away from zero) and held within the fps option's limits, kMinExportFps to kMaxExportFps.
// A rate that has to be held prints one line: "[pipeline] warning: fréquence d'images de
// l'enregistrement hors limites ({rate} i/s); export à {fps} i/s (option fps pour la choisir)".
std::uint32_t export_fps_of_recording(std::optional<double> rate);

platform::Result<ExportMultiResult> run_export_multi(ExportMultiRequest request);

}  // namespace skylume
