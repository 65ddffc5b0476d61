#include "compositor/src/media/remux.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/presentation_stamps.hpp"
#include "compositor/src/media/remux_timing.hpp"
#include "media_fixtures.hpp"
#include "remux_sources.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using export_test::ffmpeg;

// The first `fraction` of a 30 s MPEG-TS capture (H.264 and AAC), as a capture cut short leaves it.
fs::path truncated_capture(double fraction) {
  const std::string whole = export_test::read_bytes(export_test::marked_capture("marked30", 0, 30, "mpegts"));
  const auto size = static_cast<std::size_t>(static_cast<double>(whole.size()) * fraction);
  return export_test::cached_text("cut_" + std::to_string(size) + ".ts", whole.substr(0, size));
}
using export_test::probe_streams;
using export_test::read_bytes;
using export_test::temp_dir;
using skylume::kNotRegularFile;
using skylume::remux_to_matroska;

// The probe lines of the streams a remux keeps, and the packets they hold.
std::vector<std::string> kept_streams(const std::vector<std::string>& probe, std::uint64_t* packets) {
  std::vector<std::string> kept;
  *packets = 0;
  for (const auto& line : probe) {
    const auto comma = line.find(',');
    const std::string type = line.substr(0, comma);
    if (type != "video" && type != "audio" && type != "subtitle") continue;
    kept.push_back(line);
    *packets += std::stoull(line.substr(comma + 1));
  }
  return kept;
}

// Fixtures are made once per build tree (they outlive the test processes) and on first use.
fs::path subtitles() {
  return export_test::cached_text(
      "subs.srt", "1\n00:00:00,000 --> 00:00:00,500\nbonjour\n\n2\n00:00:00,500 --> 00:00:01,000\nau revoir\n");
}

// Video, audio, subtitles and an attachment (a kind the remux drops).
fs::path av_subs() {
  return export_test::cached_media(
      "av_subs", "mkv",
      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1", "-i",
       subtitles().string(), "-attach", subtitles().string(), "-metadata:s:t", "mimetype=text/plain", "-map", "0",
       "-map", "1", "-map", "2", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "srt"});
}

// A timecode track is a data stream with one packet.
fs::path with_timecode() {
  return export_test::cached_media("timecode", "mov",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-f", "lavfi", "-i",
                                    "sine=d=1", "-c:v", "mpeg4", "-c:a", "aac", "-timecode", "00:00:00:00"});
}

// Input streams 0 video, 1 data, 2 audio.
fs::path video_data_audio() {
  return export_test::cached_media(
      "video_data_audio", "mov",
      {"-i", with_timecode().string(), "-map", "0:v", "-map", "0:d", "-map", "0:a", "-c", "copy"});
}

// A subtitle codec that Matroska cannot hold.
fs::path mov_text_subtitles() {
  return export_test::cached_media("mov_text", "mp4",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-i", subtitles().string(),
                                    "-c:v", "mpeg4", "-c:s", "mov_text"});
}

// IVF: a 32-byte file header, then per frame a 12-byte header (32-bit little-endian size, 64-bit
// time) and the frame's bytes.
fs::path vp8_ivf() {
  return export_test::cached_media("vp8", "ivf",
                                   {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-c:v", "libvpx",
                                    "-deadline", "realtime"});
}

fs::path data_only() {
  return export_test::cached_media("data_only", "mov", {"-i", with_timecode().string(), "-map", "0:d", "-c", "copy"});
}

class Remux : public ::testing::Test {
protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

  static fs::path out(const std::string& name) {
    const fs::path p = temp_dir() / "out" / name;
    fs::create_directories(p.parent_path());
    return p;
  }
};

