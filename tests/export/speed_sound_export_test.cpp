// The sound of speed regions in whole exports (64x36, 30 fps), from recordings made by ffmpeg:
// a click at the start of a short fast region right after a slow one, the clicks after a region at
// their places, key clicks every 60 ms through fast, slow and back-to-back short regions, a held
// note's pitch through a fast region, stereo whose channels cancel in their sum through a slow
// region, a held voice cut in two clips inside a fast region, and a tone cut in two clips with no
// region.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compositor/src/export/pipeline.hpp"
#include "compositor/src/media/audio.hpp"
#include "media_fixtures.hpp"
#include "tests/audio/tempo_scenes.hpp"
#include "tests/audio/tempo_signals.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using namespace skylume;

// A recording of `seconds` s at 30 fps, 64x36, its picture white on the first four frames of each
// second, and the stereo AAC sound `sound` (an aevalsrc expression per channel).
fs::path recording(const std::string& stem, int seconds, const std::string& left, const std::string& right) {
  return export_test::cached_media(
      stem, "mp4",
      {"-f", "lavfi", "-i",
       fmt::format("color=c=black:s=64x36:r=30:d={},format=yuv420p,geq=lum='if(lt(mod(N,30),4),235,16)':cb=128:cr=128",
                   seconds),
       "-f", "lavfi", "-i", fmt::format("aevalsrc='{}|{}':s=48000:d={}", left, right, seconds), "-c:v", "libx264",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "256k"});
}

// Clicks of 10 ms of 3 kHz at 0.7 on every whole second over a 440 Hz bed at 0.05.
fs::path clicking() {
  const std::string sound = "0.05*sin(2*PI*440*t)+0.7*sin(2*PI*3000*t)*lt(mod(t\\,1)\\,0.01)";
  return recording("speed_sound_clicks", 12, sound, sound);
}

struct Region {
  double start, end, speed;
};
struct Clip {
  double start, end;
};

// Both channels of the export of `clips` of `source` under `regions`, the clips' loudness gain taken
// back so that the sound keeps its recorded level.
skylume::PlanarAudio exported(const fs::path& source, const std::vector<Clip>& clips, const std::vector<Region>& regions) {
  std::string extra = R"("speedRegions":[)";
  for (std::size_t i = 0; i < regions.size(); ++i)
    extra += fmt::format(R"({}{{"startSec":{},"endSec":{},"speed":{}}})", i ? "," : "", regions[i].start,
                         regions[i].end, regions[i].speed);
  extra += fmt::format(R"(],"audio":{{"gainDb":{}}},)", -clip_loudness_gain_db(source.string()));
  std::string scene = export_test::full_frame_scene();
  scene.insert(scene.find(R"("cursor")"), extra);
  ExportMultiRequest request;
  for (const Clip& clip : clips) request.clips.push_back(ExportClip{source.string(), "", clip.start, clip.end, 0, true});
  const fs::path out = export_test::temp_dir() / "speed_sound_export.mp4";
  request.output_path = out.string();
  request.scene_json = scene;
  request.options = ExportMultiOptions{64, 36, 30.0, {}, {}};
  auto result = run_export_multi(std::move(request));
  EXPECT_TRUE(result) << result.error().text();
  std::string raw;
  export_test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", out.string(), "-map", "0:a:0", "-ac", "2", "-ar",
                    "48000", "-f", "f32le", "-"},
                   &raw);
  const std::size_t n = raw.size() / (2 * sizeof(float));
  std::vector<float> interleaved(2 * n);
  std::memcpy(interleaved.data(), raw.data(), interleaved.size() * sizeof(float));
  skylume::PlanarAudio sound(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    sound[0][i] = interleaved[2 * i];
    sound[1][i] = interleaved[2 * i + 1];
  }
  return sound;
}

// Where source second p of a single clip from 0 lands in the output under `regions` (sorted, apart).
double output_time(const std::vector<Region>& regions, double p) {
  double shift = 0.0;
  for (const Region& r : regions) {
    if (p <= r.start) break;
    const double inside = std::min(p, r.end) - r.start;
    shift += inside / r.speed - inside;
  }
  return p + shift;
}

