// Reading the scene text into a Scene: the record declarations for the typed JSON reader, and the
// readers of the values with rules of their own (the blur value, the tagged background).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "compositor/src/scene/scene.hpp"
#include "platform/json/json.hpp"

namespace skylume {

namespace json = platform::json;

FrameStyle frame_style_from_name(std::string_view name) {
  if (name == "window") return FrameStyle::Window;
  if (name == "laptop") return FrameStyle::Laptop;
  if (name == "phone") return FrameStyle::Phone;
  if (name == "monitor") return FrameStyle::Monitor;
  if (name == "window-light") return FrameStyle::WindowLight;
  if (name == "window-dark") return FrameStyle::WindowDark;
  return FrameStyle::None;
}

// ---- Named values -----------------------------------------------------------------------------
// Found by the reader through argument-dependent lookup.

constexpr auto json_names(json::tag_t<FrameStyle>) {
  return json::names<FrameStyle>({{"window", FrameStyle::Window},
                                  {"laptop", FrameStyle::Laptop},
                                  {"phone", FrameStyle::Phone},
                                  {"monitor", FrameStyle::Monitor},
                                  {"window-light", FrameStyle::WindowLight},
                                  {"window-dark", FrameStyle::WindowDark}},
                                 FrameStyle::None);
}

constexpr auto json_names(json::tag_t<FrameTheme>) {
  return json::names<FrameTheme>({{"light", FrameTheme::Light}}, FrameTheme::Dark);
}

constexpr auto json_names(json::tag_t<BackgroundMotion>) {
  return json::names<BackgroundMotion>({{"drift", BackgroundMotion::Drift},
                                        {"aurora", BackgroundMotion::Aurora},
                                        {"waves", BackgroundMotion::Waves}},
                                       BackgroundMotion::None);
}

// Strict: an unlisted name is an error.
constexpr auto json_names(json::tag_t<AudioTrackKind>) {
  return json::names<AudioTrackKind>(
      {{"music", AudioTrackKind::Music}, {"voiceover", AudioTrackKind::Voiceover}});
}

// The "kind" tag of a background, in variant order.
enum class BackgroundKind : std::uint8_t { Color = 0, Gradient = 1, Image = 2 };

constexpr auto json_names(json::tag_t<BackgroundKind>) {
  return json::names<BackgroundKind>({{"color", BackgroundKind::Color},
                                      {"gradient", BackgroundKind::Gradient},
                                      {"image", BackgroundKind::Image}});
}

// ---- Held values with rules of their own ------------------------------------------------------

namespace {

// The blur amount: true 0.5, false 0, any number as a 32-bit float clamped to [0, 1].
bool read_blur(const json::Value& v, float& out, json::Error& err) {
  if (v.is_bool()) {
    out = v.as_bool() ? 0.5f : 0.0f;
    return true;
  }
  if (v.is_number()) {
    float f = 0.0f;
    switch (v.kind()) {
      case json::Value::Kind::Unsigned: f = static_cast<float>(v.as_unsigned()); break;
      case json::Value::Kind::Negative: f = static_cast<float>(v.as_negative()); break;
      default: f = json::detail::narrow_f32(v.as_f64()); break;  // beyond f32: an infinity, then clamped
    }
    out = std::min(1.0f, std::max(0.0f, f));
    return true;
  }
  err = json::Error("data did not match any variant of untagged enum Blur");
  return false;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------
// Fields in declared order (the array form's element order). `defaulted` fields keep the member's
// initial value when absent; optional fields without it give none when the key is absent but must
// be present (possibly null) in the array form.

constexpr auto json_record(json::tag_t<SceneRect>) {
  using namespace json;
  return record<SceneRect>("struct SceneRect", field("x", &SceneRect::x),
                           field("y", &SceneRect::y), field("width", &SceneRect::width),
                           field("height", &SceneRect::height));
}

constexpr auto json_record(json::tag_t<SceneCrop>) {
  using namespace json;
  return record<SceneCrop>("struct SceneCrop", field("x", &SceneCrop::x),
                           field("y", &SceneCrop::y), field("width", &SceneCrop::width),
                           field("height", &SceneCrop::height));
}

constexpr auto json_record(json::tag_t<WebcamPosition>) {
  using namespace json;
  return record<WebcamPosition>("struct WebcamPosition", field("cx", &WebcamPosition::cx),
                                field("cy", &WebcamPosition::cy));
}

constexpr auto json_record(json::tag_t<ResolvedClipLayout>) {
  using namespace json;
  using R = ResolvedClipLayout;
  return record<R>("struct ResolvedClipLayout", field("screenRect", &R::screenRect),
                   field("webcamRect", &R::webcamRect, defaulted),
                   field("screenRadiusFrac", &R::screenRadiusFrac, defaulted),
                   field("webcamRadiusFrac", &R::webcamRadiusFrac, defaulted),
                   field("webcamShape", &R::webcamShape, defaulted),
                   field("screenCover", &R::screenCover, defaulted));
}

constexpr auto json_record(json::tag_t<SceneLayout>) {
  using namespace json;
  using L = SceneLayout;
  return record<L>("struct SceneLayout", field("preset", &L::preset),
                   field("webcamSize", &L::webcamSize), field("webcamShape", &L::webcamShape),
                   field("webcamMirror", &L::webcamMirror),
                   field("webcamPosition", &L::webcamPosition),  // array form: required
                   field("webcamReactiveZoom", &L::webcamReactiveZoom),
                   field("webcamAnchor", &L::webcamAnchor, defaulted),
                   field("webcamCrop", &L::webcamCrop, defaulted),
                   field("webcamRect", &L::webcamRect, defaulted),
                   field("screenRect", &L::screenRect, defaulted),
                   field("screenRadiusFrac", &L::screenRadiusFrac, defaulted),
                   field("screenCover", &L::screenCover, defaulted),
                   field("screenFollow", &L::screenFollow, defaulted),
                   field("layoutByClip", &L::layoutByClip, defaulted),
                   field("webcamRadiusFrac", &L::webcamRadiusFrac, defaulted));
}

constexpr auto json_record(json::tag_t<SceneEffects>) {
  using namespace json;
  using E = SceneEffects;
  return record<E>("struct SceneEffects", field("padding", &E::padding),
                   field("blur", &E::blur, with(read_blur)), field("shadow", &E::shadow),
                   field("roundnessFrac", &E::roundnessFrac),
                   field("motionBlur", &E::motionBlur), field("frame", &E::frame, defaulted),
                   field("frameTheme", &E::frameTheme, defaulted),
                   field("depthOfField", &E::depthOfField, defaulted));
}

constexpr auto json_record(json::tag_t<SceneBackground::Color>) {
  using namespace json;
  using C = SceneBackground::Color;
  return record<C>("struct variant SceneBackground::Color", field("color", &C::color));
}

constexpr auto json_record(json::tag_t<SceneBackground::Gradient>) {
  using namespace json;
  using G = SceneBackground::Gradient;
  return record<G>("struct variant SceneBackground::Gradient", field("angleDeg", &G::angleDeg),
                   field("stops", &G::stops), field("offsets", &G::offsets, defaulted),
                   field("motion", &G::motion, defaulted));
}

constexpr auto json_record(json::tag_t<SceneBackground::Image>) {
  using namespace json;
  using I = SceneBackground::Image;
  return record<I>("struct variant SceneBackground::Image", field("path", &I::path),
                   field("motion", &I::motion, defaulted));
}

constexpr auto json_record(json::tag_t<SceneWebcamEffect>) {
  using namespace json;
  using W = SceneWebcamEffect;
  return record<W>("struct SceneWebcamEffect", field("mode", &W::mode),
                   field("blurIntensity", &W::blurIntensity, defaulted),
                   field("background", &W::background, defaulted),
                   field("modelPath", &W::modelPath, defaulted));
}

constexpr auto json_record(json::tag_t<SceneZoomRegion>) {
  using namespace json;
  using Z = SceneZoomRegion;
  return record<Z>("struct SceneZoomRegion", field("id", &Z::id, defaulted),
                   field("clipIndex", &Z::clipIndex, defaulted), field("startSec", &Z::startSec),
                   field("endSec", &Z::endSec), field("scale", &Z::scale),
                   field("focusX", &Z::focusX), field("focusY", &Z::focusY),
                   field("focusMode", &Z::focusMode, defaulted),
                   field("rotation", &Z::rotation),  // array form: required (null allowed)
                   field("underTrim", &Z::underTrim, defaulted),
                   field("hideCursor", &Z::hideCursor, defaulted));
}

constexpr auto json_record(json::tag_t<SceneSpeedRegion>) {
  using namespace json;
  using S = SceneSpeedRegion;
  return record<S>("struct SceneSpeedRegion", field("clipIndex", &S::clipIndex, defaulted),
                   field("startSec", &S::startSec), field("endSec", &S::endSec),
                   field("speed", &S::speed));
}

constexpr auto json_record(json::tag_t<SceneCameraFullscreenRegion>) {
  using namespace json;
  using C = SceneCameraFullscreenRegion;
  return record<C>("struct SceneCameraFullscreenRegion",
                   field("clipIndex", &C::clipIndex, defaulted), field("startSec", &C::startSec),
                   field("endSec", &C::endSec));
}

constexpr auto json_record(json::tag_t<SceneLayoutRegion>) {
  using namespace json;
  using L = SceneLayoutRegion;
  return record<L>("struct SceneLayoutRegion", field("clipIndex", &L::clipIndex, defaulted),
                   field("startSec", &L::startSec), field("endSec", &L::endSec),
                   field("layout", &L::layout));
}

constexpr auto json_record(json::tag_t<SceneAnnotationText>) {
  using namespace json;
  using T = SceneAnnotationText;
  return record<T>("struct SceneAnnotationText", field("content", &T::content),
                   field("color", &T::color), field("backgroundColor", &T::backgroundColor),
                   field("fontSizeRel", &T::fontSizeRel), field("fontFamily", &T::fontFamily),
                   field("fontWeight", &T::fontWeight), field("fontStyle", &T::fontStyle),
                   field("textDecoration", &T::textDecoration),
                   field("textAlign", &T::textAlign),
                   field("verticalAlign", &T::verticalAlign, defaulted),
                   field("animation", &T::animation, defaulted));
}

constexpr auto json_record(json::tag_t<SceneAnnotationFigure>) {
  using namespace json;
  using F = SceneAnnotationFigure;
  return record<F>("struct SceneAnnotationFigure", field("direction", &F::direction),
                   field("color", &F::color), field("strokeWidth", &F::strokeWidth));
}

constexpr auto json_record(json::tag_t<SceneAnnotationPoint>) {
  using namespace json;
  using P = SceneAnnotationPoint;
  return record<P>("struct SceneAnnotationPoint", field("x", &P::x), field("y", &P::y));
}

constexpr auto json_record(json::tag_t<SceneAnnotationBlur>) {
  using namespace json;
  using B = SceneAnnotationBlur;
  return record<B>("struct SceneAnnotationBlur", field("style", &B::style),
                   field("shape", &B::shape), field("color", &B::color),
                   field("intensity", &B::intensity), field("blockSize", &B::blockSize),
                   field("freehandPoints", &B::freehandPoints, defaulted));
}

constexpr auto json_record(json::tag_t<SceneAnnotation>) {
  using namespace json;
  using A = SceneAnnotation;
  return record<A>("struct SceneAnnotation", field("id", &A::id, defaulted),
                   field("clipIndex", &A::clipIndex, defaulted), field("startSec", &A::startSec),
                   field("endSec", &A::endSec), field("kind", &A::kind),
                   field("space", &A::space, defaulted), field("x", &A::x), field("y", &A::y),
                   field("w", &A::w), field("h", &A::h), field("zIndex", &A::zIndex, defaulted),
                   field("text", &A::text, defaulted),
                   field("imagePath", &A::imagePath, defaulted),
                   field("figure", &A::figure, defaulted), field("blur", &A::blur, defaulted));
}

constexpr auto json_record(json::tag_t<SceneCursorSprite>) {
  using namespace json;
  using S = SceneCursorSprite;
  return record<S>("struct SceneCursorSprite", field("path", &S::path),
                   field("hotspotX", &S::hotspotX), field("hotspotY", &S::hotspotY),
                   field("sculpt", &S::sculpt, defaulted));
}

constexpr auto json_record(json::tag_t<SceneCursor>) {
  using namespace json;
  using C = SceneCursor;
  return record<C>("struct SceneCursor", field("show", &C::show),
                   field("autoHide", &C::autoHide, defaulted), field("size", &C::size),
                   field("smoothing", &C::smoothing), field("motionBlur", &C::motionBlur),
                   field("clickBounce", &C::clickBounce),
                   field("model3d", &C::model3d, defaulted),
                   field("clickImpact", &C::clickImpact, defaulted),
                   field("clipToBounds", &C::clipToBounds), field("theme", &C::theme),
                   field("cursorSprites", &C::cursorSprites, defaulted));
}

constexpr auto json_record(json::tag_t<SceneAudio>) {
  using namespace json;
  return record<SceneAudio>("struct SceneAudio", field("gainDb", &SceneAudio::gainDb, defaulted));
}

constexpr auto json_record(json::tag_t<SceneAudioTrack>) {
  using namespace json;
  using T = SceneAudioTrack;
  return record<T>("struct SceneAudioTrack", field("path", &T::path),
                   field("startSec", &T::startSec, defaulted),
                   field("gainDb", &T::gainDb, defaulted),
                   field("trimStartSec", &T::trimStartSec, defaulted),
                   field("trimEndSec", &T::trimEndSec, defaulted),
                   field("fadeInSec", &T::fadeInSec, defaulted),
                   field("fadeOutSec", &T::fadeOutSec, defaulted),
                   field("kind", &T::kind, defaulted));
}

constexpr auto json_record(json::tag_t<SceneClip>) {
  using namespace json;
  using C = SceneClip;
  return record<C>("struct SceneClip", field("screenPath", &C::screenPath),
                   field("webcamPath", &C::webcamPath),
                   field("sourceStartSec", &C::sourceStartSec),
                   field("sourceEndSec", &C::sourceEndSec),
                   field("webcamOffsetSec", &C::webcamOffsetSec),
                   field("hasAudio", &C::hasAudio, defaulted));
}

constexpr auto json_record(json::tag_t<SceneOutput>) {
  using namespace json;
  using O = SceneOutput;
  return record<O>("struct SceneOutput", field("width", &O::width), field("height", &O::height),
                   field("fps", &O::fps));  // array form: required (null allowed)
}

constexpr auto json_record(json::tag_t<Scene>) {
  using namespace json;
  using S = Scene;
  return record<S>("struct Scene", field("clips", &S::clips), field("layout", &S::layout),
                   field("effects", &S::effects), field("background", &S::background),
                   field("zoomRegions", &S::zoomRegions),
                   field("annotations", &S::annotations, defaulted),
                   field("speedRegions", &S::speedRegions, defaulted),
                   field("cameraFullscreenRegions", &S::cameraFullscreenRegions, defaulted),
                   field("layoutRegions", &S::layoutRegions, defaulted),
                   field("cursor", &S::cursor), field("audio", &S::audio, defaulted),
                   field("audioTracks", &S::audioTracks, defaulted),
                   field("cropByClip", &S::cropByClip, defaulted),
                   field("webcamEffect", &S::webcamEffect, defaulted),
                   field("output", &S::output));
}

}  // namespace skylume

// The background: internally tagged by "kind" (anywhere in the object, or first in the array).
// The tag is checked as it is met; the other entries are held whole and read as the chosen variant
// once the value has ended, so their errors stand where the enclosing record stops reading.
template <>
struct platform::json::Codec<skylume::SceneBackground> {
  static constexpr std::string_view expecting = "internally tagged enum SceneBackground";

