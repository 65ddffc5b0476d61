#include "compositor/src/export/export_limits.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "compositor/src/timeline/speed.hpp"

namespace skylume {

namespace {

using platform::fail;
using platform::Result;

constexpr std::uint64_t kMiB = 1024 * 1024;

// From the peak resident memory of exports on the software rasteriser at 1280x720, 1920x1080 and
// 3840x2160 (8 cores; the process included): about 310 MiB plus 195 bytes a pixel for the video
// export (canvas targets, the frames queued for the encoder, the encoder's lookahead), about
// 230 MiB plus 46 bytes a pixel for the GIF export, to which its encoder's frames in flight add
// about 6 bytes a pixel (measured again at 854x480, 1920x1080 and 3840x2160: about 250 MiB plus
// 70 bytes a pixel); rounded up here.
struct MemoryCost {
  std::uint64_t fixed;      // bytes
  std::uint64_t per_pixel;  // bytes
};
constexpr MemoryCost kVideoCost{512 * kMiB, 200};
constexpr MemoryCost kGifCost{512 * kMiB, 72};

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

// A control group's memory limit as a container sees it (version 2, else version 1); 0 when
// there is none or it cannot be read. Version 2 writes "max" for no limit, version 1 a number far
// above any physical memory, which the caller's minimum then ignores.
std::uint64_t cgroup_memory_limit() {
  for (const char* file : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") continue;
    try {
      return std::stoull(text);
    } catch (...) {
      continue;
    }
  }
  return 0;
}

}  // namespace

void normalise_clip_starts(std::vector<SceneClip>& clips) {
  for (SceneClip& clip : clips) {
    if (!(clip.sourceStartSec > 0.0)) clip.sourceStartSec = 0.0;
  }
}

std::uint64_t export_memory_bytes(ExportJob job, std::uint32_t width, std::uint32_t height) {
  const MemoryCost cost = job == ExportJob::video ? kVideoCost : kGifCost;
  const std::uint64_t pixels = std::uint64_t(width) * height;  // below 2^64
  if (pixels > (UINT64_MAX - cost.fixed) / cost.per_pixel) return UINT64_MAX;
  return cost.fixed + pixels * cost.per_pixel;
}

std::uint64_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  const std::uint64_t limit = cgroup_memory_limit();
  if (limit != 0 && (memory == 0 || limit < memory)) memory = limit;
  return memory;
}

Result<void> check_export_size(ExportJob job, std::uint32_t width, std::uint32_t height, std::uint64_t memory) {
  if (width > kMaxExportSide || height > kMaxExportSide) {
    return fail(fmt::format("export size {}x{} exceeds {} pixels a side", width, height, kMaxExportSide));
  }
  const std::uint64_t needed = export_memory_bytes(job, width, height);
  if (memory != 0 && needed > memory) {
    return fail(fmt::format("export size {}x{} needs about {} MiB of memory, more than the {} MiB of this machine",
                            width, height, (needed + kMiB - 1) / kMiB, memory / kMiB));
  }
  return {};
}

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
