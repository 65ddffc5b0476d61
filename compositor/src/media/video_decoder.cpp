#include "compositor/src/media/video_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "compositor/src/media/av_check.hpp"
#include "compositor/src/media/carried_timeline.hpp"
#include "compositor/src/media/continuous_clock.hpp"
#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/local_input.hpp"
#include "compositor/src/media/recording_time.hpp"
#include "compositor/src/media/video_read_ahead.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace skylume {

// The last packet of the decoded stream whose decoding stamp its container stated (it starts a
// packet of the container), until a frame comes out after it.
struct StatedDecoding {
  std::int64_t dts = AV_NOPTS_VALUE;  // none
  std::int64_t pos = -1;
  bool b_frames = false;  // a B-frame came out of the decoder
};

namespace {

double rational_seconds(AVRational r) {
  return r.den == 0 ? 0.0 : static_cast<double>(r.num) / static_cast<double>(r.den);
}

// Saturating conversion: NaN gives 0, out-of-range values the nearest limit.
std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The first timestamp whose frame the read-ahead worker converts when the last frame before
// `reach` (an asked time plus the pick's lead) is being looked for: normally that frame lies
// within one average frame period before it. Should it lie further back (a gap in a variable-rate
// stream), it was left unconverted and current_frame converts it.
std::int64_t first_converted_timestamp(double reach, double period, double tb) {
  return saturate_i64(std::ceil((reach - period) / tb));
}

std::uint32_t round_up_even(int v) { return static_cast<std::uint32_t>(v + (v & 1)); }

// One decoding step: receive a frame, else read and send packets until one comes out; at the end
// of the file send the flush request once (`end_of_input`) and drain. True when a frame was
// received, false at the end of the stream.
//
// In an MPEG stream without B-frames a picture is shown when the next one is decoded: the first
// frame out after a packet the container stamped (its decoding stamp stated) is dated by that stamp
// when the container stated none of its own (its picture shared a packet; see
// VideoDecoder::date_picture), as FFmpeg dates it.
platform::Result<bool> receive_next(AVFormatContext* format, AVCodecContext* codec, AVPacket* packet,
                                    int stream_index, ContinuousClock& clock, bool& end_of_input, AVFrame* frame,
                                    StatedDecoding& stated) {
  for (;;) {
    const int received = avcodec_receive_frame(codec, frame);
    if (received == 0) {
      stated.b_frames = stated.b_frames || frame->pict_type == AV_PICTURE_TYPE_B;
      if (stated.dts != AV_NOPTS_VALUE && frame->pkt_pos < 0 && !stated.b_frames) {
        frame->pts = stated.dts;
        frame->pkt_pos = stated.pos;
      }
      stated.dts = AV_NOPTS_VALUE;
      return true;
    }
    if (received == AVERROR_EOF) return false;
    if (received != AVERROR(EAGAIN)) {
      if (auto r = av_check(received, "receive_frame"); !r) return platform::fail(std::move(r.error()));
    }
    if (end_of_input) return false;

    const int read = av_read_frame(format, packet);
    if (read == AVERROR_EOF) {
      (void)avcodec_send_packet(codec, nullptr);  // flush request; its status does not matter
      end_of_input = true;
      continue;
    }
    if (auto r = av_check(read, "read_frame"); !r) return platform::fail(std::move(r.error()));
    clock.carry(packet);  // every stream's packets: the clock moves at whichever jumps first
    if (packet->stream_index == stream_index) {
      stated.dts = packet->pos >= 0 ? packet->dts : AV_NOPTS_VALUE;
      stated.pos = packet->pos;
      const int sent = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (auto r = av_check(sent, "send_packet"); !r) return platform::fail(std::move(r.error()));
    } else {
      av_packet_unref(packet);  // packets of the other streams are released too
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CpuFrameConverter

platform::Result<CpuFrameConverter> CpuFrameConverter::create(gpu::Device device) {
  CpuFrameConverter c;
  c.device_ = std::move(device);
  return c;
}

CpuFrameConverter::CpuFrameConverter(CpuFrameConverter&& o) noexcept
    : device_(std::move(o.device_)),
      scaler_(std::exchange(o.scaler_, nullptr)),
      scaler_width_(o.scaler_width_),
      scaler_height_(o.scaler_height_),
      scaler_format_(std::exchange(o.scaler_format_, -1)),
      texture_(std::move(o.texture_)),
      output_(std::exchange(o.output_, GpuFrame{})) {}

CpuFrameConverter& CpuFrameConverter::operator=(CpuFrameConverter&& o) noexcept {
  if (this != &o) {
    release();
    device_ = std::move(o.device_);
    scaler_ = std::exchange(o.scaler_, nullptr);
    scaler_width_ = o.scaler_width_;
    scaler_height_ = o.scaler_height_;
    scaler_format_ = std::exchange(o.scaler_format_, -1);
    texture_ = std::move(o.texture_);
    output_ = std::exchange(o.output_, GpuFrame{});
  }
  return *this;
}

CpuFrameConverter::~CpuFrameConverter() { release(); }

void CpuFrameConverter::release() {
  output_ = GpuFrame{};  // drops its texture reference first; it does not own the texture
  sws_freeContext(scaler_);
  scaler_ = nullptr;
  scaler_format_ = -1;
  texture_.reset();
  device_ = gpu::Device();
}

platform::Result<GpuFrame> CpuFrameConverter::convert(const AVFrame& frame) {
  auto out = convert_into(frame, texture_);
  if (!out) return out;
  output_ = *out;
  return output_;
}

platform::Result<GpuFrame> CpuFrameConverter::convert_into(const AVFrame& frame,
                                                           gpu::TexturePtr& texture) {
  const int width = frame.width;
  const int height = frame.height;
  if (width <= 0 || height <= 0) {
    return platform::fail(fmt::format("frame décodée sans dimensions ({}x{})", width, height));
  }

  if (scaler_ == nullptr || scaler_width_ != width || scaler_height_ != height ||
      scaler_format_ != frame.format) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(width, height, static_cast<AVPixelFormat>(frame.format), width, height,
                             AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) {
      scaler_format_ = -1;
      return platform::fail(
          fmt::format("sws_getContext {}x{} fmt {} → NV12", width, height, frame.format));
    }
    scaler_width_ = width;
    scaler_height_ = height;
    scaler_format_ = frame.format;
  }

  const std::uint32_t tex_w = round_up_even(width);
  const std::uint32_t tex_h = round_up_even(height);
  bool fits = false;
  if (texture) {
    const gpu::TextureDesc& have = gpu::describe(*texture);
    fits = have.width == tex_w && have.height == tex_h;
  }
  if (!fits) {
    gpu::TextureDesc desc;
    desc.width = tex_w;
    desc.height = tex_h;
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.format = gpu::Format::nv12;
    desc.usage = gpu::Usage::dynamic;
    desc.bind_flags = gpu::bind_shader_resource;
    desc.cpu_access = gpu::cpu_access_write;
    auto created = device_.create_texture_2d(desc);
    if (!created) return platform::fail(std::move(created.error()));
    if (!*created) return platform::fail("CreateTexture2D NV12 sans texture");
    // The old texture goes only now that the new one exists.
    texture = std::move(*created);
  }

  auto mapped = device_.map(texture, 0, gpu::MapType::write_discard);
  if (!mapped) return platform::fail(std::move(mapped.error()));
  auto* dst = static_cast<std::uint8_t*>(mapped->data);
  const std::size_t pitch = mapped->row_pitch;

  // The scaler writes straight into the mapped texture: luma rows, then ceil(height / 2) rows of
  // interleaved U, V at tex_h x pitch (an odd width's last chroma pair is a whole sample).
  std::uint8_t* planes[4] = {dst, dst + static_cast<std::size_t>(tex_h) * pitch, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(pitch), static_cast<int>(pitch), 0, 0};
  const int rows = sws_scale(scaler_, frame.data, frame.linesize, 0, height, planes, strides);
  if (rows <= 0) {
    device_.unmap(texture, 0);
    return platform::fail(fmt::format("sws_scale a converti {} lignes", rows));
  }
  // A write-discard map holds undefined bytes, so an odd width's extra column and an odd height's
  // extra row repeat the last column and row rather than showing whatever the buffer held (the
  // sampler reaches them at the picture's edge).
  if (static_cast<std::uint32_t>(width) < tex_w) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = dst + static_cast<std::size_t>(y) * pitch;
      row[width] = row[width - 1];
    }
  }
  if (static_cast<std::uint32_t>(height) < tex_h) {
    std::memcpy(dst + static_cast<std::size_t>(height) * pitch,
                dst + static_cast<std::size_t>(height - 1) * pitch, tex_w);
  }
  device_.unmap(texture, 0);

  GpuFrame out;
  out.texture = texture;
  out.slice = 0;
  out.width = width;
  out.height = height;
  out.pts = frame.pts;
  out.best_effort_timestamp = frame.best_effort_timestamp;
  return out;
}

// ---------------------------------------------------------------------------------------------
// VideoDecoder

bool hardware_decode_gate(int codec_id, const gpu::Device& device) {
  if (codec_id != AV_CODEC_ID_H264 || !device) return false;
  const gpu::DeviceInfo& info = device.info();
  return !info.is_software && info.hardware_video_decode;
}

int preview_decoder_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hardware, 1u, 4u));
}

