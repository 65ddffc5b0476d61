#include "compositor/src/media/aac_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compositor/src/media/av_check.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace skylume {

namespace {
constexpr int kSampleRate = 48000;
constexpr int kBitRate = 128000;

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Fills `n` samples of `plane` with zeros, then copies what `channel` has from `offset` on.
void fill_plane(float* plane, std::size_t n, const std::vector<float>* channel, std::size_t offset) {
  std::fill_n(plane, n, 0.0f);
  if (channel == nullptr || channel->size() <= offset) return;
  const std::size_t take = std::min(n, channel->size() - offset);
  std::memcpy(plane, channel->data() + offset, take * sizeof(float));
}
}  // namespace

platform::Result<AacStream> AacStream::open_encoder() {
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (encoder == nullptr) return platform::fail("encodeur aac introuvable");

  AacStream s;
  s.codec_ = avcodec_alloc_context3(encoder);
  if (s.codec_ == nullptr) return platform::fail("aac avcodec_alloc_context3");

  s.codec_->sample_rate = kSampleRate;
  s.codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.codec_->bit_rate = kBitRate;
  av_channel_layout_default(&s.codec_->ch_layout, 2);
  s.codec_->time_base = AVRational{1, kSampleRate};
  // No global-header flag here, unlike the video encoder: the muxer gets in-band configuration.

  if (auto r = av_check(avcodec_open2(s.codec_, encoder, nullptr), "aac avcodec_open2"); !r) {
    return platform::fail(std::move(r.error()));
  }
  s.packet_ = av_packet_alloc();
  if (s.packet_ == nullptr) return platform::fail("aac av_packet_alloc");
  return s;
}

platform::Result<AacStream> AacStream::create(AVFormatContext* out) {
  auto s = open_encoder();
  if (!s) return s;
  s->stream_ = avformat_new_stream(out, nullptr);
  if (s->stream_ == nullptr) return platform::fail("aac avformat_new_stream");
  if (auto r = av_check(avcodec_parameters_from_context(s->stream_->codecpar, s->codec_),
                        "aac parameters_from_context");
      !r) {
    return platform::fail(std::move(r.error()));
  }
  s->stream_->time_base = s->codec_->time_base;
  return s;
}

platform::Result<AacStream> AacStream::create_detached() { return open_encoder(); }

AacStream::AacStream(AacStream&& o) noexcept
    : codec_(std::exchange(o.codec_, nullptr)),
      stream_(std::exchange(o.stream_, nullptr)),
      packet_(std::exchange(o.packet_, nullptr)),
      pending_left_(std::move(o.pending_left_)),
      pending_right_(std::move(o.pending_right_)),
      next_pts_(std::exchange(o.next_pts_, 0)),
      kept_(std::move(o.kept_)) {}

AacStream& AacStream::operator=(AacStream&& o) noexcept {
  if (this != &o) {
    release();
    codec_ = std::exchange(o.codec_, nullptr);
    stream_ = std::exchange(o.stream_, nullptr);
    packet_ = std::exchange(o.packet_, nullptr);
    pending_left_ = std::move(o.pending_left_);
    pending_right_ = std::move(o.pending_right_);
    next_pts_ = std::exchange(o.next_pts_, 0);
    kept_ = std::move(o.kept_);
  }
  return *this;
}

AacStream::~AacStream() { release(); }

void AacStream::release() {
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  stream_ = nullptr;  // the format context frees it
}

int AacStream::chunk_size() const { return codec_->frame_size > 0 ? codec_->frame_size : 1024; }

platform::Result<void> AacStream::encode_all(std::span<const std::vector<float>> channels,
                                             AVFormatContext* out) {
  if (!channels.empty()) {
    const std::size_t length = channels[0].size();
    const std::size_t chunk = static_cast<std::size_t>(chunk_size());
    const std::vector<float>* second = channels.size() > 1 ? &channels[1] : nullptr;
    std::vector<float> left(chunk), right(chunk);
    for (std::size_t offset = 0; offset < length; offset += chunk) {
      const std::size_t n = std::min(chunk, length - offset);
      fill_plane(left.data(), n, &channels[0], offset);
      fill_plane(right.data(), n, second, offset);
      if (auto r = write(left.data(), right.data(), n, out); !r) return r;
    }
  }
  return finish(out);
}

