#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/sound_measures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace export_test {

namespace {
std::filesystem::path fixture_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = EXPORT_FIXTURE_DIR;
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A name private to this process for a file about to be renamed to `final_path`.
std::filesystem::path private_name(const std::filesystem::path& final_path) {
  return final_path.parent_path() /
         (".tmp-" + std::to_string(getpid()) + "-" + final_path.filename().string());
}
// Publishes a finished private file under `final_path` unless another test process did first:
// the first one stays, so a file a test already uses (or has linked to) is never replaced.
void publish_once(const std::filesystem::path& partial, const std::filesystem::path& final_path) {
  std::error_code exists;
  std::filesystem::create_hard_link(partial, final_path, exists);
  std::filesystem::remove(partial);
}
}  // namespace

std::filesystem::path cached_media(const std::string& stem, const std::string& extension,
                                   const std::vector<std::string>& args) {
  std::string key;
  for (const auto& a : args) key += a + '\n';
  const std::filesystem::path path =
      fixture_dir() / (stem + "-" + std::to_string(std::hash<std::string>{}(key)) + "." + extension);
  if (std::filesystem::exists(path)) return path;
  const std::filesystem::path partial = private_name(path);
  auto full = args;
  // The container follows the final extension, not the private name.
  const std::string format = extension == "mkv"   ? "matroska"
                             : extension == "ts"  ? "mpegts"
                             : extension == "mpg" ? "mpeg"
                                                  : extension;
  full.insert(full.end(), {"-f", format, partial.string()});
  ffmpeg(full);
  publish_once(partial, path);
  return path;
}

std::filesystem::path cached_text(const std::string& name, const std::string& content) {
  const std::filesystem::path path = fixture_dir() / name;
  if (std::filesystem::exists(path) && read_bytes(path) == content) return path;
  const std::filesystem::path partial = private_name(path);
  std::ofstream(partial, std::ios::binary) << content;
  if (std::filesystem::exists(path)) std::filesystem::remove(path);  // a different text: replaced
  publish_once(partial, path);
  return path;
}

std::filesystem::path luma_coded_recording(const std::string& rate, const std::string& seconds) {
  return cached_media("luma_coded_" + seconds + "s", "mp4",
                      {"-f", "lavfi", "-i",
                       "color=c=black:s=320x180:r=" + rate + ":d=" + seconds +
                           ",format=yuv420p,geq=lum='if(lt(Y,H/2),16+25*floor(N/8),16+25*mod(N,8))':cb=128:cr=128",
                       "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
}

namespace {
// The codes of every decoded frame, read at the centre of `bands` equal horizontal bands.
std::vector<int> shown_band_codes(const std::filesystem::path& file, int width, int height, int bands) {
  std::string pictures;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
       "yuv420p", "-"},
      &pictures);
  const std::size_t luma = std::size_t(width) * height, frame = luma * 3 / 2;
  const auto level = [&](std::size_t at) {
    const double code = (static_cast<unsigned char>(pictures[at]) - 16) / 25.0;
    const long k = std::lround(code);
    return std::fabs(code - k) < 0.3 && k >= 0 && k < 8 ? static_cast<int>(k) : -1;
  };
  std::vector<int> shown;
  for (std::size_t start = 0; start + frame <= pictures.size(); start += frame) {
    int code = 0;
    for (int band = 0; band < bands && code >= 0; ++band) {
      const std::size_t row = std::size_t((2 * band + 1) * height / (2 * bands));
      const int k = level(start + row * width + width / 2);
      code = k < 0 ? -1 : code * 8 + k;
    }
    shown.push_back(code);
  }
  return shown;
}
}  // namespace

std::vector<int> shown_luma_codes(const std::filesystem::path& file, int width, int height) {
  return shown_band_codes(file, width, height, 2);
}

std::vector<int> shown_frame_numbers(const std::filesystem::path& file, int width, int height) {
  return shown_band_codes(file, width, height, 3);
}

std::string numbered_pictures(int frames) {
  return "color=c=black:s=320x180:r=30,trim=end_frame=" + std::to_string(frames) +
         ",format=yuv420p,geq=lum='if(lt(Y,H/3),16+25*floor(N/64),if(lt(Y,2*H/3),16+25*mod(floor(N/8),8),"
         "16+25*mod(N,8)))':cb=128:cr=128";
}

