#pragma once
// The video encoder of the export: the fixed candidate list per codec, the environment override,
// the choice of the first candidate that opens, and the per-frame step that reads the composed
// canvas back as NV12 and feeds it to the encoder, writing every ready packet to the output.
//
// On this platform every device takes the read-back path: the canvas is converted to NV12 on the
// GPU and read back into the encoder's system-memory frame. Candidates that take GPU frames need an encoder frame pool, which no device
// here provides, and are refused with their "pas de pool de frames GPU (relecture NV12 du device
// EGL/OpenGL)" text. The encoder is
// tagged BT.709 limited range, which the NV12 passes produce.
//
// Thread-safety: everything runs on the export job's thread (the one that owns the device).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compositor/src/frame/core/compositor.hpp"
#include "platform/error/error.hpp"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
}

namespace skylume {

enum class ExportCodec : std::uint8_t { h264, hevc };

// What a candidate is given: GPU frames from a frame pool, or system-memory NV12 or YUV420P.
enum class EncoderInput : std::uint8_t { gpu_frames, nv12, yuv420p };

struct EncoderCandidate {
  std::string_view name;
  EncoderInput input;
};

// The candidates of a codec, in the order they are tried.
std::span<const EncoderCandidate> encoder_candidates(ExportCodec codec);

// An opened encoder with its reusable frames. Move-only; frees the codec context and frames.
class ExportEncoder {
public:
  ExportEncoder() = default;
  ExportEncoder(ExportEncoder&& other) noexcept;
  ExportEncoder& operator=(ExportEncoder&& other) noexcept;
  ExportEncoder(const ExportEncoder&) = delete;
  ExportEncoder& operator=(const ExportEncoder&) = delete;
  ~ExportEncoder();

  AVCodecContext* context = nullptr;  // owned
  AVFrame* frame = nullptr;           // owned: the frame in the encoder's pixel format
  AVFrame* nv12 = nullptr;            // owned: NV12 staging frame of a YUV420P encoder, else none
  std::string name;                   // the chosen candidate

private:
  void release();
};

// The outcome of a choice: the encoder and the line that names it on standard error.
struct EncoderChoice {
  ExportEncoder encoder;
  std::string line;  // "[pipeline] encodeur vidéo : <name> (<mode>)[ — écartés : <texts>]"
};

// Tries the candidates of `table` (or only the one named by `override_name`) and opens the first
// that works at width x height, fps and bit rate. `frame_pool` says whether GPU-frame candidates
// can be given frames (never on this platform). Errors, when none opened:
// "TREVALO_EXPORT_ENCODER=<v> ne nomme aucun candidat de ce codec",
// "TREVALO_EXPORT_ENCODER=<v> inutilisable ici : <text>" and
// "aucun encodeur vidéo utilisable sur cette machine : <texts joined by " ; ">".
// Prints nothing (the caller prints `line`).
platform::Result<EncoderChoice> choose_export_encoder(std::span<const EncoderCandidate> table,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::int32_t fps, std::int64_t bit_rate,
                                                      bool frame_pool,
                                                      const std::optional<std::string>& override_name);

// choose_export_encoder with the override read from TREVALO_EXPORT_ENCODER (ignored when it is not
// valid UTF-8); prints the chosen line on standard error.
platform::Result<ExportEncoder> open_export_encoder(std::span<const EncoderCandidate> table,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::int32_t fps, std::int64_t bit_rate,
                                                    bool frame_pool);

// The texts joined with " ; ".
std::string join_failures(std::span<const std::string> texts);

// Where the encoded packets go.
struct EncoderOutput {
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;  // reused for every packet
};

// The composed canvas converted to NV12 at width x height and read back into `target` (an NV12
// system-memory frame of that size, writable). At the canvas's own (even) size the canvas is read
// back as RGBA where it changed and converted on the CPU (frame/canvas/canvas_nv12.hpp), copied into any
// planes whose line sizes hold a row; at another size the GPU scales and converts, read straight
// into the planes when their line sizes are positive, at least `width` and even for the chroma
// plane (every frame av_frame_get_buffer makes), else through the compositor's encoder staging
// texture, row by row. Where the last frame left the
// picture to its owner (Compositor::direct_picture), the compositor's screen picture is sampled
// into the frame there. Errors: the conversion's, the GPU layer's and the sampler's (a picture left
// without a screen picture to sample is "image de l'écran absente").
platform::Result<void> read_back_nv12(Compositor& compositor, std::uint32_t width, std::uint32_t height,
                                      AVFrame& target);

// read_back_nv12 in two halves, for a caller that completes frames on another thread: the canvas
// alone (where the last frame left the picture to its owner, the frame keeps what it held: the
// canvas is read around those boxes when their edges are even), then the
// step that samples that picture in (none when the frame left nothing). The step holds its own
// reference to the decoded picture and a copy of what it needs of the compositor; it may run on
// any thread, once. Error: "image de l'écran absente" when a picture was left without a screen
// picture to sample, or "av_frame_clone" when the reference cannot be taken.
platform::Result<void> read_canvas_nv12(Compositor& compositor, std::uint32_t width, std::uint32_t height,
                                        AVFrame& target);
using PictureStep = std::function<platform::Result<void>(AVFrame& target)>;
platform::Result<PictureStep> direct_picture_step(const Compositor& compositor);

// Writes every packet the encoder has ready: "receive_packet", "interleaved_write_frame". Each
// packet lasts one frame (one tick of the encoder's time base 1/fps), rescaled with its
// timestamps: without a duration, containers with an edit list end the track at the last
// frame's timestamp and players drop that frame.
platform::Result<void> drain_packets(AVCodecContext* context, const EncoderOutput& output);

// Splits NV12 (`src`: luma then interleaved chroma planes) into the three planes of `dst`
// (YUV420P): luma rows unchanged, ceil(h / 2) chroma rows of ceil(w / 2) pairs.
void deinterleave_nv12(const AVFrame& src, AVFrame& dst);

}  // namespace skylume