TEST_F(Remux, CopiesVideoAudioAndSubtitleStreamsPacketForPacket) {
  struct Case {
    fs::path input;
    std::vector<std::string> types;  // of the output streams, in order
  };
  const Case cases[] = {
      // The attachment is dropped.
      {av_subs(), {"video", "audio", "subtitle"}},
      // Input streams 0 video, 1 data, 2 audio: output streams 0 and 1; the data packet is not counted.
      {video_data_audio(), {"video", "audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto input_probe = export_test::count_packets(c.input);
    ASSERT_GT(input_probe.size(), c.types.size()) << "the fixture holds a stream of a dropped kind";
    std::uint64_t expected_packets = 0;
    const auto expected_streams = kept_streams(input_probe, &expected_packets);

    const fs::path output = out(c.input.filename().string() + ".mkv");
    auto result = remux_to_matroska(c.input.string(), output.string());
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->streams, c.types.size());
    EXPECT_EQ(result->packets, expected_packets);
    EXPECT_GE(result->wallS, 0.0);

    // ffprobe reads a Matroska file with every packet back, stream by stream, in input order.
    auto expected_probe = expected_streams;
    expected_probe.push_back("\"matroska,webm\"");
    EXPECT_EQ(probe_streams(output), expected_probe);
    ASSERT_EQ(expected_streams.size(), c.types.size());
    for (std::size_t i = 0; i < c.types.size(); ++i)
      EXPECT_EQ(expected_streams[i].rfind(c.types[i] + ",", 0), 0u) << expected_streams[i];
  }
}

// The copy states the recording's frame rate (Matroska's default duration): without it a reader
// estimates one from the millisecond stamps (125/2 for 60 fps). A copy of such a copy keeps the
// recording's rate too.
TEST_F(Remux, TheCopyStatesTheRecordingsFrameRate) {
  for (const std::string rate : {"24", "30", "60", "30000/1001"}) {
    SCOPED_TRACE(rate);
    const fs::path source = export_test::cached_media(
        "remux_rate", "mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=" + rate + ":d=1", "-c:v", "mpeg4"});
    const std::string stated = (rate.find('/') == std::string::npos ? rate + "/1" : rate);
    const fs::path copy = out("rate.mkv"), again = out("rate_again.mkv");
    ASSERT_TRUE(remux_to_matroska(source.string(), copy.string()));
    ASSERT_TRUE(remux_to_matroska(copy.string(), again.string()));
    for (const fs::path& file : {copy, again}) {
      std::string probed;
      export_test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=avg_frame_rate,r_frame_rate", "-of", "csv=p=0", file.string()},
                       &probed);
      EXPECT_EQ(probed, stated + "," + stated + "\n") << file;
    }
  }
}

TEST_F(Remux, RefusesAnOutputThatIsItsInput) {
  const fs::path dir = temp_dir() / "self";
  fs::create_directories(dir);
  const fs::path input = dir / "rec.mkv";
  std::ofstream(input) << "pas une vidéo\n";
  fs::create_symlink(input, dir / "link.mkv");
  fs::create_hard_link(input, dir / "hard.mkv");
  const std::string before = read_bytes(input);

  const std::string outputs[] = {
      input.string(),                      // the same text
      (dir / "." / "rec.mkv").string(),    // another spelling
      dir.string() + "//rec.mkv",          // a doubled separator
      (dir / "link.mkv").string(),         // a symbolic link to the input
      (dir / "hard.mkv").string(),         // a hard link to the input
  };
  for (const auto& output : outputs) {
    SCOPED_TRACE(output);
    auto result = remux_to_matroska(input.string(), output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "remux : entrée et sortie identiques (" + input.string() +
                                         ") — le caller doit passer un chemin temporaire");
    EXPECT_EQ(read_bytes(input), before);
  }
  // Case matters on this file system: another name is another file (the remux goes on and fails
  // on this input, which is not a recording).
  auto other = remux_to_matroska(input.string(), (dir / "REC.mkv").string());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text().rfind("remux : impossible d'ouvrir " + input.string() + " : ", 0), 0u)
      << other.error().text();
  EXPECT_EQ(read_bytes(input), before);
}