platform::Result<ProbedRecording> ProbedRecording::probe(const std::string& path) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return platform::fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  ProbedRecording p;  // closes the file when a step fails
  if (auto r = av_check(open_local_input(&p.format_, path), "open_input"); !r) {
    return platform::fail(std::move(r.error()));
  }
  if (auto r = av_check(avformat_find_stream_info(p.format_, nullptr), "find_stream_info"); !r) {
    return platform::fail(std::move(r.error()));
  }
  const int best = av_find_best_stream(p.format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best < 0) return platform::fail(fmt::format("aucun flux vidéo dans {}", path));
  p.stream_index_ = best;
  p.path_ = path;
  return p;
}

ProbedRecording::ProbedRecording(ProbedRecording&& o) noexcept
    : format_(std::exchange(o.format_, nullptr)),
      stream_index_(std::exchange(o.stream_index_, -1)),
      path_(std::move(o.path_)) {}

ProbedRecording& ProbedRecording::operator=(ProbedRecording&& o) noexcept {
  if (this != &o) {
    avformat_close_input(&format_);
    format_ = std::exchange(o.format_, nullptr);
    stream_index_ = std::exchange(o.stream_index_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

ProbedRecording::~ProbedRecording() { avformat_close_input(&format_); }

platform::Result<VideoDecoder> VideoDecoder::open(const std::string& path,
                                                  const gpu::Device& device, int threads,
                                                  int read_ahead) {
  auto probed = ProbedRecording::probe(path);
  if (!probed) return platform::fail(std::move(probed.error()));
  return open(std::move(*probed), device, threads, read_ahead);
}

platform::Result<VideoDecoder> VideoDecoder::open(ProbedRecording probed, const gpu::Device& device,
                                                  int threads, int read_ahead) {
  if (probed.format_ == nullptr) return platform::fail("enregistrement non sondé");
  VideoDecoder d;  // releases whatever was made when a step fails
  d.format_ = std::exchange(probed.format_, nullptr);
  const int best = probed.stream_index_;
  d.stream_index_ = best;
  const AVStream* stream = fmt_ctx_stream(d.format_, best);
  d.time_base_ = rational_seconds(stream->time_base);
  d.recording_origin_ = recording_origin(d.format_);
  d.origin_ = d.recording_origin_.ticks_in(stream);
  d.rate_ = recording_frame_rate_q(stream);
  d.dated_stream_ = stream->start_time != AV_NOPTS_VALUE;
  d.clock_ = std::make_unique<ContinuousClock>(d.format_);
  d.stated_ = std::make_unique<StatedDecoding>();
  // A file whose clock may jump is read through once, beside the decoding, to find its key frames
  // on the carried clock.
  if (d.clock_->active()) d.pending_timeline_ = carried_timeline_later(probed.path_, best);
  const AVCodecID codec_id = stream->codecpar->codec_id;

  const AVCodec* decoder = avcodec_find_decoder(codec_id);
  if (decoder == nullptr) {
    return platform::fail(fmt::format("no decoder for codec_id {}", static_cast<int>(codec_id)));
  }
  d.codec_ = avcodec_alloc_context3(decoder);
  if (d.codec_ == nullptr) return platform::fail("avcodec_alloc_context3");
  if (auto r = av_check(avcodec_parameters_to_context(d.codec_, stream->codecpar), "params_to_ctx");
      !r) {
    return platform::fail(std::move(r.error()));
  }
  // Lets a hardware decoder try baseline streams too (it reports only main/high); harmless on the
  // software path.
  if (d.codec_->profile == FF_PROFILE_H264_BASELINE) {
    d.codec_->hwaccel_flags |= AV_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH;
  }

  // The hardware path (decoding into a texture-array pool on the device) needs a device with
  // video decoding. This platform's GPU layer has none and no such path is built: the gate is
  // always closed and every stream takes the software path below.
  assert(!hardware_decode_gate(codec_id, device));
  d.codec_->thread_count = std::max(threads, 0);
  auto converter = CpuFrameConverter::create(device);
  if (!converter) return platform::fail(std::move(converter.error()));
  d.converter_.emplace(std::move(*converter));

  if (auto r = av_check(avcodec_open2(d.codec_, decoder, nullptr), "avcodec_open2"); !r) {
    return platform::fail(std::move(r.error()));
  }
  d.packet_ = av_packet_alloc();
  d.current_ = av_frame_alloc();
  d.spare_ = av_frame_alloc();
  if (d.packet_ == nullptr) return platform::fail("av_packet_alloc");
  if (d.current_ == nullptr || d.spare_ == nullptr) return platform::fail("av_frame_alloc");
  if (read_ahead > 0) {
    auto worker_converter = CpuFrameConverter::create(device);
    if (!worker_converter) return platform::fail(std::move(worker_converter.error()));
    VideoReadAhead::Step step = [format = d.format_, codec = d.codec_, packet = d.packet_,
                                 index = d.stream_index_, clock = d.clock_.get(),
                                 stated = d.stated_.get()](AVFrame* frame, bool& end_of_input) {
      return receive_next(format, codec, packet, index, *clock, end_of_input, frame, *stated);
    };
    auto worker = VideoReadAhead::start(std::move(step), std::move(*worker_converter),
                                        static_cast<std::size_t>(read_ahead));
    if (!worker) return platform::fail(std::move(worker.error()));
    d.read_ahead_ = std::move(*worker);
  }
  return d;
}

VideoDecoder::VideoDecoder(VideoDecoder&& o) noexcept { *this = std::move(o); }

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& o) noexcept {
  if (this != &o) {
    release();
    format_ = std::exchange(o.format_, nullptr);
    codec_ = std::exchange(o.codec_, nullptr);
    hw_device_ = std::exchange(o.hw_device_, nullptr);
    packet_ = std::exchange(o.packet_, nullptr);
    current_ = std::exchange(o.current_, nullptr);
    spare_ = std::exchange(o.spare_, nullptr);
    converter_ = std::move(o.converter_);
    o.converter_.reset();
    stream_index_ = std::exchange(o.stream_index_, -1);
    time_base_ = std::exchange(o.time_base_, 0.0);
    recording_origin_ = std::exchange(o.recording_origin_, RecordingOrigin{});
    origin_ = std::exchange(o.origin_, 0);
    rate_ = std::exchange(o.rate_, std::nullopt);
    dated_stream_ = std::exchange(o.dated_stream_, false);
    clock_ = std::move(o.clock_);
    stated_ = std::move(o.stated_);
    timeline_ = std::move(o.timeline_);
    pending_timeline_ = std::move(o.pending_timeline_);
    o.pending_timeline_ = PendingTimeline();
    current_timestamp_ = std::exchange(o.current_timestamp_, std::nullopt);
    last_decoded_timestamp_ = std::exchange(o.last_decoded_timestamp_, std::nullopt);
    next_date_ = std::exchange(o.next_date_, std::nullopt);
    shares_packets_ = std::exchange(o.shares_packets_, false);
    end_of_input_ = std::exchange(o.end_of_input_, false);
    peeked_ = std::exchange(o.peeked_, false);
    has_current_ = std::exchange(o.has_current_, false);
    converted_ = std::exchange(o.converted_, false);
    stats_ = std::exchange(o.stats_, DecoderStats{});
    // The worker keeps running: it works on the FFmpeg objects and its own state, not on `o`.
    read_ahead_ = std::move(o.read_ahead_);
    current_prepared_ = std::exchange(o.current_prepared_, std::nullopt);
    spare_prepared_ = std::exchange(o.spare_prepared_, std::nullopt);
    shown_ = std::exchange(o.shown_, std::nullopt);
  }
  return *this;
}

VideoDecoder::~VideoDecoder() { release(); }

void VideoDecoder::release() {
  read_ahead_.reset();  // joins the worker before the objects it decodes with go
  current_prepared_.reset();
  spare_prepared_.reset();
  shown_.reset();
  av_frame_free(&current_);
  av_frame_free(&spare_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  av_buffer_unref(&hw_device_);
  avformat_close_input(&format_);
  converter_.reset();
}

double VideoDecoder::time_base() const { return time_base_; }

double VideoDecoder::frame_time(std::int64_t timestamp) const {
  std::int64_t ticks = 0;
  if (__builtin_sub_overflow(timestamp, origin_, &ticks)) {
    ticks = timestamp < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return frame_time_of(ticks, time_base_, rate_);
}

std::int64_t VideoDecoder::stamp_after_origin(std::int64_t ticks) const {
  std::int64_t stamp = 0;
  if (__builtin_add_overflow(ticks, origin_, &stamp)) {
    stamp = ticks < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return stamp;
}

double VideoDecoder::current_time_sec() const {
  if (!current_timestamp_) return 0.0;
  return frame_time(*current_timestamp_);
}

double VideoDecoder::frame_rate() const { return rate_ ? av_q2d(*rate_) : 30.0; }

double VideoDecoder::pick_lead(double step) const { return frame_pick_lead(frame_rate(), step); }

void VideoDecoder::date_follower(AVFrame* frame) {
  std::int64_t& ts = frame->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE && last_decoded_timestamp_ && time_base_ > 0) {
    const double period = 1.0 / frame_rate();
    ts = *last_decoded_timestamp_ + std::max<std::int64_t>(1, std::llround(period / time_base_));
  }
  if (ts != AV_NOPTS_VALUE) last_decoded_timestamp_ = ts;
}

void VideoDecoder::date_picture(AVFrame* frame) {
  if (!clock_->active() || time_base_ <= 0) return;
  const std::int64_t length = frame->pkt_duration > 0
                                  ? frame->pkt_duration
                                  : std::max<std::int64_t>(1, std::llround(1.0 / frame_rate() / time_base_));
  // A picture that starts a packet of the container has the stamp the container gave it; the
  // ones that share a packet follow the picture before, a frame's length on. Pictures come out in
  // the order they are shown: a stamp more than half a frame behind the picture before's end
  // belongs to another picture (FFmpeg gives a packet's stamp to the picture under way where it
  // starts when the next one starts there too), and is not taken.
  // A stream whose pictures never share packets keeps FFmpeg's dates (which set aside stamps that
  // go back and forth).
  shares_packets_ = shares_packets_ || frame->pkt_pos < 0;
  if (!shares_packets_) {
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) next_date_ = frame->best_effort_timestamp + length;
    return;
  }
  const bool stated = frame->pkt_pos >= 0 && frame->pts != AV_NOPTS_VALUE;
  if (stated && (!next_date_ || frame->pts >= *next_date_ - length / 2)) {
    next_date_ = frame->pts;
  } else if (!next_date_) {
    return;  // FFmpeg's date, until a stated one
  }
  frame->best_effort_timestamp = *next_date_;
  *next_date_ += length;
}

platform::Result<bool> VideoDecoder::decode_step(AVFrame* frame, std::optional<GpuFrame>& prepared) {
  if (!read_ahead_) {
    auto got = receive_next(format_, codec_, packet_, stream_index_, *clock_, end_of_input_, frame, *stated_);
    if (got && *got) {
      ++stats_.frames_decoded;
      date_picture(frame);
      date_follower(frame);
    }
    return got;
  }
  platform::Error error;
  switch (read_ahead_->take(frame, prepared, error)) {
    case VideoReadAhead::Kind::frame:
      ++stats_.frames_decoded;
      if (prepared) ++stats_.frames_converted_ahead;
      date_picture(frame);
      date_follower(frame);
      return true;
    case VideoReadAhead::Kind::end:
      read_ahead_->recycle(prepared);  // its frame is gone, as after a step that gave none
      return false;
    case VideoReadAhead::Kind::error:
      break;
  }
  read_ahead_->recycle(prepared);
  return platform::fail(std::move(error));
}

platform::Result<bool> VideoDecoder::take(bool decode) {
  if (peeked_) {
    std::swap(current_, spare_);
    std::swap(current_prepared_, spare_prepared_);
    if (read_ahead_) read_ahead_->recycle(spare_prepared_);
    peeked_ = false;
  } else {
    if (!decode) return false;
    auto got = decode_step(current_, current_prepared_);
    if (!got) return platform::fail(std::move(got.error()));
    if (!*got) {
      has_current_ = false;
      converted_ = false;
      return false;
    }
  }
  has_current_ = true;
  converted_ = false;
  const std::int64_t ts = current_->best_effort_timestamp;
  current_timestamp_ = ts == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(ts);
  return true;
}

platform::Result<std::optional<GpuFrame>> VideoDecoder::current_frame() {
  if (!has_current_) return std::optional<GpuFrame>();
  if (!converted_) {
    if (current_prepared_) {
      // Converted ahead by the worker: the picture handed out before goes back to its pool.
      read_ahead_->recycle(shown_);
      shown_ = std::exchange(current_prepared_, std::nullopt);
    } else {
      auto out = converter_->convert(*current_);
      if (!out) return platform::fail(std::move(out.error()));
      if (read_ahead_) read_ahead_->recycle(shown_);
    }
    converted_ = true;
    ++stats_.frames_converted;
  }
  return std::optional<GpuFrame>(shown_ ? *shown_ : converter_->output());
}

platform::Result<std::optional<GpuFrame>> VideoDecoder::next_frame() {
  auto got = take(true);
  if (!got) return platform::fail(std::move(got.error()));
  if (!*got) return std::optional<GpuFrame>();
  return current_frame();
}

platform::Result<bool> VideoDecoder::ensure_peeked() {
  if (peeked_) return true;
  auto got = decode_step(spare_, spare_prepared_);
  if (!got) return platform::fail(std::move(got.error()));
  if (!*got) return false;
  peeked_ = true;
  return true;
}

platform::Result<PeekResult> VideoDecoder::peek_next_time_sec() {
  auto got = ensure_peeked();
  if (!got) return platform::fail(std::move(got.error()));
  if (!*got) return PeekResult{PeekResult::Kind::end_of_stream, 0.0};
  const std::int64_t ts = spare_->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE || time_base_ <= 0) return PeekResult{PeekResult::Kind::no_time, 0.0};
  return PeekResult{PeekResult::Kind::time, frame_time(ts)};
}

platform::Result<GpuFrame> VideoDecoder::commit_peek() {
  if (!peeked_) return platform::fail("commit_peek sans peek_next_time_sec préalable");
  auto got = take(false);
  if (!got) return platform::fail(std::move(got.error()));
  auto frame = current_frame();
  if (!frame) return platform::fail(std::move(frame.error()));
  return std::move(**frame);
}

platform::Result<void> VideoDecoder::step_while_reached(double t, double offset, double lead, bool& ended) {
  ended = false;
  for (;;) {
    auto peeked = ensure_peeked();
    if (!peeked) return platform::fail(std::move(peeked.error()));
    if (!*peeked) {  // end of the stream: the current frame stays
      ended = true;
      return {};
    }
    const std::int64_t ts = spare_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE || time_base_ <= 0) {
      auto got = take(false);
      if (!got) return platform::fail(std::move(got.error()));
      // In a stream whose packets are dated, a frame without a time lies before the next dated
      // one (a Matroska block before 0, kept by a cut for decoding): it is stepped over as a
      // frame reached, decoded and not shown while a later frame is reached.
      if (dated_stream_ && time_base_ > 0) continue;
      return {};
    }
    if (!frame_reached(frame_time(ts) + offset, t, lead)) return {};  // stays peeked for the next call
    auto got = take(false);
    if (!got) return platform::fail(std::move(got.error()));
  }
}

platform::Result<void> VideoDecoder::seek_container(std::int64_t target, double t, double lead, double period) {
  const double tb = time_base_;
  peeked_ = false;  // a peeked frame is dropped
  if (read_ahead_) read_ahead_->recycle(spare_prepared_);
  // The worker stops between two frames; what it read ahead is dropped only once the container
  // has moved (a failed seek leaves the stream where it was, read-ahead included).
  if (read_ahead_) read_ahead_->pause();
  // A clock that jumps repeats its stamps: the key frame is found on the carried clock and reached
  // by its position in the file, and the clock is set as it was there.
  const CarriedTimeline* timeline = carried();
  const CarriedTimeline::KeyFrame* key = timeline != nullptr ? timeline->key_frame_before(target) : nullptr;
  const int status = key != nullptr ? av_seek_frame(format_, -1, key->position, AVSEEK_FLAG_BYTE)
                                    : av_seek_frame(format_, stream_index_, target, AVSEEK_FLAG_BACKWARD);
  if (auto r = av_check(status, "seek_to"); !r) {
    if (read_ahead_) read_ahead_->resume();
    return platform::fail(std::move(r.error()));
  }
  if (key != nullptr) {
    clock_->restore(key->clock);
  } else {
    clock_->reset();
  }
  shares_packets_ = shares_packets_ || (timeline != nullptr && timeline->shared_packets);
  next_date_ = key != nullptr && timeline->shared_packets ? std::optional<std::int64_t>(key->stamp) : std::nullopt;
  stated_->dts = AV_NOPTS_VALUE;
  ++stats_.container_seeks;
  avcodec_flush_buffers(codec_);
  if (read_ahead_) {
    read_ahead_->flush();
    // From the key frame on, the worker converts only what the pick may stop at.
    read_ahead_->convert_from(tb > 0 ? stamp_after_origin(first_converted_timestamp(t + lead, period, tb))
                                     : std::numeric_limits<std::int64_t>::min());
    read_ahead_->resume();
  }
  current_timestamp_.reset();
  last_decoded_timestamp_.reset();
  end_of_input_ = false;
  has_current_ = false;
  converted_ = false;
  return {};
}

platform::Result<std::optional<GpuFrame>> VideoDecoder::seek_to(double t, double step) {
  const double tb = time_base_;
  const double lead = pick_lead(step);
  const double period = 1.0 / frame_rate();
  // The frame found once stepping stopped: none when t lies past the last frame's end.
  auto found = [&](bool ended) -> platform::Result<std::optional<GpuFrame>> {
    if (ended && tb > 0 && current_timestamp_ && !frame_reached(t, frame_time(*current_timestamp_) + period, 0.0) &&
        !frame_reached(t, own_end_seconds().value_or(-std::numeric_limits<double>::infinity()), 0.0)) {
      has_current_ = false;
      converted_ = false;
      return std::optional<GpuFrame>();
    }
    return current_frame();
  };

  // Only a frame that is still current can be reused or stepped from (after the end of the
  // stream the texture may show an older frame than the timestamp says). A frame peeked ahead of
  // it is its successor and is kept.
  if (tb > 0 && current_timestamp_ && has_current_) {
    const double cur = frame_time(*current_timestamp_);
    if (frame_reached(cur, t, lead) && t <= cur + 0.5) {
      // The worker keeps running: frames it has queued or is converting keep their pictures.
      if (read_ahead_) read_ahead_->convert_from(stamp_after_origin(first_converted_timestamp(t + lead, period, tb)));
      bool ended = false;
      if (auto stepped = step_while_reached(t, 0.0, lead, ended); !stepped) {
        return platform::fail(std::move(stepped.error()));
      }
      return found(ended);
    }
  }

  // The first frame from the key frame on (the stream's first frame when t lies before it), then
  // every later frame reached at t. A container without an index of its key frames (MPEG-TS)
  // finds the packet to start from by its decoding stamps and may land on a frame that is not a
  // key frame: the codec then gives nothing before the next key frame, which can lie after t or
  // past the end. Such a seek is made again from further back, twice as far each time, until the
  // first frame is reached at t or the seek goes to the recording's start.
  for (double back = 0.0;; back = back > 0.0 ? 2.0 * back : 1.0) {
    const bool from_start = tb > 0 && !(t - back > 0.0);
    // Before the first picture by more than its decoding delay: the container's first packet.
    const double from = from_start ? -1.0 : t - back;
    // A decoder that has taken nothing yet stands at the file's start and reads on from there: a
    // seek to the start of a Matroska file lands on its first indexed key frame, after the blocks
    // before 0 that a cut keeps for decoding.
    const bool untouched = stats_.frames_decoded == 0 && !peeked_ && !has_current_ && !end_of_input_;
    if (!(from_start && untouched)) {
      if (auto moved = seek_container(tb > 0 ? stamp_after_origin(saturate_i64(from / tb)) : origin_, t, lead, period);
          !moved) {
        return platform::fail(std::move(moved.error()));
      }
    }
    auto first = take(true);
    if (!first) return platform::fail(std::move(first.error()));
    if (!*first && (from_start || tb <= 0)) return std::optional<GpuFrame>();
    const bool reached = !current_timestamp_ || frame_reached(frame_time(*current_timestamp_), t, lead);
    if (*first && (from_start || tb <= 0 || reached)) break;
  }
  if (tb <= 0) return current_frame();
  bool ended = false;
  if (auto stepped = step_while_reached(t, 0.0, lead, ended); !stepped) {
    return platform::fail(std::move(stepped.error()));
  }
  return found(ended);
}

platform::Result<bool> advance_decoder_to(VideoDecoder& d, double t, double offset, double step) {
  if (!d.has_current_) return false;
  const double tb = d.time_base_;
  const double lead = d.pick_lead(step);
  if (d.read_ahead_ && tb > 0) {
    // A frame is stepped over when a later one is also reached at t, which only its successor
    // tells (see first_converted_timestamp).
    d.read_ahead_->convert_from(
        d.stamp_after_origin(first_converted_timestamp(t - offset + lead, 1.0 / d.frame_rate(), tb)));
  }
  bool ended = false;
  if (auto stepped = d.step_while_reached(t, offset, lead, ended); !stepped) {
    return platform::fail(std::move(stepped.error()));
  }
  // Only the frame that ends up current is converted (on this thread when the worker skipped it).
  auto frame = d.current_frame();
  if (!frame) return platform::fail(std::move(frame.error()));
  return frame->has_value();
}

double frame_pick_lead(double frame_rate, double step) {
  const double period = std::isfinite(frame_rate) && frame_rate > 0 ? 1.0 / frame_rate : 1.0 / 30.0;
  const double shorter = std::isfinite(step) && step > 0 ? std::min(period, step) : period;
  return 0.5 * shorter;
}

double frame_time_of(std::int64_t timestamp, double time_base, std::optional<AVRational> rate) {
  const double stamp = static_cast<double>(timestamp) * time_base;
  if (!rate || rate->num <= 0 || rate->den <= 0 || !(time_base > 0)) return stamp;
  // The grid point nearest the stamp: k frames of den / num seconds.
  const double frames = std::round(stamp * rate->num / rate->den);
  const double grid = frames * rate->den / rate->num;
  return std::fabs(grid - stamp) <= 0.5 * time_base + kFrameTimeTolerance ? grid : stamp;
}

std::optional<double> stream_duration_seconds(const AVFormatContext* format, int stream_index) {
  const AVStream* stream = fmt_ctx_stream(format, stream_index);
  const AVRational tbr = stream->time_base;
  if (tbr.den != 0 && stream->duration > 0) {
    const double tb = rational_seconds(tbr);
    const double seconds = static_cast<double>(stream->duration) * tb;
    if (tb > 0 && std::isfinite(seconds) && seconds > 0) return seconds;
  }
  if (stream->nb_frames > 0) {
    const double fps = recording_frame_rate(stream).value_or(30.0);
    if (std::isfinite(fps) && fps > 0) return static_cast<double>(stream->nb_frames) / fps;
  }
  return std::nullopt;
}

namespace {

// Where the stream ends by its own length on the recording's time; absent when it tells none.
std::optional<double> stream_own_end(const AVFormatContext* format, int stream_index, const RecordingOrigin& origin) {
  const std::optional<double> length = stream_duration_seconds(format, stream_index);
  if (!length) return std::nullopt;
  return stream_start_on_recording(fmt_ctx_stream(format, stream_index), origin) + *length;
}

// Where the stream ends on the recording's time: by its own length, else at the container's end.
std::optional<double> stream_end_on_recording(const AVFormatContext* format, int stream_index,
                                              const RecordingOrigin& origin) {
  if (auto end = stream_own_end(format, stream_index, origin)) return end;
  const std::int64_t duration = fmt_ctx_duration(format);
  if (duration == AV_NOPTS_VALUE || duration <= 0) return std::nullopt;
  const std::optional<double> end = container_end_on_recording(format, origin);
  if (!end || *end <= 0) return std::nullopt;
  return end;
}

}  // namespace

const CarriedTimeline* VideoDecoder::carried() const {
  if (pending_timeline_.valid()) {
    timeline_ = pending_timeline_.get();
    pending_timeline_ = PendingTimeline();
  }
  return timeline_.get();
}

bool VideoDecoder::runs_past_before_read_through(double t) const {
  if (!pending_timeline_.valid() || pending_timeline_.ready()) return false;
  // The recording's time starts at the stream's first picture.
  if (t <= 0) return true;
  if (time_base_ <= 0) return false;
  const double period = 1.0 / frame_rate();
  if (has_current_ && current_timestamp_ && frame_time(*current_timestamp_) + period > t) return true;
  const std::int64_t peeked = peeked_ ? spare_->best_effort_timestamp : AV_NOPTS_VALUE;
  return peeked != AV_NOPTS_VALUE && frame_time(peeked) + period > t;
}

std::optional<double> VideoDecoder::source_end_seconds() const {
  const CarriedTimeline* timeline = carried();
  // FFmpeg's length of a stream whose pictures share packets counts to its last stamped one.
  const bool carried_end = timeline != nullptr && (timeline->jumps || timeline->shared_packets);
  if (carried_end && timeline->end_stamp && time_base_ > 0) {
    return static_cast<double>(*timeline->end_stamp - origin_) * time_base_;
  }
  return stream_end_on_recording(format_, stream_index_, recording_origin_);
}

std::optional<double> VideoDecoder::own_end_seconds() const {
  const CarriedTimeline* timeline = carried();
  if (timeline != nullptr && (timeline->jumps || timeline->shared_packets)) return source_end_seconds();
  return stream_own_end(format_, stream_index_, recording_origin_);
}

std::optional<double> source_end_seconds(const AVFormatContext* format, int stream_index) {
  return stream_end_on_recording(format, stream_index, recording_origin(format));
}

}  // namespace skylume
