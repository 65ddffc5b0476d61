#include "compositor/src/export/video_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "compositor/src/frame/canvas/canvas_reuse.hpp"
#include "compositor/src/media/av_check.hpp"
#include "compositor/src/media/ffmpeg_log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

namespace skylume {

namespace {

constexpr EncoderCandidate kH264[] = {
    {"h264_vaapi", EncoderInput::gpu_frames}, {"h264_nvenc", EncoderInput::gpu_frames},
    {"h264_qsv", EncoderInput::nv12},         {"libx264", EncoderInput::nv12},
    {"libopenh264", EncoderInput::yuv420p},
};
constexpr EncoderCandidate kHevc[] = {
    {"hevc_vaapi", EncoderInput::gpu_frames}, {"hevc_nvenc", EncoderInput::gpu_frames},
    {"hevc_qsv", EncoderInput::nv12},         {"libx265", EncoderInput::yuv420p},
    {"libkvazaar", EncoderInput::yuv420p},
};

AVPixelFormat pixel_format(EncoderInput input) {
  switch (input) {
    case EncoderInput::gpu_frames: return AV_PIX_FMT_VAAPI;
    case EncoderInput::nv12: return AV_PIX_FMT_NV12;
    case EncoderInput::yuv420p: return AV_PIX_FMT_YUV420P;
  }
  return AV_PIX_FMT_NONE;
}

// A system-memory frame of the export size, or the reason text.
platform::Result<AVFrame*> make_frame(AVPixelFormat format, std::uint32_t width, std::uint32_t height) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return platform::fail("av_frame_alloc (tampon encodeur)");
  frame->format = format;
  frame->width = static_cast<int>(width);
  frame->height = static_cast<int>(height);
  if (auto r = av_check(av_frame_get_buffer(frame, 0), "av_frame_get_buffer (tampon encodeur)"); !r) {
    av_frame_free(&frame);
    return platform::fail(std::move(r.error()));
  }
  return frame;
}

// Opens one candidate; the error's message is the rejection reason.
platform::Result<ExportEncoder> open_candidate(const EncoderCandidate& candidate, std::uint32_t width,
                                               std::uint32_t height, std::int32_t fps,
                                               std::int64_t bit_rate) {
  const std::string name(candidate.name);
  // A candidate that cannot work here fails with FFmpeg's lines of its own (h264_qsv without its
  // runtime logs errors): expected, and named in the choice's line, so not printed.
  FfmpegLogProbe probe;
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) return platform::fail("absent de ce build ffmpeg");
  ExportEncoder encoder;
  encoder.name = name;
  encoder.context = avcodec_alloc_context3(codec);
  if (!encoder.context) return platform::fail("avcodec_alloc_context3");
  AVCodecContext* c = encoder.context;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->pix_fmt = pixel_format(candidate.input);
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  c->bit_rate = bit_rate;
  // What the NV12 passes produce.
  c->color_range = AVCOL_RANGE_MPEG;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  // The x264/x265 defaults ("medium") cost several times the composition per frame on a CPU-only
  // machine; "veryfast" keeps the export about real time at the same bit rate.
  if (name == "libx264" || name == "libx265") av_opt_set(c->priv_data, "preset", "veryfast", 0);
  // FFmpeg's default is one thread; 0 lets the encoder use every core (x264: frame threads and a
  // lookahead thread), which the export's encoder thread then keeps busy beside the composition.
  c->thread_count = 0;
  if (name == "libx265") av_opt_set(c->priv_data, "x265-params", "log-level=error", 0);
  if (auto r = av_check(avcodec_open2(c, codec, nullptr), "avcodec_open2(enc)"); !r) {
    return platform::fail(std::move(r.error()));
  }
  auto frame = make_frame(c->pix_fmt, width, height);
  if (!frame) return platform::fail(std::move(frame.error()));
  encoder.frame = *frame;
  if (candidate.input == EncoderInput::yuv420p) {
    auto nv12 = make_frame(AV_PIX_FMT_NV12, width, height);
    if (!nv12) return platform::fail(std::move(nv12.error()));
    encoder.nv12 = *nv12;
  }
  return encoder;
}

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

}  // namespace