std::filesystem::path numbered_recording(const std::string& stem, int frames, const std::string& seconds,
                                         const std::string& extension, const std::string& sound) {
  // The frames are made at 30 fps and restamped: the encoder keeps the filter's 90 kHz stamps.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   numbered_pictures(frames) + ",settb=1/90000,setpts='(" + seconds + ")/TB'"};
  if (!sound.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", sound});
  args.insert(args.end(), {"-enc_time_base:v", "-1", "-fps_mode:v", "passthrough", "-c:v", "libx264", "-qp", "0",
                           "-pix_fmt", "yuv420p"});
  if (extension == "mp4") args.insert(args.end(), {"-video_track_timescale", "90000"});
  if (!sound.empty()) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  return cached_media(stem, extension, args);
}

std::filesystem::path late_start_copy(const std::filesystem::path& recording) {
  return cached_media(recording.stem().string() + "_late", "ts", {"-i", recording.string(), "-map", "0", "-c", "copy"});
}

std::vector<std::string> probe_streams(const std::filesystem::path& file) {
  std::string out;
  if (run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
           "format=format_name:stream=codec_type,nb_read_packets", "-of", "csv=p=0", file.string()},
          &out) != 0)
    return {};
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> count_packets(const std::filesystem::path& file) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return {};
  std::vector<std::string> lines;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    std::vector<std::uint64_t> counts(ctx->nb_streams, 0);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
      if (static_cast<unsigned>(pkt->stream_index) < counts.size()) ++counts[pkt->stream_index];
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const char* type = av_get_media_type_string(ctx->streams[i]->codecpar->codec_type);
      lines.push_back(std::string(type ? type : "unknown") + "," + std::to_string(counts[i]));
    }
  }
  avformat_close_input(&ctx);
  return lines;
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<double> frame_stamps(const std::filesystem::path& file) {
  std::vector<double> stamps;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return stamps;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (video >= 0 && av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == video) stamps.push_back(pkt->pts * av_q2d(ctx->streams[video]->time_base));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&ctx);
  std::sort(stamps.begin(), stamps.end());
  return stamps;
}

std::vector<double> flash_onsets(const std::filesystem::path& file) {
  std::string pictures;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
       "gray", "-"},
      &pictures);
  std::vector<double> flashes;
  const std::size_t frame = 320 * 180;
  bool lit = false;
  for (std::size_t n = 0; (n + 1) * frame <= pictures.size(); ++n) {
    const bool bright = static_cast<unsigned char>(pictures[n * frame + 90 * 320 + 160]) > 128;
    if (bright && !lit) flashes.push_back(n / 30.0);
    lit = bright;
  }
  return flashes;
}

std::vector<float> decoded_left(const std::filesystem::path& file) {
  std::string raw;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:a:0", "-af", "pan=mono|c0=c0",
       "-ar", "48000", "-f", "f32le", "-"},
      &raw);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<double> click_onsets(const std::vector<float>& samples) {
  std::vector<double> onsets = test_support::click_onset_samples(samples);
  for (double& at : onsets) at /= 48000.0;
  return onsets;
}

std::string full_frame_scene() {
  return R"({"clips":[],"layout":{"preset":"no-webcam","webcamSize":1,"webcamShape":"circle",)"
         R"("webcamMirror":false,"webcamReactiveZoom":false},"effects":{"padding":0,"blur":0,)"
         R"("shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":false},)"
         R"("background":{"kind":"color","color":"#000"},"zoomRegions":[],)"
         R"("cursor":{"show":false,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,)"
         R"("clipToBounds":false,"theme":"t"},"output":{"width":320,"height":180}})";
}

std::string decoded_frame_rgb(const std::filesystem::path& file, int n) {
  std::string rgb;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-vf",
       "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
      &rgb);
  return rgb;
}

}  // namespace export_test

