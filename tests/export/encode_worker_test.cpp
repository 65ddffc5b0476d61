// The encode worker's completing step: each submitted frame is completed on the worker's own
// thread, in submission order, before the encoder gets it; a step's failure ends the export with
// its error; and a worker destroyed early releases what the queued steps hold.
#include "compositor/src/export/encode_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/export/media_fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;
using export_test::temp_dir;

constexpr std::uint32_t kSide = 64;

// An NUT file the worker writes into with libx264, opened and closed around a test.
struct Output {
  ExportEncoder encoder;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  EncoderOutput sink;

  explicit Output(const fs::path& file) {
    auto opened = open_export_encoder(encoder_candidates(ExportCodec::h264), kSide, kSide, 30, 4'000'000, false);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return;
    encoder = std::move(*opened);
    EXPECT_GE(avformat_alloc_output_context2(&format, nullptr, "nut", file.c_str()), 0);
    AVStream* stream = avformat_new_stream(format, nullptr);
    avcodec_parameters_from_context(stream->codecpar, encoder.context);
    stream->time_base = encoder.context->time_base;
    EXPECT_GE(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(format, nullptr), 0);
    packet = av_packet_alloc();
    sink = EncoderOutput{format, stream, packet};
  }
  void close() {
    av_write_trailer(format);
    avio_closep(&format->pb);
  }
  ~Output() {
    if (format && format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
    av_packet_free(&packet);
  }
};

void fill_luma(AVFrame& frame, std::uint8_t value) {
  for (int y = 0; y < frame.height; ++y) std::memset(frame.data[0] + y * frame.linesize[0], value, frame.width);
  for (int y = 0; y < frame.height / 2; ++y) std::memset(frame.data[1] + y * frame.linesize[1], 128, frame.width);
}

// The mean luma of every frame of `file`, in order.
std::vector<double> luma_means(const fs::path& file) {
  std::vector<double> means;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, file.c_str(), nullptr, nullptr) < 0) return means;
  avformat_find_stream_info(in, nullptr);
  const AVCodec* codec = avcodec_find_decoder(in->streams[0]->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, in->streams[0]->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
      }
      means.push_back(sum / (frame->width * frame->height));
    }
  };
  while (av_read_frame(in, packet) >= 0) {
    avcodec_send_packet(dec, packet);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return means;
}

TEST(EncodeWorker, StepsCompleteEachFrameInOrderOnTheWorkersThread) {
  const fs::path file = temp_dir() / "encode_worker_steps.nut";
  Output out(file);
  ASSERT_NE(out.format, nullptr);
  auto worker = EncodeWorker::start(out.encoder, out.sink, kSide, kSide, 3);
  ASSERT_TRUE(worker.has_value());
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  constexpr int kFrames = 8;
  for (int n = 0; n < kFrames; ++n) {
    auto frame = (*worker)->acquire();
    ASSERT_TRUE(frame.has_value());
    fill_luma(**frame, 16);  // what the step must replace
    // Every other frame without a step: it is encoded as submitted.
    EncodeWorker::FrameStep step;
    if (n % 2 == 0) {
      step = [&, n](AVFrame& f) -> platform::Result<void> {
        fill_luma(f, std::uint8_t(40 + 20 * n));
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
        return {};
      };
    } else {
      fill_luma(**frame, std::uint8_t(40 + 20 * n));
    }
    ASSERT_TRUE((*worker)->submit(*frame, n, std::move(step)).has_value());
  }
  ASSERT_TRUE((*worker)->finish().has_value());
  out.close();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6}));
  for (const std::thread::id& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  const std::vector<double> means = luma_means(file);
  ASSERT_EQ(means.size(), std::size_t(kFrames));
  for (int n = 0; n < kFrames; ++n) EXPECT_NEAR(means[n], 40 + 20 * n, 2.0) << "frame " << n;
}

TEST(EncodeWorker, AFailingStepEndsTheExportWithItsError) {
  const fs::path file = temp_dir() / "encode_worker_failure.nut";
  Output out(file);
  ASSERT_NE(out.format, nullptr);
  auto worker = EncodeWorker::start(out.encoder, out.sink, kSide, kSide, 2);
  ASSERT_TRUE(worker.has_value());
  std::atomic<int> steps_run{0};
  // Submitting goes on until the failure is seen (at the latest by acquire); never a hang.
  std::optional<platform::Error> seen;
  for (int n = 0; n < 50 && !seen; ++n) {
    auto frame = (*worker)->acquire();
    if (!frame) {
      seen = frame.error();
      break;
    }
    fill_luma(**frame, 100);
    auto submitted = (*worker)->submit(*frame, n, [&, n](AVFrame&) -> platform::Result<void> {
      ++steps_run;
      if (n == 2) return platform::fail("échantillonnage : échec voulu");
      return {};
    });
    if (!submitted) seen = submitted.error();
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->text(), "échantillonnage : échec voulu");
  auto finished = (*worker)->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().text(), "échantillonnage : échec voulu");
  EXPECT_EQ(steps_run.load(), 3) << "no step runs after the failure";
}

TEST(EncodeWorker, ADestroyedWorkerReleasesWhatItsStepsHold) {
  const fs::path file = temp_dir() / "encode_worker_destroyed.nut";
  Output out(file);
  ASSERT_NE(out.format, nullptr);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    auto worker = EncodeWorker::start(out.encoder, out.sink, kSide, kSide, 4);
    ASSERT_TRUE(worker.has_value());
    for (int n = 0; n < 4; ++n) {
      auto frame = (*worker)->acquire();
      ASSERT_TRUE(frame.has_value());
      fill_luma(**frame, 50);
      ASSERT_TRUE((*worker)->submit(*frame, n, [held](AVFrame&) -> platform::Result<void> { return {}; }).has_value());
    }
    held.reset();
  }  // destroyed without finish: stops, joins, frees
  EXPECT_TRUE(watch.expired());
}

}  // namespace