std::span<const EncoderCandidate> encoder_candidates(ExportCodec codec) {
  if (codec == ExportCodec::hevc) return kHevc;
  return kH264;
}

ExportEncoder::ExportEncoder(ExportEncoder&& other) noexcept
    : context(std::exchange(other.context, nullptr)),
      frame(std::exchange(other.frame, nullptr)),
      nv12(std::exchange(other.nv12, nullptr)),
      name(std::move(other.name)) {}

ExportEncoder& ExportEncoder::operator=(ExportEncoder&& other) noexcept {
  if (this != &other) {
    release();
    context = std::exchange(other.context, nullptr);
    frame = std::exchange(other.frame, nullptr);
    nv12 = std::exchange(other.nv12, nullptr);
    name = std::move(other.name);
  }
  return *this;
}

ExportEncoder::~ExportEncoder() { release(); }

void ExportEncoder::release() {
  avcodec_free_context(&context);
  av_frame_free(&frame);
  av_frame_free(&nv12);
}

std::string join_failures(std::span<const std::string> texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += " ; ";
    joined += texts[i];
  }
  return joined;
}

platform::Result<EncoderChoice> choose_export_encoder(std::span<const EncoderCandidate> table,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::int32_t fps, std::int64_t bit_rate,
                                                      bool frame_pool,
                                                      const std::optional<std::string>& override_name) {
  std::vector<std::string> failures;
  bool override_found = false;
  for (const EncoderCandidate& candidate : table) {
    if (override_name && candidate.name != *override_name) continue;
    override_found = true;
    if (candidate.input == EncoderInput::gpu_frames && !frame_pool) {
      failures.push_back(fmt::format("{}: pas de pool de frames GPU (relecture NV12 du device EGL/OpenGL)", candidate.name));
      continue;
    }
    auto opened = open_candidate(candidate, width, height, fps, bit_rate);
    if (!opened) {
      failures.push_back(fmt::format("{}: {}", candidate.name, opened.error().message()));
      continue;
    }
    std::string line = fmt::format("[pipeline] encodeur vidéo : {} ({}){}", candidate.name,
                                   opened->frame ? "frames système" : "frames GPU, zéro-copie",
                                   failures.empty() ? "" : " — écartés : " + join_failures(failures));
    return EncoderChoice{std::move(*opened), std::move(line)};
  }
  if (override_name && !override_found) {
    return platform::fail(fmt::format("TREVALO_EXPORT_ENCODER={} ne nomme aucun candidat de ce codec", *override_name));
  }
  if (override_name) {
    return platform::fail(fmt::format("TREVALO_EXPORT_ENCODER={} inutilisable ici : {}", *override_name,
                                      join_failures(failures)));
  }
  return platform::fail("aucun encodeur vidéo utilisable sur cette machine : " + join_failures(failures));
}

platform::Result<ExportEncoder> open_export_encoder(std::span<const EncoderCandidate> table,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::int32_t fps, std::int64_t bit_rate,
                                                    bool frame_pool) {
  std::optional<std::string> override_name;
  if (const char* value = std::getenv("TREVALO_EXPORT_ENCODER"); value && valid_utf8(value)) {
    override_name = value;
  }
  auto choice = choose_export_encoder(table, width, height, fps, bit_rate, frame_pool, override_name);
  if (!choice) return platform::fail(std::move(choice.error()));
  std::fputs((choice->line + "\n").c_str(), stderr);
  std::fflush(stderr);
  return std::move(choice->encoder);
}

void deinterleave_nv12(const AVFrame& src, AVFrame& dst) {
  const int w = src.width, h = src.height;
  for (int y = 0; y < h; ++y) {
    std::memcpy(dst.data[0] + std::ptrdiff_t(y) * dst.linesize[0],
                src.data[0] + std::ptrdiff_t(y) * src.linesize[0], static_cast<std::size_t>(w));
  }
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    const std::uint8_t* uv = src.data[1] + std::ptrdiff_t(y) * src.linesize[1];
    std::uint8_t* u = dst.data[1] + std::ptrdiff_t(y) * dst.linesize[1];
    std::uint8_t* v = dst.data[2] + std::ptrdiff_t(y) * dst.linesize[2];
    for (int x = 0; x < cw; ++x) {
      u[x] = uv[2 * x];
      v[x] = uv[2 * x + 1];
    }
  }
}

