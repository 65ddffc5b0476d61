#include "compositor/src/media/presentation_stamps.hpp"

#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace skylume {

void PacketRelease::operator()(AVPacket* packet) const { av_packet_free(&packet); }

PresentationStamps::PresentationStamps(const AVFormatContext* format) {
  const std::uint32_t count = fmt_ctx_nb_streams(format);
  streams_ = std::vector<Stream>(count);  // made in place: a deque may not move without throwing
  for (std::uint32_t i = 0; i < count; ++i) {
    streams_[i].video =
        fmt_ctx_stream(format, static_cast<std::int32_t>(i))->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  }
}

void PresentationStamps::release_dated(Stream& s, std::vector<OwnedPacket>& ready) {
  // A packet without either stamp waits for nothing: it goes as it is (the copy's timing judges it).
  while (!s.held.empty() && s.held.front().get() != s.checked &&
         (s.held.front()->pts != AV_NOPTS_VALUE || s.held.front()->dts == AV_NOPTS_VALUE)) {
    ready.push_back(std::move(s.held.front()));
    s.held.pop_front();
  }
}

bool PresentationStamps::push(AVPacket* packet, std::vector<OwnedPacket>& ready) {
  const auto index = static_cast<std::size_t>(packet->stream_index);
  const bool watched = packet->stream_index >= 0 && index < streams_.size() && streams_[index].video;
  if (watched) {
    Stream& s = streams_[index];
    const bool shared = packet->pos < 0 && packet->dts != AV_NOPTS_VALUE;
    s.shares_packets = s.shares_packets || shared;
    // A picture sharing a packet is decoded its length after the one before, whatever FFmpeg
    // worked out from a stamp it misplaced.
    if (shared && s.decoded && packet->duration > 0 && packet->dts < *s.decoded + packet->duration) {
      const std::int64_t counted = *s.decoded + packet->duration;
      if (packet->pts == packet->dts) packet->pts = counted;
      packet->dts = counted;
    }
    if (packet->dts != AV_NOPTS_VALUE) s.decoded = packet->dts;
    // This picture, when it is not a B-frame, shows every held one decoded before it.
    const bool reference = packet->dts != AV_NOPTS_VALUE && packet->pts != packet->dts;
    if (reference) {
      for (OwnedPacket& held : s.held) {
        if (held->pts == AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE && held->dts < packet->dts)
          held->pts = packet->dts;
      }
      if (s.checked != nullptr && s.checked->pts < packet->dts) s.checked->pts = packet->dts;
      s.checked = nullptr;
    }
    release_dated(s, ready);
    // Held: a picture waiting for its presentation stamp (or for its stamp to be checked), and
    // whatever follows it in its stream.
    const bool to_check = s.shares_packets && reference && packet->pts != AV_NOPTS_VALUE;
    if ((packet->pts == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) || to_check || !s.held.empty()) {
      OwnedPacket kept(av_packet_alloc());
      if (!kept) return false;
      av_packet_move_ref(kept.get(), packet);
      if (kept->dts != AV_NOPTS_VALUE) s.last_dts = kept->dts;
      if (to_check) s.checked = kept.get();
      s.held.push_back(std::move(kept));
      return true;
    }
  }
  OwnedPacket passed(av_packet_alloc());
  if (!passed) return false;
  av_packet_move_ref(passed.get(), packet);
  ready.push_back(std::move(passed));
  return true;
}

void PresentationStamps::finish(std::vector<OwnedPacket>& ready) {
  for (Stream& s : streams_) {
    s.checked = nullptr;
    for (OwnedPacket& held : s.held) {
      if (held->pts == AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE)
        held->pts = s.last_dts + (held->duration > 0 ? held->duration : 0);
    }
    release_dated(s, ready);
  }
}

}  // namespace skylume
