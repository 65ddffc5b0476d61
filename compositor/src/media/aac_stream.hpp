#pragma once
// The audio track of the video export: an FFmpeg "aac" encoder at 48 kHz stereo (planar float,
// 128 kb/s), the output stream it feeds in the export's muxer, and the packet it reuses.
//
// Calling order in the export: allocate the output format context and add the video stream, then
// AacStream::create (so the AAC stream is the second stream), open the output and write the header,
// write the video, hand the finished mix to write block after block (or to encode_all in one
// call), finish, then write the trailer. Either way the encoder gets the same frames: chunk_size()
// samples each, cut at 0, chunk, 2 x chunk, ... of the whole mix, the last one shorter.
//
// A detached stream (create_detached) is the same encoder without an output stream: it keeps its
// packets (AacPackets) instead of writing them, so that the sound can be encoded away from the
// muxer, before the video is done; the export's attached stream then writes them (write_packets)
// exactly as it would have written its own.
//
// Thread-safety: an attached stream is made, used and released on the export's worker thread only;
// a detached one belongs to the thread that uses it, and its packets may be handed to another.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/error.hpp"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
struct AVStream;
}

namespace skylume {

// Packets a detached AacStream made, in order, with the encoder's timestamps (time base 1/48000).
// Owns them.
class AacPackets {
public:
  AacPackets() = default;
  AacPackets(AacPackets&&) noexcept;
  AacPackets& operator=(AacPackets&&) noexcept;
  AacPackets(const AacPackets&) = delete;
  AacPackets& operator=(const AacPackets&) = delete;
  ~AacPackets();

  std::size_t size() const { return packets_.size(); }

private:
  friend class AacStream;
  void clear();
  std::vector<AVPacket*> packets_;
};

class AacStream {
public:
  // Builds and opens the encoder and adds its stream to `out` (which keeps owning the stream).
  // Errors: "encodeur aac introuvable", "aac avcodec_alloc_context3", "aac avformat_new_stream",
  // "aac av_packet_alloc", or an av_check error labelled "aac avcodec_open2" /
  // "aac parameters_from_context".
  static platform::Result<AacStream> create(AVFormatContext* out);
  // The same encoder with no output stream: its packets are kept (take_packets) and the format
  // context arguments below are not used (may be null). Errors as create's.
  static platform::Result<AacStream> create_detached();

  AacStream(AacStream&&) noexcept;
  AacStream& operator=(AacStream&&) noexcept;
  AacStream(const AacStream&) = delete;
  AacStream& operator=(const AacStream&) = delete;
  ~AacStream();

  // Encodes the whole mix (one vector of 48 kHz float samples per channel; the first two channels
  // are read, a missing or shorter second channel is silence), flushes the encoder and writes every
  // packet through the muxer's interleaving write. The length is channel 0's; the last frame holds
  // the remaining samples. Frame presentation times are 0, chunk, 2 x chunk, ... samples.
  // No channel at all sends no frame but still flushes. Returns the first error.
  platform::Result<void> encode_all(std::span<const std::vector<float>> channels,
                                    AVFormatContext* out);

  // Encodes the next `n` samples of each channel (after those of earlier calls): every complete
  // frame is sent and its packets written; the remainder waits for the next call or finish.
  // Returns the first error.
  platform::Result<void> write(const float* left, const float* right, std::size_t n,
                               AVFormatContext* out);

  // Sends the samples still waiting as a last, shorter frame, flushes the encoder and writes every
  // packet. Call once, after the last write. Returns the first error.
  platform::Result<void> finish(AVFormatContext* out);

  // Writes every packet the encoder has ready (ends on EAGAIN or end of stream); a detached stream
  // keeps them.
  platform::Result<void> drain(AVFormatContext* out);

  // A detached stream: the packets kept so far, handed over (the stream keeps none).
  AacPackets take_packets();

  // An attached stream: writes `packets` (a detached stream's, made with the same settings) through
  // the muxer in order, with the stream index and time base this stream gives its own packets.
  // The packets are used up. Returns the first error.
  platform::Result<void> write_packets(AacPackets& packets, AVFormatContext* out);

  // The output stream (owned by the format context).
  AVStream* stream() const { return stream_; }
  // Samples per encoder frame (1024 when the encoder reports 0).
  int chunk_size() const;

private:
  AacStream() = default;
  void release();

  AVCodecContext* codec_ = nullptr;  // owned
  AVStream* stream_ = nullptr;       // owned by the export's format context; none when detached
  AVPacket* packet_ = nullptr;       // owned, reused for every packet
  // Samples waiting for a complete frame, and the presentation time of the next frame (samples).
  std::vector<float> pending_left_, pending_right_;
  std::int64_t next_pts_ = 0;
  AacPackets kept_;  // a detached stream's packets

  // The encoder alone, opened.
  static platform::Result<AacStream> open_encoder();
  // Writes one packet in the encoder's time base through the muxer as this stream's.
  platform::Result<void> write_packet(AVPacket* packet, AVFormatContext* out);
  // Sends one frame of the waiting samples and writes the packets that follow.
  platform::Result<void> send_pending(AVFormatContext* out);
};

}  // namespace skylume
