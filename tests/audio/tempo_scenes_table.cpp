#include "tempo_scenes_table.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "atempo_reference.hpp"
#include "tempo_signals.hpp"

namespace tempo_test {

namespace {

constexpr std::size_t kSecond = 48000;

std::string speed_name(double speed) {
  char text[16];
  std::snprintf(text, sizeof text, "%gx", speed);
  return text;
}

// The output span [from, to) of the pieces not at speed 1.
std::pair<std::size_t, std::size_t> region_span(const std::vector<Piece>& pieces) {
  std::size_t at = 0, from = 0, to = 0;
  bool found = false;
  for (const Piece& p : pieces) {
    const std::size_t t = output_of(p);
    if (p.speed != 1.0) {
      if (!found) from = at;
      found = true;
      to = at + t;
    }
    at += t;
  }
  return {from, to};
}

Fitter atempo_fitter() {
  return [](const skylume::SliceSurroundings& around, std::uint64_t target) {
    const double speed = static_cast<double>((*around.slice)[0].size()) / static_cast<double>(target);
    if (std::fabs(speed - 1.0) < 1e-6) return *around.slice;
    return atempo(*around.slice, speed);
  };
}

}  // namespace

std::vector<SceneCase> scene_cases() {
  std::vector<SceneCase> all;
  const auto region = [](std::size_t before, std::size_t length, double speed, std::size_t after) {
    return std::vector<Piece>{{before, 1.0}, {length, speed}, {after, 1.0}};
  };
  // Many transients through one region of 2 s.
  for (const Scene scene : {Scene::typing, Scene::clicks_60ms})
    for (const double speed : {0.25, 0.5, 2.0, 3.0, 4.0})
      all.push_back({scene_name(scene) + " " + speed_name(speed), scene, region(kSecond, 2 * kSecond, speed, kSecond)});
  for (const double speed : {0.5, 2.0})
    all.push_back({"narration 3 s at " + speed_name(speed), Scene::narration, region(kSecond, 3 * kSecond, speed, kSecond)});
  // Short regions with a click in them, and one 100 ms after them at speed 1.
  const auto placed = [&](const std::string& name, std::vector<Piece> pieces, std::vector<double> into_second) {
    std::vector<double> places;
    for (const double p : into_second) places.push_back(static_cast<double>(kSecond) + p);
    all.push_back({name, Scene::placed_clicks, std::move(pieces), places});
  };
  placed("40 ms 0.5x, click at 30 ms", region(kSecond, 1920, 0.5, kSecond), {1440, 1920 + 4800});
  placed("0.2 s 0.25x, click 10 ms before end", region(kSecond, 9600, 0.25, kSecond), {9120, 9600 + 4800});
  for (const double speed : {0.25, 0.5, 2.0, 4.0})
    placed("20 ms " + speed_name(speed) + ", click at 5 ms", region(kSecond, 960, speed, kSecond), {240, 960 + 4800});
  for (const std::size_t length : {1920u, 2880u})
    for (const double speed : {2.0, 3.0, 4.0})
      placed(std::to_string(length / 48) + " ms " + speed_name(speed) + ", click at 10 ms",
             region(kSecond, length, speed, kSecond), {480, static_cast<double>(length) + 4800});
  placed("50 ms 0.25x/4x/0.25x, a click in each",
         {{kSecond, 1.0}, {2400, 0.25}, {2400, 4.0}, {2400, 0.25}, {kSecond, 1.0}}, {960, 2400 + 960, 4800 + 960, 7200 + 4800});
  // Held pitches.
  const auto note = [&](Scene scene, std::size_t length, double speed) {
    all.push_back({scene_name(scene) + " " + std::to_string(length * 1000 / kSecond) + " ms at " + speed_name(speed), scene,
                   region(kSecond, length, speed, kSecond)});
  };
  note(Scene::held_note, kSecond, 4.0);
  note(Scene::held_note, kSecond / 2, 2.0);
  note(Scene::held_note, kSecond / 2, 0.5);
  note(Scene::held_note, kSecond, 0.25);
  for (const std::size_t length : {kSecond / 5, kSecond / 10})
    for (const double speed : {2.0, 4.0}) note(Scene::held_note, length, speed);
  note(Scene::held_note, kSecond / 20, 2.0);
  note(Scene::tone_1k, kSecond / 20, 4.0);
  // A voice with vibrato, one clip and two.
  for (const double speed : {2.0, 3.0, 4.0}) note(Scene::vibrato_voice, 2 * kSecond, speed);
  all.push_back({"vibrato, two clips under 4x", Scene::vibrato_voice,
                 {{3 * kSecond / 2, 1.0}, {kSecond / 2, 4.0, true}, {kSecond / 2, 4.0}, {3 * kSecond / 2, 1.0}}});
  // Steady sound under transients, and speech, through a region of 2 s.
  for (const Scene scene : {Scene::pad_hats, Scene::split_click, Scene::click_on_tone, Scene::kick_bass, Scene::speech, Scene::applause})
    for (const double speed : {0.25, 0.5, 2.0, 4.0})
      all.push_back({scene_name(scene) + " " + speed_name(speed), scene, region(kSecond, 2 * kSecond, speed, kSecond)});
  // Regions at a clip's start and end.
  all.push_back({"0.25x at a clip's end", Scene::held_note, {{kSecond, 1.0}, {kSecond / 2, 0.25, true}}});
  all.push_back({"0.25x at a clip's start", Scene::held_note, {{kSecond / 2, 0.25}, {kSecond, 1.0, true}}});
  all.push_back({"4x at a clip's end", Scene::held_note, {{kSecond, 1.0}, {kSecond / 2, 4.0, true}}});
  for (const double speed : {0.25, 0.5, 4.0})
    placed("clicks, " + speed_name(speed) + " at a clip's end", {{kSecond, 1.0}, {kSecond / 2, speed, true}}, {12000});
  return all;
}

SceneFigures measure_scene(const SceneCase& c, const Fitter& fit) {
  std::size_t source = 0;
  for (const Piece& piece : c.pieces) source += piece.source;
  const SceneSound sound = make_scene(c.scene, source, c.places);
  const std::vector<float>& recording = sound.audio[0];
  SceneFigures f;
  const auto timed = [&](const Fitter& with, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    skylume::PlanarAudio out = through_pieces(sound.audio, c.pieces, with);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  };
  const skylume::PlanarAudio out = timed(fit, f.seconds);
  const skylume::PlanarAudio reference = timed(atempo_fitter(), f.atempo_seconds);
  const std::vector<float>& y = out[0];
  const auto [from, to] = region_span(c.pieces);
  f.region_samples = to - from;

  if (!sound.clicks.empty()) {
    std::vector<double> places, speed1;
    for (const double p : sound.clicks) {
      const double o = output_place(c.pieces, p);
      places.push_back(o);
      double in = 0.0;
      for (const Piece& piece : c.pieces) {
        if (p < in + static_cast<double>(piece.source)) {
          if (piece.speed == 1.0) speed1.push_back(o);
          break;
        }
        in += static_cast<double>(piece.source);
      }
    }
    for (std::size_t k = 1; k < places.size(); ++k)
      if (places[k] - places[k - 1] < 1440.0) f.sparse = false;
    // Heard: within 10 dB of the recorded click's peak in the band.
    const std::vector<double> band = click_band(recording);
    double peak = 0.0;
    for (const double v : band) peak = std::max(peak, std::fabs(v));
    const double end = static_cast<double>(y.size()) - 480.0;
    f.clicks = count_clicks(y, places, 0.316 * peak, 0.0, end);
    f.atempo_clicks = count_clicks(reference[0], places, 0.316 * peak, 0.0, end);
    f.worst_speed1_ms = count_clicks(y, speed1, 0.316 * peak, 0.0, end).worst_ms;
  }
  if (sound.pitch_hz > 0.0) {
    f.cents = pitch_cents(y, from, to, sound.pitch_hz);
    f.atempo_cents = pitch_cents(reference[0], from, to, sound.pitch_hz);
    // A tick at either end of the whole sound, in the click band: its first 10 ms against the
    // recording's first 10 ms, its last 10 ms against the rest of the recording.
    const std::vector<double> own = click_band(recording);
    const std::vector<double> band = click_band(y);
    const auto peak_of = [](const std::vector<double>& b, std::size_t a, std::size_t e) {
      double p = 1e-9;
      for (std::size_t i = a; i < e && i < b.size(); ++i) p = std::max(p, std::fabs(b[i]));
      return p;
    };
    const double start = peak_of(band, 0, 480) / peak_of(own, 0, 480);
    const double end = peak_of(band, band.size() - 480, band.size()) / peak_of(own, 480, own.size() - 480);
    f.end_tick_db = 20.0 * std::log10(std::max(start, end));
  }
  if (sound.steady) {
    // The slice of the recording under the region.
    std::size_t in = 0, source_from = 0, source_to = 0;
    bool found = false;
    for (const Piece& p : c.pieces) {
      if (p.speed != 1.0) {
        if (!found) source_from = in;
        found = true;
        source_to = in + p.source;
      }
      in += p.source;
    }
    const std::size_t channel = sound.band_channel;
    const std::vector<float> own = low_pass(sound.audio[channel], sound.band_below_hz);
    const std::vector<float> band = low_pass(out[channel], sound.band_below_hz);
    const std::vector<float> peer = low_pass(reference[channel], sound.band_below_hz);
    const auto p1 = [](const std::vector<float>& x, std::size_t a, std::size_t b) {
      return level_percentile_db(x, a, b, 1.0, median_level(x, a, b));
    };
    // The middle 80 %: atempo's output starts late and ends short by up to a few tens of ms.
    const auto middle = [](std::size_t a, std::size_t b) { return std::pair{a + (b - a) / 10, b - (b - a) / 10}; };
    const auto [a, b] = middle(from, to);
    const auto [source_a, source_b] = middle(source_from, source_to);
    f.band_p1_db = p1(band, a, b);
    f.atempo_band_p1_db = p1(peer, a, b);
    f.recording_band_p1_db = p1(own, source_a, source_b);
    const double level = rms_level(own, source_a, source_b);
    f.band_level_db = 20.0 * std::log10(std::max(rms_level(band, a, b), 1e-9) / level);
    f.atempo_band_level_db = 20.0 * std::log10(std::max(rms_level(peer, a, b), 1e-9) / level);
  }
  if (c.pieces.back().clip_end && c.pieces.back().speed != 1.0) {
    const auto peak_of = [](const std::vector<float>& x, std::size_t a, std::size_t e) {
      float p = 1e-9f;
      for (std::size_t i = a; i < e && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
      return static_cast<double>(p);
    };
    f.clip_end_peak_db = 20.0 * std::log10(peak_of(y, y.size() - 1440, y.size()) /
                                           peak_of(recording, recording.size() - 1440, recording.size()));
  }
  if (c.scene == Scene::vibrato_voice) {
    const double median = median_level(recording, 0, kSecond);
    f.p1_db = level_percentile_db(y, from, to, 1.0, median);
    f.atempo_p1_db = level_percentile_db(reference[0], from, to, 1.0, median);
    const double floor = std::pow(10.0, level_percentile_db(recording, 0, kSecond, 1.0, median) / 20.0) * median;
    std::size_t join = 0;
    for (std::size_t k = 0; k + 1 < c.pieces.size(); ++k) {
      join += output_of(c.pieces[k]);
      const std::size_t a = join > 2400 ? join - 2400 : 0;
      f.join_db = std::min(f.join_db, level_percentile_db(y, a, std::min(y.size(), join + 2400), 0.0, floor));
    }
  }
  return f;
}

std::string scene_line(const SceneCase& c, const SceneFigures& f) {
  char text[700];
  int n = std::snprintf(text, sizeof text, "%-40s", c.name.c_str());
  const auto add = [&](const char* format, auto... v) {
    if (n < static_cast<int>(sizeof text)) n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, v...);
  };
  if (f.clicks.expected > 0)
    add(" clicks %d: lost %d doubled %d worst %.1f ms, speed 1 %.1f ms (atempo lost %d doubled %d worst %.1f)%s",
        f.clicks.expected, f.clicks.lost, f.clicks.doubled, f.clicks.worst_ms, f.worst_speed1_ms,
        f.atempo_clicks.lost, f.atempo_clicks.doubled, f.atempo_clicks.worst_ms, f.sparse ? "" : " dense");
  if (c.scene == Scene::held_note || c.scene == Scene::tone_1k)
    add(" pitch %+.0f cents (atempo %+.0f) over %.0f ms, end tick %+.1f dB", f.cents, f.atempo_cents,
        static_cast<double>(f.region_samples) / 48.0, f.end_tick_db);
  if (c.scene == Scene::vibrato_voice)
    add(" 1st percentile %.1f dB (atempo %.1f), join %.1f dB", f.p1_db, f.atempo_p1_db, f.join_db);
  if (f.clip_end_peak_db > -100.0) add(" last 30 ms %+.1f dB", f.clip_end_peak_db);
  if (c.scene >= Scene::pad_hats)
    add(" band p1 %.1f dB (atempo %.1f, recording %.1f), level %+.1f dB (atempo %+.1f)", f.band_p1_db,
        f.atempo_band_p1_db, f.recording_band_p1_db, f.band_level_db, f.atempo_band_level_db);
  add(" cost %.1f ms (atempo %.1f)", f.seconds * 1000.0, f.atempo_seconds * 1000.0);
  return text;
}

}  // namespace tempo_test
