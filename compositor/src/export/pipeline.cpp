#include "compositor/src/export/pipeline.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "compositor/src/export/clip_audio.hpp"
#include "compositor/src/export/clip_track_stream.hpp"
#include "compositor/src/export/encode_worker.hpp"
#include "compositor/src/export/export_destination.hpp"
#include "compositor/src/export/export_request.hpp"
#include "compositor/src/export/export_sound.hpp"
#include "compositor/src/export/output_file.hpp"
#include "compositor/src/export/video_encoder.hpp"
#include "compositor/src/frame/core/compositor.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/live/view_state.hpp"
#include "compositor/src/scene/render_params.hpp"
#include "compositor/src/media/aac_stream.hpp"
#include "compositor/src/media/av_check.hpp"
#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/frame_rate.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace skylume {

namespace {

using platform::fail;
using platform::Result;

constexpr const char* kAbandoned = "export abandonné : le processus se termine";

constexpr const char* kCodecTail =
    "\" non supporté par le pipeline natif (h264/h265 seulement — pas d'équivalent matériel AMF pour "
    "VP9, et le chemin logiciel testé était trop lent pour être utile)";

// The muxer. Its I/O belongs to the OutputFile, which outlives it.
struct OutputContext {
  AVFormatContext* format = nullptr;
  OutputContext() = default;
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;
  ~OutputContext() {
    if (!format) return;
    fmt_ctx_set_pb(format, nullptr);
    avformat_free_context(format);
  }
};

struct PacketHolder {
  AVPacket* packet = av_packet_alloc();
  PacketHolder() = default;
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  ~PacketHolder() { av_packet_free(&packet); }
};

// Raises its flag when it goes out of scope, on every way out.
struct RaiseOnExit {
  explicit RaiseOnExit(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  RaiseOnExit(const RaiseOnExit&) = delete;
  RaiseOnExit& operator=(const RaiseOnExit&) = delete;
  ~RaiseOnExit() { flag->store(true); }
  std::shared_ptr<std::atomic<bool>> flag;
};

// The export's device, handed from the thread that makes it to the one that opens the first
// recording's decoder on it: given once (nothing when none will come), awaited by one thread.
class DeviceHandoff {
public:
  void give(std::optional<GpuDevice> device) {
    {
      std::lock_guard lock(mutex_);
      if (given_) return;
      given_ = true;
      device_ = std::move(device);
    }
    ready_.notify_all();
  }
  std::optional<GpuDevice> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return given_; });
    return device_;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool given_ = false;
  std::optional<GpuDevice> device_;
};

// Tells the handoff that no device is coming, on a way out before it was given.
struct NoDeviceOnExit {
  explicit NoDeviceOnExit(DeviceHandoff& h) : handoff(h) {}
  NoDeviceOnExit(const NoDeviceOnExit&) = delete;
  NoDeviceOnExit& operator=(const NoDeviceOnExit&) = delete;
  ~NoDeviceOnExit() { handoff.give(std::nullopt); }
  DeviceHandoff& handoff;
};

std::int32_t saturate_i32(std::uint32_t v) {
  return v > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(v);
}

}  // namespace

std::uint64_t default_export_bitrate(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t computed = std::uint64_t(width) * height * 8'000'000ull / 2'073'600ull;
  return std::max<std::uint64_t>(computed, 2'000'000ull);
}

std::uint32_t export_fps_of_recording(std::optional<double> rate) {
  if (!rate) return 30;
  const double rounded = std::round(*rate);
  // A rate no recording is made at (a Matroska default duration of 1 ns reads 30000 fps) would
  // make an export of minutes out of a second; the option's limits hold it.
  const std::uint32_t held = held_export_fps(rounded);
  if (held == rounded) return held;
  const std::string line = fmt::format(
      "[pipeline] warning: fréquence d'images de l'enregistrement hors limites ({:.3f} i/s); export à {} i/s "
      "(option fps pour la choisir)\n",
      *rate, held);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return held;
}

