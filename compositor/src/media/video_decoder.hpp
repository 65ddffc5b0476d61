#pragma once
// The video decoder: demuxes one media file with FFmpeg, decodes its best video stream and hands
// every decoded picture to the compositor as a GpuFrame, an NV12 texture on the device of the view
// or export job that opened it.
//
// Decoding is software (FFmpeg's frame threads); the CpuFrameConverter turns each picture, of any
// codec and pixel format, into NV12 and writes it into a dynamic NV12 texture. A hardware path
// (the decoder writing straight into a texture-array pool on the device) is gated on the device's
// `hardware_video_decode` capability, which the GPU layer on this platform reports as absent.
//
// Times in seconds are the recording's time (recording_time.hpp): seconds from its first picture,
// the timestamps less the recording's origin multiplied by the stream's time base (a time base
// whose denominator is 0 counts as 0). Seeking turns them back into timestamps. The stamps of a
// file whose clock jumps (two MPEG-TS captures joined with `cat`) are those of its clock carried
// on across the jumps (continuous_clock.hpp). The seeks of a file of a format whose clock may jump
// (MPEG-TS, MPEG-PS), whether it jumps or not, go to key frames found on that clock when the file
// is read through (carried_timeline.hpp): the reading starts at the open, on a thread of its own,
// and the first seek (or the stream's end) waits for it; the first frame does not.
//
// Thread-safety: a decoder, its converter and the frames it hands out belong to one thread (the
// one that owns the device, or a prefetch thread that opens the decoder and hands it over). It is
// moved into its owner's records, never shared. Map/unmap of the dynamic texture is allowed off the
// device's owner thread (see platform/gpu/gpu.hpp).
//
// Read-ahead (an option of open): a worker thread of the decoder demuxes, decodes and converts
// the next few frames of the sequential path, each into a texture of its own, so that next_frame,
// peek_next_time_sec, commit_peek and advance_decoder_to mostly take a ready frame. Every call
// gives the same frames, times, errors and end of stream as without it; stats() counts the work
// as the calls take it (a frame counts as decoded when taken, as converted when handed out) and
// is the same too, frames_converted_ahead aside. A seek that moves the container stops the
// worker between two frames, drops what it read ahead and lets it start again from the new
// position. seek_to and advance_decoder_to tell the worker which frames they will step over so
// it does not convert them; a frame it left unconverted is converted when it is handed out. The worker only touches the demuxer and codec
// while it runs, so format_context() gives the stream's description (fields set at open), not a
// place to read packets from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "compositor/src/media/carried_timeline.hpp"
#include "compositor/src/media/frame_rate.hpp"
#include "compositor/src/media/recording_time.hpp"
#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