  static bool read(Reader& r, skylume::SceneBackground& out) {
    skylume::BackgroundKind kind{};
    Value held;
    if (!r.read_tagged("kind", expecting, kind, held)) return false;
    Error err;
    bool ok = false;
    switch (kind) {
      case skylume::BackgroundKind::Color: ok = as<skylume::SceneBackground::Color>(held, out, err); break;
      case skylume::BackgroundKind::Gradient: ok = as<skylume::SceneBackground::Gradient>(held, out, err); break;
      case skylume::BackgroundKind::Image: ok = as<skylume::SceneBackground::Image>(held, out, err); break;
    }
    if (!ok) return r.fail(std::move(err));  // positioned by the enclosing record
    return true;
  }

 private:
  template <class V>
  static bool as(const Value& held, skylume::SceneBackground& out, Error& err) {
    V variant{};
    if (!platform::json::from_value(held, variant, err)) return false;
    out.value = std::move(variant);
    return true;
  }
};

namespace skylume {

namespace {

// The first file path of the scene that holds a NUL character, by its place in the document. The
// C side of every opener stops at the NUL and would name another file than the one written.
std::optional<std::string> path_with_nul(const Scene& scene) {
  const auto holds_nul = [](const std::string& path) { return path.find('\0') != std::string::npos; };
  const auto image_with_nul = [&](const SceneBackground& background) {
    const auto* image = background.image();
    return image && holds_nul(image->path);
  };
  for (std::size_t i = 0; i < scene.clips.size(); ++i) {
    const auto at = "clips[" + std::to_string(i) + "]";
    if (holds_nul(scene.clips[i].screenPath)) return at + ".screenPath";
    if (holds_nul(scene.clips[i].webcamPath)) return at + ".webcamPath";
  }
  if (image_with_nul(scene.background)) return "background.path";
  for (std::size_t i = 0; i < scene.annotations.size(); ++i) {
    const auto& image = scene.annotations[i].imagePath;
    if (image && holds_nul(*image)) return "annotations[" + std::to_string(i) + "].imagePath";
  }
  for (const auto& [name, sprite] : scene.cursor.cursorSprites) {
    if (holds_nul(sprite.path)) return "cursor.cursorSprites." + name + ".path";
  }
  for (std::size_t i = 0; i < scene.audioTracks.size(); ++i) {
    if (holds_nul(scene.audioTracks[i].path)) return "audioTracks[" + std::to_string(i) + "].path";
  }
  if (const auto& effect = scene.webcamEffect) {
    if (effect->modelPath && holds_nul(*effect->modelPath)) return "webcamEffect.modelPath";
    if (effect->background && image_with_nul(*effect->background)) return "webcamEffect.background.path";
  }
  return std::nullopt;
}

}  // namespace

platform::Result<Scene> parse_scene_json(std::string_view text) {
  Scene scene;
  json::Error err;
  if (!json::parse(text, scene, err)) return platform::fail(err.to_error());
  if (const auto where = path_with_nul(scene)) {
    return platform::fail("path holds a NUL character: " + *where);
  }
  scene.activeClipIndex = 0;
  return scene;
}

}  // namespace skylume
