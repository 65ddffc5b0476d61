// Reading a 5 MB scene-like text: a background image given as a base64 data URL of about 4.5 MB,
// a few hundred clips, audio tracks and crops, and generic values. The target is well under 100 ms
// for the typed read. nlohmann-json's parse of the same text is the peer.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <string>

#include "tests/json/schema.hpp"

namespace {

namespace json = platform::json;

const std::string& scene_text() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "{\n  \"clips\": [";
    for (int i = 0; i < 400; ++i) {
      if (i) out += ",";
      out += "\n    {\"screenPath\": \"/home/user/Videos/recording-" + std::to_string(i) +
             ".mp4\", \"webcamPath\": \"\", \"sourceStartSec\": " + std::to_string(i * 1.25) +
             ", \"sourceEndSec\": " + std::to_string(i * 1.25 + 0.75) +
             ", \"webcamOffsetSec\": 0.033, \"hasAudio\": true}";
    }
    out += "\n  ],\n  \"output\": {\"width\": 1920, \"height\": 1080, \"fps\": 60},\n  \"audioTracks\": [";
    for (int i = 0; i < 200; ++i) {
      if (i) out += ",";
      out += "\n    {\"path\": \"/music/track-" + std::to_string(i) + ".mp3\", \"startSec\": " +
             std::to_string(i) + ".5, \"gainDb\": -3.5, \"trimEndSec\": null, \"kind\": \"voiceover\"}";
    }
    out += "\n  ],\n  \"cropByClip\": [";
    for (int i = 0; i < 400; ++i) {
      if (i) out += ",";
      out += i % 3 ? "{\"x\": 0.125, \"y\": 0.0625, \"width\": 0.75, \"height\": 0.875}" : "null";
    }
    out += "],\n  \"effects\": {\"padding\": 0.08, \"blur\": true, \"frame\": \"laptop\", \"depthOfField\": false},\n";
    out += "  \"cursorSprites\": {\"arrow\": {\"path\": \"/cursors/arrow.png\", \"hotspotX\": 2, \"hotspotY\": 1}},\n";
    out += "  \"extra\": {\"samples\": [";
    for (int i = 0; i < 2000; ++i) {
      if (i) out += ",";
      out += "{\"timeMs\": " + std::to_string(i * 16.667) + ", \"cx\": 0.4512, \"cy\": 0.5531, \"visible\": true}";
    }
    out += "]},\n  \"background\": {\"kind\": \"image\", \"path\": \"data:image/png;base64,";
    std::size_t target = 5u << 20;
    std::size_t remaining = target > out.size() + 64 ? target - out.size() - 64 : 0;
    for (std::size_t i = 0; i < remaining; ++i) out += b64[rng() % 64];
    out += "\", \"motion\": \"drift\"}\n}\n";
    return out;
  }();
  return text;
}

void BM_TypedRecord(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    schema::Doc doc;
    json::Error err;
    if (!json::parse(text, doc, err)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedRecord)->Unit(benchmark::kMillisecond);

void BM_GenericValue(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    json::Value v;
    json::Error err;
    if (!json::parse_value(text, v, err)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GenericValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannPeer(benchmark::State& state) {
  const std::string& text = scene_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannPeer)->Unit(benchmark::kMillisecond);

// Prints the typed read against the peer as a ratio, after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      double t = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_TypedRecord") typed_ = t;
      if (run.benchmark_name() == "BM_GenericValue") generic_ = t;
      if (run.benchmark_name() == "BM_NlohmannPeer") peer_ = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("text: %.2f MB\n", static_cast<double>(scene_text().size()) / (1 << 20));
    if (typed_ > 0 && peer_ > 0) std::printf("typed read / nlohmann-json parse: %.3f\n", typed_ / peer_);
    if (generic_ > 0 && peer_ > 0) std::printf("generic read / nlohmann-json parse: %.3f\n", generic_ / peer_);
  }

private:
  double typed_ = 0, generic_ = 0, peer_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