platform::Result<void> drain_packets(AVCodecContext* context, const EncoderOutput& output) {
  for (;;) {
    const int status = avcodec_receive_packet(context, output.packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
    if (auto r = av_check(status, "receive_packet"); !r) return r;
    output.packet->stream_index = output.stream->index;
    output.packet->duration = 1;
    av_packet_rescale_ts(output.packet, context->time_base, output.stream->time_base);
    const int written = av_interleaved_write_frame(output.format, output.packet);
    av_packet_unref(output.packet);
    if (auto r = av_check(written, "interleaved_write_frame"); !r) return r;
  }
}

namespace {

// The NV12 texture read through the compositor's encoder staging texture (made once per size),
// mapped and copied row by row: for a frame whose rows cannot be written straight from the GPU.
platform::Result<void> read_back_through_staging(Compositor& compositor, const gpu::TexturePtr& nv12,
                                                 std::uint32_t width, std::uint32_t height, AVFrame& target) {
  gpu::Device& device = compositor.device;
  if (!compositor.encoder_staging || compositor.encoder_staging->width != width ||
      compositor.encoder_staging->height != height) {
    gpu::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = gpu::Format::nv12;
    desc.usage = gpu::Usage::staging;
    desc.cpu_access = gpu::cpu_access_read;
    auto made = device.create_texture_2d(desc);
    if (!made) return platform::fail(std::move(made.error()));
    compositor.encoder_staging = SizedTexture{std::move(*made), nullptr, width, height};
  }
  const gpu::TexturePtr& staging = compositor.encoder_staging->texture;
  device.copy_resource(staging, nv12);
  auto mapped = device.map(staging, 0, gpu::MapType::read);
  if (!mapped) return platform::fail(std::move(mapped.error()));
  const auto* base = static_cast<const std::uint8_t*>(mapped->data);
  const std::size_t pitch = mapped->row_pitch;
  const std::size_t luma_bytes = std::min<std::size_t>({width, pitch, std::size_t(std::abs(target.linesize[0]))});
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(target.data[0] + std::ptrdiff_t(y) * target.linesize[0], base + y * pitch, luma_bytes);
  }
  const std::uint8_t* chroma = base + std::size_t(height) * pitch;
  const std::size_t chroma_bytes = std::min<std::size_t>({width, pitch, std::size_t(std::abs(target.linesize[1]))});
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    std::memcpy(target.data[1] + std::ptrdiff_t(y) * target.linesize[1], chroma + y * pitch, chroma_bytes);
  }
  device.unmap(staging, 0);
  return {};
}

// The parts of a width x height frame the canvas gives: all of it but the boxes where the frame's
// owner samples the picture itself (the canvas holds stale pixels there), when they lie on the
// canvas's own grid and leave boxes of even edges (an NV12 box of chroma pairs).
BoxSet canvas_regions(const Compositor& compositor, std::uint32_t width, std::uint32_t height) {
  BoxSet whole{gpu::Box{0, 0, width, height}};
  if (!compositor.direct_picture || width != compositor.width || height != compositor.height) return whole;
  BoxSet regions = boxes_without(whole, compositor.direct_picture->boxes);
  for (const gpu::Box& r : regions) {
    if ((r.left | r.top | r.right | r.bottom) & 1u) return whole;
  }
  return regions;
}