platform::Result<void> AacStream::write(const float* left, const float* right, std::size_t n,
                                        AVFormatContext* out) {
  const std::size_t chunk = static_cast<std::size_t>(chunk_size());
  while (n > 0) {
    const std::size_t take = std::min(n, chunk - pending_left_.size());
    pending_left_.insert(pending_left_.end(), left, left + take);
    pending_right_.insert(pending_right_.end(), right, right + take);
    left += take;
    right += take;
    n -= take;
    if (pending_left_.size() == chunk) {
      if (auto r = send_pending(out); !r) return r;
    }
  }
  return {};
}

platform::Result<void> AacStream::finish(AVFormatContext* out) {
  if (!pending_left_.empty()) {
    if (auto r = send_pending(out); !r) return r;
  }
  if (auto r = av_check(avcodec_send_frame(codec_, nullptr), "aac flush"); !r) return r;
  return drain(out);
}

platform::Result<void> AacStream::send_pending(AVFormatContext* out) {
  const std::size_t n = pending_left_.size();
  FramePtr frame(av_frame_alloc());
  if (!frame) return platform::fail("aac av_frame_alloc");
  frame->format = codec_->sample_fmt;
  frame->sample_rate = kSampleRate;
  frame->nb_samples = static_cast<int>(n);
  if (auto r = av_check(av_channel_layout_copy(&frame->ch_layout, &codec_->ch_layout),
                        "aac channel_layout_copy");
      !r) {
    return r;
  }
  if (auto r = av_check(av_frame_get_buffer(frame.get(), 0), "aac frame_get_buffer"); !r) return r;
  if (auto r = av_check(av_frame_make_writable(frame.get()), "aac frame_make_writable"); !r) return r;
  std::memcpy(frame->data[0], pending_left_.data(), n * sizeof(float));
  std::memcpy(frame->data[1], pending_right_.data(), n * sizeof(float));
  frame->pts = next_pts_;  // in samples (time base 1/48000)
  next_pts_ += static_cast<std::int64_t>(n);
  pending_left_.clear();
  pending_right_.clear();
  if (auto r = av_check(avcodec_send_frame(codec_, frame.get()), "aac send_frame"); !r) return r;
  return drain(out);
}

platform::Result<void> AacStream::drain(AVFormatContext* out) {
  for (;;) {
    const int status = avcodec_receive_packet(codec_, packet_);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
    if (auto r = av_check(status, "aac receive_packet"); !r) return r;
    if (stream_ == nullptr) {
      AVPacket* kept = av_packet_alloc();
      if (kept == nullptr) {
        av_packet_unref(packet_);
        return platform::fail("aac av_packet_alloc");
      }
      av_packet_move_ref(kept, packet_);
      kept_.packets_.push_back(kept);
      continue;
    }
    if (auto r = write_packet(packet_, out); !r) return r;
  }
}

platform::Result<void> AacStream::write_packet(AVPacket* packet, AVFormatContext* out) {
  packet->stream_index = stream_->index;
  // The muxer may have changed the stream's time base when it wrote the header.
  av_packet_rescale_ts(packet, codec_->time_base, stream_->time_base);
  // av_interleaved_write_frame takes ownership of the packet's contents and resets it.
  const int written = av_interleaved_write_frame(out, packet);
  av_packet_unref(packet);
  return av_check(written, "aac interleaved_write_frame");
}

AacPackets AacStream::take_packets() { return std::exchange(kept_, AacPackets{}); }

platform::Result<void> AacStream::write_packets(AacPackets& packets, AVFormatContext* out) {
  if (stream_ == nullptr) return platform::fail("aac write_packets sans flux de sortie");
  platform::Result<void> result;
  for (AVPacket* packet : packets.packets_) {
    if (result) result = write_packet(packet, out);
  }
  packets.clear();
  return result;
}

// ---- Kept packets --------------------------------------------------------------------------------

AacPackets::AacPackets(AacPackets&& o) noexcept : packets_(std::exchange(o.packets_, {})) {}

AacPackets& AacPackets::operator=(AacPackets&& o) noexcept {
  if (this != &o) {
    clear();
    packets_ = std::exchange(o.packets_, {});
  }
  return *this;
}

AacPackets::~AacPackets() { clear(); }

void AacPackets::clear() {
  for (AVPacket*& packet : packets_) av_packet_free(&packet);
  packets_.clear();
}

}  // namespace skylume