// Every refusal names the input and says why in words (then the failed step, for a report); none
// leaves anything beside the output.
TEST_F(Remux, RefusalsNameTheInputAndSayWhy) {
  struct Case {
    std::string input;
    std::string output;
    std::string text;
    bool output_created;  // no failure leaves anything at the output path
  };
  const std::string missing = (temp_dir() / "missing.mkv").string();
  const std::string data_only = ::data_only().string();
  const fs::path not_media = temp_dir() / "not_media.txt";
  std::ofstream(not_media) << "ceci n'est pas une vidéo\n";
  // A FIFO without a writer would block the open for ever: refused like a missing file.
  const fs::path fifo = temp_dir() / "fifo.mkv";
  if (!fs::exists(fifo)) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  const auto not_opened = [](const std::string& input, const std::string& cause, int status) {
    return "remux : impossible d'ouvrir " + input + " : " + cause + " — avformat_open_input a échoué (ret=" +
           std::to_string(status) + ")";
  };
  const std::string not_regular = "ce n'est pas un fichier ordinaire";
  const std::string cut_short = truncated_capture(0.002).string();
  const Case cases[] = {
      {cut_short, out("cut_short.mkv").string(),
       "remux : aucune piste de " + cut_short +
           " n'est décrite (le fichier s'arrête avant d'en dire la taille de l'image ou la fréquence du son : "
           "tronqué ?) — copie refusée",
       false},
      {fifo.string(), out("fifo.mkv").string(), not_opened(fifo.string(), not_regular, kNotRegularFile), false},
      {"/dev/zero", out("zero.mkv").string(), not_opened("/dev/zero", not_regular, kNotRegularFile), false},
      {missing, out("missing.mkv").string(), not_opened(missing, "le fichier n'existe pas", -2), false},
      {not_media.string(), out("not_media.mkv").string(),
       not_opened(not_media.string(),
                  "son contenu n'est pas une vidéo ni un son lisible (format inconnu ou fichier abîmé)", -1094995529),
       false},
      {data_only, out("data_only.mkv").string(), "remux : aucune piste vidéo/audio/sous-titre dans " + data_only,
       false},
      {std::string("a\0b.mkv", 7), out("nul_in.mkv").string(),
       "chemin d'entrée non convertible en CString: nul byte found in provided data at position: 1", false},
      {av_subs().string(), out("nul").string() + std::string("\0x.mkv", 6),
       "chemin de sortie non convertible en CString: nul byte found in provided data at position: " +
           std::to_string(out("nul").string().size()),
       false},
      {mov_text_subtitles().string(), out("mov_text.mkv").string(),
       "remux : la piste 1 (sous-titres mov_text) ne peut pas être copiée dans Matroska (" +
           mov_text_subtitles().string() + ") — copie refusée",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t before = std::distance(fs::directory_iterator(out("").parent_path()), fs::directory_iterator());
    auto result = remux_to_matroska(c.input, c.output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(fs::exists(c.output.c_str()), c.output_created);
    EXPECT_EQ(std::distance(fs::directory_iterator(out("").parent_path()), fs::directory_iterator()), before)
        << "a file left beside the output";
  }
}

// A capture cut in its first fraction of a second (its first 1 %: the sound's first frame never
// came, so the file never tells its rate): the picture is copied as FFmpeg's tools copy it, the
// sound left out and named in the warnings (it used to be refused with a bare ret=-22).
TEST_F(Remux, ACaptureCutShortCopiesWhatItDescribes) {
  const fs::path cut = truncated_capture(0.01);
  const fs::path copy = out("cut.mkv");
  auto result = remux_to_matroska(cut.string(), copy.string());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->streams, 1u);
  // Said, not only done: the sound left out is named.
  ASSERT_EQ(result->warnings.size(), 1u);
  EXPECT_NE(result->warnings[0].find("(son aac) de " + cut.string() + " non décrite"), std::string::npos)
      << result->warnings[0];
  const fs::path theirs = temp_dir() / "cut_by_ffmpeg.mkv";
  ffmpeg({"-i", cut.string(), "-c", "copy", theirs.string()});
  const std::vector<std::string> copied = export_test::count_packets(copy);
  EXPECT_EQ(copied, export_test::count_packets(theirs));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_NE(copied[0], "video,0");
}

TEST_F(Remux, AReadErrorInTheMiddleIsNotTheEnd) {
  // The second frame's header claims an impossible size: the demuxer fails there, after one packet
  // was copied. Finishing the file with that packet would report a cut-off copy as a whole one.
  std::string bytes = read_bytes(vp8_ivf());
  ASSERT_GT(bytes.size(), 64u);
  const auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const std::size_t first_size = u8(32) | u8(33) << 8 | u8(34) << 16 | u8(35) << 24;
  const std::size_t second = 32 + 12 + first_size;
  ASSERT_LT(second + 4, bytes.size());
  bytes.replace(second, 4, "\xf0\xff\xff\xff");
  const fs::path input = temp_dir() / "damaged.ivf";
  std::ofstream(input, std::ios::binary) << bytes;

  auto result = remux_to_matroska(input.string(), out("damaged.mkv").string());
  ASSERT_FALSE(result.has_value()) << result->packets << " packets reported as a complete copy";
  EXPECT_EQ(result.error().text().rfind("remux : lecture interrompue de " + input.string() + " : ", 0), 0u)
      << result.error().text();
  EXPECT_NE(result.error().text().find(" — av_read_frame a échoué (ret=-"), std::string::npos) << result.error().text();
  EXPECT_FALSE(fs::exists(out("damaged.mkv")));
}

// A write that fails part way (here the process's file size limit: EFBIG) fails the remux, and
// the partial copy goes with it.
TEST_F(Remux, WriteFailureIsNeverSuccess) {
  const fs::path input = av_subs();  // made before the limit applies to ffmpeg too
  const fs::path dir = temp_dir() / "write_failure";
  fs::remove_all(dir);
  fs::create_directories(dir);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = remux_to_matroska(input.string(), (dir / "big.mkv").string());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text().rfind("remux : impossible d", 0), 0u) << result.error().text();
  EXPECT_NE(result.error().text().find(input.string() + " : le fichier dépasse la taille permise — "), std::string::npos)
      << result.error().text();
  EXPECT_NE(result.error().text().find(" a échoué (ret=" + std::to_string(AVERROR(EFBIG)) + ")"), std::string::npos)
      << result.error().text();
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Remux, PathsAreLocalFilesEvenWhenTheyLookLikeProtocols) {
  const fs::path dir = temp_dir() / "protocols";
  fs::create_directories(dir);
  fs::copy_file(av_subs(), dir / "pipe:0", fs::copy_options::overwrite_existing);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  // "pipe:0" and "pipe:1" would be standard input and output for FFmpeg; here they are files.
  auto result = remux_to_matroska("pipe:0", "pipe:1");
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->streams, 3u);
  EXPECT_EQ(probe_streams(dir / "pipe:1").size(), 4u);  // three streams and the format
}