// The canvas-size output converted on the CPU, copied into `target` but for the boxes the frame's
// owner writes.
platform::Result<void> copy_canvas_nv12(Compositor& compositor, AVFrame& target) {
  auto image = canvas_nv12_on_cpu(compositor);
  if (!image) return std::unexpected(std::move(image.error()));
  const CanvasNv12& nv12 = **image;
  for (const gpu::Box& r : canvas_regions(compositor, nv12.width, nv12.height)) {
    const std::size_t row = r.right - r.left;
    for (std::uint32_t y = r.top; y < r.bottom; ++y) {
      std::memcpy(target.data[0] + std::ptrdiff_t(y) * target.linesize[0] + r.left,
                  nv12.luma.data() + std::size_t(y) * nv12.width + r.left, row);
    }
    // Even edges (canvas_regions, of an even frame): whole Cb Cr pairs.
    for (std::uint32_t y = r.top / 2; y < r.bottom / 2; ++y) {
      std::memcpy(target.data[1] + std::ptrdiff_t(y) * target.linesize[1] + r.left,
                  nv12.chroma.data() + std::size_t(y) * nv12.width + r.left, row);
    }
  }
  return {};
}

// The picture's interior the compositor left to the frame's owner, sampled into `target`.
platform::Result<void> write_direct_picture(const Compositor& compositor, AVFrame& target) {
  if (!compositor.screen_picture) return platform::fail("image de l'écran absente");
  return sample_direct_picture(*compositor.direct_picture, *compositor.screen_picture, target);
}

}  // namespace

platform::Result<void> read_back_nv12(Compositor& compositor, std::uint32_t width, std::uint32_t height,
                                      AVFrame& target) {
  if (auto read = read_canvas_nv12(compositor, width, height, target); !read) return read;
  if (compositor.direct_picture) return write_direct_picture(compositor, target);
  return {};
}

platform::Result<void> read_canvas_nv12(Compositor& compositor, std::uint32_t width, std::uint32_t height,
                                        AVFrame& target) {
  // At the canvas's (even) size, converted on the CPU (frame/canvas/canvas_nv12.hpp).
  if (width == compositor.width && height == compositor.height && (width | height) % 2 == 0 && target.data[0] &&
      target.data[1] && target.linesize[0] >= int(width) && target.linesize[1] >= int(width)) {
    return copy_canvas_nv12(compositor, target);
  }
  auto nv12 = compositor.convert_to_nv12(width, height);
  if (!nv12) return platform::fail(std::move(nv12.error()));
  // Straight into the frame's planes when its rows allow it (rows top first, a whole number of
  // chroma pairs apart): one copy of the picture fewer than through a staging texture.
  const int luma_pitch = target.linesize[0], chroma_pitch = target.linesize[1];
  if (luma_pitch >= int(width) && chroma_pitch >= int(width) && chroma_pitch % 2 == 0 && target.data[0] &&
      target.data[1]) {
    compositor.encoder_staging.reset();
    const std::size_t luma_bytes = std::size_t(luma_pitch) * height;
    const std::size_t chroma_bytes = std::size_t(chroma_pitch) * (height / 2);
    for (const gpu::Box& r : canvas_regions(compositor, width, height)) {
      const std::size_t luma_at = std::size_t(r.top) * luma_pitch + r.left;
      const std::size_t chroma_at = std::size_t(r.top / 2) * chroma_pitch + r.left;  // left/2 pairs of 2 bytes
      const gpu::PlaneDestination planes[2] = {
          {target.data[0] + luma_at, std::uint32_t(luma_pitch), luma_bytes - luma_at},
          {target.data[1] + chroma_at, std::uint32_t(chroma_pitch), chroma_bytes - chroma_at}};
      if (auto read = compositor.device.read_subresource(*nv12, 0, planes, &r); !read) {
        return platform::fail(std::move(read.error()));
      }
    }
    return {};
  }
  return read_back_through_staging(compositor, *nv12, width, height, target);
}

platform::Result<PictureStep> direct_picture_step(const Compositor& compositor) {
  if (!compositor.direct_picture) return PictureStep{};
  if (!compositor.screen_picture) return platform::fail("image de l'écran absente");
  std::shared_ptr<AVFrame> picture(av_frame_clone(compositor.screen_picture), [](AVFrame* f) { av_frame_free(&f); });
  if (!picture) return platform::fail("av_frame_clone");
  return PictureStep([direct = *compositor.direct_picture, picture](AVFrame& target) {
    return sample_direct_picture(direct, *picture, target);
  });
}

}  // namespace skylume
