#include "compositor/src/media/remux.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "compositor/src/media/continuous_clock.hpp"
#include "compositor/src/media/partial_file.hpp"
#include "compositor/src/media/joined_sound_cut.hpp"
#include "compositor/src/media/presentation_stamps.hpp"
#include "compositor/src/media/descriptor_io.hpp"
#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/frame_rate.hpp"
#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/remux_timing.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace skylume {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// ---- RAII holders for the FFmpeg objects of one remux -------------------------------------------
// Declared in RemuxContexts in reverse order of release, so that every path releases the packet,
// then the input, then the output format context, then the output's I/O context and its file.

struct OutputContextFree {
  void operator()(AVFormatContext* ctx) const {
    fmt_ctx_set_pb(ctx, nullptr);  // RemuxOutput's
    avformat_free_context(ctx);
  }
};
struct InputContextClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};

// The output's file and the I/O context the muxer writes it through (the output format context's
// `pb`, which the format context does not own).
struct RemuxOutput {
  PartialFile file;
  DescriptorWriteIo io;  // declared after file: freed before the descriptor closes
};

struct RemuxContexts {
  std::optional<RemuxOutput> output_file;  // removed unless published
  std::unique_ptr<AVFormatContext, OutputContextFree> output;
  std::unique_ptr<AVFormatContext, InputContextClose> input;
  std::unique_ptr<AVPacket, PacketFree> packet;
};

std::string same_path_message(const std::string& input_path) {
  return "remux : entrée et sortie identiques (" + input_path +
         ") — le caller doit passer un chemin temporaire";
}

// A path as FFmpeg must see it, or the conversion error for a path holding a NUL byte.
Result<std::string> c_string_path(const std::string& path, const char* what) {
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    return fail(Error("nul byte found in provided data at position: " + std::to_string(nul)).context(what));
  }
  // The "file:" protocol prefix makes FFmpeg open exactly this local file: without it, a path such
  // as "pipe:1", "tcp://host:port" or "concat:a|b" would select another protocol.
  return "file:" + path;
}

// Whether both paths name one existing file (same device and inode, links followed).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// What an FFmpeg status met on a file means, in words.
std::string cause_of(int status) {
  switch (status) {
    case AVERROR(ENOENT): return "le fichier n'existe pas";
    case AVERROR(EACCES):
    case AVERROR(EPERM): return "accès refusé";
    case AVERROR(EISDIR): return "c'est un dossier";
    case kNotRegularFile: return "ce n'est pas un fichier ordinaire";
    case AVERROR_INVALIDDATA: return "son contenu n'est pas une vidéo ni un son lisible (format inconnu ou fichier abîmé)";
    case AVERROR_EOF: return "le fichier s'arrête au milieu d'un paquet (tronqué)";
    case AVERROR(EIO): return "erreur d'entrée-sortie du disque";
    case AVERROR(ENOSPC): return "le disque est plein";
    case AVERROR(EFBIG): return "le fichier dépasse la taille permise";
    case AVERROR(EDQUOT): return "le quota du disque est atteint";
    case AVERROR(EROFS): return "le disque est en lecture seule";
    case AVERROR(ENOMEM): return "mémoire insuffisante";
    default: return "erreur inattendue de la bibliothèque FFmpeg";
  }
}

// A failed step of the remux of `input`: what was being done, why in words, then the step and its
// status.
Error step_failure(const std::string& input, const std::string& doing, int status, std::string_view step) {
  return Error("remux : " + doing + " " + input + " : " + cause_of(status) + " — " + std::string(step) +
               " a échoué (ret=" + std::to_string(status) + ")");
}

// The kind of a stream, in words.
std::string stream_kind(const AVCodecParameters* par) {
  const char* name = avcodec_get_name(par->codec_id);
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return std::string("vidéo ") + name;
    case AVMEDIA_TYPE_AUDIO: return std::string("son ") + name;
    case AVMEDIA_TYPE_SUBTITLE: return std::string("sous-titres ") + name;
    default: return name;
  }
}

