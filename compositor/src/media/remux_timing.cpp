#include "compositor/src/media/remux_timing.hpp"

#include <cmath>
#include <cstdio>
#include <memory>

#include "compositor/src/media/local_input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

constexpr AVRational kNanoseconds{1, 1000000000};

// The value of `ts` modulo `wrap` nearest to `reference`.
std::int64_t nearest(std::int64_t ts, std::int64_t wrap, std::int64_t reference) {
  const std::int64_t turns = static_cast<std::int64_t>(
      std::floor((static_cast<double>(reference) - static_cast<double>(ts)) / static_cast<double>(wrap) + 0.5));
  return ts + turns * wrap;
}

// The ticks FFmpeg's Matroska reader takes off every block of the track of `output` (its codec
// delay, which its writer states for Opus only), computed as the reader does: through the
// nanoseconds written in the file.
std::int64_t matroska_codec_delay(const AVStream* output) {
  const AVCodecParameters* par = output->codecpar;
  if (par->codec_id != AV_CODEC_ID_OPUS || par->initial_padding <= 0) return 0;
  const std::int64_t ns = av_rescale_q(par->initial_padding, AVRational{1, 48000}, kNanoseconds);
  return av_rescale_q(ns, kNanoseconds, output->time_base);
}

struct InputClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};

}  // namespace

void RemuxTiming::add_stream(const AVStream* input, const AVStream* output, bool guessed_dts) {
  Stream s;
  s.input = input;
  s.output = output;
  if (input->pts_wrap_bits > 0 && input->pts_wrap_bits < 63) s.wrap = std::int64_t{1} << input->pts_wrap_bits;
  s.codec_delay = matroska_codec_delay(output);
  s.video = input->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  s.drop_dts = s.video && guessed_dts;
  streams_.push_back(s);
  risk_.push_back(0);
}

platform::Error RemuxTiming::refusal(const std::string& cause) const {
  return platform::Error("remux : " + cause + " (" + input_path_ + ") — copie refusée");
}

std::int64_t RemuxTiming::unwrap(Stream& s, std::int64_t ts) {
  if (s.wrap == 0) return ts;
  const double tb = av_q2d(s.input->time_base);
  std::int64_t value;
  if (s.has_last) {
    value = nearest(ts, s.wrap, s.last);
  } else if (has_origin_ && tb > 0) {
    value = nearest(ts, s.wrap, static_cast<std::int64_t>(std::llround(origin_s_ / tb)));
  } else {
    value = ((ts % s.wrap) + s.wrap) % s.wrap;  // as the container states it
  }
  if (!has_origin_) {
    origin_s_ = static_cast<double>(value) * tb;
    has_origin_ = true;
  }
  return value;
}

platform::Result<void> RemuxTiming::place(AVPacket* packet, int index) {
  Stream& s = streams_[static_cast<std::size_t>(index)];

  // Unwrapped along the decoding order (dts), the presentation stamp next to its packet's.
  if (s.wrap != 0) {
    if (packet->dts != AV_NOPTS_VALUE) {
      packet->dts = unwrap(s, packet->dts);
      s.last = packet->dts;
      s.has_last = true;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
      if (packet->dts != AV_NOPTS_VALUE) {
        packet->pts = nearest(packet->pts, s.wrap, packet->dts);
      } else {
        packet->pts = unwrap(s, packet->pts);
        s.last = packet->pts;
        s.has_last = true;
      }
    }
  }

  av_packet_rescale_ts(packet, s.input->time_base, s.output->time_base);

  if (s.codec_delay != 0) {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += s.codec_delay;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += s.codec_delay;
  }

  const auto seconds = [&](std::int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ticks) * av_q2d(s.output->time_base));
    return std::string(text);
  };
  const std::uint64_t number = ++s.placed;
  if (s.drop_dts && packet->pts != AV_NOPTS_VALUE) packet->dts = AV_NOPTS_VALUE;
  if (s.video && packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
    // Before the stream's first dated packet: decoded, never shown (as the reader of the input
    // plays them), at 0 with the frame shown there after them.
    if (!s.dated) {
      packet->pts = 0;
      packet->dts = 0;
    } else {
      return platform::fail(refusal("le paquet " + std::to_string(number) + " de la piste vidéo " +
                                    std::to_string(index) + " n'a pas de date, sans laquelle Matroska ne peut pas le placer"));
    }
  } else if (s.video) {
    s.dated = true;
  }

  if (s.video && packet->pts != AV_NOPTS_VALUE && packet->pts < 0) {
    if ((packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
      return platform::fail(refusal("la piste vidéo " + std::to_string(index) + " montre une image à " +
                                    seconds(packet->pts) + " s, avant 0, que Matroska ne peut pas dater"));
    }
    // Decoded, never shown: at 0, before the frame shown there in presentation order.
    packet->pts = 0;
  }
  if (packet->dts != AV_NOPTS_VALUE) {
    // A step back by less than a tenth of a second (the sound of a capture overlapping the next
    // one's at a join by its last frame's padding) is written at the last time, as FFmpeg's
    // tools write it; the presentation stamp is kept unless that puts it before the decoding one.
    const std::int64_t small_step = av_rescale_q(1, AVRational{1, 10}, s.output->time_base);
    if (s.has_last_dts && packet->dts < s.last_dts && s.last_dts - packet->dts < small_step) {
      packet->dts = s.last_dts;
      if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
    }
    if (s.has_last_dts && packet->dts < s.last_dts) {
      return platform::fail(refusal("les dates de la piste " + std::to_string(index) + " reculent de " +
                                    seconds(s.last_dts) + " s à " + seconds(packet->dts) +
                                    " s, ce que Matroska ne peut pas contenir"));
    }
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) {
      return platform::fail(refusal("la piste " + std::to_string(index) + " montre une image à " +
                                    seconds(packet->pts) + " s, avant de la décoder à " + seconds(packet->dts) + " s"));
    }
    s.last_dts = packet->dts;
    s.has_last_dts = true;
  }

  const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (stamp == AV_NOPTS_VALUE) any_without_time_ = true;
  if (stamp == AV_NOPTS_VALUE || stamp < 0) ++risk_[static_cast<std::size_t>(index)];
  return {};
}

platform::Result<std::uint64_t> count_undated_packets(const std::string& path, const std::vector<std::uint64_t>& risk,
                                                      bool whole) {
  std::unique_ptr<AVFormatContext, InputClose> input;
  {
    AVFormatContext* raw = nullptr;
    const int status = open_local_input(&raw, path);
    if (status < 0) return platform::fail("relecture de la copie : ouverture a échoué (ret=" + std::to_string(status) + ")");
    input.reset(raw);
  }
  // As a reader opens it: the stream information lets the reader date packets from their durations.
  if (const int status = avformat_find_stream_info(input.get(), nullptr); status < 0)
    return platform::fail("relecture de la copie : avformat_find_stream_info a échoué (ret=" + std::to_string(status) + ")");
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return platform::fail("av_packet_alloc a rendu NULL");

  std::vector<std::uint64_t> read(risk.size(), 0);
  const auto covered = [&] {
    for (std::size_t i = 0; i < risk.size(); ++i) {
      if (read[i] < risk[i]) return false;
    }
    return true;
  };
  std::uint64_t undated = 0;
  while (whole || !covered()) {
    const int status = av_read_frame(input.get(), packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) return platform::fail("relecture de la copie : av_read_frame a échoué (ret=" + std::to_string(status) + ")");
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < read.size()) ++read[index];
    if (packet->pts == AV_NOPTS_VALUE) ++undated;
    av_packet_unref(packet.get());
  }
  return undated;
}

}  // namespace skylume
