#pragma once
// The GIF export job behind exportGif: every clip of an edit composed on the GPU and written as an
// animated GIF with the engine's own encoder (gif_encoder.hpp).
//
// The job pauses the preview views, makes its own device and compositor at the export size, and
// writes into a temporary file beside the destination (made with its missing directories): the
// header and loop extension, one frame per output frame of the timeline walk, the trailer. The
// file is synced and renamed over the destination only when complete and only when the control
// moves from "running" to "finished"; a cancelled or failed export deletes its temporary file and
// leaves the destination exactly as it was. Recordings are opened as local files only.
//
// Cancellation: the control is looked at on entry, after the device, before and after the
// temporary file exists, at each clip, twice per frame (before the read-back and before the frame
// is written), after the walk and when publishing; every one ends with gif_export_cancelled().
//
// Refused before the views are paused: a scene text the reader refuses (parse_export_scene).
// Refused before anything is opened: a request beyond export_request.hpp, a destination that is not
// a regular file or that is one of the export's inputs (any spelling or link of a file the clips or
// the scene read, export_destination.hpp), a width or height of 0 or above 65535. Refused after the
// walk: a walk that produced no frame. Whatever the destination's name, the file is a GIF.
//
// Thread-safety: run_export_gif runs on one worker thread and owns everything it makes; the control
// is shared with the JavaScript thread; progress goes through the sink, never blocking.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/src/export/export_frame.hpp"
#include "compositor/src/export/gif_control.hpp"
#include "compositor/src/media/partial_file.hpp"
#include "compositor/src/export/timeline_walk.hpp"
#include "platform/error/error.hpp"

namespace skylume {

struct GifExportOptions {
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps;               // as given: checked against export_request.hpp; 0: 1
  std::optional<std::uint16_t> loopCount;  // absent: loop forever (0)
  bool dither = true;
};

struct ExportGifRequest {
  std::vector<ExportClip> clips;
  std::string output_path;
  std::optional<std::string> scene_json;     // none, empty or blank: no scene; unreadable: rejected
  std::optional<GifExportOptions> options;   // absent: 854 x 480, 12 fps, loop forever, dithering
  ProgressSink progress;                     // empty: no progress reports
  std::shared_ptr<GifExportControl> control;  // never null
  // Where the temporary file is listed for the host's end (export_shutdown.hpp); null: nowhere.
  std::shared_ptr<LivePartials> partials;
};

struct GifExportResult {
  std::uint64_t frames = 0;      // output frames written
  double wallS = 0;              // from the start of writing to the file being closed
  double fps = 0;                // frames / wallS (processing rate), 0 when wallS is not above 0
  double videoDurationS = 0;     // sum of the written delays / 100
  std::uint64_t fileBytes = 0;   // size of the finished file, 0 when unreadable
};

// The whole job. Errors are the rejection's error (gif::is_gif_export_cancelled tells a
// cancellation apart).
platform::Result<GifExportResult> run_export_gif(ExportGifRequest request);

}  // namespace skylume
