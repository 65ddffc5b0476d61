#pragma once
// The scene document: the whole edit as the host sends it in one JSON text, read strictly into plain
// records, and the two copies the preview and the exports hand to the compositor.
//
// Every record is a plain value: it owns its strings, lists, maps and nested records outright, and a
// copy is a deep copy. Fields are declared in the document's declared order, which is also the
// element order of a record's array form. Members bear the names of their JSON keys.
//
// The reader stores what it reads: it compares no value with another and tests no string; the
// evaluation and drawing code decides what unusual values mean.
//
// Thread-safety: every function here is pure and may be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"

namespace skylume {

// ---- Layout records ---------------------------------------------------------------------------

// A rectangle in canvas fractions (x, y, width, height; y down).
struct SceneRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const SceneRect&) const = default;
};

// A part of the source picture in fractions of its width and height (clamped by its consumers).
struct SceneCrop {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const SceneCrop&) const = default;
};

// The webcam's free position: its centre in canvas fractions.
struct WebcamPosition {
  float cx = 0.0f;
  float cy = 0.0f;
  bool operator==(const WebcamPosition&) const = default;
};

// A layout override: one per clip ("layoutByClip") and the target layout of a layout region.
struct ResolvedClipLayout {
  SceneRect screenRect;                          // required
  std::optional<SceneRect> webcamRect;
  std::optional<float> screenRadiusFrac;
  std::optional<float> webcamRadiusFrac;
  std::optional<std::string> webcamShape;
  bool screenCover = false;
  bool operator==(const ResolvedClipLayout&) const = default;
};

// The scene's base layout. Recognised values (by the consumers, not the reader): preset
// "dual-frame", "vertical-stack", "no-webcam"; webcamShape "rectangle", "circle", "square".
struct SceneLayout {
  std::string preset;                            // required
  float webcamSize = 0.0f;                       // required
  std::string webcamShape;                       // required
  bool webcamMirror = false;                     // required
  std::optional<WebcamPosition> webcamPosition;  // absent gives none; the array form needs element 4
  bool webcamReactiveZoom = false;               // required
  std::optional<std::string> webcamAnchor;
  std::optional<SceneCrop> webcamCrop;
  std::optional<SceneRect> webcamRect;
  std::optional<SceneRect> screenRect;
  std::optional<float> screenRadiusFrac;
  bool screenCover = false;
  bool screenFollow = false;
  std::vector<std::optional<ResolvedClipLayout>> layoutByClip;  // entry k belongs to clip k
  std::optional<float> webcamRadiusFrac;
  bool operator==(const SceneLayout&) const = default;
};

// ---- Effects, background, webcam effect -------------------------------------------------------

// The device frame drawn around the screen. The codes are a contract with the frame composition;
// any unlisted name reads as None.
enum class FrameStyle : std::uint8_t {
  Window = 0,       // "window"
  Laptop = 1,       // "laptop"
  Phone = 2,        // "phone"
  Monitor = 3,      // "monitor"
  WindowLight = 4,  // "window-light"
  WindowDark = 5,   // "window-dark"
  None = 6,         // any other name; the default
};

// "light" is Light; any other name is Dark.
enum class FrameTheme : std::uint8_t { Light = 0, Dark = 1 };

// The animation of a gradient or image background; any unlisted name reads as None (no motion).
enum class BackgroundMotion : std::uint8_t { Drift = 0, Aurora = 1, Waves = 2, None = 3 };

// Maps a device frame name to its code: exact, case-sensitive; anything else gives None.
FrameStyle frame_style_from_name(std::string_view name);

struct SceneEffects {
  float padding = 0.0f;         // required
  float blur = 0.0f;            // required; true 0.5, false 0, a number clamped to [0, 1]
  float shadow = 0.0f;          // required
  float roundnessFrac = 0.0f;   // required
  float motionBlur = 0.0f;      // required
  FrameStyle frame = FrameStyle::None;
  FrameTheme frameTheme = FrameTheme::Light;
  bool depthOfField = true;     // absent means on
  bool operator==(const SceneEffects&) const = default;
};

// A solid colour, a gradient or an image, chosen by the JSON key "kind". Colour texts and paths are
// stored unchanged (parse_color and decode_data_url read them when drawing).
struct SceneBackground {
  struct Color {
    std::string color;
    bool operator==(const Color&) const = default;
  };
  struct Gradient {
    float angleDeg = 0.0f;                       // degrees
    std::vector<std::string> stops;              // colour texts
    std::vector<float> offsets;                  // paired with stops by position
    BackgroundMotion motion = BackgroundMotion::None;
    bool operator==(const Gradient&) const = default;
  };
  struct Image {
    std::string path;                            // file path or data URL
    BackgroundMotion motion = BackgroundMotion::None;
    bool operator==(const Image&) const = default;
  };
  // Variant codes: 0 Color ("color"), 1 Gradient ("gradient"), 2 Image ("image").
  std::variant<Color, Gradient, Image> value;

