#include "compositor/src/media/format_access.hpp"

#include <cassert>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace skylume {

AVIOContext* fmt_ctx_pb(const AVFormatContext* ctx) { return ctx->pb; }

void fmt_ctx_set_pb(AVFormatContext* ctx, AVIOContext* pb) { ctx->pb = pb; }

FormatIoOpen fmt_ctx_io_open(const AVFormatContext* ctx) { return ctx->io_open; }

void fmt_ctx_set_io_open(AVFormatContext* ctx, FormatIoOpen io_open) { ctx->io_open = io_open; }

void* fmt_ctx_opaque(const AVFormatContext* ctx) { return ctx->opaque; }

void fmt_ctx_set_opaque(AVFormatContext* ctx, void* opaque) { ctx->opaque = opaque; }

std::uint32_t fmt_ctx_nb_streams(const AVFormatContext* ctx) { return ctx->nb_streams; }

std::int64_t fmt_ctx_duration(const AVFormatContext* ctx) { return ctx->duration; }

std::int64_t fmt_ctx_start_time(const AVFormatContext* ctx) { return ctx->start_time; }

const char* fmt_ctx_url(const AVFormatContext* ctx) { return ctx->url != nullptr ? ctx->url : ""; }

bool fmt_ctx_output_holds(const AVFormatContext* ctx, int codec_id) {
  return ctx->oformat != nullptr &&
         avformat_query_codec(ctx->oformat, static_cast<AVCodecID>(codec_id), FF_COMPLIANCE_NORMAL) == 1;
}

bool fmt_ctx_guesses_decoding_stamps(const AVFormatContext* ctx) {
  return ctx->iformat != nullptr && ctx->iformat->name != nullptr &&
         std::string_view(ctx->iformat->name).starts_with("matroska");
}

bool fmt_ctx_allows_discontinuities(const AVFormatContext* ctx) {
  return ctx->iformat != nullptr && (ctx->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

AVStream* fmt_ctx_stream(const AVFormatContext* ctx, std::int32_t index) {
  assert(index >= 0 && static_cast<std::uint32_t>(index) < ctx->nb_streams);
  return ctx->streams[index];
}

}  // namespace skylume
