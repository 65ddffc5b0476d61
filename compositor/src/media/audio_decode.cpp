// decode_audio_range: every audio stream of a file, over a range of seconds, as 48 kHz stereo
// planar float, summed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "compositor/src/media/audio.hpp"
#include "compositor/src/media/av_check.hpp"
#include "compositor/src/media/carried_timeline.hpp"
#include "compositor/src/media/continuous_clock.hpp"
#include "compositor/src/media/encoder_priming.hpp"
#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/recording_time.hpp"
#include "compositor/src/media/stream_sound.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace skylume {

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// One decodable audio stream of the file.
struct AudioStreamDecoder {
  unsigned stream_index = 0;
  CodecPtr codec;
  double time_base = 0.0;  // seconds per tick; 0 when the denominator is 0
  std::int64_t origin = 0;  // the recording's origin (its first picture) in the stream's ticks
  // Seconds of the stream to decode before a range's start after a seek (see decoder_preroll).
  double preroll = 0.0;
  // Seconds of the encoder's priming at the stream's start (see encoder_priming), and how much of
  // a joined capture's priming has been dropped where its sound overlaps the sound before.
  double priming = 0.0;
  double priming_dropped = 0.0;
  SwrPtr resampler;        // made on the first frame inside the range
  int resampler_input_rate = 1;
  // What the resampler was made for: a frame that differs is never fed to it.
  AVSampleFormat resampler_input_format = AV_SAMPLE_FMT_NONE;
  std::shared_ptr<AVChannelLayout> resampler_input_layout;
  std::optional<double> first_frame_time;  // seconds
  // The stream's converted sound from its first frame on (its end: where its next frame goes when
  // its time follows on), owned by the caller (the reader, or decode_audio_range over the
  // caller's reusable buffers).
  StreamSound* sound = nullptr;
  bool done = false;     // saw a frame at or after the end of the range
  bool drained = false;  // the decoder has nothing more to give
};

// round(x) half away from zero, saturated to the signed 64-bit range; NaN gives 0.
std::int64_t round_to_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// floor(x) saturated to the signed 64-bit range; NaN gives 0.
std::int64_t floor_to_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::floor(x);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// round(x) half away from zero, saturated to the unsigned 64-bit range; NaN and negatives give 0.
std::uint64_t round_to_u64(double x) {
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// How much of a stream a decoder must be fed before the first sample it is asked for, after a
// seek has emptied it: a transform codec's first frame after a restart lacks the overlap of the
// frame before it and comes out faded in (an AAC frame starts near half level), and the encoder's
// priming delays the sound by its own length. So the codec's priming (the container's, else its
// seek pre-roll, else one frame) and one frame more, in seconds. Codecs without frames (PCM)
// need none.
double decoder_preroll(const AVCodecParameters& par) {
  if (par.sample_rate <= 0) return 0.0;
  const std::int64_t frame = std::max(par.frame_size, 0);
  std::int64_t priming = std::max(par.initial_padding, par.seek_preroll);
  if (priming <= 0) priming = frame;
  return static_cast<double>(priming + frame) / par.sample_rate;
}

// The input layout and rate of a frame: its own when set, else the codec context's, else mono
// (layout); a rate of 0 when neither has one.
std::shared_ptr<AVChannelLayout> input_layout(const AudioStreamDecoder& d, const AVFrame* frame) {
  std::shared_ptr<AVChannelLayout> layout(new AVChannelLayout{}, [](AVChannelLayout* l) {
    av_channel_layout_uninit(l);
    delete l;
  });
  const AVChannelLayout* from = frame->ch_layout.nb_channels >= 1       ? &frame->ch_layout
                                : d.codec->ch_layout.nb_channels >= 1 ? &d.codec->ch_layout
                                                                      : nullptr;
  if (!from || av_channel_layout_copy(layout.get(), from) < 0) av_channel_layout_default(layout.get(), 1);
  return layout;
}

int input_rate(const AudioStreamDecoder& d, const AVFrame* frame) {
  if (frame->sample_rate > 0) return frame->sample_rate;
  if (d.codec->sample_rate > 0) return d.codec->sample_rate;
  return 0;
}

// Whether a frame can go through the decoder's resampler as it is. A stream may change its sample
// format, layout or rate midway; the resampler reads as many planes as it was made for, so such a
// frame needs a new one.
bool resampler_fits(const AudioStreamDecoder& d, const AVFrame* frame) {
  const int rate = input_rate(d, frame);
  return frame->format == d.resampler_input_format && (rate == 0 || rate == d.resampler_input_rate) &&
         av_channel_layout_compare(input_layout(d, frame).get(), d.resampler_input_layout.get()) == 0;
}

platform::Result<void> make_resampler(AudioStreamDecoder& d, const AVFrame* frame) {
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, 2);
  std::shared_ptr<AVChannelLayout> in_layout = input_layout(d, frame);
  const int in_rate = input_rate(d, frame);
  if (in_rate <= 0) return platform::fail("fréquence audio source invalide");
  SwrContext* swr = nullptr;
  const int st = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLTP, kAudioRate, in_layout.get(),
                                     static_cast<AVSampleFormat>(frame->format), in_rate, 0, nullptr);
  av_channel_layout_uninit(&out_layout);
  SwrPtr owned(swr);
  if (auto ok = av_check(st, "swr_alloc_set_opts2"); !ok) return ok;
  if (!owned) return platform::fail("swr_alloc_set_opts2: contexte nul");
  if (auto ok = av_check(swr_init(owned.get()), "swr_init"); !ok) return ok;
  d.resampler = std::move(owned);
  d.resampler_input_rate = in_rate;
  d.resampler_input_format = static_cast<AVSampleFormat>(frame->format);
  d.resampler_input_layout = std::move(in_layout);
  return {};
}

