// The encoder choice on this machine (libx264 and libx265 open; no device gives GPU frame pools),
// the NV12 to YUV420P split of odd sizes, and the read-back of the composed frame into the
// encoder's frame.
#include "compositor/src/export/video_encoder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "compositor/src/frame/core/gpu_device.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

using namespace skylume;

TEST(EncoderChoice, TextsOfTheChoiceAndItsOverride) {
  av_log_set_level(AV_LOG_QUIET);
  const std::string no_pool = "h264_vaapi: pas de pool de frames GPU (relecture NV12 du device EGL/OpenGL) ; h264_nvenc: pas de pool de frames GPU (relecture NV12 du device EGL/OpenGL) ; ";
  struct Case {
    ExportCodec codec;
    std::int32_t fps;
    std::optional<std::string> override_name;
    std::string expected;  // the chosen line, or the error's beginning
    std::string also;      // and what the text must contain
  };
  const std::vector<Case> cases = {
      {ExportCodec::h264, 30, std::nullopt,
       "[pipeline] encodeur vidéo : libx264 (frames système) — écartés : " + no_pool + "h264_qsv: ", ""},
      {ExportCodec::hevc, 30, std::nullopt, "[pipeline] encodeur vidéo : libx265 (frames système) — écartés : ",
       "hevc_qsv: "},
      {ExportCodec::h264, 30, "libx264", "[pipeline] encodeur vidéo : libx264 (frames système)", ""},
      {ExportCodec::h264, 30, "h264_nvenc",
       "TREVALO_EXPORT_ENCODER=h264_nvenc inutilisable ici : h264_nvenc: pas de pool de frames GPU (relecture NV12 du device EGL/OpenGL)", ""},
      {ExportCodec::h264, 30, "libopenh264",
       "TREVALO_EXPORT_ENCODER=libopenh264 inutilisable ici : libopenh264: absent de ce build ffmpeg", ""},
      {ExportCodec::h264, 30, "libx265", "TREVALO_EXPORT_ENCODER=libx265 ne nomme aucun candidat de ce codec", ""},
      {ExportCodec::h264, 30, "LIBX264", "TREVALO_EXPORT_ENCODER=LIBX264 ne nomme aucun candidat de ce codec", ""},
      {ExportCodec::h264, 0, std::nullopt, "aucun encodeur vidéo utilisable sur cette machine : " + no_pool,
       " ; libx264: avcodec_open2(enc): -22 (Invalid argument) ; libopenh264: absent de ce build ffmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto choice = choose_export_encoder(encoder_candidates(c.codec), 320, 180, c.fps, 2'000'000, false,
                                        c.override_name);
    const std::string text = choice ? choice->line : choice.error().text();
    if (c.override_name == "libx264") {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
    if (!c.also.empty()) {
      EXPECT_NE(text.find(c.also), std::string::npos) << text;
    }
  }

  // The environment variable is the override.
  setenv("TREVALO_EXPORT_ENCODER", "h264_vaapi", 1);
  auto from_env = open_export_encoder(encoder_candidates(ExportCodec::h264), 320, 180, 30, 2'000'000, false);
  unsetenv("TREVALO_EXPORT_ENCODER");
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().text(),
            "TREVALO_EXPORT_ENCODER=h264_vaapi inutilisable ici : h264_vaapi: pas de pool de frames GPU (relecture NV12 du device EGL/OpenGL)");
}