class SpeedSoundExport : public ::testing::Test {
protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

// Cases 1-3: each click is heard once, its onset within 10 ms of where the speed puts it; at the
// start of a region shorter than a frame right after a slow one too; those at speed 1 within 1 ms.
TEST_F(SpeedSoundExport, EveryClickOnceAndOnTime) {
  struct Case {
    const char* name;
    std::vector<Region> regions;
  };
  const Case cases[] = {
      {"0.25x then 0.1 s at 4x", {{7.5, 8.0, 0.25}, {8.0, 8.1, 4.0}}},
      {"0.25x then 0.2 s at 4x", {{7.5, 8.0, 0.25}, {8.0, 8.2, 4.0}}},
      {"one region at 0.5x", {{5.0, 6.0, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const skylume::PlanarAudio sound = exported(clicking(), {{0.0, 12.0}}, c.regions);
    const std::vector<double> heard = tempo_test::band_onsets(sound[0]);
    ASSERT_EQ(heard.size(), 12u);
    double worst_stretched = 0.0, worst_speed1 = 0.0;
    for (int k = 0; k < 12; ++k) {
      const double want = output_time(c.regions, k);
      bool stretched = false;
      for (const Region& r : c.regions) stretched = stretched || (k >= r.start && k < r.end);
      SCOPED_TRACE(testing::Message() << "the click at " << k << " s, due at " << want << " s, heard at "
                                      << heard[k] / 48000.0 << " s");
      const double off = std::fabs(heard[k] / 48000.0 - want);
      EXPECT_LE(off, stretched ? 0.010 : 0.001);
      (stretched ? worst_stretched : worst_speed1) = std::max(stretched ? worst_stretched : worst_speed1, off);
    }
    std::cout << c.name << ": 12 clicks heard once, in the regions at most " << worst_stretched * 1000.0
              << " ms from their places, at speed 1 " << worst_speed1 * 1000.0 << " ms\n";
  }
}

// Key clicks every 60 ms over a quiet tone (each 8 ms of 3 and 4.1 kHz, decaying): through a 4x
// region (15 ms apart in the output), a 0.5x one, and back-to-back pieces of 50 ms at 0.25x, 4x and
// 0.25x, every click is heard once within 10 ms of its place.
TEST_F(SpeedSoundExport, DenseClicksEachHeardOnceThroughAnyRegion) {
  const std::string sound =
      "0.05*sin(2*PI*440*t)+lt(mod(t\\,0.06)\\,0.008)*0.6*exp(-mod(t\\,0.06)/0.002)*"
      "(0.6*sin(2*PI*3000*mod(t\\,0.06))+0.4*sin(2*PI*4100*mod(t\\,0.06)))";
  const fs::path source = recording("speed_sound_typing", 6, sound, sound);
  struct Case {
    const char* name;
    std::vector<Region> regions;
  };
  const Case cases[] = {
      {"[2, 4) at 4x", {{2.0, 4.0, 4.0}}},
      {"[2, 3) at 0.5x", {{2.0, 3.0, 0.5}}},
      {"50 ms pieces at 0.25x, 4x, 0.25x", {{2.0, 2.05, 0.25}, {2.05, 2.1, 4.0}, {2.1, 2.15, 0.25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const skylume::PlanarAudio out = exported(source, {{0.0, 6.0}}, c.regions);
    // Heard: within 10 dB of the clicks' peak in their band over the first second, at speed 1.
    const std::vector<double> band = tempo_test::click_band(std::vector<float>(out[0].begin(), out[0].begin() + 48000));
    double peak = 0.0;
    for (const double v : band) peak = std::max(peak, std::fabs(v));
    std::vector<double> places;
    for (int k = 0; k < 100; ++k) places.push_back(output_time(c.regions, 0.06 * k) * 48000.0);
    const tempo_test::ClickCount count = tempo_test::count_clicks(out[0], places, 0.316 * peak, 0.0,
                                                                  static_cast<double>(out[0].size()) - 4800.0);
    EXPECT_EQ(count.lost, 0);
    EXPECT_EQ(count.doubled, 0);
    EXPECT_LE(count.worst_ms, 10.0);
    std::cout << c.name << ": " << count.expected << " clicks, " << count.lost << " lost, " << count.doubled
              << " doubled, worst " << count.worst_ms << " ms\n";
  }
}

// A held note (a voice whose 750 Hz partial is the loudest) through 1 s at 4x: within 10 cents.
TEST_F(SpeedSoundExport, AHeldNoteKeepsItsPitchThroughAFastRegion) {
  std::string note;
  for (int k = 1; k <= 26; ++k) {
    const double f = 150.0 * k;
    const double g = 1.0 / (1.0 + std::pow((f - 750.0) / 90.0, 2)) + 0.5 / (1.0 + std::pow((f - 1200.0) / 140.0, 2)) + 0.02;
    note += fmt::format("{}{}*sin(2*PI*{}*t)", k > 1 ? "+" : "", 0.15 * g, f);
  }
  const fs::path source = recording("speed_sound_note", 4, note, note);
  const skylume::PlanarAudio out = exported(source, {{0.0, 4.0}}, {{1.0, 2.0, 4.0}});
  const double cents = tempo_test::pitch_cents(out[0], 48000, 60000, 750.0);
  EXPECT_LE(std::fabs(cents), 10.0);
  std::cout << "held note, 1 s at 4x: " << cents << " cents\n";
}

// Case 4: a 440 Hz tone whose channels cancel in their sum through [4, 5.2) at 0.25x: neither
// channel falls below -3 dB at either join.
TEST_F(SpeedSoundExport, OppositeChannelsKeepTheirLevelThroughASlowRegion) {
  const fs::path source = recording("speed_sound_opposite", 8, "0.5*sin(2*PI*440*t)", "-0.5*sin(2*PI*440*t)");
  const skylume::PlanarAudio sound = exported(source, {{0.0, 8.0}}, {{4.0, 5.2, 0.25}});
  for (const double join : {4.0, 8.8}) {
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t at = static_cast<std::size_t>(join * 48000);
      const double lowest = tempo_test::lowest_level_db(sound[c], at - 4800, at + 4800, 48000, 144000, 240);
      EXPECT_GE(lowest, -3.0) << "channel " << c << ", join at " << join << " s";
      std::cout << "L = -R through 0.25x, join at " << join << " s, channel " << c << ": lowest " << lowest << " dB\n";
    }
  }
}

// Cases 5 and 5b: adjacent clips [0, 5) and [5, 10) of one recording join as one: a held voice
// through [3, 7) at 4x, the cut inside it, and a tone with no region.
TEST_F(SpeedSoundExport, AdjacentClipsOfOneRecordingJoinAsOne) {
  // 150 Hz with a 5.5 Hz vibrato of 2 %, twenty harmonics falling as 1/k.
  std::string voice;
  for (int k = 1; k <= 20; ++k)
    voice += fmt::format("{}{}*sin({}*(2*PI*150*t-0.545455*cos(2*PI*5.5*t)))", k > 1 ? "+" : "", 0.25 / k, k);
  const fs::path held = recording("speed_sound_voice", 10, voice, voice);
  const skylume::PlanarAudio voiced = exported(held, {{0.0, 5.0}, {5.0, 10.0}}, {{3.0, 7.0, 4.0}});
  for (const double join : {3.0, 3.5, 4.0}) {
    const std::size_t at = static_cast<std::size_t>(join * 48000);
    const double lowest = tempo_test::lowest_level_db(voiced[0], at - 4800, at + 4800, 24000, 120000, 640);
    EXPECT_GE(lowest, -3.0) << "join at " << join << " s";
    std::cout << "held voice, two clips inside 4x, join at " << join << " s: lowest " << lowest << " dB\n";
  }
  const std::string tone = "0.5*sin(2*PI*440*t)";
  const fs::path steady = recording("speed_sound_tone", 10, tone, tone);
  const skylume::PlanarAudio cut = exported(steady, {{0.0, 5.0}, {5.0, 10.0}}, {});
  const double lowest = tempo_test::lowest_level_db(cut[0], 240000 - 4800, 240000 + 4800, 24000, 216000, 240);
  EXPECT_GE(lowest, -0.5);
  std::cout << "tone, two clips, no region, at the cut: lowest " << lowest << " dB\n";
}

}  // namespace