// Converts with `in`/`in_count` (none for a flush) straight onto the ends of the stream's two
// planes, room for `capacity` samples made first, and keeps what came out. Returns the number of
// samples appended.
platform::Result<int> convert_into(AudioStreamDecoder& d, const std::uint8_t** in, int in_count,
                                   int capacity, const char* step) {
  capacity = std::max(capacity, 1);
  d.sound->reserve_room(static_cast<std::size_t>(capacity));
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(d.sound->left_room()),
                          reinterpret_cast<std::uint8_t*>(d.sound->right_room())};
  const int converted = swr_convert(d.resampler.get(), out, capacity, in, in_count);
  const int n = converted < 0 ? 0 : std::min(converted, capacity);
  d.sound->commit(static_cast<std::size_t>(n));
  if (auto ok = av_check(converted, step); !ok) return std::unexpected(ok.error());
  return n;
}

// How far a frame's time may lie from where the stream's sound has come to before it is placed at
// its time: more than the rounding of a coarse container's stamps (a millisecond) and of a
// resampler's delay, far less than a frame of sound.
constexpr double kPlacementTolerance = 0.002;

// The most a frame may overlap the sound before it and still have it cut back (see place_frame):
// the overlap a carried clock lets through at a join (continuous_clock.hpp). A reader keeps that
// much of the latest sound of a stream until the next frame has come.
constexpr double kLongestOverlap = static_cast<double>(ContinuousClock::kLongestJoinOverlapUs) / AV_TIME_BASE;

// Places a frame that starts at `t` seconds on the stream's sound: where its time lies after the
// samples so far (a gap in the stamps), silence fills the gap; where it lies before them (at a
// join of two captures, the first one's sound running past its last picture and the next one's
// starting with its encoder's priming, before its first picture), the overlap is taken out: the
// sound before goes on to where the new frame's sound starts after its priming (within the
// overlap), and the frame's samples before that point are dropped, `trim` of them, once converted.
// A frame that follows on keeps the samples as they come.
platform::Result<void> place_frame(AudioStreamDecoder& d, double t, std::uint64_t& trim) {
  trim = 0;
  if (!d.first_frame_time) return {};
  const double pending = d.resampler ? static_cast<double>(swr_get_delay(d.resampler.get(), kAudioRate)) : 0.0;
  const double reached = (static_cast<double>(d.sound->end()) + pending) / kAudioRate;
  const double deviation = (t - *d.first_frame_time) - reached;
  if (std::fabs(deviation) <= kPlacementTolerance) {
    d.priming_dropped = 0.0;
    return {};
  }
  const std::uint64_t samples = round_to_u64(std::fabs(deviation) * kAudioRate);
  if (deviation < 0) {
    // The sound before is cut back to the end of the priming (what is left of it after the frames
    // of it dropped already), as far as it is still held.
    const double kept_overlap = std::min(std::max(d.priming - d.priming_dropped, 0.0), -deviation);
    d.priming_dropped += kept_overlap;
    const std::uint64_t cut = std::min<std::uint64_t>(
        {round_to_u64((-deviation - kept_overlap) * kAudioRate), round_to_u64(kLongestOverlap * kAudioRate),
         d.sound->trailing_samples()});
    d.sound->cut_back(cut);
    trim = samples > cut ? samples - cut : 0;
    return {};
  }
  d.priming_dropped = 0.0;
  // Held as a count: a gap of hours costs what a gap of milliseconds does.
  d.sound->append_silence(samples);
  return {};
}