// The finished copy is renamed over the output: anything there but a regular file is refused
// before anything is opened (a FIFO would otherwise block the remux, and its process, for ever).
TEST_F(Remux, AnOutputThatIsNotARegularFileIsRefusedAtOnce) {
  const fs::path dir = temp_dir() / "special_outputs";
  fs::remove_all(dir);
  fs::create_directories(dir / "folder.mkv");
  ASSERT_EQ(::mkfifo((dir / "pipe.mkv").c_str(), 0600), 0);
  struct Case {
    std::string output;
    const char* kind;
    bool (*still)(const fs::path&);
  };
  const Case cases[] = {
      {(dir / "pipe.mkv").string(), "tube nommé", [](const fs::path& p) { return fs::is_fifo(p); }},
      {(dir / "folder.mkv").string(), "dossier", [](const fs::path& p) { return fs::is_directory(p); }},
      {"/dev/full", "périphérique", [](const fs::path& p) { return fs::is_character_file(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = remux_to_matroska(av_subs().string(), c.output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "remux : la sortie " + c.output + " n'est pas un fichier ordinaire (" + c.kind + ") — choisir un autre fichier");
    EXPECT_TRUE(c.still(c.output));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder.mkv", "pipe.mkv"}));
}

// The copy replaces an existing output with the same permission bits: a private file stays private.
TEST_F(Remux, ReplacingAnOutputKeepsItsPermissionBits) {
  const fs::path dir = temp_dir() / "output_mode";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path output = dir / "private.mkv";
  std::ofstream(output) << "an earlier copy";
  ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
  auto result = remux_to_matroska(av_subs().string(), output.string());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(probe_streams(output).size(), 4u);  // three streams and the format
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"private.mkv"});
}

// ---- Times of the copy -------------------------------------------------------------------------

// The presentation times of the packets of a file's first stream of `type`, in seconds, in the
// order read (NaN for a packet without one), as a reader opening the file sees them.
std::vector<double> packet_times(const fs::path& file, AVMediaType type) {
  std::vector<double> times;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return times;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    const int index = av_find_best_stream(ctx, type, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (index >= 0 && av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == index) {
        times.push_back(pkt->pts == AV_NOPTS_VALUE ? std::nan("")
                                                   : pkt->pts * av_q2d(ctx->streams[index]->time_base));
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&ctx);
  return times;
}

// The number every decoded frame of a 320x180 numbered recording tells (three bands from the top:
// n / 64, n / 8 % 8, n % 8 as the level 16 + 25 k), in decoding order without any frame repeated
// or dropped to a rate; -1 for a frame that tells none.
std::vector<int> decoded_frame_numbers(const fs::path& file) {
  std::string pictures;
  export_test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:v", "-fps_mode",
                    "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                   &pictures);
  constexpr std::size_t kWidth = 320, kHeight = 180, kFrame = kWidth * kHeight * 3 / 2;
  std::vector<int> numbers;
  for (std::size_t at = 0; at + kFrame <= pictures.size(); at += kFrame) {
    int n = 0;
    for (std::size_t band = 0; band < 3 && n >= 0; ++band) {
      const double level = (static_cast<unsigned char>(pictures[at + (2 * band + 1) * kHeight / 6 * kWidth + kWidth / 2]) - 16) / 25.0;
      const long k = std::lround(level);
      n = std::fabs(level - k) < 0.3 && k >= 0 && k < 8 ? n * 8 + static_cast<int>(k) : -1;
    }
    numbers.push_back(n);
  }
  return numbers;
}

std::size_t undated(const std::vector<double>& times) {
  return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [](double t) { return std::isnan(t); }));
}

// A cut whose edit list hides the frames of its first GOP before 1.5 s (stamped before 0): the
// copy keeps every packet and dates each one (the hidden frames at 0, before the frame shown there),
// where it used to leave them without a time, unseekable.
TEST_F(Remux, ACopyOfAnEditListCutDatesEveryPacket) {
  const fs::path cut = export_test::trimmed_mp4();
  const std::vector<double> cut_video = packet_times(cut, AVMEDIA_TYPE_VIDEO);
  const auto hidden = static_cast<std::size_t>(std::count_if(cut_video.begin(), cut_video.end(), [](double t) { return t < 0; }));
  ASSERT_GT(hidden, 0u) << "the cut starts with hidden frames";
  const fs::path copy = out("trimmed.mkv");
  auto result = remux_to_matroska(cut.string(), copy.string());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::vector<double> video = packet_times(copy, AVMEDIA_TYPE_VIDEO);
  const std::vector<double> audio = packet_times(copy, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(video.size(), cut_video.size());
  EXPECT_EQ(undated(video), 0u);
  EXPECT_EQ(undated(audio), 0u);
  EXPECT_EQ(static_cast<std::size_t>(std::count(video.begin(), video.end(), 0.0)), hidden + 1);
  EXPECT_EQ(*std::min_element(video.begin(), video.end()), 0.0);
}

// Stamps that wrap past 2^33 ticks: the copy's run on from the ones the file states (95442.5 s),
// one frame apart, every packet dated, every frame decoded in order.
TEST_F(Remux, WrappingTransportStreamStampsRunOnInTheCopy) {
  const fs::path copy = out("wrapping.mkv");
  auto result = remux_to_matroska(export_test::wrapping_ts().string(), copy.string());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::vector<double> video = export_test::frame_stamps(copy);
  ASSERT_EQ(video.size(), 90u);
  EXPECT_NEAR(video.front(), 95442.5, 0.001);
  for (std::size_t i = 1; i < video.size(); ++i) EXPECT_NEAR(video[i] - video[i - 1], 1.0 / 30, 0.0011) << i;
  const std::vector<double> audio = packet_times(copy, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(undated(audio), 0u);
  EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
  EXPECT_NEAR(audio.front(), 95442.5, 0.05);
  std::vector<int> numbers(90);
  for (int n = 0; n < 90; ++n) numbers[n] = n;
  EXPECT_EQ(decoded_frame_numbers(copy), numbers);
}

// Opus in WebM: the copy states the codec delay and dates every packet as the recording does (the
// reader takes the delay off each block), the first at -7 ms, where it used to read -13 ms.
TEST_F(Remux, AnOpusCopyKeepsItsStamps) {
  const fs::path recording = export_test::flash_click_recording(true);
  const fs::path copy = out("opus.mkv");
  auto result = remux_to_matroska(recording.string(), copy.string());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::vector<double> source = packet_times(recording, AVMEDIA_TYPE_AUDIO);
  const std::vector<double> copied = packet_times(copy, AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(copied.size(), source.size());
  ASSERT_FALSE(source.empty());
  EXPECT_LT(source.front(), 0.0);
  for (std::size_t i = 0; i < source.size(); ++i) EXPECT_NEAR(copied[i], source[i], 0.001) << "packet " << i;
}

// The check behind every copy: a Matroska file whose video starts before 0 (written as FFmpeg
// writes one) has packets a reader cannot date, and the head where they lie tells it.
TEST_F(Remux, UndatedPacketsOfACopyAreCounted) {
  const fs::path undated_copy = export_test::cached_media(
      "undated", "mkv",
      {"-copyts", "-i", export_test::trimmed_mp4().string(), "-c", "copy", "-avoid_negative_ts", "disabled"});
  const std::size_t expected = undated(packet_times(undated_copy, AVMEDIA_TYPE_VIDEO));
  ASSERT_GT(expected, 0u) << "the fixture holds undated packets";
  auto whole = skylume::count_undated_packets(undated_copy.string(), {}, true);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, expected);
  auto head = skylume::count_undated_packets(undated_copy.string(), {60, 30}, false);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, expected);
  auto dated = skylume::count_undated_packets(export_test::trimmed_mp4().string(), {}, true);
  ASSERT_TRUE(dated) << dated.error().text();
  EXPECT_EQ(*dated, 0u);
}

// RemuxTiming on packets made here: one input and one output stream per case, the output counting
// in milliseconds as Matroska does.
struct TimingCase {
  const char* name;
  AVMediaType type;
  AVRational input_time_base;
  int wrap_bits;                                            // the input's; 64: none
  int initial_padding;                                      // Opus, in 48 kHz samples; 0: not Opus
  std::vector<std::array<std::int64_t, 3>> packets;         // pts, dts, discard flag
  std::vector<std::array<std::int64_t, 2>> placed;          // pts, dts in ms
  std::vector<std::uint64_t> risk;
  std::string refused;                                      // the error of the last packet; empty: none
};

// Pictures without a presentation stamp dated as FFmpeg's generation of stamps dates them, in
// their order, the other streams passing straight through. Packets: stream (0 video, 1 audio),
// pts and dts (-1: none); out: stream and pts in the order handed back.
TEST(PresentationStamps, DateThePicturesThatComeWithout) {
  constexpr std::int64_t N = -1;
  struct Case {
    const char* name;
    std::vector<std::array<std::int64_t, 3>> packets;
    std::vector<std::array<std::int64_t, 2>> out;
  };
  const Case cases[] = {
      {"MPEG-PS: the first picture of a packet dated, the others not; the last one its length after",
       {{0, 533, 500}, {0, N, 533}, {0, N, 566}, {0, N, 600}},
       {{0, 533}, {0, 566}, {0, 600}, {0, 633}}},
      {"B-frames (dated as decoded) between pictures shown at the next one's decoding",
       {{0, N, 0}, {0, N, 33}, {0, 66, 66}, {0, 100, 100}, {0, N, 133}},
       {{0, 33}, {0, 133}, {0, 66}, {0, 100}, {0, 166}}},
      {"the sound passes while a picture waits; a picture without stamps waits for nothing but those before it",
       {{0, N, 0}, {1, 10, 10}, {0, N, N}, {1, 31, 31}, {0, N, 33}},
       {{1, 10}, {1, 31}, {0, 33}, {0, AV_NOPTS_VALUE}, {0, 66}}},
      {"dated pictures pass as they are", {{0, 0, 0}, {1, 5, 5}, {0, 33, 33}}, {{0, 0}, {1, 5}, {0, 33}}},
  };
  AVFormatContext* format = avformat_alloc_context();
  ASSERT_NE(format, nullptr);
  avformat_new_stream(format, nullptr)->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  avformat_new_stream(format, nullptr)->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skylume::PresentationStamps stamps(format);
    std::vector<skylume::OwnedPacket> ready;
    AVPacket* packet = av_packet_alloc();
    for (const auto& [stream, pts, dts] : c.packets) {
      packet->stream_index = static_cast<int>(stream);
      packet->pts = pts == N ? AV_NOPTS_VALUE : pts;
      packet->dts = dts == N ? AV_NOPTS_VALUE : dts;
      packet->duration = 33;
      ASSERT_TRUE(stamps.push(packet, ready));
    }
    stamps.finish(ready);
    av_packet_free(&packet);
    std::vector<std::array<std::int64_t, 2>> out;
    for (const skylume::OwnedPacket& p : ready) out.push_back({p->stream_index, p->pts});
    EXPECT_EQ(out, c.out);
  }
  avformat_free_context(format);
}

TEST(RemuxTiming, PlacesStampsAsTheCopyMustReadThem) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 33;
  constexpr std::int64_t kWrapMs = (kWrap + 45) / 90;  // 95443717.69 ms, rounded
  const std::vector<TimingCase> cases = {
      {"33-bit stamps wrapping to 0", AVMEDIA_TYPE_VIDEO, {1, 90000}, 33, 0,
       {{kWrap - 9000, kWrap - 9000, 0}, {0, 0, 0}, {3000, 3000, 0}},
       {{kWrapMs - 100, kWrapMs - 100}, {kWrapMs, kWrapMs}, {kWrapMs + 33, kWrapMs + 33}}, {0}, ""},
      {"the same as the demuxer unwraps them, from below 0", AVMEDIA_TYPE_VIDEO, {1, 90000}, 33, 0,
       {{-9000, -9000, 0}, {0, 0, 0}, {3000, 3000, 0}},
       {{kWrapMs - 100, kWrapMs - 100}, {kWrapMs, kWrapMs}, {kWrapMs + 33, kWrapMs + 33}}, {0}, ""},
      {"stamps that do not wrap stay", AVMEDIA_TYPE_AUDIO, {1, 90000}, 33, 0,
       {{126000, 126000, 0}, {127920, 127920, 0}}, {{1400, 1400}, {1421, 1421}}, {0}, ""},
      {"Opus: the codec delay the reader takes off is added", AVMEDIA_TYPE_AUDIO, {1, 48000}, 64, 312,
       {{-312, -312, 0}, {648, 648, 0}}, {{0, 0}, {21, 21}}, {0}, ""},
      {"an AAC priming packet stays before 0", AVMEDIA_TYPE_AUDIO, {1, 48000}, 64, 0,
       {{-1024, -1024, 0}, {0, 0, 0}}, {{-21, -21}, {0, 0}}, {1}, ""},
      {"hidden frames before 0 move to 0", AVMEDIA_TYPE_VIDEO, {1, 15360}, 64, 0,
       {{-4608, -5632, 1}, {-3072, -5120, 1}, {0, -512, 0}}, {{0, -367}, {0, -333}, {0, -33}}, {0}, ""},
      {"a frame shown before 0 is refused", AVMEDIA_TYPE_VIDEO, {1, 15360}, 64, 0, {{-1536, -2048, 0}}, {}, {0},
       "remux : la piste vidéo 0 montre une image à -0.100 s, avant 0, que Matroska ne peut pas dater (rec.mp4) — "
       "copie refusée"},
      {"video packets without a time before the first dated one go to 0", AVMEDIA_TYPE_VIDEO, {1, 1000}, 64, 0,
       {{AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0}, {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0}, {0, 0, 0}, {33, 33, 0}},
       {{0, 0}, {0, 0}, {0, 0}, {33, 33}}, {0}, ""},
      {"a video packet without a time after a dated one is refused", AVMEDIA_TYPE_VIDEO, {1, 1000}, 64, 0,
       {{0, 0, 0}, {AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0}}, {{0, 0}}, {0},
       "remux : le paquet 2 de la piste vidéo 0 n'a pas de date, sans laquelle Matroska ne peut pas le placer "
       "(rec.mp4) — copie refusée"},
      {"a step back under 0.1 s is written at the last time", AVMEDIA_TYPE_AUDIO, {1, 1000}, 64, 0,
       {{2400, 2400, 0}, {2397, 2397, 0}, {2420, 2420, 0}}, {{2400, 2400}, {2400, 2400}, {2420, 2420}}, {0}, ""},
      {"stamps going back are refused", AVMEDIA_TYPE_AUDIO, {1, 1000}, 64, 0, {{2000, 2000, 0}, {1000, 1000, 0}},
       {{2000, 2000}}, {0},
       "remux : les dates de la piste 0 reculent de 2.000 s à 1.000 s, ce que Matroska ne peut pas contenir "
       "(rec.mp4) — copie refusée"},
      {"a picture shown before it is decoded is refused", AVMEDIA_TYPE_VIDEO, {1, 1000}, 64, 0,
       {{500, 533, 0}}, {}, {0},
       "remux : la piste 0 montre une image à 0.500 s, avant de la décoder à 0.533 s (rec.mp4) — copie refusée"},
      {"a packet without a time is a risk", AVMEDIA_TYPE_SUBTITLE, {1, 1000}, 64, 0,
       {{AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0}}, {{AV_NOPTS_VALUE, AV_NOPTS_VALUE}}, {1}, ""},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* input = avformat_alloc_context();
    AVFormatContext* output = avformat_alloc_context();
    ASSERT_TRUE(input && output);
    AVStream* in = avformat_new_stream(input, nullptr);
    AVStream* out_stream = avformat_new_stream(output, nullptr);
    in->time_base = c.input_time_base;
    in->pts_wrap_bits = c.wrap_bits;
    in->codecpar->codec_type = c.type;
    out_stream->time_base = AVRational{1, 1000};
    out_stream->codecpar->codec_type = c.type;
    if (c.initial_padding > 0) {
      out_stream->codecpar->codec_id = AV_CODEC_ID_OPUS;
      out_stream->codecpar->initial_padding = c.initial_padding;
    }
    skylume::RemuxTiming timing("rec.mp4");
    timing.add_stream(in, out_stream);
    AVPacket* packet = av_packet_alloc();
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      packet->pts = c.packets[i][0];
      packet->dts = c.packets[i][1];
      packet->flags = c.packets[i][2] ? AV_PKT_FLAG_DISCARD : 0;
      auto placed = timing.place(packet, 0);
      if (!c.refused.empty() && i + 1 == c.packets.size()) {
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().text(), c.refused);
        continue;
      }
      ASSERT_TRUE(placed) << placed.error().text();
      EXPECT_EQ(packet->pts, c.placed[i][0]) << "pts of packet " << i;
      EXPECT_EQ(packet->dts, c.placed[i][1]) << "dts of packet " << i;
    }
    EXPECT_EQ(timing.undated_risk(), c.risk);
    av_packet_free(&packet);
    avformat_free_context(input);
    avformat_free_context(output);
  }
}

TEST(CheckRemuxStatus, NegativeStatusNamesStepAndStatus) {
  EXPECT_TRUE(skylume::check_remux_status(0, "avio_open").has_value());
  EXPECT_TRUE(skylume::check_remux_status(7, "avio_open").has_value());
  auto r = skylume::check_remux_status(-22, "avformat_write_header");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "avformat_write_header a échoué (ret=-22)");
  EXPECT_TRUE(r.error().causes().empty());
}

}  // namespace
