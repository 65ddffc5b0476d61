#include "compositor/src/export/export_request.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "compositor/src/timeline/speed.hpp"

namespace skylume {

namespace {

using platform::fail;
using platform::Result;

// The whole number of frames per second a JavaScript number gives once its fraction is dropped, or
// nothing when it is not finite or outside the range.
std::optional<std::uint32_t> whole_fps(double fps, std::uint32_t lowest) {
  if (!std::isfinite(fps)) return std::nullopt;
  const double whole = std::trunc(fps);
  if (whole < lowest || whole > kMaxExportFps) return std::nullopt;
  return static_cast<std::uint32_t>(whole);
}

// The output seconds of [start, end) through `regions` (those of the clip), as the walk plays them:
// the walk's segments lie end to end on the output and its frames fill them within a frame.
double output_seconds(std::span<const SceneSpeedRegion> regions, double start, double end) {
  if (!(start < end)) return 0.0;  // also NaN
  if (std::isinf(end)) return INFINITY;
  // Any frame rate gives the same output spans; only the frame counts depend on it.
  return clip_output_seconds(build_speed_segments(regions, start, end, 1.0));
}

}  // namespace

Result<void> check_export_length(std::span<const SceneClip> clips, const Scene* scene) {
  double total = 0.0;
  for (std::size_t k = 0; k < clips.size() && total <= kMaxExportSeconds; ++k) {
    const double start = clips[k].sourceStartSec, end = clips[k].sourceEndSec;
    // The regions the walk plays the clip through (it narrows the scene to the clip the same way).
    const std::vector<SceneSpeedRegion> regions =
        scene ? clip_speed_regions(*scene, k, start, end) : std::vector<SceneSpeedRegion>{};
    total += output_seconds(regions, start, end);
  }
  if (total > kMaxExportSeconds) {
    return fail(fmt::format("export too long: its clips last {:.0f} s at their speeds, more than {:.0f} s (24 h)",
                            total, kMaxExportSeconds));
  }
  return {};
}

Result<VideoExportLimits> check_video_export_limits(std::span<const SceneClip> clips, const Scene* scene,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::optional<double> fps, std::optional<double> bitrate,
                                                    std::uint64_t memory) {
  VideoExportLimits limits;
  if (fps) {
    limits.fps = whole_fps(*fps, kMinExportFps);
    if (!limits.fps) {
      return fail(fmt::format("fps must be between {} and {} (got {})", kMinExportFps, kMaxExportFps, *fps));
    }
  }
  if (bitrate) {
    const double whole = std::trunc(*bitrate);
    if (!(whole >= 0.0 && whole <= double(kMaxExportBitrate))) {
      return fail(fmt::format("bitrate must be between 0 (chosen from the size) and {} (got {})",
                              kMaxExportBitrate, *bitrate));
    }
    limits.bitrate = static_cast<std::uint64_t>(whole);
  }
  if (auto ok = check_export_size(ExportJob::video, width, height, memory); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_export_length(clips, scene); !ok) return fail(std::move(ok.error()));
  return limits;
}

Result<std::uint32_t> check_gif_export_limits(std::span<const SceneClip> clips, const Scene* scene,
                                              std::uint32_t width, std::uint32_t height,
                                              std::optional<double> fps, std::uint32_t default_fps,
                                              std::uint64_t memory) {
  std::uint32_t settled = default_fps;
  if (fps) {
    const std::optional<std::uint32_t> whole = whole_fps(*fps, 0);
    if (!whole) {
      return fail(fmt::format("gif: fps must be between {} and {}, or 0 for 1 (got {})", kMinExportFps,
                              kMaxExportFps, *fps));
    }
    settled = *whole == 0 ? 1 : *whole;
  }
  if (auto ok = check_export_size(ExportJob::gif, width, height, memory); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_export_length(clips, scene); !ok) return fail(std::move(ok.error()));
  return settled;
}

}  // namespace skylume
