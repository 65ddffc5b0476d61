#include "compositor/src/scene/export_limits.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>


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

}  // namespace skylume
