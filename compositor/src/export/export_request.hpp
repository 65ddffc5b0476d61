#pragma once
// The limits of an export request, checked before the job opens anything (device, recording or
// file): an export that would never end, or that cannot fit in memory, is refused with a message
// that names the value and the limit instead of running for hours or failing deep inside the GPU
// or the encoder.
//
// - frame rate: 1 to 240 frames per second (a fraction is dropped, as the JavaScript conversion
//   to an integer always did); the GIF export keeps reading 0 as 1;
// - bit rate: 0 (chosen from the size) to 500 000 000 bits per second;
// - output length: the clips' source ranges played at their speed regions last at most 24 hours;
// - size: at most 8192 pixels a side, and the memory the job needs at that size (a measured cost
//   per pixel, see export_memory_bytes) within the machine's memory.
//
// The limits themselves, and the size check the preview shares, are in
// compositor/src/scene/export_limits.hpp.
//
// Thread-safety: pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "compositor/src/scene/export_limits.hpp"
#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

namespace skylume {

// What the video export may start with once check_video_export_limits accepted the request.
struct VideoExportLimits {
  std::optional<std::uint32_t> fps;  // absent: the first recording's rate
  std::uint64_t bitrate = 0;         // 0: chosen from the size
};

// The output length of both jobs: every clip's [sourceStartSec, sourceEndSec) as requested (the
// recordings may end earlier; that only shortens the export), through the scene's speed regions of
// that clip. Error: "export too long: its clips last {s} s at their speeds, more than 86400 s (24 h)".
platform::Result<void> check_export_length(std::span<const SceneClip> clips, const Scene* scene);

// The video export's request: frame rate, bit rate, size and length, in that order; the first
// failure is returned. Errors besides those above: "fps must be between 1 and 240 (got {})";
// "bitrate must be between 0 (chosen from the size) and 500000000 (got {})".
platform::Result<VideoExportLimits> check_video_export_limits(std::span<const SceneClip> clips, const Scene* scene,
                                                              std::uint32_t width, std::uint32_t height,
                                                              std::optional<double> fps,
                                                              std::optional<double> bitrate,
                                                              std::uint64_t memory);

// The GIF export's request: frame rate, size and length. Returns the frame rate to use (absent:
// `default_fps`; 0: 1). Error besides those above: "gif: fps must be between 1 and 240, or 0 for 1
// (got {})".
platform::Result<std::uint32_t> check_gif_export_limits(std::span<const SceneClip> clips, const Scene* scene,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::optional<double> fps, std::uint32_t default_fps,
                                                        std::uint64_t memory);

}  // namespace skylume
