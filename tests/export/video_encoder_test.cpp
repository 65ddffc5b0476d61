// The encoder choice on this machine (libx264 and libx265 open; no device gives GPU frame pools),
// the NV12 to YUV420P split of odd sizes, and the read-back of the composed frame into the
// encoder's frame.
#include "compositor/src/export/video_encoder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "compositor/src/frame/gpu_device.hpp"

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

// The composed frame read back into an encoder frame: into one av_frame_get_buffer made, straight
// from the GPU into its planes (no staging texture, no map), the bytes past each row left alone;
// into one whose line sizes the GPU cannot write (here odd), through the
// staging texture. Both hold exactly the compositor's NV12 output.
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

  // The reference: the compositor's NV12 output through a staging texture of the test's own.
  auto nv12 = c.convert_to_nv12(w, h);
  ASSERT_TRUE(nv12.has_value());
  gpu::TextureDesc desc = gpu::describe(**nv12);
  desc.usage = gpu::Usage::staging;
  desc.bind_flags = 0;
  desc.cpu_access = gpu::cpu_access_read;
  auto staging = *c.device.create_texture_2d(desc);
  c.device.copy_resource(staging, *nv12);
  auto mapped = c.device.map(staging, 0, gpu::MapType::read);
  ASSERT_TRUE(mapped.has_value());
  std::vector<std::uint8_t> luma, chroma;
  const auto* p = static_cast<const std::uint8_t*>(mapped->data);
  for (std::uint32_t y = 0; y < h; ++y) luma.insert(luma.end(), p + y * mapped->row_pitch, p + y * mapped->row_pitch + w);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    const auto* row = p + (h + y) * mapped->row_pitch;
    chroma.insert(chroma.end(), row, row + w);
  }
  c.device.unmap(staging, 0);

  const auto planes_of = [&](const AVFrame& f, int plane, std::uint32_t rows) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* row = f.data[plane] + std::ptrdiff_t(y) * f.linesize[plane];
      out.insert(out.end(), row, row + w);
    }
    return out;
  };
  const auto padding_kept = [&](const AVFrame& f, int plane, std::uint32_t rows) {
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (int x = int(w); x < f.linesize[plane]; ++x) {
        if (f.data[plane][std::ptrdiff_t(y) * f.linesize[plane] + x] != 0xA5) return false;
      }
    }
    return true;
  };

  // Straight into a frame of the encoder's pool.
  AVFrame* pooled = av_frame_alloc();
  pooled->format = AV_PIX_FMT_NV12;
  pooled->width = int(w);
  pooled->height = int(h);
  ASSERT_EQ(av_frame_get_buffer(pooled, 0), 0);
  ASSERT_GT(pooled->linesize[0], int(w));  // padded rows: the test sees their ends kept
  for (std::uint32_t y = 0; y < h; ++y) std::memset(pooled->data[0] + y * pooled->linesize[0], 0xA5, pooled->linesize[0]);
  for (std::uint32_t y = 0; y < h / 2; ++y) std::memset(pooled->data[1] + y * pooled->linesize[1], 0xA5, pooled->linesize[1]);
  c.device.set_trace(true);
  ASSERT_TRUE(read_back_nv12(c, w, h, *pooled).has_value());
  auto trace = c.device.take_trace();
  c.device.set_trace(false);
  EXPECT_EQ(planes_of(*pooled, 0, h), luma);
  EXPECT_EQ(planes_of(*pooled, 1, h / 2), chroma);
  EXPECT_TRUE(padding_kept(*pooled, 0, h));
  EXPECT_TRUE(padding_kept(*pooled, 1, h / 2));
  bool straight = false;
  for (const auto& e : trace) {
    EXPECT_NE(e.kind, gpu::TraceEvent::Kind::map);
    straight = straight || (e.kind == gpu::TraceEvent::Kind::copy && e.targets == std::vector<std::string>{"memory"});
  }
  EXPECT_TRUE(straight);
  EXPECT_FALSE(c.encoder_staging.has_value());

  // Odd line sizes: through the staging texture, the same bytes.
  const int odd_luma = int(w) + 3, odd_chroma = int(w) + 1;
  std::vector<std::uint8_t> luma_rows(std::size_t(odd_luma) * h, 0xA5), chroma_rows(std::size_t(odd_chroma) * h / 2, 0xA5);
  AVFrame* odd = av_frame_alloc();
  odd->format = AV_PIX_FMT_NV12;
  odd->width = int(w);
  odd->height = int(h);
  odd->data[0] = luma_rows.data();
  odd->data[1] = chroma_rows.data();
  odd->linesize[0] = odd_luma;
  odd->linesize[1] = odd_chroma;
  ASSERT_TRUE(read_back_nv12(c, w, h, *odd).has_value());
  EXPECT_EQ(planes_of(*odd, 0, h), luma);
  EXPECT_EQ(planes_of(*odd, 1, h / 2), chroma);
  EXPECT_TRUE(padding_kept(*odd, 0, h));
  EXPECT_TRUE(padding_kept(*odd, 1, h / 2));
  EXPECT_TRUE(c.encoder_staging.has_value());

  av_frame_free(&odd);
  av_frame_free(&pooled);
}

}  // namespace