  const Color* color() const { return std::get_if<Color>(&value); }
  const Gradient* gradient() const { return std::get_if<Gradient>(&value); }
  const Image* image() const { return std::get_if<Image>(&value); }
  bool operator==(const SceneBackground&) const = default;
};

// The webcam person effect. mode is compared by the webcam pass with "blur", "custom" and
// "transparent"; background is the replacement of "custom"; modelPath names the segmentation model.
struct SceneWebcamEffect {
  std::string mode;                              // required
  float blurIntensity = 0.0f;
  std::optional<SceneBackground> background;
  std::optional<std::string> modelPath;
  bool operator==(const SceneWebcamEffect&) const = default;
};

// ---- Timed regions ----------------------------------------------------------------------------
// Times are seconds of the clip's source recording. A region without clipIndex belongs to every clip
// whose source range it overlaps (see scene_for_clip).

struct SceneZoomRegion {
  std::string id;                                // default empty
  std::optional<std::uint64_t> clipIndex;
  double startSec = 0.0;                         // required
  double endSec = 0.0;                           // required
  float scale = 0.0f;                            // required
  float focusX = 0.0f;                           // required, fraction of the screen picture
  float focusY = 0.0f;                           // required
  std::optional<std::string> focusMode;          // "auto" follows the cursor
  std::optional<std::string> rotation;           // absent gives none; the array form needs element 8
  bool underTrim = false;
  bool hideCursor = false;
  bool operator==(const SceneZoomRegion&) const = default;
};

struct SceneSpeedRegion {
  std::optional<std::uint64_t> clipIndex;
  double startSec = 0.0;                         // required
  double endSec = 0.0;                           // required
  double speed = 0.0;                            // required; playback rate
  bool operator==(const SceneSpeedRegion&) const = default;
};

struct SceneCameraFullscreenRegion {
  std::optional<std::uint64_t> clipIndex;
  double startSec = 0.0;                         // required
  double endSec = 0.0;                           // required
  bool operator==(const SceneCameraFullscreenRegion&) const = default;
};

struct SceneLayoutRegion {
  std::optional<std::uint64_t> clipIndex;
  double startSec = 0.0;                         // required
  double endSec = 0.0;                           // required
  ResolvedClipLayout layout;                     // required, never null
  bool operator==(const SceneLayoutRegion&) const = default;
};

// ---- Annotations ------------------------------------------------------------------------------

struct SceneAnnotationText {
  std::string content;                           // required (all up to textAlign)
  std::string color;
  std::string backgroundColor;
  float fontSizeRel = 0.0f;                      // fraction of the reference rectangle's height
  std::string fontFamily;
  std::string fontWeight;                        // "bold"
  std::string fontStyle;                         // "italic"
  std::string textDecoration;                    // "underline"
  std::string textAlign;                         // "left", "right", else centred
  std::optional<std::string> verticalAlign;
  std::optional<std::string> animation;
  bool operator==(const SceneAnnotationText&) const = default;
};

struct SceneAnnotationFigure {
  std::string direction;                         // required
  std::string color;                             // required
  float strokeWidth = 0.0f;                      // required
  bool operator==(const SceneAnnotationFigure&) const = default;
};

struct SceneAnnotationPoint {
  float x = 0.0f;                                // required
  float y = 0.0f;                                // required
  bool operator==(const SceneAnnotationPoint&) const = default;
};

struct SceneAnnotationBlur {
  std::string style;                             // required; "blur", else blocks
  std::string shape;                             // required; "oval"
  std::string color;                             // required; "black"
  float intensity = 0.0f;                        // required
  float blockSize = 0.0f;                        // required
  std::optional<std::vector<SceneAnnotationPoint>> freehandPoints;
  bool operator==(const SceneAnnotationBlur&) const = default;
};

struct SceneAnnotation {
  std::string id;                                // default empty
  std::optional<std::uint64_t> clipIndex;
  double startSec = 0.0;                         // required
  double endSec = 0.0;                           // required
  std::string kind;                              // required; "text", "image", "figure", "blur"
  std::optional<std::string> space;              // "frame"
  float x = 0.0f;                                // required
  float y = 0.0f;                                // required
  float w = 0.0f;                                // required
  float h = 0.0f;                                // required
  std::int32_t zIndex = 0;
  std::optional<SceneAnnotationText> text;
  std::optional<std::string> imagePath;
  std::optional<SceneAnnotationFigure> figure;
  std::optional<SceneAnnotationBlur> blur;
  bool operator==(const SceneAnnotation&) const = default;
};

// ---- Cursor and audio -------------------------------------------------------------------------

struct SceneCursorSprite {
  std::string path;                              // required
  float hotspotX = 0.0f;                         // required
  float hotspotY = 0.0f;                         // required
  std::optional<std::string> sculpt;             // "<theme>/<shape>"
  bool operator==(const SceneCursorSprite&) const = default;
};

