#pragma once
// Presentation stamps for the pictures of a stream copy that come without one.
//
// An MPEG-PS video states the presentation stamp of few of its pictures (those starting a packet
// of the container) and leaves the others to be worked out from their decoding order; a copy into
// Matroska must date every block. Such a picture is shown when the next picture that is not a
// B-frame (its presentation stamp differs from its decoding stamp, or is unknown) is decoded: its
// presentation stamp is that picture's decoding stamp, as FFmpeg's own generation of presentation
// stamps works it out. The last pictures of the stream, with none after them, are shown their
// own length after the last decoding stamp.
//
// When a stream packs several pictures into one container packet, FFmpeg stamps the first picture
// starting in that packet with the packet's stamps, even when they belong to another picture of it
// (a key frame shown after two B-frames may get the stamp of the first of them, shown earlier),
// and dates the pictures that follow from it. Such a stream's pictures are decoded one frame's
// length apart: a picture sharing a packet is given at least the decoding stamp before it plus its
// length (a B-frame, shown as it is decoded, takes it as its presentation stamp too), and a
// stamped picture that is not a B-frame is shown no earlier than the next such picture is decoded.
//
// The packets of a video stream are held from its first packet without a presentation stamp (but
// with a decoding one), or in a stream sharing packets from a stamped picture that is not a
// B-frame, until each is dated, and handed back in their order; other packets pass straight
// through. At most a group of pictures is held.
//
// Thread-safety: one per copy, used on one thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace skylume {

struct PacketRelease {
  void operator()(AVPacket* packet) const;
};
using OwnedPacket = std::unique_ptr<AVPacket, PacketRelease>;

class PresentationStamps {
public:
  // For the streams `format` has now (the video ones are watched).
  explicit PresentationStamps(const AVFormatContext* format);

  // Takes the contents of `packet` (left empty) and appends to `ready` the packets now dated, in
  // their order within their stream. Null `ready` entries never appear; an allocation failure
  // gives false with `packet` left as it was.
  bool push(AVPacket* packet, std::vector<OwnedPacket>& ready);
  // At the end of the input: dates and hands back what is still held.
  void finish(std::vector<OwnedPacket>& ready);

private:
  struct Stream {
    bool video = false;
    std::deque<OwnedPacket> held;
    std::int64_t last_dts = 0;  // the latest decoding stamp held
    bool shares_packets = false;  // a picture came without a container packet of its own
    std::optional<std::int64_t> decoded;  // the decoding stamp of the stream's last picture
    // A held stamped picture, not a B-frame, whose stamp waits for the next such picture's
    // decoding stamp (the packets from it on stay held).
    AVPacket* checked = nullptr;
  };
  void release_dated(Stream& s, std::vector<OwnedPacket>& ready);
  std::vector<Stream> streams_;
};

}  // namespace skylume