namespace export_test {

std::filesystem::path marked_capture(const std::string& stem, int first, int seconds, const std::string& format,
                                     const std::vector<std::string>& args) {
  const std::string n = "(N+" + std::to_string(first) + ")";
  const std::string picture =
      "color=c=black:s=64x36:r=30:d=" + std::to_string(seconds) +
      ",format=yuv420p,geq=lum='if(lt(X,W/2),if(lt(Y,H/3),16+25*floor(" + n + "/64),if(lt(Y,2*H/3),16+25*mod(floor(" +
      n + "/8),8),16+25*mod(" + n + ",8))),if(eq(mod(N,30),0),235,16))':cb=128:cr=128";
  std::vector<std::string> all = {"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
                                  "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,1),0.01)':s=48000:d=" + std::to_string(seconds)};
  if (format == "mpeg") {
    all.insert(all.end(), {"-c:v", "mpeg2video", "-q:v", "2", "-g", "15", "-c:a", "mp2", "-b:a", "192k"});
  } else {
    all.insert(all.end(), {"-c:v", "libx264", "-qp", "0", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"});
  }
  all.insert(all.end(), args.begin(), args.end());
  return cached_media(stem, format == "mpeg" ? "mpg" : "ts", all);
}

namespace {
// A PES header's 33-bit stamp at `at` (5 bytes), and its writing with the 4-bit prefix.
std::int64_t pes_stamp(const unsigned char* at) {
  return (std::int64_t{at[0] >> 1 & 7} << 30) | (std::int64_t{at[1]} << 22) | (std::int64_t{at[2] >> 1} << 15) |
         (std::int64_t{at[3]} << 7) | (at[4] >> 1);
}
void write_pes_stamp(unsigned char* at, std::int64_t value, int prefix) {
  value &= (std::int64_t{1} << 33) - 1;
  at[0] = static_cast<unsigned char>(prefix << 4 | (value >> 30 & 7) << 1 | 1);
  at[1] = static_cast<unsigned char>(value >> 22 & 0xff);
  at[2] = static_cast<unsigned char>((value >> 15 & 0x7f) << 1 | 1);
  at[3] = static_cast<unsigned char>(value >> 7 & 0xff);
  at[4] = static_cast<unsigned char>((value & 0x7f) << 1 | 1);
}
}  // namespace

std::filesystem::path restamped_ts(const std::filesystem::path& source, const std::string& name,
                                   const std::function<double(StreamKind, double, int)>& move) {
  std::string bytes = read_bytes(source);
  int counts[2] = {0, 0};
  for (std::size_t i = 0; i + 188 <= bytes.size(); i += 188) {
    auto* p = reinterpret_cast<unsigned char*>(bytes.data() + i);
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;  // no payload starting here
    std::size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    if (at + 19 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) continue;
    const unsigned id = p[at + 3];
    const bool video = id >= 0xe0 && id <= 0xef, audio = id >= 0xc0 && id <= 0xdf;
    if (!video && !audio) continue;
    const int flags = p[at + 7] >> 6;
    if ((flags & 2) == 0) continue;
    const StreamKind kind = video ? StreamKind::video : StreamKind::audio;
    const std::int64_t pts = pes_stamp(p + at + 9);
    const auto ticks = static_cast<std::int64_t>(std::llround(move(kind, pts / 90000.0, counts[video ? 0 : 1]++) * 90000));
    write_pes_stamp(p + at + 9, pts + ticks, flags == 3 ? 3 : 2);
    if (flags == 3) write_pes_stamp(p + at + 14, pes_stamp(p + at + 14) + ticks, 1);
  }
  return cached_text(name, bytes);
}

namespace {
// Every decoded frame of a 320x180 file as YUV 4:2:0, its luma first.
std::string grey_frames(const std::filesystem::path& file) {
  std::string pictures;
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
       "yuv420p", "-"},
      &pictures);
  return pictures;
}
constexpr std::size_t kExportFrame = 320 * 180 * 3 / 2;
}  // namespace

std::vector<int> marked_frame_numbers(const std::filesystem::path& file) {
  const std::string pictures = grey_frames(file);
  std::vector<int> numbers;
  for (std::size_t start = 0; start + kExportFrame <= pictures.size(); start += kExportFrame) {
    int code = 0;
    for (int band = 0; band < 3 && code >= 0; ++band) {
      const std::size_t row = std::size_t((2 * band + 1) * 180 / 6);
      const double level = (static_cast<unsigned char>(pictures[start + row * 320 + 80]) - 16) / 25.0;
      const long k = std::lround(level);
      code = std::fabs(level - k) < 0.3 && k >= 0 && k < 8 ? code * 8 + static_cast<int>(k) : -1;
    }
    numbers.push_back(code);
  }
  return numbers;
}

std::vector<double> marked_flash_onsets(const std::filesystem::path& file) {
  const std::string pictures = grey_frames(file);
  std::vector<double> flashes;
  bool lit = false;
  for (std::size_t n = 0; (n + 1) * kExportFrame <= pictures.size(); ++n) {
    const bool bright = static_cast<unsigned char>(pictures[n * kExportFrame + 90 * 320 + 240]) > 128;
    if (bright && !lit) flashes.push_back(n / 30.0);
    lit = bright;
  }
  return flashes;
}

}  // namespace export_test