// The reordering delay the muxer can work decoding stamps out with (its MAX_REORDER_DELAY).
constexpr int kLargestReorderDelay = 16;

// Whether the file described a stream enough for the muxer to write its header: a picture's size,
// a sound's rate and channels.
bool described(const AVCodecParameters* par) {
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return par->width > 0 && par->height > 0;
    case AVMEDIA_TYPE_AUDIO: return par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
    default: return true;
  }
}

bool copied_media_type(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

// "piste <i> (<kind>, id 0x<id>, <n> paquet(s))": a stream left out of the copy, as a reader of
// the input can find it (a transport stream's id is its PID).
std::string left_out_stream(const AVStream* stream, std::uint64_t packets) {
  char id[24];
  std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(stream->id));
  return "piste " + std::to_string(stream->index) + " (" + stream_kind(stream->codecpar) + ", id " + id + ", " +
         std::to_string(packets) + " paquet(s))";
}

}  // namespace

Result<void> check_remux_status(int status, std::string_view step) {
  if (status >= 0) return {};
  return fail(std::string(step) + " a échoué (ret=" + std::to_string(status) + ")");
}

Result<RemuxResult> remux_to_matroska(const std::string& input_path, const std::string& output_path) {
  // 1. The finished output replaces the file at its path: never let it be the input.
  if (input_path == output_path) return fail(same_path_message(input_path));

  // 2. The statistics' clock starts after the path check.
  const auto start = std::chrono::steady_clock::now();

  // 3. Paths for FFmpeg.
  if (auto checked = c_string_path(input_path, "chemin d'entrée non convertible en CString"); !checked)
    return fail(std::move(checked.error()));
  auto output_url = c_string_path(output_path, "chemin de sortie non convertible en CString");
  if (!output_url) return fail(std::move(output_url.error()));
  // The same file under another spelling (".//a.mkv", a symbolic or a hard link) is still the input.
  if (same_file(input_path, output_path)) return fail(same_path_message(input_path));
  // The finished file is renamed over the output: a directory, a FIFO (whose open would wait for
  // a reader for ever), a device or a socket there is refused before anything is opened.
  if (const auto node = special_node(output_path)) {
    return fail("remux : la sortie " + output_path + " n'est pas un fichier ordinaire (" + node->french +
                ") — choisir un autre fichier");
  }

  RemuxContexts ctx;

  // 4. Open the input, local files only (a playlist or a concat list cannot reach the network).
  {
    AVFormatContext* input = nullptr;
    const int status = open_local_input(&input, input_path);
    if (status < 0) return fail(step_failure(input_path, "impossible d'ouvrir", status, "avformat_open_input"));
    ctx.input.reset(input);
  }
  AVFormatContext* const input = ctx.input.get();

  // 5.
  if (const int status = avformat_find_stream_info(input, nullptr); status < 0)
    return fail(step_failure(input_path, "impossible de lire les pistes de", status, "avformat_find_stream_info"));

  // 6.
  {
    AVFormatContext* output = nullptr;
    const int status = avformat_alloc_output_context2(&output, nullptr, "matroska", output_url->c_str());
    if (auto r = check_remux_status(status, "avformat_alloc_output_context2(matroska)"); !r)
      return fail(std::move(r.error()));
    if (output == nullptr) return fail("avformat_alloc_output_context2 n'a pas alloué de contexte matroska");
    ctx.output.reset(output);
  }
  AVFormatContext* const output = ctx.output.get();

  // 7. The stream map: -1 for a dropped stream, else the output stream's index.
  const std::uint32_t input_streams = fmt_ctx_nb_streams(input);
  std::vector<std::int32_t> stream_map(input_streams, -1);
  std::uint32_t output_streams = 0;
  std::vector<std::uint32_t> undescribed_streams;
  std::vector<std::string> warnings;
  for (std::uint32_t i = 0; i < input_streams; ++i) {
    const AVStream* in_stream = fmt_ctx_stream(input, static_cast<std::int32_t>(i));
    if (!copied_media_type(in_stream->codecpar->codec_type)) continue;
    // A stream the file stops before describing (a capture cut short: its sound's first frame
    // never came) cannot be written; what can be copied is, as FFmpeg's tools copy it.
    // Named once the file is read: a stream whose packets come only past the probe appeared there,
    // on other stream ids (a capture joined to one muxed on other ids), and is named with the
    // streams added while reading; one without any was cut off before it was described.
    if (!described(in_stream->codecpar)) {
      undescribed_streams.push_back(i);
      continue;
    }
    AVStream* out_stream = avformat_new_stream(output, nullptr);
    if (out_stream == nullptr)
      return fail("avformat_new_stream a rendu NULL pour la piste " + std::to_string(i));
    if (auto r = check_remux_status(avcodec_parameters_copy(out_stream->codecpar, in_stream->codecpar),
                                    "avcodec_parameters_copy");
        !r)
      return fail(std::move(r.error()));
    // The input container's tag may mean nothing in Matroska; the muxer chooses its own.
    out_stream->codecpar->codec_tag = 0;
    // A codec Matroska has no name for (MP4's mov_text subtitles) would fail the header.
    if (!fmt_ctx_output_holds(output, in_stream->codecpar->codec_id)) {
      return fail("remux : la piste " + std::to_string(i) + " (" + stream_kind(in_stream->codecpar) +
                  ") ne peut pas être copiée dans Matroska (" + input_path + ") — copie refusée");
    }
    // The copy keeps the recording's frame rate (Matroska states it as the track's default
    // duration); without it a reader estimates one from millisecond stamps (125/2 for 60 fps).
    if (in_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      // From an input that stores no decoding stamps, the muxer works them out from the
      // presentation stamps with the codec's reordering delay (remux_timing.hpp); a probe that
      // read none of the stream's pictures (format unknown) knows no delay: the largest is taken.
      if (fmt_ctx_guesses_decoding_stamps(input) && in_stream->codecpar->format < 0)
        out_stream->codecpar->video_delay = kLargestReorderDelay;
      if (const std::optional<AVRational> rate = recording_frame_rate_q(in_stream)) {
        out_stream->avg_frame_rate = *rate;
        out_stream->r_frame_rate = *rate;
      }
    }
    stream_map[i] = static_cast<std::int32_t>(output_streams++);
  }

  // 8.
  if (output_streams == 0 && !undescribed_streams.empty()) {
    return fail("remux : aucune piste de " + input_path +
                " n'est décrite (le fichier s'arrête avant d'en dire la taille de l'image ou la fréquence du son : "
                "tronqué ?) — copie refusée");
  }
  if (output_streams == 0) return fail("remux : aucune piste vidéo/audio/sous-titre dans " + input_path);

  // 9. The muxer writes a temporary file beside the output, through its descriptor only; from here
  // on, a failure removes it and leaves the output path as it was.
  {
    auto file = create_video_partial(output_path);
    if (!file)
      return fail(step_failure(input_path, "impossible de créer à côté de " + output_path + " la copie de",
                               AVERROR(file.error().errnum), "avio_open"));
    auto io = DescriptorWriteIo::create(file->fd());
    if (!io) return fail(std::move(io.error()));
    ctx.output_file.emplace(RemuxOutput{std::move(*file), std::move(*io)});
    fmt_ctx_set_pb(output, ctx.output_file->io.context());
  }
  // The copy keeps the recording's times. An AAC track starts with a priming packet stamped before
  // 0 (-1024 samples); the muxer's default shifts every stream until none is negative, which would
  // move the picture, and all that is placed on the recording's time, by those 21 ms. Matroska
  // stores a negative block time as it is.
  AVDictionary* header_options = nullptr;
  if (auto r = check_remux_status(av_dict_set(&header_options, "avoid_negative_ts", "disabled", 0), "av_dict_set");
      !r)
    return fail(std::move(r.error()));
  const int header_status = avformat_write_header(output, &header_options);
  av_dict_free(&header_options);
  if (header_status < 0)
    return fail(step_failure(input_path, "impossible d'écrire l'en-tête de la copie de", header_status,
                             "avformat_write_header"));

  // The stamps each copied stream is written with (remux_timing.hpp), in output order, on the
  // input's clock carried across its jumps (a joined MPEG-TS capture reads as one recording).
  ContinuousClock clock(input);
  RemuxTiming timing(input_path);
  for (std::uint32_t i = 0; i < input_streams; ++i) {
    if (stream_map[i] < 0) continue;
    const AVStream* in_stream = fmt_ctx_stream(input, static_cast<std::int32_t>(i));
    timing.add_stream(in_stream, fmt_ctx_stream(output, stream_map[i]),
                      fmt_ctx_guesses_decoding_stamps(input) && in_stream->codecpar->format < 0);
  }

  // 10.
  ctx.packet.reset(av_packet_alloc());
  if (!ctx.packet) return fail("av_packet_alloc a rendu NULL");
  AVPacket* const packet = ctx.packet.get();

  // 11. Copy until the input's end. A read error is not an end: finishing the file with what was
  // copied so far would report a cut-off copy as a complete one. Pictures without a presentation
  // stamp are held until it is known (presentation_stamps.hpp).
  PresentationStamps presentation(input);
  std::vector<OwnedPacket> ready;
  std::uint64_t packets = 0;
  // Streams added while reading, or not described by the probe and read on: packets left out.
  std::map<int, std::uint64_t> late_streams;
  const auto write = [&](AVPacket* packet) -> Result<void> {
    const int index = packet->stream_index;
    if (auto placed = timing.place(packet, stream_map[index]); !placed) {
      av_packet_unref(packet);
      return fail(std::move(placed.error()));
    }
    packet->stream_index = stream_map[index];
    packet->pos = -1;
    // av_interleaved_write_frame takes ownership of the packet's contents and resets it, on
    // success and on failure alike.
    const int stream = packet->stream_index;
    if (const int written = av_interleaved_write_frame(output, packet); written < 0) {
      // Stamps the checks above let through and the muxer still refused.
      if (written == AVERROR(EINVAL)) {
        return fail("remux : Matroska refuse les dates d'un paquet de la piste " + std::to_string(stream) + " (" +
                    input_path + ") — copie refusée (av_interleaved_write_frame a échoué (ret=" +
                    std::to_string(written) + "))");
      }
      return fail(step_failure(input_path, "impossible d'écrire la copie de", written, "av_interleaved_write_frame"));
    }
    ++packets;
    return {};
  };
  // Where two joined captures' sounds overlap, the sound past the join is left out
  // (joined_sound_cut.hpp): the last second of each sound is held before it is written.
  JoinedSoundCut sound_cut(input);
  std::vector<OwnedPacket> released;
  const auto write_released = [&]() -> Result<void> {
    for (OwnedPacket& p : released) {
      if (auto written = write(p.get()); !written) return written;
    }
    released.clear();
    return {};
  };
  const auto write_ready = [&]() -> Result<void> {
    for (OwnedPacket& p : ready) sound_cut.push(std::move(p), released);
    ready.clear();
    return write_released();
  };
  for (;;) {
    const int status = av_read_frame(input, packet);
    if (status == AVERROR_EOF) break;
    if (status < 0) return fail(step_failure(input_path, "lecture interrompue de", status, "av_read_frame"));
    clock.carry(packet);
    const int index = packet->stream_index;
    // Streams a demuxer adds after the header was read are beyond the map: left out (the muxer's
    // header is written), and named in the warnings when they are media.
    if (index < 0 || static_cast<std::size_t>(index) >= stream_map.size() || stream_map[index] < 0) {
      const bool added_late = index >= 0 && static_cast<std::size_t>(index) >= stream_map.size() &&
                              static_cast<std::uint32_t>(index) < fmt_ctx_nb_streams(input) &&
                              copied_media_type(fmt_ctx_stream(input, index)->codecpar->codec_type);
      if (added_late || (index >= 0 && std::find(undescribed_streams.begin(), undescribed_streams.end(),
                                                 static_cast<std::uint32_t>(index)) != undescribed_streams.end()))
        ++late_streams[index];
      av_packet_unref(packet);
      continue;
    }
    if (!presentation.push(packet, ready)) {
      av_packet_unref(packet);
      return fail("remux : mémoire insuffisante pour dater les images de " + input_path);
    }
    if (auto written = write_ready(); !written) return fail(std::move(written.error()));
  }
  presentation.finish(ready);
  if (auto written = write_ready(); !written) return fail(std::move(written.error()));
  sound_cut.finish(released);
  if (auto written = write_released(); !written) return fail(std::move(written.error()));

  // 12.
  if (const int status = av_write_trailer(output); status < 0)
    return fail(step_failure(input_path, "impossible de finir la copie de", status, "av_write_trailer"));

  // 13.
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The last bytes reach the file only when they are flushed; a failed flush is a failed copy.
  if (const int status = ctx.output_file->io.flush(); status < 0)
    return fail(step_failure(input_path, "impossible de finir la copie de", status, "avio_flush"));
  // A copy some of whose packets a reader cannot date would not play as its input: read back
  // whatever part of it was written with stamps before 0 (or none) through its descriptor.
  const std::vector<std::uint64_t>& risk = timing.undated_risk();
  const bool risky = timing.any_without_time() ||
                     std::any_of(risk.begin(), risk.end(), [](std::uint64_t n) { return n > 0; });
  if (risky) {
    auto undated = count_undated_packets("/proc/self/fd/" + std::to_string(ctx.output_file->file.fd()), risk,
                                         timing.any_without_time());
    if (!undated) return fail("remux : la copie de " + input_path + " ne se relit pas — " + undated.error().text());
    if (*undated > 0) {
      return fail("remux : " + std::to_string(*undated) + " paquet(s) de la copie seraient sans date (" + input_path +
                  ") — copie refusée");
    }
  }
  if (auto published = ctx.output_file->file.publish(output_path); !published) {
    const PartialFileError& e = published.error();
    if (e.replaced)
      return fail("remux : le fichier temporaire " + ctx.output_file->file.path() + " de la copie de " + input_path +
                  " a été remplacé — copie refusée");
    return fail(step_failure(input_path, "impossible de publier à " + output_path + " la copie de",
                             AVERROR(e.errnum), e.step));
  }

  for (const std::uint32_t i : undescribed_streams) {
    const auto index = static_cast<int>(i);
    if (late_streams.count(index) > 0) continue;
    warnings.push_back("remux : piste " + std::to_string(i) + " (" +
                       stream_kind(fmt_ctx_stream(input, index)->codecpar) + ") de " + input_path +
                       " non décrite (le fichier s'arrête avant d'en dire la taille de l'image ou la "
                       "fréquence du son), laissée hors de la copie");
  }
  if (!late_streams.empty()) {
    std::string named;
    for (const auto& [index, count] : late_streams)
      named += (named.empty() ? "" : ", ") + left_out_stream(fmt_ctx_stream(input, index), count);
    warnings.push_back("remux : " + std::to_string(late_streams.size()) + " piste(s) de " + input_path +
                       " apparue(s) en cours de fichier laissée(s) hors de la copie : " + named);
  }
  return RemuxResult{packets, output_streams, wall_s, std::move(warnings)};
}

}  // namespace skylume
