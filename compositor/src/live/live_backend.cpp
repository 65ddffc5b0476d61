// The live loop's real services: the view's GPU device and Compositor, VideoDecoder sources, the
// steady clock and standard error.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "compositor/src/media/format_access.hpp"
#include "compositor/src/frame/core/gpu_device.hpp"
#include "compositor/src/live/live.hpp"
#include "compositor/src/live/live_render.hpp"

namespace skylume {
namespace {

// ---- Decoder ------------------------------------------------------------------------------------

class VideoSource final : public SourceDecoder {
public:
  explicit VideoSource(VideoDecoder decoder) : decoder_(std::move(decoder)) {}

  platform::Result<bool> seek_to(double t, double step) override {
    auto frame = decoder_.seek_to(t, step);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return frame->has_value();
  }
  platform::Result<PeekResult> peek_next_time_sec() override { return decoder_.peek_next_time_sec(); }
  platform::Result<void> commit_peek() override {
    auto frame = decoder_.commit_peek();  // converts the picture into the decoder's texture
    if (!frame) return std::unexpected(std::move(frame.error()));
    return {};
  }
  bool current_frame_valid() override {
    if (!decoder_.has_current_frame()) return false;
    auto frame = decoder_.current_frame();
    return frame && *frame && (*frame)->texture;
  }
  double current_time_sec() const override { return decoder_.current_time_sec(); }
  std::optional<double> average_frame_rate() const override {
    const AVStream* stream = fmt_ctx_stream(decoder_.format_context(), decoder_.stream_index());
    if (!stream) return std::nullopt;
    return recording_frame_rate(stream);
  }
  double frame_rate() const override { return decoder_.frame_rate(); }
  double pick_lead(double step) const override { return decoder_.pick_lead(step); }
  std::optional<double> end_sec() const override { return decoder_.source_end_seconds(); }
  bool runs_past(double t) const override { return decoder_.runs_past_before_read_through(t); }

  // The current frame as decoded (null when none).
  const AVFrame* picture() const { return decoder_.current_picture(); }

  // The current frame for drawing; none when there is no picture.
  std::optional<GpuFrame> frame() {
    auto current = decoder_.current_frame();
    if (!current || !*current || !(*current)->texture) return std::nullopt;
    return **current;
  }

private:
  VideoDecoder decoder_;
};

class CompositorCanvas final : public LiveCanvas {
public:
  // A view reads its canvas back: a moving blurred screen's interior is averaged on the CPU and
  // written into it (Compositor::trails_on_canvas).
  explicit CompositorCanvas(Compositor compositor) : c_(std::move(compositor)) {
    c_.trails_on_canvas = true;
  }

