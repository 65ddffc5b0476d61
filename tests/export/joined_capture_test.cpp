// Captures whose clock jumps (joined with `cat`, or switched midway), exported from the file and
// from its Matroska copy: every frame shown once, in order, as a player shows them, and every
// click heard with its flash.
#include "compositor/src/export/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "compositor/src/media/audio.hpp"
#include "compositor/src/media/ffmpeg_log.hpp"
#include "compositor/src/media/remux.hpp"
#include "compositor/src/media/video_decoder.hpp"
#include "media_fixtures.hpp"
#include "platform/gpu/gpu.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::marked_capture;
using export_test::StreamKind;
using export_test::temp_dir;

class JoinedCapture : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

// Exports [0, end) s of `source` over a 320x180 picture at 30 fps; the exported file.
fs::path export_of(const fs::path& source, double end) {
  const fs::path out = temp_dir() / (source.filename().string() + "_export.mp4");
  ExportMultiRequest request;
  request.clips = {ExportClip{source.string(), "", 0, end, 0, true}};
  request.output_path = out.string();
  request.scene_json = export_test::full_frame_scene();
  request.options = ExportMultiOptions{320, 180, 30.0, {}, {}};
  auto result = run_export_multi(std::move(request));
  EXPECT_TRUE(result) << result.error().text();
  return out;
}

std::vector<int> from_to(int first, int last) {
  std::vector<int> frames;
  for (int n = first; n <= last; ++n) frames.push_back(n);
  return frames;
}

// The captures joined byte by byte, as `cat` joins them.
fs::path joined(const std::vector<fs::path>& parts, const std::string& name) {
  std::string bytes;
  for (const fs::path& p : parts) bytes += export_test::read_bytes(p);
  return export_test::cached_text(name, bytes);
}

// Each click's time less its flash's, in seconds (a click without its flash, or the other way
// round, is a failure).
std::vector<double> click_offsets(const fs::path& exported) {
  const std::vector<double> seen = export_test::marked_flash_onsets(exported);
  const std::vector<double> heard = export_test::click_onsets(export_test::decoded_left(exported));
  EXPECT_EQ(heard.size(), seen.size());
  std::vector<double> offsets;
  for (std::size_t i = 0; i < std::min(seen.size(), heard.size()); ++i) offsets.push_back(heard[i] - seen[i]);
  return offsets;
}

struct Row {
  std::string name;
  fs::path file;
  int last;                  // the files show frames 0 to `last`
  bool sound_placed = true;  // false: only kept together
  double asked_end = 0;      // the clip's end when not at the last frame's
  // The numbers of the pictures the file holds, in order, when some of 0 to `last` are missing
  // (dropped before encoding): each is shown from where FFmpeg's reading dates it.
  std::vector<int> pictures = {};
};

// 0 to `last` without `missing`.
std::vector<int> all_but(int last, const std::vector<int>& missing) {
  std::vector<int> kept;
  for (int n = 0; n <= last; ++n) {
    if (std::find(missing.begin(), missing.end(), n) == missing.end()) kept.push_back(n);
  }
  return kept;
}

// The number a decoded picture of a marked capture (64x36, or that scaled up k times) tells in the
// left half of its luma.
int marked_number(const AVFrame& picture) {
  const int k = std::max(picture.width / 64, 1);
  int code = 0;
  for (int band = 0; band < 3; ++band) {
    const double level = (picture.data[0][(6 + 12 * band) * k * picture.linesize[0] + 16 * k] - 16) / 25.0;
    const long k = std::lround(level);
    if (std::fabs(level - k) >= 0.3 || k < 0 || k > 7) return -1;
    code = code * 8 + static_cast<int>(k);
  }
  return code;
}

