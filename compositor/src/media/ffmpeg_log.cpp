#include "compositor/src/media/ffmpeg_log.hpp"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace skylume {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 9> kLevels = {{
    {"quiet", AV_LOG_QUIET},
    {"panic", AV_LOG_PANIC},
    {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},
    {"warning", AV_LOG_WARNING},
    {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE},
    {"debug", AV_LOG_DEBUG},
    {"trace", AV_LOG_TRACE},
}};

std::atomic<int> g_level{AV_LOG_WARNING};
thread_local int t_probe_depth = 0;

// FFmpeg's own printer does the rest: the level check, the "[name @ address] " prefix, repeated
// lines folded.
void module_log(void* context, int level, const char* format, va_list args) {
  if (t_probe_depth > 0 && g_level.load(std::memory_order_relaxed) <= AV_LOG_WARNING) return;
  av_log_default_callback(context, level, format, args);
}

}  // namespace

std::optional<int> ffmpeg_log_level_named(std::string_view name) {
  for (const auto& [level_name, level] : kLevels) {
    if (level_name == name) return level;
  }
  return std::nullopt;
}

int ffmpeg_log_level() { return g_level.load(std::memory_order_relaxed); }

void install_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    int level = AV_LOG_WARNING;
    if (const char* value = std::getenv("TREVALO_FFMPEG_LOG")) {
      if (auto named = ffmpeg_log_level_named(value)) {
        level = *named;
      } else {
        std::string names;
        for (const auto& entry : kLevels) names += (names.empty() ? "" : ", ") + std::string(entry.first);
        std::fprintf(stderr, "[ffmpeg] TREVALO_FFMPEG_LOG=%s ne nomme aucun niveau (%s) — niveau warning gardé\n",
                     value, names.c_str());
      }
    }
    g_level.store(level, std::memory_order_relaxed);
    av_log_set_level(level);
    av_log_set_callback(module_log);
  });
}

FfmpegLogProbe::FfmpegLogProbe() { ++t_probe_depth; }
FfmpegLogProbe::~FfmpegLogProbe() { --t_probe_depth; }

}  // namespace skylume
