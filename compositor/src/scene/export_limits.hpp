#pragma once
// The limits every output of an edit is held to, shared by the exports and the preview views: the
// frame rate, bit rate, length and size an export may ask for, the memory a job of a given size
// needs, and the machine's memory. The checks of a whole export request (which play the clips
// through their speed regions) are in compositor/src/export/export_request.hpp.
//
// Clip starts below 0 (or NaN) mean the recording's start: normalise_clip_starts makes them 0
// before the checks and the walk, so that no frozen first frame is prepended.
//
// Thread-safety: pure functions, except machine_memory_bytes, which reads system files; any thread.

#include <cstdint>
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

}  // namespace skylume