// The times FFmpeg's decoding gives a file's pictures, in the order it shows them, in seconds from
// the first (where the clock starts again at a join, going on from the picture before), the
// numbers they tell, and where each capture joined after the first starts among them.
struct Pictures {
  std::vector<double> times;
  std::vector<int> numbers;
  std::vector<std::size_t> joins;
};
Pictures ffmpeg_pictures(const fs::path& file) {
  Pictures pictures;
  std::vector<double>& times = pictures.times;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return pictures;
  const int video = avformat_find_stream_info(format, nullptr) >= 0
                        ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                        : -1;
  const AVCodec* codec =
      video >= 0 ? avcodec_find_decoder(format->streams[video]->codecpar->codec_id) : nullptr;
  AVCodecContext* decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder != nullptr && avcodec_parameters_to_context(decoder, format->streams[video]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    const double tb = av_q2d(format->streams[video]->time_base);
    const double period = 1 / av_q2d(format->streams[video]->r_frame_rate);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double carried = 0;  // where a join's clock starts again, it goes on from the picture before
    const auto receive = [&] {
      while (avcodec_receive_frame(decoder, frame) >= 0) {
        // The last picture, flushed without a time, follows the one before by a period.
        const bool dated = frame->best_effort_timestamp != AV_NOPTS_VALUE || times.empty();
        double t = dated ? frame->best_effort_timestamp * tb + carried : times.back() + period;
        if (!times.empty() && t < times.back() - 0.5) {
          const double step = times.size() > 1 ? times.back() - times[times.size() - 2] : period;
          carried += times.back() + step - t;
          t = times.back() + step;
          pictures.joins.push_back(times.size());
        }
        times.push_back(t);
        pictures.numbers.push_back(marked_number(*frame));
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == video && avcodec_send_packet(decoder, packet) >= 0) receive();
      av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  for (std::size_t i = 1; i < times.size(); ++i) times[i] -= times[0];
  if (!times.empty()) times[0] = 0;
  return pictures;
}

// What a row's file shows at each of its frames' times (0 to `last`, at 30 fps), when each
// flash (each whole second's first picture) is shown, and when its click is heard, as FFmpeg's
// reading dates its pictures. A capture's sound and picture were made in step: a click lies its
// second's length from its capture's first picture, whatever the picture before the flash.
struct Reading {
  std::vector<int> shown;
  std::vector<double> flashes;
  std::vector<double> clicks;
};
Reading as_ffmpeg_reads(const Row& row) {
  Reading reading;
  if (row.pictures.empty()) {
    reading.shown = from_to(0, row.last);
    for (int s = 0; s <= row.last / 30; ++s) reading.flashes.push_back(s);
    reading.clicks = reading.flashes;
    return reading;
  }
  const Pictures pictures = ffmpeg_pictures(row.file);
  const std::vector<double>& times = pictures.times;
  EXPECT_EQ(times.size(), row.pictures.size());
  std::size_t i = 0;
  for (int k = 0; k <= row.last; ++k) {
    while (i + 1 < std::min(times.size(), row.pictures.size()) && std::lround(times[i + 1] * 30) <= k) ++i;
    reading.shown.push_back(row.pictures[i]);
  }
  for (int k = 0; k <= row.last; ++k) {
    const int n = reading.shown[static_cast<std::size_t>(k)];
    if (n % 30 == 0 && (k == 0 || reading.shown[static_cast<std::size_t>(k) - 1] != n)) {
      reading.flashes.push_back(k / 30.0);
      // Where the capture holding that flash starts, and the number its first picture tells.
      const auto at = std::find(pictures.numbers.begin(), pictures.numbers.end(), n) - pictures.numbers.begin();
      std::size_t first = 0;
      for (const std::size_t join : pictures.joins) {
        if (join <= static_cast<std::size_t>(at)) first = join;
      }
      const double start = first < times.size() ? times[first] : 0.0;
      const int first_number = first < pictures.numbers.size() ? pictures.numbers[first] : 0;
      reading.clicks.push_back(start + (n - first_number) / 30.0);
    }
  }
  return reading;
}

// A copy of an MPEG-TS capture whose sound was made `seconds` late, stamped that much earlier: it
// starts `seconds` before its picture, in step with it.
fs::path leading_sound(const fs::path& capture, double seconds = 0.05) {
  const std::string ticks = std::to_string(std::lround(seconds * 90000));
  return export_test::cached_media(capture.stem().string() + "_leading_sound", "ts",
                                   {"-i", capture.string(), "-map", "0", "-c", "copy", "-bsf:a", "setts=ts=TS-" + ticks});
}

// A marked capture of `seconds` s whose sound starts `lead` s before its picture (silent until the
// picture starts).
fs::path capture_with_leading_sound(const std::string& stem, int first, int seconds, double lead,
                                    std::vector<std::string> args = {}) {
  const std::string delay = std::to_string(std::lround(lead * 1000));
  args.insert(args.end(), {"-af", "adelay=" + delay + ":all=1"});
  return leading_sound(marked_capture(stem, first, seconds, "mpegts", args), lead);
}

// The capture files of the tests below (described there).
std::vector<Row> jumping_captures() {
  const fs::path whole = marked_capture("marked6", 0, 6, "mpegts");
  const fs::path a = marked_capture("marked_a", 0, 2, "mpegts");
  const fs::path b = marked_capture("marked_b", 60, 2, "mpegts");
  const fs::path c = marked_capture("marked_c", 120, 2, "mpegts");
  // The second capture's stamps start where its muxer is told: 1.4 s plus the offset (the first
  // one's picture runs from 1.4213 s to 3.4213 s).
  const auto stepping_back = [&](double seconds, const std::string& name) {
    const std::string offset = std::to_string(3.4213 - seconds - 1.4);
    return joined({a, marked_capture(name, 60, 2, "mpegts", {"-output_ts_offset", offset})}, name + "_joined.ts");
  };
  // A source switched midway: the picture's clock jumps 20 s on at 4 s, the sound's at 4.5 s.
  const auto switched_at_4 = [](StreamKind k, double t, int) {
    const double jump = k == StreamKind::video ? 4.0 : 4.5;
    return t >= 1.4 + jump - 1e-3 ? 20.0 : 0.0;
  };
  // The same capture with B-frames (its pictures decoded out of order; lossless coding has none).
  const std::vector<std::string> bframes = {"-qp", "4", "-bf", "2", "-b_strategy", "0"};
  const fs::path whole_bframes = marked_capture("marked6_bframes", 0, 6, "mpegts", bframes);
  // An MPEG-PS of 8 s, GOP 12, whose pictures 100-109 and 151 were dropped before encoding.
  const auto dropped = [](const std::string& stem, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-g", "12", "-vf", "select='not(between(n\\,100\\,109))*not(eq(n\\,151))'",
                                     "-fps_mode", "passthrough"};
    args.insert(args.end(), more.begin(), more.end());
    return marked_capture(stem, 0, 8, "mpeg", args);
  };
  std::vector<int> missing = from_to(100, 109);
  missing.push_back(151);
  const std::vector<int> kept = all_but(239, missing);
  // An MPEG-PS at 25 fps (every picture of the 30 fps capture nearest each 25th of a second) joined
  // to one at 30 fps.
  const fs::path rate_change = joined(
      {marked_capture("marked_a4_25fps", 0, 4, "mpeg", {"-r", "25"}), marked_capture("marked_b4", 120, 4, "mpeg")},
      "joined_25_30fps.mpg");
  // A 2 s capture whose sound runs `overrun` s past its last picture, joined to the next.
  const auto overrunning = [&](double overrun, const std::string& name) {
    return joined({marked_capture(name, 0, 2, "mpegts", {"-af", "apad=pad_dur=" + std::to_string(overrun)}), b},
                  name + "_joined.ts");
  };
  // Two captures with B-frames, a 4 s one (GOP 15) and a 2 s one whose sound starts `lead` s
  // before its picture.
  const auto leading_join = [&](double lead, const std::string& name) {
    const fs::path first =
        marked_capture("marked_a4_gop15_bf3", 0, 4, "mpegts", {"-qp", "4", "-bf", "3", "-b_strategy", "0", "-g", "15"});
    return joined({first, capture_with_leading_sound(name, 120, 2, lead, bframes)}, name + "_joined.ts");
  };
  return {
      {"switched source", export_test::restamped_ts(whole, "switched.ts", switched_at_4), 179, true, 26.0},
      {"switched source with B-frames", export_test::restamped_ts(whole_bframes, "switched_bframes.ts", switched_at_4),
       179, true, 26.0},
      {"switched source with B-frames, in decoding order",
       export_test::restamped_ts(whole_bframes, "switched_bframes_decoding.ts",
                                 [](StreamKind k, double t, int n) {
                                   return (k == StreamKind::video ? n >= 120 : t >= 1.4 + 4.5 - 1e-3) ? 20.0 : 0.0;
                                 }),
       179, true, 26.0},
      {"switched source with B-frames, restamped by FFmpeg",
       export_test::cached_media("switched_bframes_setts", "ts",
                                 {"-i", whole_bframes.string(), "-map", "0", "-c", "copy", "-bsf:v",
                                  "setts=pts=PTS+if(gte(PTS\\,4*90000)\\,20*90000\\,0):dts=DTS+if(gte(PTS\\,4*90000)\\,20*90000\\,0)",
                                  "-bsf:a",
                                  "setts=pts=PTS+if(gte(PTS\\,4.5*90000)\\,20*90000\\,0):dts=DTS+if(gte(PTS\\,4.5*90000)\\,20*90000\\,0)"}),
       179, true, 26.0},
      {"two captures with B-frames joined, the second 20 s on, the first's sound 0.5 s past its picture",
       joined({marked_capture("marked_a4_bframes_long_sound", 0, 4, "mpegts",
                              {"-qp", "4", "-bf", "2", "-b_strategy", "0", "-af", "apad=pad_dur=0.5"}),
               marked_capture("marked_b2_bframes_at20", 120, 2, "mpegts",
                              {"-qp", "4", "-bf", "2", "-b_strategy", "0", "-output_ts_offset", "20"})},
              "two_joined_bframes_at20.ts"),
       179},
      {"one MPEG-PS capture", marked_capture("marked4", 0, 4, "mpeg"), 119},
      {"one MPEG-PS capture, 320x180 with B-frames",
       marked_capture("marked4_bframes", 0, 4, "mpeg", {"-vf", "scale=320:180:flags=neighbor", "-bf", "2"}), 119},
      {"join 0.117 s back", stepping_back(0.117, "marked_b117"), 119},
      {"join 0.05 s back", stepping_back(0.05, "marked_b05"), 119},
      {"three joined", joined({a, b, c}, "three_joined.ts"), 179},
      {"three joined, sound from 0.05 s before to 0.2 s past each picture",
       joined({leading_sound(marked_capture("marked_a", 0, 2, "mpegts", {"-af", "adelay=50:all=1,apad=pad_dur=0.2"})),
               leading_sound(marked_capture("marked_b", 60, 2, "mpegts", {"-af", "adelay=50:all=1,apad=pad_dur=0.2"})),
               leading_sound(marked_capture("marked_c", 120, 2, "mpegts", {"-af", "adelay=50:all=1,apad=pad_dur=0.2"}))},
              "three_joined_leading_sound.ts"),
       179},
      {"three MPEG-PS joined",
       joined({marked_capture("marked_a", 0, 2, "mpeg"), marked_capture("marked_b", 60, 2, "mpeg"),
               marked_capture("marked_c", 120, 2, "mpeg")},
              "three_joined.mpg"),
       179},
      {"three 4 s MPEG-PS joined",
       joined({marked_capture("marked_a4", 0, 4, "mpeg"), marked_capture("marked_b4", 120, 4, "mpeg"),
               marked_capture("marked_c4", 240, 4, "mpeg")},
              "three_joined_4s.mpg"),
       359},
      {"three 4 s MPEG-PS joined with B-frames",
       joined({marked_capture("marked_a4_bframes", 0, 4, "mpeg", {"-bf", "2"}),
               marked_capture("marked_b4_bframes", 120, 4, "mpeg", {"-bf", "2"}),
               marked_capture("marked_c4_bframes", 240, 4, "mpeg", {"-bf", "2"})},
              "three_joined_4s_bframes.mpg"),
       359},
      {"three 4 s MPEG-PS joined, sound 0.2 s past each picture",
       joined({marked_capture("marked_a4", 0, 4, "mpeg", {"-af", "apad=pad_dur=0.2"}),
               marked_capture("marked_b4", 120, 4, "mpeg", {"-af", "apad=pad_dur=0.2"}),
               marked_capture("marked_c4", 240, 4, "mpeg", {"-af", "apad=pad_dur=0.2"})},
              "three_joined_4s_long_sound.mpg"),
       359},
      {"jumping at every packet",
       export_test::restamped_ts(whole, "jumping.ts", [](StreamKind, double, int n) { return 15.0 * n; }), 179,
       false},
      {"switched source with B-frames, switched as it was encoded (presentation and decoding stamps jump at "
       "different packets)",
       marked_capture("marked6_bframes_switched_encoding", 0, 6, "mpegts",
                      {"-qp", "4", "-bf", "2", "-b_strategy", "0", "-vf",
                       "settb=1/90000,setpts='(N/30+gte(N,120)*20)/TB'", "-af", "asetpts='PTS+gte(T,4.5)*20/TB'",
                       "-fps_mode", "passthrough"}),
       179},
      {"MPEG-PS missing pictures", dropped("marked8_dropped", {}), 239, true, 0, kept},
      {"MPEG-PS with B-frames missing pictures", dropped("marked8_dropped_bframes", {"-bf", "2"}), 239, true, 0, kept},
      {"join whose second sound leads its picture by 0.3 s", leading_join(0.3, "marked_b_lead03"), 179},
      {"join whose second sound leads its picture by 1.2 s", leading_join(1.2, "marked_b_lead12"), 179},
      {"MPEG-PS joined at 4 s from 25 to 30 fps", rate_change, 239, true, 0, ffmpeg_pictures(rate_change).numbers},
      {"first sound 1.0 s past its picture", overrunning(1.0, "marked_a_overrun10"), 119},
      {"first sound 1.2 s past its picture", overrunning(1.2, "marked_a_overrun12"), 119},
  };
}

// The file and its Matroska copy.
std::vector<fs::path> file_and_copy(const fs::path& file) {
  const fs::path copy = temp_dir() / (file.stem().string() + "_copy.mkv");
  auto remuxed = remux_to_matroska(file.string(), copy.string());
  EXPECT_TRUE(remuxed) << remuxed.error().text();
  if (!remuxed) return {file};
  return {file, copy};
}

// Capture files whose clock jumps, each exported from the file and from its copy: frames 0 to
// `last` each once, in order, and each click within 5 ms of its flash (or, where the file leaves
// no way of telling where its sound lay, all of them at one distance from their flashes, as
// FFmpeg's tools put them):
// - a capture whose source was switched, its picture's clock jumping 20 s on at 4 s and its
//   sound's at 4.5 s: both streams take the one move, and a clip asked to the container's end
//   (26 s: its stamps span that) ends with the last frame; the same with B-frames, its pictures'
//   clock jumping at the first picture shown from 4 s on, or at the first decoded from there, or
//   restamped so by FFmpeg's setts (which rewrites the clock references too);
// - two captures with B-frames joined, the second made 20 s on (its muxer's offset), the first's
//   sound running 0.5 s past its picture: the second's sound used to follow the first's, its
//   clicks 0.52 s late (the sound that overlaps is cut out, the first's past the join);
// - two captures joined with `cat` whose second steps back 0.117 s from where the picture was
//   going (the sound 0.144 s): the picture used to keep its stamps while the sound moved, two
//   frames lost and the clicks 131 ms late; the copy showed every third frame twice;
// - the same stepping back 0.05 s: the copy repeated frames;
// - three captures joined: each join's sound overlaps the next (the first's past its last
//   picture, the next one's priming before its first), which used to be queued, 27 ms more
//   lateness per join; it is cut out; the same with each sound starting 0.05 s before its picture
//   and running 0.2 s past it (the clicks used to be 0.22 and 0.44 s late after the joins);
// - one MPEG-PS capture (most pictures without a presentation stamp, in packets they share): its
//   last half second used to be cut (FFmpeg's length of its picture counts to its last stamped
//   one); the same at 320x180 with B-frames;
// - three MPEG-PS captures joined (most pictures without a presentation stamp): the last frame
//   used to be lost and the copy refused; of 4 s each, the MP2 sound running 8 ms past each
//   capture's picture, and 0.2 s past (the clicks used to be 0.2 and 0.4 s late after the joins);
//   with B-frames, FFmpeg giving a key frame of the second capture the stamp of a B-frame shown
//   two frames before it (the copy and paused views used to show frames 182-199 two frames early);
// - a hostile file whose clock jumps 15 s on at every packet of each stream: the sound used to
//   lie 45 s away from its picture;
// - the switched source with B-frames switched as it was encoded, its pictures' presentation
//   stamps crossing the jump packets before their decoding stamps: the export used to hold frame
//   119 to the end;
// - 8 s MPEG-PS captures missing pictures 100-109 and 151 (with and without B-frames), every
//   picture where FFmpeg's reading dates it: the export used to end at 7.633 s and paused views
//   to show the pictures past the gap up to 11 frames late;
// - two captures joined, the second's sound starting 0.3 s and 1.2 s before its picture (that
//   sound crossing the join first): the pictures used to follow the sound's move, 1.2 s late;
// - a first capture whose sound runs 1.0 s and 1.2 s past its last picture: the next capture's
//   sound used to be cut by a second instead, its clicks lost or 204 ms late;
// - an MPEG-PS at 25 fps joined to one at 30 fps, every picture where FFmpeg's reading puts it
//   (paused views used to show the pictures up to 3 frames late, then up to 9 early), the second
//   capture's clicks with its pictures (4.0733 s on, its flashes shown at the frame before).
TEST_F(JoinedCapture, EveryFrameOnceAndEveryClickWithItsFlash) {
  for (const Row& row : jumping_captures()) {
    SCOPED_TRACE(row.name);
    const Reading reading = as_ffmpeg_reads(row);
    for (const fs::path& file : file_and_copy(row.file)) {
      SCOPED_TRACE(file.filename().string());
      const fs::path out = export_of(file, row.asked_end > 0 ? row.asked_end : (row.last + 1) / 30.0);
      const std::vector<int> frames = export_test::marked_frame_numbers(out);
      EXPECT_EQ(frames, reading.shown) << "first differs at output frame "
                                       << std::mismatch(frames.begin(), frames.end(), reading.shown.begin(),
                                                        reading.shown.end()).first - frames.begin();
      const std::vector<double> offsets = click_offsets(out);
      ASSERT_EQ(offsets.size(), static_cast<std::size_t>((row.last + 1) / 30));
      ASSERT_EQ(reading.flashes.size(), offsets.size());
      // A flash shown off its click's time (a picture after missing ones, or one of another rate,
      // shown from the nearest frame) is that far from its click.
      const auto expected = [&](std::size_t i) {
        if (!row.sound_placed) return offsets[0];
        return reading.clicks[i] - std::round(reading.flashes[i] * 30) / 30;
      };
      if (!row.sound_placed) {
        EXPECT_LT(std::fabs(offsets[0]), 0.3);
      }
      for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_NEAR(offsets[i], expected(i), 0.005) << "click " << i;
    }
  }
}

// The same files paused at each frame's time in a shuffled order, as a view seeks: the frame the
// export shows there (the paused view of the switched source carried on; the export used not to;
// the paused view of an MPEG-PS capture with B-frames showed most pictures up to 3 frames early,
// FFmpeg dating those after a seek from the ones it read before them).
TEST_F(JoinedCapture, APausedViewShowsTheExportsFrames) {
  auto device = gpu::create_device(gpu::AdapterKind::software);
  ASSERT_TRUE(device) << device.error().text();
  for (const Row& row : jumping_captures()) {
    SCOPED_TRACE(row.name);
    const std::vector<int> expected = as_ffmpeg_reads(row).shown;
    std::vector<int> order = from_to(0, row.last);
    std::mt19937 shuffle(77);
    std::shuffle(order.begin(), order.end(), shuffle);
    for (const fs::path& file : file_and_copy(row.file)) {
      SCOPED_TRACE(file.filename().string());
      auto decoder = VideoDecoder::open(file.string(), *device, 1);
      ASSERT_TRUE(decoder) << decoder.error().text();
      for (const int n : order) {
        auto shown = decoder->seek_to(n / 30.0);
        ASSERT_TRUE(shown && *shown) << "frame " << n;
        EXPECT_EQ(marked_number(*decoder->current_picture()), expected[n]);
      }
    }
  }
}

// Copying and reading captures joined with `cat` prints none of FFmpeg's warnings about their
// joins (its MPEG-TS reader flags each join's first packet "Packet corrupt", and the stamps going
// back "out of order", though nothing is lost there).
TEST(JoinedCaptureLog, TheJoinsAreCarriedOnWithoutAWord) {
  install_ffmpeg_log();
  av_log_set_level(ffmpeg_log_level());  // another test of this program may have changed it
  ASSERT_EQ(ffmpeg_log_level(), AV_LOG_WARNING);
  const fs::path file =
      joined({marked_capture("marked_a", 0, 2, "mpegts"), marked_capture("marked_b", 60, 2, "mpegts")}, "two_joined.ts");
  testing::internal::CaptureStderr();
  auto remuxed = remux_to_matroska(file.string(), (temp_dir() / "two_joined_copy.mkv").string());
  auto decoded = decode_audio_range(file.string(), 0, 4);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(remuxed) << remuxed.error().text();
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(printed, "");
}


// Two captures joined with `cat`, the second written on other stream ids: its streams appear only
// as the file is read, and the copy leaves them out as FFmpeg's copy does. It says so, naming them
// and why: written as another program (PIDs 0x200 and 0x201), or in the same program on PIDs 0x300
// and 0x301 after a 2 s capture (the probe then finds the streams without describing them: the
// copy used to say the file stopped before describing them). A join on the same ids leaves
// nothing out.
TEST_F(JoinedCapture, StreamsACopyLeavesOutAreNamed) {
  const struct {
    std::string name;
    fs::path first;
    fs::path second;
    std::string ids[2];
  } cases[] = {
      {"joined_other_ids", marked_capture("marked_a6", 0, 6, "mpegts"),
       marked_capture("marked_b_other_ids", 180, 2, "mpegts",
                      {"-mpegts_start_pid", "0x200", "-mpegts_pmt_start_pid", "0x1100", "-mpegts_service_id", "2"}),
       {"0x200", "0x201"}},
      {"joined_other_stream_ids", marked_capture("marked_a", 0, 2, "mpegts"),
       marked_capture("marked_b_stream_ids", 60, 2, "mpegts", {"-streamid", "0:0x300", "-streamid", "1:0x301"}),
       {"0x300", "0x301"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = joined({c.first, c.second}, c.name + ".ts");
    auto remuxed = remux_to_matroska(file.string(), (temp_dir() / (c.name + "_copy.mkv")).string());
    ASSERT_TRUE(remuxed) << remuxed.error().text();
    EXPECT_EQ(remuxed->streams, 2u);
    ASSERT_EQ(remuxed->warnings.size(), 1u);
    const std::string& warning = remuxed->warnings[0];
    EXPECT_NE(warning.find("2 piste(s) de " + file.string() + " apparue(s) en cours de fichier"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("piste 2 (vidéo h264, id " + c.ids[0] + ", 60 paquet(s))"), std::string::npos) << warning;
    EXPECT_NE(warning.find("(son aac, id " + c.ids[1] + ", "), std::string::npos) << warning;
  }

  const fs::path same_ids = joined({cases[0].first, marked_capture("marked_b", 60, 2, "mpegts")}, "joined_same_ids.ts");
  auto whole = remux_to_matroska(same_ids.string(), (temp_dir() / "joined_same_ids_copy.mkv").string());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->warnings.empty()) << whole->warnings[0];
}

// The earliest and latest presentation time of each video and audio stream of a file, in seconds,
// in stream order.
std::vector<std::pair<double, double>> stream_spans(const fs::path& file) {
  std::vector<std::pair<double, double>> spans;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return spans;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    spans.assign(ctx->nb_streams, {1e9, -1e9});
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
      if (pkt->pts != AV_NOPTS_VALUE) {
        const double t = pkt->pts * av_q2d(ctx->streams[pkt->stream_index]->time_base);
        auto& span = spans[pkt->stream_index];
        span = {std::min(span.first, t), std::max(span.second, t)};
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&ctx);
  return spans;
}

// A capture whose stamps step back and forth on alternate packets (every other packet of each
// stream stamped `step` early): the copy keeps each stream where FFmpeg's copy keeps it, over
// the capture's 6 s, rather than carrying a clock move at every step back.
TEST_F(JoinedCapture, StampsSteppingBackAndForthKeepTheCopysStreamsTogether) {
  const fs::path whole = marked_capture("marked6", 0, 6, "mpegts");
  for (const double step : {0.09, 0.11}) {
    SCOPED_TRACE(step);
    const fs::path file = export_test::restamped_ts(whole, "back_and_forth_" + std::to_string(step) + ".ts",
                                                    [step](StreamKind, double, int n) { return n % 2 ? -step : 0.0; });
    const fs::path copy = temp_dir() / ("back_and_forth_" + std::to_string(step) + "_copy.mkv");
    auto remuxed = remux_to_matroska(file.string(), copy.string());
    ASSERT_TRUE(remuxed) << remuxed.error().text();
    const fs::path theirs = temp_dir() / ("back_and_forth_" + std::to_string(step) + "_ffmpeg.mkv");
    export_test::ffmpeg({"-i", file.string(), "-c", "copy", theirs.string()});
    // FFmpeg's copy starts at 0 where ours keeps the capture's times: both from the first picture.
    const auto ours = stream_spans(copy);
    const auto reference = stream_spans(theirs);
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_EQ(reference.size(), 2u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(ours[i].first - ours[0].first, reference[i].first - reference[0].first, 0.05);
      EXPECT_NEAR(ours[i].second - ours[0].first, reference[i].second - reference[0].first, 0.15);
    }
    // And the export of the copy shows the frames the file's export shows.
    EXPECT_EQ(export_test::marked_frame_numbers(export_of(copy, 6.0)),
              export_test::marked_frame_numbers(export_of(file, 6.0)));
  }
}

// The longest run of samples quieter than -60 dB in [from, to) s of `samples` (48 kHz), in
// seconds, and where it starts.
std::pair<double, double> longest_quiet(const std::vector<float>& samples, double from, double to) {
  std::pair<double, double> longest{0.0, 0.0};
  std::size_t run = 0;
  const auto last = std::min(samples.size(), static_cast<std::size_t>(to * 48000));
  for (auto i = static_cast<std::size_t>(from * 48000); i < last; ++i) {
    run = std::fabs(samples[i]) < 1e-3f ? run + 1 : 0;
    if (run / 48000.0 > longest.first) longest = {run / 48000.0, (i + 1 - run) / 48000.0};
  }
  return longest;
}

// A 2 s capture of a continuous tone (MPEG-TS, H.264 + AAC), its sound starting `sound_lead` s
// before its picture, as a recorder that opens the microphone first writes it; `args` go to ffmpeg
// before the output.
fs::path tone_capture(const std::string& stem, double sound_lead, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {
      "-itsoffset", std::to_string(sound_lead), "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=30:d=2", "-f", "lavfi",
      "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(2 + sound_lead), "-af", "volume=0.5",
      "-c:v", "libx264", "-qp", "0", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"};
  all.insert(all.end(), args.begin(), args.end());
  return export_test::cached_media(stem, "ts", all);
}

// Two such captures joined, the second's sound starting before its picture: its first part
// overlaps the first capture's end and is cut out; the tone goes on through the join without
// silence (2 ms at most: the copy's sound, cut between two of its packets, dips for a millisecond
// there), in the export of the file and of its copy: the second's sound 0.3 s early (it used to
// fall silent 25-32 ms there; 4.2 ms after a first capture with B-frames), 1.2 s early (10 ms),
// and 0.3 s early after a first capture whose sound starts 0.5 s after its picture (17.7-20 ms).
TEST_F(JoinedCapture, AJoinWhoseSoundLeadsItsPictureKeepsTheSoundWhole) {
  const std::vector<std::string> bframes = {"-qp", "4", "-bf", "3", "-b_strategy", "0", "-g", "15"};
  // The same, its sound starting 0.5 s after its picture (the tone's first half second cut, its
  // stamps kept).
  std::vector<std::string> late_bframes = bframes;
  late_bframes.insert(late_bframes.end(), {"-af", "volume=0.5,atrim=start=0.5"});
  const struct {
    std::string name;
    fs::path first;
    double lead;        // the second capture's sound before its picture, in seconds
    double sound_from;  // where the first capture's sound starts
  } cases[] = {
      {"tone_joined", tone_capture("tone_a", 0.0), 0.3, 0.0},
      {"tone_joined_bframes", tone_capture("tone_a_bframes", 0.0, bframes), 0.3, 0.0},
      {"tone_joined_bframes_lead12", tone_capture("tone_a_bframes", 0.0, bframes), 1.2, 0.0},
      {"tone_joined_late_bframes", tone_capture("tone_a_late_bframes", 0.0, late_bframes), 0.3, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lead = std::to_string(std::lround(c.lead * 10));
    const fs::path file = joined({c.first, tone_capture("tone_b_lead" + lead, c.lead)}, c.name + ".ts");
    for (const fs::path& source : file_and_copy(file)) {
      SCOPED_TRACE(source.filename().string());
      const std::vector<float> heard = export_test::decoded_left(export_of(source, 4.0));
      const auto [quiet, at] = longest_quiet(heard, c.sound_from + 0.1, 3.9);
      EXPECT_LT(quiet, 0.002) << "silent from " << at << " s";
    }
  }
}

}  // namespace
