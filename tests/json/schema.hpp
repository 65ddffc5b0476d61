#pragma once
// A small document schema with the shapes the scene uses: required, defaulted, optional and nullable
// fields, both record forms, lists of optional records, maps, named values with and without a
// catch-all, an i32 and a usize, a generic value, a held value read by a custom reader (Blur) and an
// internally tagged union read from held entries (Background). Shared by the tests and the fuzzer.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace schema {

namespace json = platform::json;

enum class FrameStyle : std::uint8_t { Window, Laptop, Phone, None };
enum class TrackKind : std::uint8_t { Music, Voiceover };
enum class Motion : std::uint8_t { Drift, Aurora, Waves, None };
enum class BackgroundKind : std::uint8_t { Color, Gradient, Image };

struct Output {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;  // no default: absent key gives none, a short array fails
};

struct Clip {
  std::string screenPath;
  std::string webcamPath;
  double sourceStartSec = 0;
  double sourceEndSec = 0;
  double webcamOffsetSec = 0;
  bool hasAudio = false;
};

struct Crop {
  float x = 0, y = 0, width = 0, height = 0;
};

struct Sprite {
  std::string path;
  float hotspotX = 0;
  float hotspotY = 0;
  std::optional<std::string> sculpt;
};

struct Track {
  std::string path;
  double startSec = 0;
  float gainDb = 0;
  std::optional<double> trimEndSec;
  TrackKind kind = TrackKind::Music;
};

struct Effects {
  float padding = 0;
  float blur = 0;
  FrameStyle frame = FrameStyle::None;
  bool depthOfField = true;
};

struct ColorBackground {
  std::string color;
};
struct GradientBackground {
  float angleDeg = 0;
  std::vector<std::string> stops;
  std::vector<float> offsets;
  Motion motion = Motion::None;
};
struct ImageBackground {
  std::string path;
  Motion motion = Motion::None;
};
struct Background {
  BackgroundKind kind = BackgroundKind::Color;
  ColorBackground color;
  GradientBackground gradient;
  ImageBackground image;
};

struct Doc {
  std::vector<Clip> clips;
  Output output;
  std::vector<Track> audioTracks;
  std::vector<std::optional<Crop>> cropByClip;
  std::optional<Effects> effects;
  std::optional<Background> background;
  std::map<std::string, Sprite> cursorSprites;
  std::int32_t zIndex = 0;
  std::optional<std::uint64_t> clipIndex;
  json::Value extra;
};

constexpr auto json_names(json::tag_t<FrameStyle>) {
  return json::names<FrameStyle>(
      {{"window", FrameStyle::Window}, {"laptop", FrameStyle::Laptop}, {"phone", FrameStyle::Phone}},
      FrameStyle::None);
}
constexpr auto json_names(json::tag_t<TrackKind>) {
  return json::names<TrackKind>({{"music", TrackKind::Music}, {"voiceover", TrackKind::Voiceover}});
}
constexpr auto json_names(json::tag_t<Motion>) {
  return json::names<Motion>({{"drift", Motion::Drift}, {"aurora", Motion::Aurora}, {"waves", Motion::Waves}},
                             Motion::None);
}
constexpr auto json_names(json::tag_t<BackgroundKind>) {
  return json::names<BackgroundKind>(
      {{"color", BackgroundKind::Color}, {"gradient", BackgroundKind::Gradient}, {"image", BackgroundKind::Image}});
}