Result<ExportMultiResult> run_export_multi(ExportMultiRequest request) {
  // A scene that cannot be read fails the export before the views are paused or anything opened.
  auto parsed_scene = parse_export_scene(request.scene_json);
  if (!parsed_scene) return fail(std::move(parsed_scene.error()));
  std::optional<Scene> scene = std::move(*parsed_scene);

  LiveViewsPause paused_views;  // resumed on every way out, last

  normalise_clip_starts(request.clips);
  const ExportMultiOptions options = request.options.value_or(ExportMultiOptions{});
  std::optional<SceneOutput> scene_output;
  if (scene) scene_output = scene->output;
  auto size = resolve_export_size(scene_output, options.width, options.height, 1920, 1080);
  if (!size) return fail(std::move(size.error()));
  const std::uint32_t width = size->width, height = size->height;
  // Before anything is opened: an export that could never end or never fit is refused here.
  auto limits = check_video_export_limits(request.clips, scene ? &*scene : nullptr, width, height, options.fps,
                                          options.bitrate, machine_memory_bytes());
  if (!limits) return fail(std::move(limits.error()));

  // Checks that open nothing, made before the device so that the first recording can be probed
  // while the device is made; their errors still come after a device that cannot be made.
  ExportCodec codec = ExportCodec::h264;
  std::optional<std::string> codec_refused;
  if (options.codec && *options.codec == "h265") {
    codec = ExportCodec::hevc;
  } else if (options.codec && *options.codec != "h264") {
    codec_refused = "codec d'export \"" + *options.codec + kCodecTail;
  }
  // The container, and a destination that is neither a special file nor one of the export's inputs.
  auto container = check_video_destination(request.output_path, export_inputs(request.clips, scene ? &*scene : nullptr));

  DecoderCache screen_cache, second_cache;
  const std::string first_screen = request.clips.empty() ? std::string() : request.clips.front().screenPath;
  const double first_start = request.clips.empty() ? 0.0 : request.clips.front().sourceStartSec;
  // Four decoding threads: a 4K recording decodes faster than the export composes and encodes it,
  // while every core the decoder does not take is the encoder's; a thread per core would hold a
  // picture per thread (tens of megabytes) and take longer to give its first frame.
  constexpr int kDecoderThreads = 4;
  // None of the start's steps needs the others' work until the first frame, and all of it is paid
  // before it: the first recording is probed (its frame rate opens the encoder, on a thread of its
  // own) while the device is made, then its decoder is opened on that device and its first frame
  // decoded (priming the decoder) while the compositor is built. A decoder with several threads
  // gives its first frame only once each has a picture in hand, a good part of a short export.
  // The walk's own seek then finds that frame current (the priming seek's result, errors
  // included, is the walk's to see: this one is dropped).
  const std::int64_t bit_rate = static_cast<std::int64_t>(
      limits->bitrate != 0 ? limits->bitrate : default_export_bitrate(width, height));
  std::optional<Result<VideoDecoder>> first;
  std::uint32_t export_fps = 0;
  std::int32_t fps = 0;
  // No device here gives encoder frame pools: every device takes the read-back path.
  std::optional<Result<ExportEncoder>> encoder;
  const auto open_encoder = [&] { encoder.emplace(open_export_encoder(encoder_candidates(codec), width, height, fps, bit_rate, false)); };
  DeviceHandoff handoff;
  const auto open_first = [&] {
    auto probed = ProbedRecording::probe(first_screen);
    if (!probed) {
      first.emplace(fail(clip_recording_error(std::move(probed.error()), 0, ClipRecording::screen, first_screen)));
      return;
    }
    const AVStream* first_stream = fmt_ctx_stream(probed->format_context(), probed->stream_index());
    const std::optional<double> rate = first_stream ? recording_frame_rate(first_stream) : std::nullopt;
    export_fps = limits->fps ? *limits->fps : export_fps_of_recording(rate);
    fps = saturate_i32(export_fps);
    std::jthread encoder_opener;  // joined before this returns
    try {
      encoder_opener = std::jthread(open_encoder);
    } catch (const std::system_error&) {
      open_encoder();  // no thread to spare: one after the other
    }
    const std::optional<GpuDevice> device = handoff.wait();
    if (!device) {
      first.emplace(fail("aucun device pour décoder"));  // the export fails on the device's own error
      return;
    }
    first.emplace(open_export_decoder(std::move(*probed), *device, kDecoderThreads));
    if (!*first) {
      *first = fail(clip_recording_error(std::move(first->error()), 0, ClipRecording::screen, first_screen));
      return;
    }
    (void)(*first)->seek_to(first_start, 1.0 / fps);
  };
  std::jthread opener;  // joined on every way out, once told of the device
  const NoDeviceOnExit no_device{handoff};
  if (!codec_refused && container && !request.clips.empty()) {
    try {
      opener = std::jthread(open_first);
    } catch (const std::system_error&) {
      // No thread to spare: opened below, one step after the other.
    }
  }

  auto device = create_device_with_fallback();
  if (!device) return fail(std::move(device.error()));
  const FeatureConfig config = export_feature_config(scene);
  if (codec_refused) return fail(std::move(*codec_refused));
  if (!container) return fail(std::move(container.error()));

  ExportProgress progress(std::move(request.progress));

  if (request.clips.empty()) return fail("aucun clip à exporter");

  handoff.give(*device);
  if (!opener.joinable()) open_first();  // no thread to spare: the start one step after the other
  auto made = Compositor::create(*device, width, height);
  if (opener.joinable()) opener.join();
  if (!*first) return fail(std::move(first->error()));
  screen_cache.emplace(first_screen, std::move(**first));
  if (!made) return fail(std::move(made.error()));
  Compositor& compositor = *made;
  // Every frame is read back into an NV12 frame of the canvas size (converted on the CPU) that the
  // picture can be sampled into.
  compositor.direct_pictures = true;
  if (scene) compositor.render_params = render_params_from_scene(*scene);
  compositor.replace_scene(std::move(scene));  // the walk takes its own snapshot
  if (!*encoder) return fail(std::move(encoder->error()));

  const std::optional<Scene> walk_scene = compositor.snapshot_scene();
  ExportSoundSettings sound_settings;
  for (const ExportClip& clip : request.clips) sound_settings.has_audio.push_back(clip.hasAudio);
  sound_settings.fps = fps;
  if (walk_scene) {
    sound_settings.tracks = walk_scene->audioTracks;
    sound_settings.master_gain_db = walk_scene->audio.gainDb;
  }

  // The output: a temporary file beside the destination, renamed over it once complete.
  auto output_file = OutputFile::create(request.output_path, request.shutdown ? request.shutdown->partials() : nullptr);
  if (!output_file) return fail(std::move(output_file.error()));
  OutputContext output;
  if (auto r = av_check(avformat_alloc_output_context2(&output.format, *container, nullptr,
                                                        output_file->temporary_path().c_str()),
                        "alloc_output_context2");
      !r) {
    return fail(std::move(r.error()));
  }
  AVStream* video_stream = avformat_new_stream(output.format, nullptr);
  if (!video_stream) return fail("video avformat_new_stream");
  if (auto r = av_check(avcodec_parameters_from_context(video_stream->codecpar, (*encoder)->context),
                        "params_from_ctx");
      !r) {
    return fail(std::move(r.error()));
  }
  video_stream->time_base = (*encoder)->context->time_base;
  auto aac = AacStream::create(output.format);
  if (!aac) return fail(std::move(aac.error()));
  // The muxer writes through the temporary file's descriptor, never by name.
  fmt_ctx_set_pb(output.format, output_file->io());
  if (auto r = av_check(avformat_write_header(output.format, nullptr), "write_header"); !r) {
    return fail(std::move(r.error()));
  }

  PacketHolder packet;
  if (!packet.packet) return fail("av_packet_alloc");
  const EncoderOutput sink{output.format, video_stream, packet.packet};
  // The clips' frame counts and, for each clip with sound and frames, what its audio is made of,
  // as the walk settles them. Their loudness is measured meanwhile (the measurements are joined on
  // every way out).
  ClipSoundInputs settled(request.clips.size());
  // The host's end also stops the clips' loudness measurements, which a long recording makes long.
  const StopRequested abandoned = [shutdown = request.shutdown] { return shutdown && shutdown->requested(); };
  LoudnessPrefetch loudness;
  // The loudness of the clips' files is measured from the walk's start, beside it: measured only
  // at a clip's end, the last clip's measurement would hold up the sound after the walk. An export
  // that leaves before its sound stops these measurements (nothing is cached then) rather than
  // waiting for them.
  const auto left_early = std::make_shared<std::atomic<bool>>(false);
  const StopRequested prefetch_stop = [left_early, abandoned] { return left_early->load() || abandoned(); };
  const RaiseOnExit stop_prefetch{left_early};
  std::set<std::string> prefetched;  // the files measured from the start, not started again at a clip's end
  for (const ExportClip& clip : request.clips) {
    if (prefetched.size() >= kMaxRunningAudioJobs) break;
    if (clip.hasAudio && prefetched.insert(clip.screenPath).second) loudness.start(clip.screenPath, prefetch_stop);
  }
  const auto start = std::chrono::steady_clock::now();
  // The clips as the walk plans them; once every clip is planned the sound is made from the plans
  // beside the walk, and used if every clip ends as planned. Stopped and joined on every way out,
  // before the loudness measurements it may wait for.
  ClipSoundInputs planned(request.clips.size());
  std::unique_ptr<SoundAhead> sound_ahead;

  // From here to finish, the encoder and the muxer belong to the encoder thread.
  auto worker = EncodeWorker::start(**encoder, sink, width, height);
  if (!worker) return fail(std::move(worker.error()));

  auto total = walk_export_timeline(
      request.clips, *device, compositor, config, fps, walk_scene, screen_cache, second_cache,
      [&](std::uint64_t index) -> Result<void> {
        if (request.shutdown && request.shutdown->requested()) return fail(kAbandoned);
        auto frame = (*worker)->acquire();
        if (!frame) return fail(std::move(frame.error()));
        // The canvas now; the screen picture it left out is sampled in on the worker's thread.
        auto step = direct_picture_step(compositor);
        if (!step) {
          (*worker)->give_back(*frame);
          return fail(std::move(step.error()));
        }
        if (auto r = read_canvas_nv12(compositor, width, height, **frame); !r) {
          (*worker)->give_back(*frame);
          return r;
        }
        if (auto r = (*worker)->submit(*frame, static_cast<std::int64_t>(index), std::move(*step)); !r) return r;
        progress.report(index + 1);
        return {};
      },
      [&](std::uint64_t k, double end, std::uint64_t frames,
          std::span<const SpeedSegment> segments) -> Result<void> {
        const ExportClip& clip = request.clips[k];
        settled.settle(k, clip.screenPath, clip.sourceStartSec, clip.hasAudio, end, frames, segments, fps, abandoned);
        if (frames == 0 || !clip.hasAudio) return {};
        if (!prefetched.contains(clip.screenPath)) loudness.start(clip.screenPath, abandoned);
        return {};
      },
      kDecoderThreads,
      [&](std::uint64_t k, double end, std::uint64_t frames,
          std::span<const SpeedSegment> segments) -> Result<void> {
        const ExportClip& clip = request.clips[k];
        planned.settle(k, clip.screenPath, clip.sourceStartSec, clip.hasAudio, end, frames, segments, fps, abandoned);
        if (k + 1 == request.clips.size()) sound_ahead = SoundAhead::start(sound_settings, planned, abandoned);
        return {};
      });
  if (!total) return fail(std::move(total.error()));
  if (*total == 0) {
    return fail("aucune image à exporter : chaque clip commence à ou après la fin de ses sources");
  }

  if (auto r = (*worker)->finish(); !r) return fail(std::move(r.error()));

  // The sound made beside the walk when every clip ended as planned; otherwise (a source that ran
  // out early, or no sound made ahead) made now, block by block from the clips' sources and the
  // scene's tracks into the AAC track.
  bool sound_written = false;
  if (sound_ahead && sound_ahead->clips().same_sound(settled)) {
    auto packets = sound_ahead->take();
    if (packets) {
      if (request.shutdown && request.shutdown->requested()) return fail(kAbandoned);
      if (auto r = write_sound_made_ahead(*packets, *aac, output.format); !r) return fail(std::move(r.error()));
      sound_written = true;
    }
  }
  sound_ahead.reset();
  if (!sound_written) {
    if (auto r = encode_export_sound(sound_settings, std::move(settled), *aac, output.format, abandoned, kAbandoned);
        !r) {
      return fail(std::move(r.error()));
    }
  }

  if (auto r = av_check(av_write_trailer(output.format), "write_trailer"); !r) return fail(std::move(r.error()));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto r = output_file->commit(); !r) return fail(std::move(r.error()));

  ExportMultiResult result;
  result.frames = static_cast<std::uint32_t>(*total);
  result.wallS = wall;
  result.fps = static_cast<double>(*total) / wall;
  result.videoDurationS = static_cast<double>(*total) / static_cast<double>(export_fps);
  progress.drop();
  return result;
}

}  // namespace skylume