platform::Result<void> convert_frame(AudioStreamDecoder& d, const AVFrame* frame) {
  const int capacity = swr_get_out_samples(d.resampler.get(), frame->nb_samples);
  auto n = convert_into(d, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples,
                        capacity, "swr_convert");
  if (!n) return std::unexpected(n.error());
  return {};
}

platform::Result<void> flush_resampler(AudioStreamDecoder& d) {
  const int rate = std::max(d.resampler_input_rate, 1);
  for (;;) {
    const std::int64_t delay = swr_get_delay(d.resampler.get(), rate);
    if (delay <= 0) return {};
    const double want = std::ceil(static_cast<double>(delay) * kAudioRate / rate) + 32.0;
    const int capacity = static_cast<int>(std::min(want, 1048576.0));
    auto n = convert_into(d, nullptr, 0, capacity, "swr_convert(flush)");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

// Receives every frame a decoder has ready. See decode_audio_range for the rules.
platform::Result<void> receive_frames(AudioStreamDecoder& d, AVFrame* frame, bool at_eof, double start,
                                      double end) {
  for (;;) {
    const int st = avcodec_receive_frame(d.codec.get(), frame);
    if (st == AVERROR(EAGAIN)) {
      if (at_eof) d.drained = true;
      return {};
    }
    if (st == AVERROR_EOF) {
      d.drained = true;
      return {};
    }
    if (auto ok = av_check(st, "audio receive_frame"); !ok) return ok;

    double t;
    const bool dated = frame->best_effort_timestamp != AV_NOPTS_VALUE && d.time_base > 0.0;
    if (dated) {
      t = (static_cast<double>(frame->best_effort_timestamp) - static_cast<double>(d.origin)) * d.time_base;
    } else {
      t = d.first_frame_time.value_or(start);
    }
    if (t >= end) {
      d.done = true;
      av_frame_unref(frame);
      return {};
    }
    if (!d.first_frame_time) d.first_frame_time = t;
    if (d.resampler && !resampler_fits(d, frame)) {
      // Keep what the old resampler still holds, then start a new one for the new input.
      if (auto ok = flush_resampler(d); !ok) {
        av_frame_unref(frame);
        return ok;
      }
      d.resampler.reset();
    }
    if (!d.resampler) {
      if (auto ok = make_resampler(d, frame); !ok) {
        av_frame_unref(frame);
        return ok;
      }
    }
    std::uint64_t trim = 0;
    if (dated) {
      if (auto placed = place_frame(d, t, trim); !placed) {
        av_frame_unref(frame);
        return placed;
      }
    }
    const std::uint64_t before = d.sound->end();
    auto ok = convert_frame(d, frame);
    av_frame_unref(frame);
    if (!ok) return ok;
    if (trim > 0) {
      d.sound->erase_trailing(before, trim);
    }
  }
}

// The number of samples of [start, end) at 48 kHz.
std::uint64_t range_length(double start, double end) {
  return round_to_u64(std::fmax(end - start, 0.0) * kAudioRate);
}

// The file's format context and one decoder per decodable audio stream.
struct OpenedAudio {
  FormatPtr format;
  std::vector<AudioStreamDecoder> decoders;
  std::string path;
  RecordingOrigin origin;  // where the recording's time counts from
  // The file's clock carried across its jumps (continuous_clock.hpp), as the video decoder carries
  // it.
  std::unique_ptr<ContinuousClock> clock;
};

// Opens `path` as a local file with a decoder for each audio stream that opens. None when the file
// has no audio stream; the error "audio : N piste(s) présentes, aucune décodable" when it has some
// but none opens.
platform::Result<std::optional<OpenedAudio>> open_audio(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return platform::fail("chemin audio invalide : octet nul dans le chemin");

  AVFormatContext* raw = nullptr;
  const int open_status = open_local_input(&raw, path);
  if (auto ok = av_check(open_status, "audio open_input"); !ok) return std::unexpected(ok.error());
  OpenedAudio opened;
  opened.format.reset(raw);
  AVFormatContext* format = opened.format.get();
  if (auto ok = av_check(avformat_find_stream_info(format, nullptr), "audio find_stream_info"); !ok)
    return std::unexpected(ok.error());

  std::vector<AudioStreamDecoder>& decoders = opened.decoders;
  opened.path = path;
  opened.origin = recording_origin(format);
  const RecordingOrigin& origin = opened.origin;
  opened.clock = std::make_unique<ContinuousClock>(format);
  unsigned audio_streams = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++audio_streams;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) continue;
    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return platform::fail("audio avcodec_alloc_context3");
    if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) continue;
    // The decoder drops the samples a codec asks to skip (Opus's pre-skip, a container's skip
    // side data) and moves the frame's stamp past them only when it knows the packets' time
    // base; without it the first frame keeps the stamp of the skipped samples and the sound is
    // placed that much early (6.5 ms for Opus).
    context->pkt_timebase = stream->time_base;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) continue;
    AudioStreamDecoder d;
    d.stream_index = i;
    d.codec = std::move(context);
    d.time_base = stream->time_base.den == 0
                      ? 0.0
                      : static_cast<double>(stream->time_base.num) / stream->time_base.den;
    d.origin = origin.ticks_in(stream);
    d.preroll = decoder_preroll(*stream->codecpar);
    d.priming = encoder_priming(*stream->codecpar);
    decoders.push_back(std::move(d));
  }
  if (decoders.empty()) {
    opened.format.reset();
    if (audio_streams > 0)
      return platform::fail(
          fmt::format("audio : {} piste(s) présentes, aucune décodable", audio_streams));
    return std::optional<OpenedAudio>{};
  }
  return std::optional<OpenedAudio>(std::move(opened));
}

