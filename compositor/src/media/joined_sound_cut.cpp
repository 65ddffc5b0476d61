#include "compositor/src/media/joined_sound_cut.hpp"

#include "compositor/src/media/continuous_clock.hpp"
#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

// The packet's decoding time, or its presentation time without one; AV_NOPTS_VALUE without either.
std::int64_t stamp_of(const AVPacket& packet) { return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts; }

}  // namespace

JoinedSoundCut::JoinedSoundCut(const AVFormatContext* format) {
  const std::uint32_t count = fmt_ctx_nb_streams(format);
  streams_ = std::vector<Stream>(count);  // made in place: a deque may not move without throwing
  for (std::uint32_t i = 0; i < count; ++i) {
    const AVStream* stream = fmt_ctx_stream(format, static_cast<std::int32_t>(i));
    Stream& s = streams_[i];
    s.audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->time_base.num > 0 &&
              stream->time_base.den > 0;
    if (!s.audio) continue;
    s.hold = av_rescale_q(ContinuousClock::kLongestJoinOverlapUs, AV_TIME_BASE_Q, stream->time_base);
    s.small = av_rescale_q(1, AVRational{1, 10}, stream->time_base);
  }
}

void JoinedSoundCut::push(OwnedPacket packet, std::vector<OwnedPacket>& ready) {
  const auto index = static_cast<std::size_t>(packet->stream_index);
  const std::int64_t at = stamp_of(*packet);
  if (packet->stream_index < 0 || index >= streams_.size() || !streams_[index].audio || at == AV_NOPTS_VALUE) {
    ready.push_back(std::move(packet));
    return;
  }
  Stream& s = streams_[index];
  if (!s.held.empty() && at + s.small < stamp_of(*s.held.back())) {
    // The next capture's sound, behind the sound held: what of that starts at or after it goes.
    while (!s.held.empty() && stamp_of(*s.held.back()) >= at) s.held.pop_back();
  }
  s.held.push_back(std::move(packet));
  while (s.held.size() > 1 && stamp_of(*s.held.front()) + s.hold < at) {
    ready.push_back(std::move(s.held.front()));
    s.held.pop_front();
  }
}

void JoinedSoundCut::finish(std::vector<OwnedPacket>& ready) {
  for (Stream& s : streams_) {
    for (OwnedPacket& p : s.held) ready.push_back(std::move(p));
    s.held.clear();
  }
}

}  // namespace skylume
