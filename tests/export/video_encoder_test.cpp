// The encoder choice on this machine (libx264 and libx265 open; no device gives GPU frame pools)
// and the NV12 to YUV420P split of odd sizes.
#include "compositor/src/export/video_encoder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

}  // namespace