constexpr auto json_record(json::tag_t<Output>) {
  using namespace json;
  return record<Output>("struct SceneOutput", field("width", &Output::width), field("height", &Output::height),
                        field("fps", &Output::fps));
}
constexpr auto json_record(json::tag_t<Clip>) {
  using namespace json;
  return record<Clip>("struct SceneClip", field("screenPath", &Clip::screenPath),
                      field("webcamPath", &Clip::webcamPath), field("sourceStartSec", &Clip::sourceStartSec),
                      field("sourceEndSec", &Clip::sourceEndSec), field("webcamOffsetSec", &Clip::webcamOffsetSec),
                      field("hasAudio", &Clip::hasAudio, defaulted));
}
constexpr auto json_record(json::tag_t<Crop>) {
  using namespace json;
  return record<Crop>("struct SceneCrop", field("x", &Crop::x), field("y", &Crop::y), field("width", &Crop::width),
                      field("height", &Crop::height));
}
constexpr auto json_record(json::tag_t<Sprite>) {
  using namespace json;
  return record<Sprite>("struct SceneCursorSprite", field("path", &Sprite::path),
                        field("hotspotX", &Sprite::hotspotX), field("hotspotY", &Sprite::hotspotY),
                        field("sculpt", &Sprite::sculpt, defaulted));
}
constexpr auto json_record(json::tag_t<Track>) {
  using namespace json;
  return record<Track>("struct SceneAudioTrack", field("path", &Track::path),
                       field("startSec", &Track::startSec, defaulted), field("gainDb", &Track::gainDb, defaulted),
                       field("trimEndSec", &Track::trimEndSec, defaulted), field("kind", &Track::kind, defaulted));
}

// Blur: true 0.5, false 0, any number clamped to [0, 1], anything else an error.
inline bool read_blur(const json::Value& v, float& out, json::Error& err) {
  if (v.is_bool()) {
    out = v.as_bool() ? 0.5f : 0.0f;
    return true;
  }
  if (v.is_number()) {
    float f = 0;
    if (!json::from_value(v, f, err)) return false;
    out = std::min(1.0f, std::max(0.0f, f));
    return true;
  }
  err = json::Error("data did not match any variant of untagged enum Blur");
  return false;
}

constexpr auto json_record(json::tag_t<Effects>) {
  using namespace json;
  return record<Effects>("struct SceneEffects", field("padding", &Effects::padding),
                         field("blur", &Effects::blur, with(read_blur)), field("frame", &Effects::frame, defaulted),
                         field("depthOfField", &Effects::depthOfField, defaulted));
}
constexpr auto json_record(json::tag_t<ColorBackground>) {
  using namespace json;
  return record<ColorBackground>("struct variant SceneBackground::Color", field("color", &ColorBackground::color));
}
constexpr auto json_record(json::tag_t<GradientBackground>) {
  using namespace json;
  return record<GradientBackground>(
      "struct variant SceneBackground::Gradient", field("angleDeg", &GradientBackground::angleDeg),
      field("stops", &GradientBackground::stops), field("offsets", &GradientBackground::offsets, defaulted),
      field("motion", &GradientBackground::motion, defaulted));
}
constexpr auto json_record(json::tag_t<ImageBackground>) {
  using namespace json;
  return record<ImageBackground>("struct variant SceneBackground::Image", field("path", &ImageBackground::path),
                                 field("motion", &ImageBackground::motion, defaulted));
}

constexpr auto json_record(json::tag_t<Doc>) {
  using namespace json;
  return record<Doc>("struct Doc", field("clips", &Doc::clips), field("output", &Doc::output),
                     field("audioTracks", &Doc::audioTracks, defaulted),
                     field("cropByClip", &Doc::cropByClip, defaulted), field("effects", &Doc::effects, defaulted),
                     field("background", &Doc::background, defaulted),
                     field("cursorSprites", &Doc::cursorSprites, defaulted), field("zIndex", &Doc::zIndex, defaulted),
                     field("clipIndex", &Doc::clipIndex, defaulted), field("extra", &Doc::extra, defaulted));
}

}  // namespace schema

// The tagged background: "kind" names the variant; the other entries are held and read as the
// variant's record once the whole value has been read.
template <>
struct platform::json::Codec<schema::Background> {
  static constexpr std::string_view expecting = "internally tagged enum SceneBackground";
  static bool read(Reader& r, schema::Background& out) {
    Value held;
    if (!r.read_tagged("kind", expecting, out.kind, held)) return false;
    Error err;
    bool ok = true;
    switch (out.kind) {
      case schema::BackgroundKind::Color: ok = take_from_value(held, out.color, err); break;
      case schema::BackgroundKind::Gradient: ok = take_from_value(held, out.gradient, err); break;
      case schema::BackgroundKind::Image: ok = take_from_value(held, out.image, err); break;
    }
    return ok || r.fail(std::move(err));
  }
};