  void set_render_params(const RenderParams& params) override { c_.render_params = params; }
  void set_scene(std::optional<Scene> scene) override { c_.replace_scene(std::move(scene)); }
  void set_cursor_track(std::optional<CursorTrack> track) override {
    live_render::cursor_track(c_, std::move(track));
  }
  void set_times(std::optional<float> cursor, std::optional<float> source,
                 std::optional<float> timeline) override {
    c_.cursor_time = cursor;
    c_.source_time = source;
    c_.timeline_time = timeline;
  }
  platform::Result<void> render(SourceDecoder& screen, SourceDecoder& second, float frame_index,
                                const FeatureConfig& config) override {
    // The loop renders only when both decoders hold valid frames.
    auto a = static_cast<VideoSource&>(screen).frame();
    auto b = static_cast<VideoSource&>(second).frame();
    if (!a || !b) return platform::fail("render_frame: frame décodée absente");
    // The decoded picture, for what the CPU draws of it.
    c_.screen_picture = static_cast<VideoSource&>(screen).picture();
    c_.webcam_picture = static_cast<VideoSource&>(second).picture();
    auto drawn = live_render::compose(c_, *a, *b, frame_index, config);
    c_.screen_picture = nullptr;
    c_.webcam_picture = nullptr;
    return drawn;
  }
  std::pair<std::uint32_t, std::uint32_t> target_size() const override { return {c_.width, c_.height}; }
  platform::Result<void> resize_targets(std::uint32_t width, std::uint32_t height) override {
    return c_.resize_targets(width, height);
  }
  platform::Result<RgbaFrame> read_back(std::vector<std::uint8_t> into) override {
    // Straight from the canvas into the frame's buffer: no staging copy in between, and a buffer
    // used before takes the pixels without a page fault (pixel_buffers.hpp).
    RgbaFrame frame;
    frame.width = c_.width;
    frame.height = c_.height;
    const std::uint32_t pitch = c_.width * 4;
    into.resize(std::size_t(pitch) * c_.height);
    const gpu::PlaneDestination plane{into.data(), pitch, into.size()};
    auto read = c_.device.read_subresource(c_.targets.canvas, 0, std::span(&plane, 1));
    if (!read) return std::unexpected(std::move(read.error()));
    frame.pixels = std::move(into);
    return frame;
  }
  std::optional<FootageQuad> footage() const override {
    if (!c_.last_footage) return std::nullopt;
    return FootageQuad{c_.last_footage->corners, c_.last_footage->projective};
  }
  void clear_frame_texture_cache() override { c_.clear_frame_texture_cache(); }

private:
  Compositor c_;
};

// ---- Services -----------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    unsigned c = *s;
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++s;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (int i = 1; i <= extra; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    s += extra + 1;
  }
  return true;
}

class GpuLiveServices final : public LiveServices {
public:
  platform::Result<std::unique_ptr<SourceDecoder>> open_decoder(const std::string& path) override {
    // Frames decoded ahead on each source's worker: decoding and conversion leave the render
    // thread, and two frames absorb a slow one (a key frame) without holding many 1080p textures
    // (the compositor keeps a private copy per decoder texture).
    constexpr int kPreviewReadAhead = 2;
    auto decoder = VideoDecoder::open(path, device_.device, preview_decoder_threads(), kPreviewReadAhead);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return std::unique_ptr<SourceDecoder>(std::make_unique<VideoSource>(std::move(*decoder)));
  }
  platform::Result<CursorTrack> load_cursor_track(const std::string& path) override {
    auto track = skylume::load_cursor_track(path);
    // The view goes on without a cursor either way; a file there but not used is worth one line per
    // load.
    if (!track) {
      if (const auto reason = ignored_cursor_file_reason(path, track.error())) {
        print("[live] cursor: curseur ignoré — " + *reason);
      }
    }
    return track;
  }
  void print(std::string_view line) override {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  LiveInstant now() override { return LiveClock::now(); }
  void sleep(LiveClock::duration duration) override { std::this_thread::sleep_for(duration); }
  bool clipswitch_timing() override {
    const char* value = std::getenv("TREVALO_CLIPSWITCH_TIMING");
    return value && valid_utf8(value);
  }
  bool spawn(std::function<void()> body) override {
    try {
      std::thread(std::move(body)).detach();  // prefetch threads are never joined
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  platform::Result<std::unique_ptr<LiveCanvas>> create_canvas() override {
    auto device = create_device_with_fallback();
    if (!device) return std::unexpected(std::move(device.error()));
    auto compositor = Compositor::create(*device, 1920, 1080);
    if (!compositor) return std::unexpected(std::move(compositor.error()));
    device_ = *device;
    return std::unique_ptr<LiveCanvas>(std::make_unique<CompositorCanvas>(std::move(*compositor)));
  }

private:
  // Set once by create_canvas, before any decoder is opened or prefetch thread started; copies
  // share the device.
  GpuDevice device_;
};

}  // namespace

std::shared_ptr<LiveServices> make_gpu_live_services() { return std::make_shared<GpuLiveServices>(); }

}  // namespace skylume