// Seeks on the first decoder's stream to the pre-roll of the slowest stream before `start`, so
// every decoder has settled by `start`; what precedes `start` is dropped when the streams are
// placed. A failed seek leaves decoding at the start of the file, and so does a pre-roll that
// reaches back to 0: a seek there could land after packets stamped before 0 (an AAC track's
// priming packet in a Matroska file), and the sound would come out faded in.
void seek_audio(OpenedAudio& opened, double start) {
  std::vector<AudioStreamDecoder>& decoders = opened.decoders;
  double preroll = 0.0;
  for (const AudioStreamDecoder& d : decoders) preroll = std::max(preroll, d.preroll);
  if (!(start - preroll > 0.0)) return;
  // A file whose clock may jump (a clock that jumps repeats its stamps; an MPEG-TS holds no index):
  // the key frame of the best video stream before the pre-roll, found on the carried clock (the
  // file read through once), by its place in the file.
  const int video = opened.clock->active()
                        ? av_find_best_stream(opened.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                        : -1;
  const AVStream* video_stream = video >= 0 ? fmt_ctx_stream(opened.format.get(), video) : nullptr;
  const double video_time_base = video_stream != nullptr ? av_q2d(video_stream->time_base) : 0.0;
  if (const auto timeline = video_time_base > 0.0 ? carried_timeline(opened.path, video) : nullptr) {
    const std::int64_t target = floor_to_i64((start - preroll) / video_time_base +
                                             static_cast<double>(opened.origin.ticks_in(video_stream)));
    const CarriedTimeline::KeyFrame* key = timeline->key_frame_before(target);
    if (key != nullptr && av_seek_frame(opened.format.get(), -1, key->position, AVSEEK_FLAG_BYTE) >= 0) {
      opened.clock->restore(key->clock);
      for (auto& d : decoders) avcodec_flush_buffers(d.codec.get());
    }
    return;
  }
  if (decoders[0].time_base > 0.0) {
    const std::int64_t ts =
        floor_to_i64((start - preroll) / decoders[0].time_base + static_cast<double>(decoders[0].origin));
    if (av_seek_frame(opened.format.get(), static_cast<int>(decoders[0].stream_index), ts,
                      AVSEEK_FLAG_BACKWARD) >= 0) {
      for (auto& d : decoders) avcodec_flush_buffers(d.codec.get());
    }
  }
}

// One turn of the decoding loop: reads a packet (at the end of the file, sends the end of stream
// to every decoder) and receives every frame the decoders then have. Call while some decoder is
// neither done nor drained.
platform::Result<void> decode_step(OpenedAudio& opened, AVPacket* packet, AVFrame* frame, bool& at_eof,
                                   double start, double end) {
  std::vector<AudioStreamDecoder>& decoders = opened.decoders;
  if (!at_eof) {
    const int st = av_read_frame(opened.format.get(), packet);
    if (st == AVERROR_EOF) {
      for (auto& d : decoders) (void)avcodec_send_packet(d.codec.get(), nullptr);
      at_eof = true;
    } else if (auto ok = av_check(st, "audio av_read_frame"); !ok) {
      return ok;
    } else {
      opened.clock->carry(packet);
      for (auto& d : decoders) {
        if (d.done || d.stream_index != static_cast<unsigned>(packet->stream_index)) continue;
        const int sent = avcodec_send_packet(d.codec.get(), packet);
        if (auto ok2 = av_check(sent, "audio send_packet"); !ok2) {
          av_packet_unref(packet);
          return ok2;
        }
        break;
      }
      av_packet_unref(packet);
    }
  }
  for (auto& d : decoders) {
    if (d.done || d.drained) continue;
    if (auto ok = receive_frames(d, frame, at_eof, start, end); !ok) return ok;
  }
  return {};
}

bool all_finished(const std::vector<AudioStreamDecoder>& decoders) {
  return std::all_of(decoders.begin(), decoders.end(),
                     [](const AudioStreamDecoder& d) { return d.done || d.drained; });
}

// Where a stream's converted samples go on the range: p >= 0, the stream began p samples before
// start, which are skipped (read_offset); p < 0, it began after start, which stays silent before
// it (write_offset).
struct Placement {
  std::uint64_t read_offset = 0;
  std::uint64_t write_offset = 0;
};

Placement placement(const AudioStreamDecoder& d, double start) {
  const double first = d.first_frame_time.value_or(start);
  const std::int64_t p = round_to_i64((start - first) * kAudioRate);
  Placement at;
  at.read_offset = p >= 0 ? static_cast<std::uint64_t>(p) : 0;
  at.write_offset = p >= 0 ? 0 : static_cast<std::uint64_t>(-(p + 1)) + 1;
  return at;
}

platform::Result<bool> decode(const std::string& path, double start, double end, DecodedAudioRange& out,
                              AudioDecodeBuffers& buffers) {
  auto opened = open_audio(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  std::vector<AudioStreamDecoder>& decoders = (*opened)->decoders;

  // Each stream converts onto a pair of the caller's planes, emptied but keeping their capacity.
  // Room for the range (up to ten minutes; longer ranges grow as they go) and a second of what a
  // backward seek or the resampler's tail adds is made once, so appending never moves the samples.
  const std::uint64_t length = range_length(start, end);
  if (buffers.planes.size() < 2 * decoders.size()) buffers.planes.resize(2 * decoders.size());
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, 600ull * kAudioRate) + kAudioRate);
  std::vector<StreamSound> sounds;
  sounds.reserve(decoders.size());
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    for (std::vector<float>* plane : {&buffers.planes[2 * i], &buffers.planes[2 * i + 1]}) {
      plane->clear();
      try {
        plane->reserve(room);
      } catch (const std::bad_alloc&) {
        // Only a head start: the plane grows as samples come.
      }
    }
    sounds.emplace_back(std::move(buffers.planes[2 * i]), std::move(buffers.planes[2 * i + 1]));
    decoders[i].sound = &sounds.back();
  }
  // The planes go back to the caller whichever way this ends.
  struct GiveBack {
    std::vector<StreamSound>& sounds;
    AudioDecodeBuffers& buffers;
    ~GiveBack() {
      for (std::size_t i = 0; i < sounds.size(); ++i) sounds[i].release(buffers.planes[2 * i], buffers.planes[2 * i + 1]);
    }
  } give_back{sounds, buffers};

  seek_audio(**opened, start);

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet) return platform::fail("audio av_packet_alloc");
  if (!frame) return platform::fail("audio av_frame_alloc");
  bool at_eof = false;
  while (!all_finished(decoders)) {
    if (auto ok = decode_step(**opened, packet.get(), frame.get(), at_eof, start, end); !ok)
      return std::unexpected(ok.error());
  }
  frame.reset();
  packet.reset();
  (*opened)->format.reset();

  for (auto& d : decoders) {
    if (!d.resampler) continue;
    if (auto ok = flush_resampler(d); !ok) return std::unexpected(ok.error());
  }

  // Lay every stream on the range and add them up.
  DecodedAudioRange& result = out;
  try {
    result.audio.resize(2);
    for (auto& channel : result.audio) channel.assign(static_cast<std::size_t>(length), 0.0f);
  } catch (const std::length_error&) {
    return platform::fail(fmt::format("audio : plage trop longue ({} échantillons)", length));
  } catch (const std::bad_alloc&) {
    return platform::fail(fmt::format("audio : plage trop longue ({} échantillons)", length));
  }
  for (const auto& d : decoders) {
    const Placement at = placement(d, start);
    if (at.write_offset >= length) continue;
    d.sound->add_to(at.read_offset, length - at.write_offset, result.audio[0].data() + at.write_offset,
                    result.audio[1].data() + at.write_offset);
  }
  result.reached_end = std::any_of(decoders.begin(), decoders.end(),
                                   [](const AudioStreamDecoder& d) { return d.done; });
  return true;
}

}  // namespace