TEST(EncoderChoice, Yuv420pPlanesComeFromTheInterleavedChroma) {
  AVFrame* nv12 = av_frame_alloc();
  AVFrame* yuv = av_frame_alloc();
  nv12->format = AV_PIX_FMT_NV12;
  yuv->format = AV_PIX_FMT_YUV420P;
  nv12->width = yuv->width = 6;
  nv12->height = yuv->height = 4;
  ASSERT_EQ(av_frame_get_buffer(nv12, 0), 0);
  ASSERT_EQ(av_frame_get_buffer(yuv, 0), 0);
  for (int y = 0; y < 4; ++y) for (int x = 0; x < 6; ++x) nv12->data[0][y * nv12->linesize[0] + x] = 10 * y + x;
  for (int y = 0; y < 2; ++y) for (int x = 0; x < 6; ++x) nv12->data[1][y * nv12->linesize[1] + x] = 100 + 10 * y + x;
  deinterleave_nv12(*nv12, *yuv);
  EXPECT_EQ(yuv->data[0][3 * yuv->linesize[0] + 5], 35);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(yuv->data[1][y * yuv->linesize[1] + x], 100 + 10 * y + 2 * x);
      EXPECT_EQ(yuv->data[2][y * yuv->linesize[2] + x], 101 + 10 * y + 2 * x);
    }
  }
  av_frame_free(&nv12);
  av_frame_free(&yuv);
}

