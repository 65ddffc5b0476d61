// Reading a large scene: about 1 MB of text with 2,000 annotations (texts, figures, blurs with
// free-hand outlines), the kind of document a long edit produces.
#include <benchmark/benchmark.h>

#include <string>

#include "compositor/src/scene/scene.hpp"

namespace {

std::string annotation(int i) {
  const std::string t0 = std::to_string(i * 0.5);
  const std::string t1 = std::to_string(i * 0.5 + 2.25);
  std::string head = "{\"id\":\"annotation-" + std::to_string(i) + "\",\"startSec\":" + t0 +
                     ",\"endSec\":" + t1 + ",\"x\":0.125,\"y\":0.25,\"w\":0.5,\"h\":0.2,\"zIndex\":" +
                     std::to_string(i % 7);
  switch (i % 3) {
    case 0:
      return head +
             ",\"kind\":\"text\",\"space\":\"frame\",\"text\":{\"content\":\"Étape " + std::to_string(i) +
             " : cliquez ici pour ouvrir le menu des réglages avancés\",\"color\":\"#ffffff\","
             "\"backgroundColor\":\"rgba(0, 0, 0, 0.55)\",\"fontSizeRel\":0.35,\"fontFamily\":\"DejaVu Sans\","
             "\"fontWeight\":\"bold\",\"fontStyle\":\"normal\",\"textDecoration\":\"none\",\"textAlign\":\"left\","
             "\"verticalAlign\":\"top\",\"animation\":\"fade\"},\"unused\":{\"note\":\"kept by the editor\",\"history\":[1,2,3,4,5,6,7,8]}}";
    case 1:
      return head +
             ",\"kind\":\"figure\",\"figure\":{\"direction\":\"up-left\",\"color\":\"#ff3b30\",\"strokeWidth\":6},"
             "\"unused\":{\"note\":\"kept by the editor\",\"history\":[1,2,3,4,5,6,7,8]}}";
    default: {
      std::string pts;
      for (int k = 0; k < 24; ++k) {
        if (k) pts += ",";
        pts += "[" + std::to_string(0.1 + k * 0.01) + "," + std::to_string(0.2 + k * 0.015) + "]";
      }
      return head + ",\"kind\":\"blur\",\"blur\":{\"style\":\"blur\",\"shape\":\"oval\",\"color\":\"black\","
                    "\"intensity\":0.8,\"blockSize\":12,\"freehandPoints\":[" + pts + "]}}";
    }
  }
}

std::string big_scene() {
  std::string s =
      R"({"clips":[{"screenPath":"/rec/a.mp4","webcamPath":"/rec/a-cam.mp4","sourceStartSec":0,"sourceEndSec":1200,"webcamOffsetSec":0}],)"
      R"("layout":{"preset":"dual-frame","webcamSize":0.3,"webcamShape":"circle","webcamMirror":false,"webcamReactiveZoom":false},)"
      R"("effects":{"padding":0.05,"blur":0.3,"shadow":0.5,"roundnessFrac":0.02,"motionBlur":0.2},)"
      R"("background":{"kind":"gradient","angleDeg":135,"stops":["#112233","#445566"]},"zoomRegions":[],)"
      R"("cursor":{"show":true,"size":1,"smoothing":0.5,"motionBlur":0.3,"clickBounce":1,"clipToBounds":true,"theme":"default"},)"
      R"("output":{"width":1920,"height":1080,"fps":60},"annotations":[)";
  int i = 0;
  for (; i < 2000; ++i) {
    if (i) s += ",";
    s += annotation(i);
  }
  s += "]}";
  return s;
}

void BM_ParseLargeScene(benchmark::State& state) {
  const std::string text = big_scene();
  for (auto _ : state) {
    auto scene = skylume::parse_scene_json(text);
    if (!scene || scene->annotations.size() != 2000) {
      state.SkipWithError(scene ? "wrong annotation count" : scene.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(scene);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLargeScene)->Unit(benchmark::kMillisecond);

void BM_SceneForClip(benchmark::State& state) {
  const auto scene = skylume::parse_scene_json(big_scene());
  for (auto _ : state) {
    auto narrowed = skylume::scene_for_clip(*scene, 0, 100, 200);
    benchmark::DoNotOptimize(narrowed);
  }
}
BENCHMARK(BM_SceneForClip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
