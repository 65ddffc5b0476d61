#include "compositor/src/media/ffmpeg_log.hpp"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavformat/avformat.h>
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

// The end of a dropped line, printed by its own call, still to drop on this thread.
thread_local const void* t_dropping_line_of = nullptr;

// Whether a warning is one a demuxer of a format whose clock may jump gives at each join of
// captures joined with `cat`, though nothing is lost there and the clock is carried on across it
// (continuous_clock.hpp): the MPEG-TS reader flags the join's first packet "Packet corrupt" (its
// continuity counter starts again; the end of that line comes in a call of its own), and the
// stamps going back are "out of order".
bool join_warning(void* context, int level, const char* format) {
  if (context == nullptr || level != AV_LOG_WARNING) return false;
  if (t_dropping_line_of != nullptr) {
    const bool end = t_dropping_line_of == context;
    t_dropping_line_of = nullptr;
    if (end && (std::strcmp(format, ".\n") == 0 || std::strcmp(format, ", dropping it.\n") == 0)) return true;
  }
  const bool corrupt = std::strncmp(format, "Packet corrupt", 14) == 0;
  const bool out_of_order = std::strncmp(format, "DTS ", 4) == 0 && std::strstr(format, "out of order") != nullptr;
  if (!corrupt && !out_of_order) return false;
  if (*static_cast<const AVClass* const*>(context) != avformat_get_class()) return false;
  if (!fmt_ctx_allows_discontinuities(static_cast<const AVFormatContext*>(context))) return false;
  if (corrupt) t_dropping_line_of = context;
  return true;
}

// FFmpeg's own printer does the rest: the level check, the "[name @ address] " prefix, repeated
// lines folded.
void module_log(void* context, int level, const char* format, va_list args) {
  const bool quiet = g_level.load(std::memory_order_relaxed) <= AV_LOG_WARNING;
  if (quiet && (t_probe_depth > 0 || join_warning(context, level, format))) return;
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
