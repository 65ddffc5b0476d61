#pragma once
// FFmpeg's own log lines, for the whole module.
//
// FFmpeg writes its lines (encoder statistics, notes of the formats it opens, failures of encoders
// this machine lacks) on standard error through av_log. A library inside someone's application
// should print only its own documented lines, so the module keeps FFmpeg at warning level: once
// installed, FFmpeg prints warnings and errors only, unless the environment variable
// TREVALO_FFMPEG_LOG names another of FFmpeg's levels (quiet, panic, fatal, error, warning, info,
// verbose, debug, trace). The variable is read once, when the log is installed; a value that names
// no level keeps warning and says so in one "[ffmpeg] " line.
//
// Trying the export encoders one by one opens some that cannot work here (a Quick Sync encoder
// without its runtime, for one); their failures are expected and the choice names them in its own
// line. While a FfmpegLogProbe lives, whatever FFmpeg logs on that thread is dropped, unless the
// level was raised above warning. So are the "Packet corrupt" and "DTS ... out of order" warnings
// of a reader of a format whose clock may jump (MPEG-TS, MPEG-PS): they mark each join of captures
// joined with `cat`, which the engine carries on (continuous_clock.hpp) without losing anything;
// the copy of such a file and its export print nothing of it.

#include <optional>
#include <string_view>

namespace skylume {

// Puts the module's log callback and level in place. The first call reads TREVALO_FFMPEG_LOG;
// later calls do nothing.
// Thread-safety: any thread; concurrent first calls wait for the one that installs.
void install_ffmpeg_log();

// The av_log level (AV_LOG_*) that one of FFmpeg's level names stands for, or none.
std::optional<int> ffmpeg_log_level_named(std::string_view name);

// The level the installed log lets through (AV_LOG_WARNING before install_ffmpeg_log ran).
int ffmpeg_log_level();

// Marks the calling thread as probing an encoder while it lives (scopes may nest).
class FfmpegLogProbe {
 public:
  FfmpegLogProbe();
  ~FfmpegLogProbe();
  FfmpegLogProbe(const FfmpegLogProbe&) = delete;
  FfmpegLogProbe& operator=(const FfmpegLogProbe&) = delete;
};

}  // namespace skylume