// ---- Reading a range in order -------------------------------------------------------------------

struct AudioRangeReader::State {
  OpenedAudio opened;
  double start = 0.0;
  double end = 0.0;
  std::uint64_t length = 0;
  std::uint64_t position = 0;  // output samples read so far
  // The sound of each stream, without what was read already.
  std::vector<std::unique_ptr<StreamSound>> sounds;
  PacketPtr packet;
  FramePtr frame;
  bool at_eof = false;
  bool flushed = false;  // every stream finished and its resampler flushed: all samples are known

  // The output positions below which every stream's contribution is known.
  std::uint64_t known() const {
    if (flushed) return length;
    std::uint64_t bound = length;
    for (const AudioStreamDecoder& d : opened.decoders) {
      if (!d.first_frame_time) {
        // Not started: nothing known unless it will never start.
        if (!(d.done || d.drained)) bound = 0;
        continue;
      }
      const Placement at = placement(d, start);
      std::uint64_t converted = d.sound->end();
      // The latest sound of a stream still going may be cut back by its next frame (place_frame).
      if (!(d.done || d.drained)) {
        const std::uint64_t held = round_to_u64(kLongestOverlap * kAudioRate);
        converted = converted > held ? converted - held : 0;
      }
      const std::uint64_t covered = converted > at.read_offset ? converted - at.read_offset : 0;
      bound = std::min(bound, add_u64(at.write_offset, covered));
    }
    return bound;
  }