// The composed frame read back into an encoder frame. At the canvas's size the canvas is read
// back as RGBA (no staging texture, no map) and converted on the CPU, within one level of the GPU's
// NV12 output, into any frame's planes (one av_frame_get_buffer made, one of odd line sizes), the
// bytes past each row left alone. At another size the GPU scales and converts, and a frame whose
// line sizes the GPU cannot write (here odd) is filled through the staging texture with exactly
// its NV12 output.
TEST(ReadBack, FillsTheEncoderFrameStraightOrThroughStaging) {
  auto gpu_device = create_d3d_device(true);
  if (!gpu_device) GTEST_SKIP() << "no software device: " << gpu_device.error().text();
  const std::uint32_t w = 70, h = 40;
  auto made = Compositor::create(*gpu_device, w, h);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Compositor& c = *made;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : std::uint8_t((i * 7919) % 253);
  c.device.update_subresource(c.targets.canvas, 0, nullptr, rgba.data(), w * 4);

  // The GPU's NV12 output at out_w x out_h through a staging texture of the test's own: luma
  // rows, then chroma rows.
  const auto gpu_nv12 = [&](std::uint32_t out_w, std::uint32_t out_h) {
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> planes;
    auto nv12 = c.convert_to_nv12(out_w, out_h);
    EXPECT_TRUE(nv12.has_value());
    if (!nv12) return planes;
    gpu::TextureDesc desc = gpu::describe(**nv12);
    desc.usage = gpu::Usage::staging;
    desc.bind_flags = 0;
    desc.cpu_access = gpu::cpu_access_read;
    auto staging = *c.device.create_texture_2d(desc);
    c.device.copy_resource(staging, *nv12);
    auto mapped = c.device.map(staging, 0, gpu::MapType::read);
    EXPECT_TRUE(mapped.has_value());
    if (!mapped) return planes;
    const auto* p = static_cast<const std::uint8_t*>(mapped->data);
    for (std::uint32_t y = 0; y < out_h; ++y) {
      planes.first.insert(planes.first.end(), p + y * mapped->row_pitch, p + y * mapped->row_pitch + out_w);
    }
    for (std::uint32_t y = 0; y < out_h / 2; ++y) {
      const auto* row = p + (out_h + y) * mapped->row_pitch;
      planes.second.insert(planes.second.end(), row, row + out_w);
    }
    c.device.unmap(staging, 0);
    return planes;
  };
  const auto [luma, chroma] = gpu_nv12(w, h);
  c.canvas_damage.reset();

  const auto planes_of = [&](const AVFrame& f, int plane, std::uint32_t width, std::uint32_t rows) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* row = f.data[plane] + std::ptrdiff_t(y) * f.linesize[plane];
      out.insert(out.end(), row, row + width);
    }
    return out;
  };
  const auto padding_kept = [&](const AVFrame& f, int plane, std::uint32_t width, std::uint32_t rows) {
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (int x = int(width); x < f.linesize[plane]; ++x) {
        if (f.data[plane][std::ptrdiff_t(y) * f.linesize[plane] + x] != 0xA5) return false;
      }
    }
    return true;
  };
  const auto within_one = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::abs(int(a[i]) - int(b[i])) > 1) return false;
    }
    return true;
  };
  // A frame with padded rows of 0xA5 (the test sees their ends kept), or with rows of its own.
  const auto pooled_frame = [](std::uint32_t width, std::uint32_t height) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = int(width);
    f->height = int(height);
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    EXPECT_GT(f->linesize[0], int(width));
    for (std::uint32_t y = 0; y < height; ++y) std::memset(f->data[0] + y * f->linesize[0], 0xA5, f->linesize[0]);
    for (std::uint32_t y = 0; y < height / 2; ++y) std::memset(f->data[1] + y * f->linesize[1], 0xA5, f->linesize[1]);
    return f;
  };
  std::vector<std::uint8_t> luma_rows, chroma_rows;
  const auto odd_frame = [&](std::uint32_t width, std::uint32_t height) {
    const int odd_luma = int(width) + 3, odd_chroma = int(width) + 1;
    luma_rows.assign(std::size_t(odd_luma) * height, 0xA5);
    chroma_rows.assign(std::size_t(odd_chroma) * height / 2, 0xA5);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = int(width);
    f->height = int(height);
    f->data[0] = luma_rows.data();
    f->data[1] = chroma_rows.data();
    f->linesize[0] = odd_luma;
    f->linesize[1] = odd_chroma;
    return f;
  };

  // The canvas's size, straight into a frame of the encoder's pool.
  AVFrame* pooled = pooled_frame(w, h);
  c.device.set_trace(true);
  ASSERT_TRUE(read_back_nv12(c, w, h, *pooled).has_value());
  auto trace = c.device.take_trace();
  c.device.set_trace(false);
  const auto cpu_luma = planes_of(*pooled, 0, w, h), cpu_chroma = planes_of(*pooled, 1, w, h / 2);
  EXPECT_TRUE(within_one(cpu_luma, luma));
  EXPECT_TRUE(within_one(cpu_chroma, chroma));
  EXPECT_TRUE(padding_kept(*pooled, 0, w, h));
  EXPECT_TRUE(padding_kept(*pooled, 1, w, h / 2));
  bool straight = false;
  for (const auto& e : trace) {
    EXPECT_NE(e.kind, gpu::TraceEvent::Kind::map);
    EXPECT_NE(e.kind, gpu::TraceEvent::Kind::draw) << "no conversion pass on the GPU";
    straight = straight || (e.kind == gpu::TraceEvent::Kind::copy && e.targets == std::vector<std::string>{"memory"});
  }
  EXPECT_TRUE(straight);
  // A frame of odd line sizes read back at width x height: `luma` and `chroma`, padding kept.
  const auto expect_odd_frame = [&](std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& y,
                                    const std::vector<std::uint8_t>& uv) {
    AVFrame* odd = odd_frame(width, height);
    EXPECT_TRUE(read_back_nv12(c, width, height, *odd).has_value());
    EXPECT_EQ(planes_of(*odd, 0, width, height), y);
    EXPECT_EQ(planes_of(*odd, 1, width, height / 2), uv);
    EXPECT_TRUE(padding_kept(*odd, 0, width, height));
    EXPECT_TRUE(padding_kept(*odd, 1, width, height / 2));
    av_frame_free(&odd);
  };
  // Odd line sizes: the same bytes, still without staging.
  expect_odd_frame(w, h, cpu_luma, cpu_chroma);
  EXPECT_FALSE(c.encoder_staging.has_value());
  av_frame_free(&pooled);

  // Another size: scaled on the GPU, through the staging texture for odd line sizes.
  const auto [scaled_luma, scaled_chroma] = gpu_nv12(36, 20);
  expect_odd_frame(36, 20, scaled_luma, scaled_chroma);
  EXPECT_TRUE(c.encoder_staging.has_value());
}

}  // namespace
