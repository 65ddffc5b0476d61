// The sound of speed regions in whole exports (64x36, 30 fps), from recordings made by ffmpeg:
// a click at the start of a short fast region right after a slow one, the clicks after a region at
// their places, key clicks every 60 ms through fast, slow and back-to-back short regions, a held
// note's pitch through a fast region, stereo whose channels cancel in their sum through a slow
// region, a held voice cut in two clips inside a fast region, and a tone cut in two clips with no
// region; steady sound under hits (a bass under kicks, applause) against ffmpeg's atempo run as the
// ffmpeg program, and a slow region at a clip's end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The first sound stream of `file` as ffmpeg decodes it through `filter` (none when empty), in
// 48 kHz stereo.
skylume::PlanarAudio sound_of(const fs::path& file, const std::string& filter) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:a:0"};
  if (!filter.empty()) argv.insert(argv.end(), {"-af", filter});
  argv.insert(argv.end(), {"-ac", "2", "-ar", "48000", "-f", "f32le", "-"});
  std::string raw;
  export_test::run(argv, &raw);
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
  return sound_of(out, "");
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

// A held note (a voice whose 750 Hz partial is the loudest) through 1 s at 4x and 0.5 s at 2x (0.25 s
// of output), at whole and odd places: within 10 cents.
TEST_F(SpeedSoundExport, AHeldNoteKeepsItsPitchThroughAFastRegion) {
  std::string note;
  for (int k = 1; k <= 26; ++k) {
    const double f = 150.0 * k;
    const double g = 1.0 / (1.0 + std::pow((f - 750.0) / 90.0, 2)) + 0.5 / (1.0 + std::pow((f - 1200.0) / 140.0, 2)) + 0.02;
    note += fmt::format("{}{}*sin(2*PI*{}*t)", k > 1 ? "+" : "", 0.15 * g, f);
  }
  const fs::path source = recording("speed_sound_note", 4, note, note);
  for (const Region region : {Region{1.0, 2.0, 4.0}, Region{1.0, 1.5, 2.0}, Region{1.0137, 2.0137, 4.0}, Region{1.0411, 1.5411, 2.0}}) {
    const skylume::PlanarAudio out = exported(source, {{0.0, 4.0}}, {region});
    const std::size_t from = static_cast<std::size_t>(std::llround(region.start * 48000.0));
    const double cents = tempo_test::pitch_cents(out[0], from, from + 12000, 750.0);
    EXPECT_LE(std::fabs(cents), 10.0) << "[" << region.start << ", " << region.end << ") at " << region.speed << "x";
    std::cout << "held note, [" << region.start << ", " << region.end << ") at " << region.speed << "x: " << cents
              << " cents\n";
  }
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


// A recording of `sound` (two channels at 48 kHz, made by a generator) with the same picture as
// recording()'s, its sound AAC-coded as a capture's would be.
fs::path scene_recording(const std::string& stem, const skylume::PlanarAudio& sound) {
  const std::size_t n = sound[0].size();
  std::vector<float> interleaved(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    interleaved[2 * i] = sound[0][i];
    interleaved[2 * i + 1] = sound[1][i];
  }
  const fs::path raw = export_test::temp_dir() / (stem + ".f32");
  {
    std::ofstream file(raw, std::ios::binary);
    file.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }
  const int seconds = static_cast<int>(n / 48000);
  return export_test::ffmpeg(
      {"-f", "lavfi", "-i",
       fmt::format("color=c=black:s=64x36:r=30:d={},format=yuv420p,geq=lum='if(lt(mod(N,30),4),235,16)':cb=128:cr=128",
                   seconds),
       "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw.string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-b:a", "256k", "-shortest", (export_test::temp_dir() / (stem + ".mp4")).string()});
}

// ffmpeg's atempo (run as the ffmpeg program) over [start, end) s of the recording's sound.
skylume::PlanarAudio atempo_of(const fs::path& source, double start, double end, double speed) {
  std::string chain;
  for (double left = speed; std::fabs(left - 1.0) > 1e-9;) {
    const double step = std::clamp(left, 0.5, 2.0);
    chain += fmt::format(",atempo={}", step);
    left /= step;
  }
  return sound_of(source, fmt::format("atrim=start={}:end={},asetpts=PTS-STARTPTS{}", start, end, chain));
}

// The recording's own sound, decoded as the export reads it.
skylume::PlanarAudio decoded(const fs::path& source) { return atempo_of(source, 0.0, 1e6, 1.0); }

std::size_t at_sample(double seconds) { return static_cast<std::size_t>(std::llround(seconds * 48000.0)); }

// The middle 80 % of [a, b): atempo's output starts late and ends short by a few tens of ms.
std::pair<std::size_t, std::size_t> middle(std::size_t a, std::size_t b) { return {a + (b - a) / 10, b - (b - a) / 10}; }

double band_p1(const std::vector<float>& band, std::pair<std::size_t, std::size_t> span) {
  return tempo_test::level_percentile_db(band, span.first, span.second, 1.0,
                                         tempo_test::median_level(band, span.first, span.second));
}
double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// Steady sound under hits keeps its level through a region, measured in its band on the export
// against ffmpeg's atempo (the ffmpeg program) over the same slice of the recording: a 110 Hz bass
// under a kick with a click on top at 4x, applause (60 claps a second) at 0.5x. The band's 1st
// percentile of the 10 ms level (dB below its median) no more than 1 dB below atempo's, its level
// within 1 dB of the recording's (below 12 kHz, which the export's AAC keeps).
TEST_F(SpeedSoundExport, SteadySoundUnderHitsKeepsItsBandThroughARegion) {
  struct Case {
    tempo_test::Scene scene;
    double speed;
  };
  const Case cases[] = {{tempo_test::Scene::kick_bass, 4.0}, {tempo_test::Scene::applause, 0.5}};
  for (const Case& c : cases) {
    const std::string name = tempo_test::scene_name(c.scene);
    SCOPED_TRACE(name);
    const tempo_test::SceneSound s = tempo_test::make_scene(c.scene, 16 * 48000);
    const fs::path source = scene_recording(c.scene == tempo_test::Scene::kick_bass ? "kick_bass" : "applause", s.audio);
    const double below = s.band_below_hz > 0.0 ? s.band_below_hz : 12000.0;
    const auto band_of = [&](const skylume::PlanarAudio& x) { return tempo_test::low_pass(x[s.band_channel], below); };
    const std::vector<float> own = band_of(decoded(source));
    const std::vector<float> ours = band_of(exported(source, {{0.0, 16.0}}, {{8.0, 14.0, c.speed}}));
    const std::vector<float> peer = band_of(atempo_of(source, 8.0, 14.0, c.speed));
    const auto own_span = middle(at_sample(8.0), at_sample(14.0));
    const auto span = middle(at_sample(8.0), at_sample(8.0 + 6.0 / c.speed));
    const auto peer_span = middle(0, at_sample(6.0 / c.speed));
    const double own_level = tempo_test::rms_level(own, own_span.first, own_span.second);
    const double p1 = band_p1(ours, span), peer_p1 = band_p1(peer, peer_span);
    const double level = db(tempo_test::rms_level(ours, span.first, span.second) / own_level);
    EXPECT_GE(p1, peer_p1 - 1.0);
    EXPECT_NEAR(level, 0.0, 1.0);
    std::printf("%s at %gx: band p1 %.1f dB (atempo %.1f, recording %.1f), level %+.1f dB (atempo %+.1f)\n",
                name.c_str(), c.speed, p1, peer_p1, band_p1(own, own_span), level,
                db(tempo_test::rms_level(peer, peer_span.first, peer_span.second) / own_level));
  }
}

// A held voice cut in two clips of one recording under one 4x region covering both, whose piece in
// the first clip ends inside a frame (1.5 s at 4x: 11.25 frames): the clips join as one recording,
// the level around the join no lower than 3 dB below the voice's floor.
TEST_F(SpeedSoundExport, ClipsJoinAsOneWhereARegionEndsInsideAFrame) {
  std::string voice;
  for (int k = 1; k <= 20; ++k)
    voice += fmt::format("{}{}*sin({}*(2*PI*150*t-0.545455*cos(2*PI*5.5*t)))", k > 1 ? "+" : "", 0.25 / k, k);
  const fs::path held = recording("speed_sound_voice", 10, voice, voice);
  const skylume::PlanarAudio out = exported(held, {{0.0, 5.0}, {5.0, 10.0}}, {{3.5, 6.5, 4.0}});
  // The join lies 11 or 12 frames into the region: 3.8667 or 3.9 s.
  const std::size_t at = at_sample(3.883);
  const double lowest = tempo_test::lowest_level_db(out[0], at - 4800, at + 4800, 24000, 144000, 480);
  EXPECT_GE(lowest, -3.0);
  std::printf("held voice, two clips under 4x, the first ending inside a frame: lowest %.1f dB at the join\n", lowest);
}

// A slow region running to a clip's end leaves the clip's last 30 ms no louder than they are at
// speed 1 (a 440 Hz bed, clicks every whole second), the clip ending inside the recording or at its
// end.
TEST_F(SpeedSoundExport, ASlowRegionAtAClipsEndEndsAsQuietlyAsAtSpeed1) {
  const fs::path source = clicking();
  const auto last_30ms = [](const skylume::PlanarAudio& x) {
    float p = 1e-9f;
    for (std::size_t i = x[0].size() - 1440; i < x[0].size(); ++i) p = std::max(p, std::fabs(x[0][i]));
    return db(p);
  };
  struct Case {
    double end, speed;
  };
  for (const Case c : {Case{6.5, 0.25}, Case{6.5, 0.5}, Case{12.0, 0.25}}) {
    SCOPED_TRACE(testing::Message() << "[0, " << c.end << ") at " << c.speed << "x over its last 0.5 s");
    const double plain = last_30ms(exported(source, {{0.0, c.end}}, {}));
    const double slow = last_30ms(exported(source, {{0.0, c.end}}, {{c.end - 0.5, c.end, c.speed}}));
    EXPECT_LE(slow, plain + 0.5);
    std::printf("clip [0, %g), its last 0.5 s at %gx: last 30 ms peak %.1f dBFS, at speed 1 %.1f dBFS\n", c.end,
                c.speed, slow, plain);
  }
}

}  // namespace