struct SceneCursor {
  bool show = false;                             // required
  bool autoHide = false;
  float size = 0.0f;                             // required
  float smoothing = 0.0f;                        // required
  float motionBlur = 0.0f;                       // required
  float clickBounce = 0.0f;                      // required
  bool model3d = false;
  bool clickImpact = false;
  bool clipToBounds = false;                     // required
  std::string theme;                             // required
  // By cursor-type name (matched byte for byte); a repeated name keeps the later sprite.
  std::map<std::string, SceneCursorSprite> cursorSprites;
  bool operator==(const SceneCursor&) const = default;
};

struct SceneAudio {
  float gainDb = 0.0f;                           // master gain of the export's mix, dB
  bool operator==(const SceneAudio&) const = default;
};

enum class AudioTrackKind : std::uint8_t { Music = 0, Voiceover = 1 };

struct SceneAudioTrack {
  std::string path;                              // required
  double startSec = 0.0;                         // position on the output timeline
  float gainDb = 0.0f;
  double trimStartSec = 0.0;
  std::optional<double> trimEndSec;
  double fadeInSec = 0.0;
  double fadeOutSec = 0.0;
  AudioTrackKind kind = AudioTrackKind::Music;
  bool operator==(const SceneAudioTrack&) const = default;
};

// ---- Root -------------------------------------------------------------------------------------

struct SceneClip {
  std::string screenPath;                        // required
  std::string webcamPath;                        // required; blank or equal to screenPath: no webcam
  double sourceStartSec = 0.0;                   // required; the clip plays [start, end)
  double sourceEndSec = 0.0;                     // required
  double webcamOffsetSec = 0.0;                  // required; webcam frame for t is taken at t - offset
  bool hasAudio = false;
  bool operator==(const SceneClip&) const = default;
};

struct SceneOutput {
  std::uint32_t width = 0;                       // required, pixels
  std::uint32_t height = 0;                      // required, pixels
  std::optional<double> fps;                     // absent gives none; the array form needs element 2
  bool operator==(const SceneOutput&) const = default;
};

struct Scene {
  std::vector<SceneClip> clips;                                      // required
  SceneLayout layout;                                                // required
  SceneEffects effects;                                              // required
  SceneBackground background;                                        // required
  std::vector<SceneZoomRegion> zoomRegions;                          // required
  std::vector<SceneAnnotation> annotations;
  std::vector<SceneSpeedRegion> speedRegions;
  std::vector<SceneCameraFullscreenRegion> cameraFullscreenRegions;
  std::vector<SceneLayoutRegion> layoutRegions;
  SceneCursor cursor;                                                // required
  SceneAudio audio;
  std::vector<SceneAudioTrack> audioTracks;
  std::vector<std::optional<SceneCrop>> cropByClip;                  // entry k: clip k's crop
  std::optional<SceneWebcamEffect> webcamEffect;
  SceneOutput output;                                                // required

  // Not read from the document: the clip this scene was narrowed to (0 when freshly read).
  // Consumers take that clip's "clips" and "cropByClip" entries and speed regions by it, and only
  // when it lies inside the list.
  std::uint64_t activeClipIndex = 0;

  bool operator==(const Scene&) const = default;
};

// ---- Operations -------------------------------------------------------------------------------

// Reads a whole scene text (UTF-8, exactly one JSON value, then only blanks).
// On failure the error's message is the reader's English text followed by
// " at line L column C"; it has no causes. Nothing of a partly read scene survives.
// A file path holding a NUL character (a clip, image, sprite, audio track or model path) fails
// with "path holds a NUL character: <where>", e.g. "clips[0].screenPath".
platform::Result<Scene> parse_scene_json(std::string_view text);

// A deep copy equal to `scene` in every field, activeClipIndex included. Cannot fail.
Scene clone_scene(const Scene& scene);

// A deep copy narrowed to clip k over the source range [clipStart, clipEnd):
// - each timed list (zoom, speed, camera-full-screen and layout regions, annotations) keeps the
//   elements whose clipIndex is k, and those without clipIndex with endSec > clipStart and
//   startSec < clipEnd, in their order;
// - layoutByClip[k], when it exists and is not null, is merged into the layout;
// - activeClipIndex becomes k.
// k is not checked against the clip list. Cannot fail.
Scene scene_for_clip(const Scene& scene, std::uint64_t k, double clipStart, double clipEnd);

// The speed regions scene_for_clip keeps for clip k, in their order, without copying the rest of the
// scene.
std::vector<SceneSpeedRegion> clip_speed_regions(const Scene& scene, std::uint64_t k, double clipStart,
                                                 double clipEnd);

// A canonical text of every field of a scene, one "path = value" line each, in declared order
// (cursor sprites by name). Floats are written so that they read back exactly. Used by tools and
// tests to compare scenes.
std::string dump_scene(const Scene& scene);

}  // namespace skylume
