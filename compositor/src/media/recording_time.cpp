#include "compositor/src/media/recording_time.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/local_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

struct InputClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};

// The first picture's stamp of stream `index` of the local file `format` was opened from, read
// from its packets: the lowest presentation stamp among its first packets (a key frame and the
// pictures reordered before it). Absent when the file cannot be read again or the stream has no
// dated packet.
std::optional<std::int64_t> first_picture_stamp(const AVFormatContext* format, int index) {
  std::string path = fmt_ctx_url(format);
  if (path.rfind("file:", 0) != 0) return std::nullopt;
  path.erase(0, 5);
  std::unique_ptr<AVFormatContext, InputClose> input;
  {
    AVFormatContext* raw = nullptr;
    if (open_local_input(&raw, path) < 0) return std::nullopt;
    input.reset(raw);
  }
  if (static_cast<std::uint32_t>(index) >= fmt_ctx_nb_streams(input.get())) return std::nullopt;
  for (std::uint32_t i = 0; i < fmt_ctx_nb_streams(input.get()); ++i) {
    if (static_cast<int>(i) != index) fmt_ctx_stream(input.get(), static_cast<std::int32_t>(i))->discard = AVDISCARD_ALL;
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  constexpr int kFirstPackets = 16;  // past any reordering delay of the codecs recorded
  std::optional<std::int64_t> first;
  for (int seen = 0; seen < kFirstPackets && av_read_frame(input.get(), packet.get()) >= 0;) {
    if (packet->stream_index == index) {
      ++seen;
      if (packet->pts != AV_NOPTS_VALUE) first = std::min(first.value_or(packet->pts), packet->pts);
    }
    av_packet_unref(packet.get());
  }
  return first;
}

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
    // The probe read no picture of the stream (its pictures start after what the probe reads:
    // a video starting 10 s after its sound): the start FFmpeg states is the container's, not
    // the stream's; its packets tell.
    if (video->codecpar->format < 0 && positive(video->time_base)) {
      if (const std::optional<std::int64_t> first = first_picture_stamp(format, best))
        return RecordingOrigin{*first, video->time_base};
    }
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
