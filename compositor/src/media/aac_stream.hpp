#pragma once
// The audio track of the video export: an FFmpeg "aac" encoder at 48 kHz stereo (planar float,
// 128 kb/s), the output stream it feeds in the export's muxer, and the packet it reuses.
//
// Calling order in the export: allocate the output format context and add the video stream, then
// AacStream::create (so the AAC stream is the second stream), open the output and write the header,
// write the video, call encode_all once with the finished mix, then write the trailer.
//
// Thread-safety: made, used and released on the export's worker thread only.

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

class AacStream {
public:
  // Builds and opens the encoder and adds its stream to `out` (which keeps owning the stream).
  // Errors: "encodeur aac introuvable", "aac avcodec_alloc_context3", "aac avformat_new_stream",
  // "aac av_packet_alloc", or an av_check error labelled "aac avcodec_open2" /
  // "aac parameters_from_context".
  static platform::Result<AacStream> create(AVFormatContext* out);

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

  // Writes every packet the encoder has ready (ends on EAGAIN or end of stream).
  platform::Result<void> drain(AVFormatContext* out);

  // The output stream (owned by the format context).
  AVStream* stream() const { return stream_; }
  // Samples per encoder frame (1024 when the encoder reports 0).
  int chunk_size() const;

private:
  AacStream() = default;
  void release();

  AVCodecContext* codec_ = nullptr;  // owned
  AVStream* stream_ = nullptr;       // owned by the export's format context
  AVPacket* packet_ = nullptr;       // owned, reused for every packet
};

}  // namespace skylume
