// The clock of a file that allows jumps, carried on packet by packet as FFmpeg's tools carry it.
#include "compositor/src/media/continuous_clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace {

// Packets of a two-stream file (0: video, 1: audio) in 1/1000 s ticks: stream, dts, duration; and
// the dts each is carried to.
struct ClockCase {
  const char* name;
  const char* format;
  std::vector<std::array<std::int64_t, 3>> packets;
  std::vector<std::int64_t> carried;
  bool moved;
  bool decoding_stamps = true;  // false: the packets tell their presentation stamps only
};

TEST(ContinuousClock, CarriesAJumpingClockOnAsFfmpegsToolsDo) {
  const std::vector<ClockCase> cases = {
      {"a join: both streams take the move the first to jump made, an audio packet of the first capture read "
       "after the video's jump keeps its time",
       "mpegts",
       {{0, 1400, 33}, {1, 1400, 21}, {0, 1700, 33}, {1, 1700, 21}, {0, 1400, 33}, {1, 1721, 21}, {1, 1400, 21},
        {0, 1433, 33}},
       {1400, 1400, 1700, 1700, 1733, 1721, 1733, 1766},
       true},
      {"a join where the sound runs 0.2 s past the picture: the next sound takes the picture's move, 0.2 s "
       "behind its last packet, and goes on from there",
       "mpegts",
       {{0, 1400, 33}, {1, 1400, 100}, {0, 1433, 33}, {1, 1500, 100}, {1, 1600, 66}, {0, 1400, 33}, {1, 1400, 100},
        {1, 1500, 100}, {0, 1433, 33}},
       {1400, 1400, 1433, 1500, 1600, 1466, 1466, 1566, 1499},
       true},
      {"a jump forward of more than 10 s is carried on too", "mpegts",
       {{0, 1000, 33}, {0, 1033, 33}, {0, 21000, 33}, {0, 21033, 33}}, {1000, 1033, 1066, 1099}, true},
      {"a join stepping back 0.117 s: the picture is carried on, the sound (0.148 s back) takes its move and "
       "overlaps its last packet",
       "mpegts",
       {{0, 1000, 33}, {1, 990, 21}, {0, 1033, 33}, {1, 1011, 21}, {0, 949, 33}, {1, 1032, 21}, {1, 905, 21},
        {0, 982, 33}},
       {1000, 990, 1033, 1011, 1066, 1032, 1022, 1099},
       true},
      {"a stream starting more than 10 s from the last packet read on the moved clock starts beside it",
       "mpegts",
       {{0, 1000, 33}, {0, 21000, 33}, {1, 40000, 21}, {1, 40021, 21}},
       {1000, 1033, 1033, 1054},
       true},
      {"decoding stamps stepping back under 0.1 s are carried on, a jump forward under 10 s stays", "mpegts",
       {{0, 1000, 33}, {0, 950, 33}, {0, 5000, 33}}, {1000, 1033, 5083}, true},
      {"stamps stepping back and forth on alternate packets keep their place: each move is undone at the packet "
       "back on the way the stream went before it",
       "mpegts",
       {{0, 1000, 33}, {0, 943, 33}, {0, 1066, 33}, {0, 1009, 33}, {0, 1132, 33}},
       {1000, 1033, 1066, 1099, 1132},
       false},
      {"presentation stamps alone stepping back under 0.1 s stay (pictures reordered)", "mpegts",
       {{0, 1000, 33}, {0, 950, 33}, {0, 5000, 33}}, {1000, 950, 5000}, false, false},
      {"a format that keeps one clock keeps its stamps", "matroska",
       {{0, 5000, 33}, {0, 1000, 33}}, {5000, 1000}, false},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* format = avformat_alloc_context();
    ASSERT_NE(format, nullptr);
    format->iformat = av_find_input_format(c.format);
    ASSERT_NE(format->iformat, nullptr);
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      AVStream* stream = avformat_new_stream(format, nullptr);
      stream->time_base = AVRational{1, 1000};
      stream->codecpar->codec_type = type;
    }
    skylume::ContinuousClock clock(format);
    EXPECT_EQ(clock.active(), std::string(c.format) == "mpegts");
    AVPacket* packet = av_packet_alloc();
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      packet->stream_index = static_cast<int>(c.packets[i][0]);
      packet->pts = c.packets[i][1];
      packet->dts = c.decoding_stamps ? packet->pts : AV_NOPTS_VALUE;
      packet->duration = c.packets[i][2];
      clock.carry(packet);
      if (c.decoding_stamps) {
        EXPECT_EQ(packet->dts, c.carried[i]) << "packet " << i;
      }
      EXPECT_EQ(packet->pts, c.carried[i]) << "packet " << i;
    }
    EXPECT_EQ(clock.moved(), c.moved);
    const skylume::ContinuousClock::State kept = clock.state();
    clock.reset();
    EXPECT_FALSE(clock.moved());
    clock.restore(kept);
    EXPECT_EQ(clock.moved(), c.moved);
    av_packet_free(&packet);
    format->iformat = nullptr;
    avformat_free_context(format);
  }
}

}  // namespace