  // Drops the samples of every stream that lie before output position `position`.
  void drop_read() {
    for (const AudioStreamDecoder& d : opened.decoders) {
      if (!d.first_frame_time) continue;
      const Placement at = placement(d, start);
      if (position <= at.write_offset) continue;
      d.sound->drop_before(add_u64(at.read_offset, position - at.write_offset));
    }
  }

  // How many output samples from `position` on are silent in every stream, as far as known.
  std::uint64_t silence_ahead() const {
    const std::uint64_t bound = known();
    if (bound <= position) return 0;
    std::uint64_t quiet = bound - position;
    for (const AudioStreamDecoder& d : opened.decoders) {
      if (!d.first_frame_time) continue;  // never starts: known() says so
      const Placement at = placement(d, start);
      if (position < at.write_offset) {
        quiet = std::min(quiet, at.write_offset - position);
        continue;
      }
      const std::uint64_t index = add_u64(at.read_offset, position - at.write_offset);
      if (index >= d.sound->end() && (d.done || d.drained || flushed)) continue;  // ended
      quiet = std::min(quiet, d.sound->silence_at(index));
    }
    return quiet;
  }

  // Decodes until the sample at `until - 1` is known in every stream (or everything is).
  platform::Result<void> decode_until(std::uint64_t until) {
    while (!flushed && known() < until) {
      if (!all_finished(opened.decoders)) {
        if (auto ok = decode_step(opened, packet.get(), frame.get(), at_eof, start, end); !ok) return ok;
        continue;
      }
      for (auto& d : opened.decoders) {
        if (!d.resampler) continue;
        if (auto ok = flush_resampler(d); !ok) return ok;
      }
      flushed = true;
      opened.format.reset();
    }
    return {};
  }

  static std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }
};

