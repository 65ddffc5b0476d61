// FFmpeg's log as the module sets it: warning level by default, FFmpeg's level names, and the
// encoder choice printing none of FFmpeg's lines (the failing probes, libx264's statistics).
#include "compositor/src/media/ffmpeg_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "compositor/src/export/video_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

using namespace skylume;

TEST(FfmpegLog, LevelNames) {
  const std::pair<const char*, int> names[] = {
      {"quiet", AV_LOG_QUIET}, {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
      {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
      {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
  };
  for (const auto& [name, level] : names) EXPECT_EQ(ffmpeg_log_level_named(name), level) << name;
  for (const char* other : {"", "Warning", "warn", "32", "info "}) {
    EXPECT_EQ(ffmpeg_log_level_named(other), std::nullopt) << other;
  }
}

TEST(FfmpegLog, DefaultKeepsWarningsAndDropsProbes) {
  unsetenv("TREVALO_FFMPEG_LOG");
  install_ffmpeg_log();
  ASSERT_EQ(ffmpeg_log_level(), AV_LOG_WARNING);
  av_log_set_level(ffmpeg_log_level());  // another test of this program may have changed it

  testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_INFO, "an info line\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning line\n");
  {
    FfmpegLogProbe probe;
    av_log(nullptr, AV_LOG_ERROR, "a probe's error\n");
  }
  av_log(nullptr, AV_LOG_ERROR, "an error line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a warning line\nan error line\n");

  // The whole choice (h264_qsv fails here with errors of its own) and a short encode with
  // libx264, whose statistics come when it closes: nothing from FFmpeg.
  testing::internal::CaptureStderr();
  {
    auto choice = choose_export_encoder(encoder_candidates(ExportCodec::h264), 320, 180, 30, 2'000'000,
                                        false, std::nullopt);
    ASSERT_TRUE(choice) << choice.error().text();
    ExportEncoder& encoder = choice->encoder;
    AVPacket* packet = av_packet_alloc();
    for (int i = 0; i <= 10; ++i) {
      AVFrame* frame = i < 10 ? encoder.frame : nullptr;
      if (frame) {
        ASSERT_GE(av_frame_make_writable(frame), 0);
        std::memset(frame->data[0], 16 + 20 * i, static_cast<std::size_t>(frame->linesize[0]) * 180);
        std::memset(frame->data[1], 128, static_cast<std::size_t>(frame->linesize[1]) * 90);
        frame->pts = i;
      }
      ASSERT_GE(avcodec_send_frame(encoder.context, frame), 0);
      while (avcodec_receive_packet(encoder.context, packet) >= 0) av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
