#include "compositor/src/media/recording_time.hpp"

#include <algorithm>
#include <cmath>

#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

}  // namespace

double RecordingOrigin::seconds() const {
  return positive(time_base) ? static_cast<double>(stamp) * av_q2d(time_base) : 0.0;
}

std::int64_t RecordingOrigin::ticks_in(const AVStream* stream) const {
  if (stamp == 0 || !positive(time_base) || !positive(stream->time_base)) return 0;
  return av_rescale_q_rnd(stamp, time_base, stream->time_base,
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

RecordingOrigin recording_origin(const AVFormatContext* format) {
  const int best = av_find_best_stream(const_cast<AVFormatContext*>(format), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best >= 0) {
    const AVStream* video = fmt_ctx_stream(format, best);
    if (video->start_time != AV_NOPTS_VALUE && positive(video->time_base)) {
      return RecordingOrigin{video->start_time, video->time_base};
    }
  }
  return RecordingOrigin{};
}

double stream_start_on_recording(const AVStream* stream, const RecordingOrigin& origin) {
  if (stream->start_time == AV_NOPTS_VALUE || !positive(stream->time_base)) return 0.0;
  const double start =
      static_cast<double>(stream->start_time - origin.ticks_in(stream)) * av_q2d(stream->time_base);
  return std::isfinite(start) ? start : 0.0;
}

std::optional<double> container_end_on_recording(const AVFormatContext* format, const RecordingOrigin& origin) {
  const std::int64_t duration = fmt_ctx_duration(format);
  if (duration == AV_NOPTS_VALUE) return std::nullopt;
  const double length = static_cast<double>(duration) / AV_TIME_BASE;
  const std::int64_t start = fmt_ctx_start_time(format);
  const double from = start == AV_NOPTS_VALUE ? origin.seconds() : static_cast<double>(start) / AV_TIME_BASE;
  // The two readings of the duration: from the container's start, or from 0.
  const double end = std::max(from + length, length) - origin.seconds();
  if (!std::isfinite(end)) return std::nullopt;
  return end;
}

}  // namespace skylume