platform::Result<std::optional<AudioRangeReader>> AudioRangeReader::open(const std::string& path, double start,
                                                                         double end) {
  auto opened = open_audio(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<AudioRangeReader>{};
  auto state = std::make_unique<State>();
  state->opened = std::move(**opened);
  state->start = start;
  state->end = end;
  state->length = range_length(start, end);
  for (AudioStreamDecoder& d : state->opened.decoders) {
    state->sounds.push_back(std::make_unique<StreamSound>());
    d.sound = state->sounds.back().get();
  }
  seek_audio(state->opened, start);
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->packet) return platform::fail("audio av_packet_alloc");
  if (!state->frame) return platform::fail("audio av_frame_alloc");
  AudioRangeReader reader;
  reader.state_ = std::move(state);
  return std::optional<AudioRangeReader>(std::move(reader));
}

AudioRangeReader::AudioRangeReader() = default;
AudioRangeReader::AudioRangeReader(AudioRangeReader&&) noexcept = default;
AudioRangeReader& AudioRangeReader::operator=(AudioRangeReader&&) noexcept = default;
AudioRangeReader::~AudioRangeReader() = default;

std::uint64_t AudioRangeReader::length() const { return state_ ? state_->length : 0; }
std::uint64_t AudioRangeReader::position() const { return state_ ? state_->position : 0; }

platform::Result<std::size_t> AudioRangeReader::read(float* left, float* right, std::size_t n) {
  if (!state_) return std::size_t{0};
  State& s = *state_;
  const std::uint64_t want = std::min<std::uint64_t>(n, s.length - s.position);
  const std::uint64_t until = s.position + want;
  if (auto ok = s.decode_until(until); !ok) return std::unexpected(ok.error());
  std::fill_n(left, want, 0.0f);
  std::fill_n(right, want, 0.0f);
  for (const AudioStreamDecoder& d : s.opened.decoders) {
    if (!d.first_frame_time) continue;
    const Placement at = placement(d, s.start);
    // Output positions [from, until) that this stream covers, as indices into its sound.
    const std::uint64_t from = std::max(s.position, at.write_offset);
    if (from >= until) continue;
    d.sound->add_to(at.read_offset + (from - at.write_offset), until - from, left + (from - s.position),
                    right + (from - s.position));
  }
  s.position = until;
  s.drop_read();
  return static_cast<std::size_t>(want);
}

platform::Result<std::uint64_t> AudioRangeReader::skip_silence(std::uint64_t most) {
  if (!state_) return std::uint64_t{0};
  State& s = *state_;
  if (s.position >= s.length) return std::uint64_t{0};
  if (auto ok = s.decode_until(s.position + 1); !ok) return std::unexpected(ok.error());
  const std::uint64_t n = std::min({s.silence_ahead(), most, s.length - s.position});
  s.position += n;
  s.drop_read();
  return n;
}

platform::Result<std::optional<AudioFileExtent>> probe_audio_extent(const std::string& path) {
  auto opened = open_audio(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<AudioFileExtent>{};
  const AVFormatContext* format = (*opened)->format.get();
  const RecordingOrigin& origin = (*opened)->origin;
  AudioFileExtent extent;
  for (const AudioStreamDecoder& d : (*opened)->decoders) {
    const AVStream* stream = format->streams[d.stream_index];
    if (stream->duration == AV_NOPTS_VALUE || !(d.time_base > 0.0)) continue;
    const double end =
        stream_start_on_recording(stream, origin) + static_cast<double>(stream->duration) * d.time_base;
    if (std::isfinite(end)) extent.end = std::max(extent.end.value_or(end), end);
  }
  // Matroska and some others state only the whole file's duration.
  if (!extent.end) extent.end = container_end_on_recording(format, origin);
  return std::optional<AudioFileExtent>(extent);
}

platform::Result<bool> decode_audio_range_into(const std::string& path, double start, double end,
                                               DecodedAudioRange& out, AudioDecodeBuffers& buffers) {
  out.reached_end = false;
  auto has_audio = decode(path, start, end, out, buffers);
  if (!has_audio || !*has_audio) out.audio.clear();
  return has_audio;
}

platform::Result<std::optional<DecodedAudioRange>> decode_audio_range(const std::string& path,
                                                                      double start, double end) {
  DecodedAudioRange range;
  AudioDecodeBuffers buffers;
  auto has_audio = decode_audio_range_into(path, start, end, range, buffers);
  if (!has_audio) return std::unexpected(std::move(has_audio.error()));
  if (!*has_audio) return std::optional<DecodedAudioRange>{};
  return std::optional<DecodedAudioRange>(std::move(range));
}

}  // namespace skylume