extern "C" {
struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

namespace skylume {

class ContinuousClock;
class VideoReadAhead;
struct StatedDecoding;


// A decoded picture as the decoder hands it to the compositor.
//
// `texture` is an NV12 texture (a single one on the software path) and `slice` the array slice
// that holds the picture (always 0 here). The texture may be larger than the picture: its width
// and height are rounded up to even; the extra column and row repeat the picture's last column and
// row. The texture belongs to the decoder and is rewritten by its next decoding, seeking or
// dropping call, so a GpuFrame is valid until then (holding the reference keeps the object alive,
// not its content). With read-ahead the decoder cycles through a few textures; the one handed out
// keeps its content until the next frame is handed out.
struct GpuFrame {
  gpu::TexturePtr texture;
  std::uint64_t slice = 0;
  int width = 0;   // the picture's size
  int height = 0;
  std::int64_t pts = 0;                    // AV_NOPTS_VALUE when absent
  std::int64_t best_effort_timestamp = 0;  // in stream time-base units; AV_NOPTS_VALUE when absent
};

// Counters of the work a decoder did, for tests and benchmarks.
struct DecoderStats {
  std::uint64_t frames_decoded = 0;   // frames received from the codec
  std::uint64_t frames_converted = 0; // frames written into the texture
  std::uint64_t container_seeks = 0;  // av_seek_frame calls
  // Read-ahead only (0 without it): frames taken with a picture the worker converted ahead, used
  // or not. Stepping over frames (a seek, advance_decoder_to) leaves most of them unconverted.
  std::uint64_t frames_converted_ahead = 0;
};

// What peek_next_time_sec found ahead.
struct PeekResult {
  enum class Kind : std::uint8_t {
    end_of_stream,  // nothing peeked
    time,           // a peeked frame at `seconds`
    no_time,        // a peeked frame without a time: take it at once
  };
  Kind kind = Kind::end_of_stream;
  double seconds = 0;
};

// Converts decoded pictures into the decoder's NV12 texture (the software path).
// Keeps its scaler and texture across frames and remakes each only when the size or pixel format
// changes; the scaler writes into the mapped texture itself.
class CpuFrameConverter {
public:
  // Makes nothing yet: the scaler and texture come with the first frame.
  static platform::Result<CpuFrameConverter> create(gpu::Device device);

  CpuFrameConverter(CpuFrameConverter&&) noexcept;
  CpuFrameConverter& operator=(CpuFrameConverter&&) noexcept;
  CpuFrameConverter(const CpuFrameConverter&) = delete;
  CpuFrameConverter& operator=(const CpuFrameConverter&) = delete;
  ~CpuFrameConverter();

  // Converts `frame` to NV12 and writes it into the texture (made or remade at the picture's size
  // rounded up to even). Errors: "frame décodée sans dimensions ({}x{})",
  // "sws_getContext {}x{} fmt {} → NV12", "sws_scale a converti {} lignes", "CreateTexture2D NV12 sans texture", or the GPU layer's
  // error of creating or mapping the texture.
  platform::Result<GpuFrame> convert(const AVFrame& frame);
  // The same into `texture` instead of the converter's own: used as it is when its size fits,
  // else made or remade (and handed back through `texture`, also when a later step fails).
  // Leaves output() alone. Any thread that may map the device's dynamic textures may call it.
  platform::Result<GpuFrame> convert_into(const AVFrame& frame, gpu::TexturePtr& texture);

  // The last converted frame (no texture before the first conversion).
  const GpuFrame& output() const { return output_; }

private:
  CpuFrameConverter() = default;
  void release();

  gpu::Device device_;
  SwsContext* scaler_ = nullptr;
  int scaler_width_ = 0;
  int scaler_height_ = 0;
  int scaler_format_ = -1;     // source AVPixelFormat the scaler was made for; -1 before the first
  gpu::TexturePtr texture_;    // dynamic NV12, even size
  GpuFrame output_;
};

// Decoding threads of one preview source: enough for real-time playback of a recording, few
// enough that many views and clip switches do not multiply threads (and, with them, malloc
// arenas). min(hardware threads, 4), at least 1.
int preview_decoder_threads();

// A recording opened and its streams probed: the part of VideoDecoder::open that needs no device,
// for a caller that probes while its device is being made (the export learns the frame rate it
// opens its encoder with). Move-only; closes the file unless a decoder took it.
class ProbedRecording {
public:
  // Opens `path` (a local file only) and finds its best video stream. Errors, as VideoDecoder::open
  // gives them: a path with a NUL byte; the av_check labels "open_input", "find_stream_info";
  // "aucun flux vidéo dans <path>".
  static platform::Result<ProbedRecording> probe(const std::string& path);

  ProbedRecording(ProbedRecording&& o) noexcept;
  ProbedRecording& operator=(ProbedRecording&& o) noexcept;
  ProbedRecording(const ProbedRecording&) = delete;
  ProbedRecording& operator=(const ProbedRecording&) = delete;
  ~ProbedRecording();

  AVFormatContext* format_context() const { return format_; }
  int stream_index() const { return stream_index_; }

private:
  friend class VideoDecoder;
  ProbedRecording() = default;

  AVFormatContext* format_ = nullptr;  // owned (avformat_close_input)
  int stream_index_ = -1;
  std::string path_;
};

class VideoDecoder {
public:
  // Opens `path` (a local file only: a URL fails like a missing file) and prepares software decoding of its best video stream for
  // `device` (the owner's GpuDevice's device; its is_warp is the device's info().is_software).
  // May run on another thread than the device's owner (a prefetch thread). Errors (nothing is left behind): the av_check labels "open_input",
  // "find_stream_info", "params_to_ctx", "avcodec_open2"; "aucun flux vidéo dans <path>";
  // "no decoder for codec_id <id>"; "avcodec_alloc_context3";
  // a path with a NUL byte. `threads` is FFmpeg's decoding thread count (0: FFmpeg chooses, one
  // per core); the threads end when the decoder is destroyed. `read_ahead` frames (0: none) are
  // decoded ahead on a worker thread, joined when the decoder is destroyed or assigned over;
  // a worker that cannot start fails the open with "read-ahead thread: <reason>".
  static platform::Result<VideoDecoder> open(const std::string& path, const gpu::Device& device,
                                             int threads = preview_decoder_threads(),
                                             int read_ahead = 0);
  // The same from a recording probed already (the errors from "params_to_ctx" on).
  static platform::Result<VideoDecoder> open(ProbedRecording probed, const gpu::Device& device,
                                             int threads = preview_decoder_threads(),
                                             int read_ahead = 0);

  VideoDecoder(VideoDecoder&&) noexcept;
  VideoDecoder& operator=(VideoDecoder&&) noexcept;
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  // Makes the frame on screen at `t` seconds current, as advance_decoder_to picks it for an output
  // whose frames lie `step` source seconds apart (0: the recording's own period): the last frame
  // reached at t (frame_reached), or the stream's first frame when t lies before it. From the
  // current frame, when it is reached at t and t is at most 0.5 s ahead, it steps forward (a frame
  // peeked before is kept; deciding may decode the next frame ahead, which stays peeked);
  // otherwise it seeks the container backwards to a key frame and decodes forward. Absent when t
  // lies at or after the end of the last frame: its time plus one frame period, or the stream's
  // own end (own_end_seconds) when that lies later. A cut at a frame that is not a key frame ends
  // its edit list up to a frame period after its last picture, which is shown until then, as the
  // export's walk holds it to the clip's end (from that same length). In a stream whose
  // container dates its packets, a frame without a time (a Matroska block before 0, kept by a cut
  // for decoding) counts as reached: it is decoded and shown only while no later frame is reached.
  // A decoder that has taken no frame yet reads on from the file's start without seeking.
  platform::Result<std::optional<GpuFrame>> seek_to(double t, double step = 0.0);

  // Takes the peeked frame, or decodes the next one; absent at the end of the stream (and until
  // the next seek_to).
  platform::Result<std::optional<GpuFrame>> next_frame();

  // Decodes the next frame ahead (unless one is peeked already) without taking it.
  platform::Result<PeekResult> peek_next_time_sec();

  // Takes the peeked frame. Fails with "commit_peek sans peek_next_time_sec préalable" when
  // nothing is peeked.
  platform::Result<GpuFrame> commit_peek();

  // Whether a frame is current (false before the first frame and when the last taking gave none).
  bool has_current_frame() const { return has_current_; }
  // The current frame (converted on demand); absent when the last taking gave none.
  platform::Result<std::optional<GpuFrame>> current_frame();
  // The current frame as decoded (null when none is current), valid until the decoder next moves.
  const AVFrame* current_picture() const { return has_current_ ? current_ : nullptr; }

  // The current frame's time in seconds (frame_time_of its best-effort timestamp); 0 when it has
  // none.
  double current_time_sec() const;
  // The stream's recording_frame_rate; 30 when unknown.
  double frame_rate() const;
  // frame_pick_lead of the stream's frame rate and `step`.
  double pick_lead(double step) const;

  const DecoderStats& stats() const { return stats_; }

  AVFormatContext* format_context() const { return format_; }
  int stream_index() const { return stream_index_; }
  // The stream's time base in seconds (0 when its denominator is 0).
  double time_base() const;
  // Where the stream ends on the recording's time: the free source_end_seconds, or for a file
  // whose clock jumps, or whose pictures share packets, the end of its last picture on the carried
  // clock (CarriedTimeline::end_stamp).
  std::optional<double> source_end_seconds() const;
  // Where the stream ends on the recording's time by its own length (for a file whose clock jumps,
  // or whose pictures share packets, its end on the carried clock); absent when only the container tells one, which may be another
  // stream's (the sound running past the last picture).
  std::optional<double> own_end_seconds() const;

  // Whether the stream is known to run past `t` without waiting for the file's read-through: t
  // lies before the end of the current or the peeked frame, or at or before the first picture.
  // False when the read-through is not going on (its end is then known at once: see
  // source_end_seconds).
  bool runs_past_before_read_through(double t) const;

private:
  friend platform::Result<bool> advance_decoder_to(VideoDecoder& decoder, double t, double offset, double step);

  VideoDecoder() = default;
  void release();

  // Takes the peeked frame or (when `decode` is set) decodes into the current frame, and records
  // its timestamp. True when there is a new current frame; its conversion waits for current_frame.
  platform::Result<bool> take(bool decode);
  // Decodes ahead into the spare frame unless a frame is peeked; false at the end of the stream.
  platform::Result<bool> ensure_peeked();
  // The time of a timestamp of this stream (frame_time_of of its ticks from the origin, with its
  // time base and rate).
  double frame_time(std::int64_t timestamp) const;
  // The timestamp `ticks` ticks of the stream after the origin (saturating).
  std::int64_t stamp_after_origin(std::int64_t ticks) const;
  // Seeks the container backwards to a key frame at or before `target` (a timestamp of the
  // stream), drops what was decoded and read ahead, and tells the worker which frames the pick at
  // t (with `lead`, for a recording `period`) may stop at. No frame is current after it.
  platform::Result<void> seek_container(std::int64_t target, double t, double lead, double period);
  // Takes peeked frames while they are reached at t + offset's pick (see advance_decoder_to).
  // `ended` tells whether the stream ended behind the current frame.
  platform::Result<void> step_while_reached(double t, double offset, double lead, bool& ended);
  // The file's carried timeline, waited for when it is still being read; null for a file of a
  // format whose clock never jumps.
  const CarriedTimeline* carried() const;
  // Dates a decoded frame without a time that follows a dated one (see last_decoded_timestamp_).
  void date_follower(AVFrame* frame);
  // Dates a frame by its own stamp, or a picture that shares a packet from the one before (see
  // next_date_).
  void date_picture(AVFrame* frame);
  // One decoding step into `frame` with its prepared picture `prepared` (read-ahead only: the
  // worker's conversion of that frame, or none).
  platform::Result<bool> decode_step(AVFrame* frame, std::optional<GpuFrame>& prepared);

  AVFormatContext* format_ = nullptr;    // owned (avformat_close_input)
  AVCodecContext* codec_ = nullptr;      // owned
  AVBufferRef* hw_device_ = nullptr;     // hardware path only; never made on this platform
  AVPacket* packet_ = nullptr;           // reused for every read
  AVFrame* current_ = nullptr;           // the frame handed out last
  AVFrame* spare_ = nullptr;             // the frame decoded ahead; trades places with current_
  std::optional<CpuFrameConverter> converter_;  // software path
  int stream_index_ = -1;
  double time_base_ = 0.0;          // the stream's, in seconds
  RecordingOrigin recording_origin_;  // where the recording's time counts from (read once: it may
                                      // open the file again)
  std::int64_t origin_ = 0;         // the recording's origin in the stream's ticks
  std::optional<AVRational> rate_;  // recording_frame_rate_q
  bool dated_stream_ = false;       // the container tells the stream's start: its packets have times
  // The file's clock carried across its jumps (inactive for a format without any), read by the
  // read-ahead worker too, and for a file whose clock jumps its key frames on that clock.
  std::unique_ptr<ContinuousClock> clock_;
  // Kept for the decoding step (on this thread, or the read-ahead worker's): see receive_next.
  std::unique_ptr<StatedDecoding> stated_;
  // The file's key frames on that clock (carried_timeline.hpp), read on a thread of its own from
  // the open on, and taken once a seek or the stream's end needs them (carried()).
  mutable std::shared_ptr<const CarriedTimeline> timeline_;
  mutable PendingTimeline pending_timeline_;
  std::optional<std::int64_t> current_timestamp_;
  // The time of the last frame decoded since the last seek: a frame without one that follows it
  // (the last picture of an MPEG stream, flushed from the codec without a stamp) is dated a
  // frame period after it.
  std::optional<std::int64_t> last_decoded_timestamp_;
  // In a file whose clock may jump (MPEG-TS, MPEG-PS): the date of the next picture that shares a
  // packet of the container with others (no stamp of its own): the last picture's date plus its
  // length. Unknown until a picture with a stamp of its own came, or, after a seek by position in
  // a file whose pictures share packets (CarriedTimeline::shared_packets), the key frame's stamp
  // (FFmpeg dates such pictures from the ones it read before the seek).
  std::optional<std::int64_t> next_date_;
  bool shares_packets_ = false;  // a picture that shared a packet came (or the timeline says so)
  bool end_of_input_ = false;  // flush sent; remaining frames drain, then none until a seek
  bool peeked_ = false;        // spare_ holds a decoded frame not yet taken
  bool has_current_ = false;   // current_ holds the last taken frame
  bool converted_ = false;     // the handed-out picture (shown_ or the converter's) shows current_
  DecoderStats stats_;
  // Read-ahead only: the worker, the pictures it prepared for current_ and spare_ (traded with
  // them), and the prepared picture handed out last (none: the converter's output is).
  std::unique_ptr<VideoReadAhead> read_ahead_;
  std::optional<GpuFrame> current_prepared_;
  std::optional<GpuFrame> spare_prepared_;
  std::optional<GpuFrame> shown_;
};

// The frame pick, shared by the export walk (advance_decoder_to, seek_to at a clip's start) and the
// preview (present, seek, playback, the webcam beside the screen), so that both show the same frame
// for the same time.
//
// The frame on screen at an asked time t is the last one reached at t: a frame is reached once t
// plus the pick's lead has passed its time. The lead is half the shorter of the recording's frame
// period and the output's step (the source seconds between two output frames): each recorded
// frame goes to the output frame its time rounds to, as a rate conversion by rounding does, and
// the boundary lies as far as it can from both the recorded frames and the output times in the
// usual ratios (the same rate, 2x or 0.5x, 60 fps shown at 30). Capture stamps that wander by less
// than the lead (half a frame at the recording's own rate, a quarter at 0.5x), and stamps rounded
// to a coarse tick, then pick the same frames as exact ones; "the first frame at or after t" would
// show a frame recorded later than t, and a threshold on the output grid itself flips with every
// millisecond of jitter. A frame lying on the boundary (within kFrameTimeTolerance) goes to the
// later output frame.

// Asked times are computed (an output frame's time through its speed segment) and frame times are
// timestamps scaled by the time base, so the same instant can come out one ulp apart either way; a
// microsecond is far below any frame period and far above that rounding.
inline constexpr double kFrameTimeTolerance = 1e-6;

// Half the shorter of the recording's frame period (1 / frame_rate) and `step`; a step that is not
// a positive finite number counts as the recording's period, as does a frame rate that is not one
// (then 1/30 s).
double frame_pick_lead(double frame_rate, double step);

// Whether a frame at `frame_time` seconds is reached at the asked time `t` with the pick's `lead`.
inline bool frame_reached(double frame_time, double t, double lead) {
  return frame_time < t + lead - kFrameTimeTolerance;
}

// The time of a frame stamped `timestamp` (in ticks from the recording's origin) in a stream with
// this time base (seconds) and recording rate (absent: unknown). A container that counts in coarse
// ticks rounds each frame's time to the nearest tick (Matroska: to the millisecond, so a 29.97 fps
// frame sits up to 0.5 ms off its time); when a point of the rate's frame grid (multiples of its
// period from the origin) lies within half a tick of the stamp, that point is the frame's time,
// else the stamp is. A finely stamped stream (an MP4's 1/15360 or 1/90000) keeps its stamps within
// a few microseconds.
double frame_time_of(std::int64_t timestamp, double time_base, std::optional<AVRational> rate);

// Steps `decoder` forward to the last frame whose time plus `offset` is reached at t (frame_reached
// with the decoder's pick_lead of `step`, see seek_to); a frame past that stays peeked for the next
// call. False when the decoder has no current frame; at the end of the stream the last frame stays
// current and the result is true. The current frame is converted before returning (its error is
// returned).
platform::Result<bool> advance_decoder_to(VideoDecoder& decoder, double t, double offset, double step = 0.0);

// Length of a stream in seconds: from its duration and time base, else from its frame count and
// recording_frame_rate (30 when unknown); absent when neither is known.
std::optional<double> stream_duration_seconds(const AVFormatContext* format, int stream_index);

// Where a stream ends on its recording's time, as far as the file tells: its start there plus
// stream_duration_seconds, else the container's end there (a Matroska stream usually tells no
// length of its own); absent when neither is known.
std::optional<double> source_end_seconds(const AVFormatContext* format, int stream_index);

// Whether a stream of `codec_id` is decoded on the GPU of `device`: H.264 on a device that is not
// the software rasteriser and reports hardware video decoding. Never true on this platform.
bool hardware_decode_gate(int codec_id, const gpu::Device& device);

}  // namespace skylume
