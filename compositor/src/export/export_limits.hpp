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
// Clip starts below 0 (or NaN) mean the recording's start: normalise_clip_starts makes them 0
// before the checks and the walk, so that no frozen first frame is prepended.
//
// Thread-safety: pure functions, except machine_memory_bytes, which reads system files; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compositor/src/scene/scene.hpp"
#include "platform/error/error.hpp"

namespace skylume {

inline constexpr std::uint32_t kMinExportFps = 1;
inline constexpr std::uint32_t kMaxExportFps = 240;
inline constexpr std::uint64_t kMaxExportBitrate = 500'000'000;  // bits per second
inline constexpr double kMaxExportSeconds = 86'400.0;            // 24 hours of output
inline constexpr std::uint32_t kMaxExportSide = 8192;            // pixels, each of width and height

// A recording's frame rate, already rounded to whole frames per second, held within kMinExportFps
// to kMaxExportFps (kMinExportFps for NaN): the rate the exports and the preview step at when the
// scene states none.
inline std::uint32_t held_export_fps(double rounded) {
  if (rounded >= kMinExportFps && rounded <= kMaxExportFps) return static_cast<std::uint32_t>(rounded);
  return rounded > kMaxExportFps ? kMaxExportFps : kMinExportFps;
}

enum class ExportJob { video, gif };

// What the video export may start with once check_video_export_limits accepted the request.
struct VideoExportLimits {
  std::optional<std::uint32_t> fps;  // absent: the first recording's rate
  std::uint64_t bitrate = 0;         // 0: chosen from the size
};

// Sets every clip's sourceStartSec that is not above 0 (negative or NaN) to 0.
void normalise_clip_starts(std::vector<SceneClip>& clips);

// The memory an export of width x height needs, in bytes: a fixed part plus a cost per pixel
// measured on the software rasteriser (the compositor's targets, the frames queued for the encoder
// or the GIF quantiser, and the encoder's own buffers), rounded up.
std::uint64_t export_memory_bytes(ExportJob job, std::uint32_t width, std::uint32_t height);

// The memory this process may use: the machine's physical memory, lowered to its control group's
// limit when one is set (read where a container sees it). 0 when neither can be read (then no
// memory check is made).
std::uint64_t machine_memory_bytes();

// The size check of both jobs. Errors: "export size {w}x{h} exceeds {kMaxExportSide} pixels a
// side"; "export size {w}x{h} needs about {n} MiB of memory, more than the {m} MiB of this
// machine". `memory` 0 skips the memory check.
platform::Result<void> check_export_size(ExportJob job, std::uint32_t width, std::uint32_t height,
                                         std::uint64_t memory);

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
