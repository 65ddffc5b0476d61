#pragma once
// The only code of the engine that reads or writes fields of FFmpeg's AVFormatContext.
// The decoder, the video export, the remux, the audio decoder and the local input opener go
// through these accessors.
//
// Thread-safety: as the format context itself (one owner thread).

#include <cstdint>

extern "C" {
struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVStream;
}

namespace skylume {

// The I/O context `pb`.
AVIOContext* fmt_ctx_pb(const AVFormatContext* ctx);
// Writes `pb`. The format context does not take ownership of the I/O context.
void fmt_ctx_set_pb(AVFormatContext* ctx, AVIOContext* pb);
// The type of `io_open`: opens `url` for the format context (FFmpeg's own callback by default).
using FormatIoOpen = int (*)(AVFormatContext* ctx, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options);
FormatIoOpen fmt_ctx_io_open(const AVFormatContext* ctx);
void fmt_ctx_set_io_open(AVFormatContext* ctx, FormatIoOpen io_open);
// `opaque`: the caller's own data, which FFmpeg never reads.
void* fmt_ctx_opaque(const AVFormatContext* ctx);
void fmt_ctx_set_opaque(AVFormatContext* ctx, void* opaque);
// `nb_streams`.
std::uint32_t fmt_ctx_nb_streams(const AVFormatContext* ctx);
// `duration`: the container's length in AV_TIME_BASE units (AV_NOPTS_VALUE when unknown).
std::int64_t fmt_ctx_duration(const AVFormatContext* ctx);
// `start_time`: the container's first timestamp in AV_TIME_BASE units (AV_NOPTS_VALUE when unknown).
std::int64_t fmt_ctx_start_time(const AVFormatContext* ctx);
// `url`: what the context was opened with ("file:<path>" for a local input); empty when none.
const char* fmt_ctx_url(const AVFormatContext* ctx);
// Whether the output format can hold a stream of `codec_id` (avformat_query_codec, normal
// compliance).
bool fmt_ctx_output_holds(const AVFormatContext* ctx, int codec_id);
// Whether the input format stores no decoding stamps, so that FFmpeg guesses them from the
// presentation stamps and the codec's reordering (Matroska, WebM).
bool fmt_ctx_guesses_decoding_stamps(const AVFormatContext* ctx);
// Whether the input format allows its timestamps to jump (AVFMT_TS_DISCONT: MPEG-TS, MPEG-PS);
// false for an output context.
bool fmt_ctx_allows_discontinuities(const AVFormatContext* ctx);
// The stream at `index` of `streams`. No bounds check: callers pass an index below
// fmt_ctx_nb_streams (asserted in debug builds).
AVStream* fmt_ctx_stream(const AVFormatContext* ctx, std::int32_t index);

}  // namespace skylume
