// Reading scene texts: values and defaults of every record, both JSON forms, and the exact error
// texts with their positions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compositor/src/scene/scene.hpp"
#include "tests/scene/scene_data.hpp"

using namespace skylume;

namespace {


const char* const kLayout =
    R"({"preset":"p","webcamSize":1,"webcamShape":"circle","webcamMirror":false,"webcamReactiveZoom":false})";
const char* const kEffects =
    R"({"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0})";
const char* const kBackground = R"({"kind":"color","color":"#000"})";
const char* const kCursor =
    R"({"show":true,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,"clipToBounds":false,"theme":"t"})";
const char* const kOutput = R"({"width":1920,"height":1080})";

// A scene object made of the seven required keys in declared order, with `key` given `value`
// (replacing its base value, or added before "output" for an optional key). `prefix` receives
// the length of the text before the value.
std::string scene_with(const std::string& key, const std::string& value, std::size_t* prefix) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"clips", "[]"},       {"layout", kLayout}, {"effects", kEffects},
      {"background", kBackground}, {"zoomRegions", "[]"}, {"cursor", kCursor},
      {"output", kOutput}};
  bool replaced = false;
  for (auto& e : entries) {
    if (e.first == key) {
      e.second = value;
      replaced = true;
    }
  }
  if (!replaced && !key.empty()) entries.insert(entries.end() - 1, {key, value});
  std::string text = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ",";
    text += "\"" + entries[i].first + "\":";
    if (entries[i].first == key && prefix) *prefix = text.size();
    text += entries[i].second;
  }
  text += "}";
  return text;
}

std::string scene_with(const std::string& key, const std::string& value) {
  return scene_with(key, value, nullptr);
}

Scene read_ok(const std::string& text) {
  auto r = parse_scene_json(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << "\n  in: " << text;
  return r ? *r : Scene{};
}

std::string read_error(const std::string& text) {
  auto r = parse_scene_json(text);
  if (r) return "(no error)";
  EXPECT_TRUE(r.error().causes().empty());
  return r.error().text();
}

std::string at(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

// ---- Whole documents ------------------------------------------------------------------------

TEST(SceneRead, ObjectAndArrayFormsOfAFullSceneAgree) {
  Scene o = read_ok(read_scene_data("full_object.json"));
  Scene a = read_ok(read_scene_data("full_array.json"));
  EXPECT_EQ(dump_scene(o), dump_scene(a));
  EXPECT_EQ(o, a);

  // A few values of each record, to be sure the dump compares something real.
  ASSERT_EQ(o.clips.size(), 2u);
  EXPECT_EQ(o.clips[0].webcamPath, "/rec/a-cam.mp4");
  EXPECT_EQ(o.clips[0].webcamOffsetSec, 0.25);
  EXPECT_TRUE(o.clips[0].hasAudio);
  EXPECT_FALSE(o.clips[1].hasAudio);
  EXPECT_EQ(o.layout.webcamSize, 0.3f);
  EXPECT_EQ(o.layout.webcamPosition, (WebcamPosition{0.8f, 0.75f}));
  EXPECT_EQ(o.layout.webcamCrop, (SceneCrop{0.1f, 0.1f, 0.8f, 0.8f}));
  EXPECT_FALSE(o.layout.screenRect);
  ASSERT_EQ(o.layout.layoutByClip.size(), 2u);
  EXPECT_FALSE(o.layout.layoutByClip[0]);
  EXPECT_EQ(o.layout.layoutByClip[1]->webcamShape, "square");
  EXPECT_EQ(o.effects.blur, 0.5f);
  EXPECT_EQ(o.effects.frame, FrameStyle::Laptop);
  EXPECT_EQ(o.effects.frameTheme, FrameTheme::Dark);
  EXPECT_FALSE(o.effects.depthOfField);
  ASSERT_TRUE(o.background.gradient());
  EXPECT_EQ(o.background.gradient()->angleDeg, 135.0f);
  EXPECT_EQ(o.background.gradient()->stops[1], "rgba(0,0,0,0.5)");
  EXPECT_EQ(o.background.gradient()->motion, BackgroundMotion::Aurora);
  ASSERT_EQ(o.zoomRegions.size(), 2u);
  EXPECT_EQ(o.zoomRegions[0].rotation, "iso");
  EXPECT_FALSE(o.zoomRegions[1].clipIndex);
  ASSERT_EQ(o.annotations.size(), 4u);
  EXPECT_EQ(o.annotations[0].text->content, "Bonjour \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(o.annotations[0].zIndex, -3);
  EXPECT_EQ(o.annotations[1].imagePath, "/img/logo.png");
  EXPECT_EQ(o.annotations[2].figure->strokeWidth, 4.0f);
  ASSERT_TRUE(o.annotations[3].blur->freehandPoints);
  EXPECT_EQ(o.annotations[3].blur->freehandPoints->at(0), (SceneAnnotationPoint{0.25f, 0.75f}));
  EXPECT_EQ(o.speedRegions[1].clipIndex, 0u);
  EXPECT_EQ(o.cameraFullscreenRegions[0].endSec, 5.0);
  EXPECT_EQ(o.layoutRegions[0].layout.screenRadiusFrac, 0.1f);
  ASSERT_EQ(o.cursor.cursorSprites.size(), 2u);
  EXPECT_EQ(o.cursor.cursorSprites.at("arrow").path, "/c/arrow.png");  // the later "arrow"
  EXPECT_EQ(o.cursor.cursorSprites.at("arrow").sculpt, "prism-glow/arrow");
  EXPECT_FALSE(o.cursor.cursorSprites.at("text").sculpt);
  EXPECT_EQ(o.audio.gainDb, -3.0f);
  EXPECT_EQ(o.audioTracks[0].trimEndSec, 30.0);
  EXPECT_EQ(o.audioTracks[1].kind, AudioTrackKind::Voiceover);
  EXPECT_FALSE(o.cropByClip[0]);
  ASSERT_TRUE(o.webcamEffect && o.webcamEffect->background);
  EXPECT_EQ(o.webcamEffect->background->image()->motion, BackgroundMotion::Drift);
  EXPECT_EQ(o.output.fps, 60.0);
  EXPECT_EQ(o.activeClipIndex, 0u);  // a key of that name is not read
}

TEST(SceneRead, RequiredKeysOnlyGiveTheDefaults) {
  Scene s = read_ok(read_scene_data("minimal.json"));
  EXPECT_TRUE(s.clips.empty());
  EXPECT_TRUE(s.annotations.empty());
  EXPECT_TRUE(s.speedRegions.empty());
  EXPECT_TRUE(s.cameraFullscreenRegions.empty());
  EXPECT_TRUE(s.layoutRegions.empty());
  EXPECT_TRUE(s.audioTracks.empty());
  EXPECT_TRUE(s.cropByClip.empty());
  EXPECT_EQ(s.audio.gainDb, 0.0f);
  EXPECT_FALSE(s.webcamEffect);
  EXPECT_FALSE(s.output.fps);
  EXPECT_EQ(s.activeClipIndex, 0u);
  // Layout defaults.
  EXPECT_FALSE(s.layout.webcamPosition);
  EXPECT_FALSE(s.layout.webcamAnchor);
  EXPECT_FALSE(s.layout.webcamCrop);
  EXPECT_FALSE(s.layout.webcamRect);
  EXPECT_FALSE(s.layout.screenRect);
  EXPECT_FALSE(s.layout.screenRadiusFrac);
  EXPECT_FALSE(s.layout.webcamRadiusFrac);
  EXPECT_FALSE(s.layout.screenCover);
  EXPECT_FALSE(s.layout.screenFollow);
  EXPECT_TRUE(s.layout.layoutByClip.empty());
  // Effects and cursor defaults.
  EXPECT_EQ(s.effects.frame, FrameStyle::None);
  EXPECT_EQ(s.effects.frameTheme, FrameTheme::Light);
  EXPECT_TRUE(s.effects.depthOfField);
  EXPECT_FALSE(s.cursor.autoHide);
  EXPECT_FALSE(s.cursor.model3d);
  EXPECT_FALSE(s.cursor.clickImpact);
  EXPECT_TRUE(s.cursor.cursorSprites.empty());

  // Blanks after the document are accepted, "output" may come first, keys in any order.
  read_ok(read_scene_data("minimal.json") + " \t\r\n ");
  read_ok(R"({"output":{"width":1,"height":2},"zoomRegions":[],"cursor":)" + std::string(kCursor) +
          R"(,"background":)" + kBackground + R"(,"effects":)" + kEffects + R"(,"layout":)" +
          kLayout + R"(,"clips":[]})");
}

// ---- Values and defaults, one record at a time ----------------------------------------------

TEST(SceneRead, RecordValues) {
  {
    SCOPED_TRACE("the array form of the scene, defaults between required positions");
    Scene s = read_ok("[[]," + std::string(kLayout) + "," + kEffects + "," + kBackground +
                      ",[],[],[],[],[]," + kCursor + ",{},[],[],null,[1,2,null]]");
    EXPECT_EQ(s.output.width, 1u);
    EXPECT_FALSE(s.output.fps);
  }
  {
    SCOPED_TRACE("layout array: six values, position null");
    Scene s = read_ok(scene_with("layout", R"(["p",1,"s",true,null,false])"));
    EXPECT_FALSE(s.layout.webcamPosition);
    EXPECT_TRUE(s.layout.webcamMirror);
    EXPECT_TRUE(s.layout.layoutByClip.empty());
  }
  {
    SCOPED_TRACE("layoutByClip entries and integers for floats");
    Scene s = read_ok(scene_with(
        "layout",
        R"({"preset":"p","webcamSize":2,"webcamShape":"s","webcamMirror":false,"webcamReactiveZoom":true,"webcamCrop":null,"layoutByClip":[null,{"screenRect":[0,0,1,1]}]})"));
    EXPECT_EQ(s.layout.webcamSize, 2.0f);
    ASSERT_EQ(s.layout.layoutByClip.size(), 2u);
    EXPECT_FALSE(s.layout.layoutByClip[0]);
    ResolvedClipLayout expect;
    expect.screenRect = {0, 0, 1, 1};
    EXPECT_EQ(s.layout.layoutByClip[1], expect);
  }
  {
    SCOPED_TRACE("effects: five numbers in the array form");
    Scene s = read_ok(scene_with("effects", "[0,0,0,0,0]"));
    EXPECT_EQ(s.effects.frame, FrameStyle::None);
    EXPECT_EQ(s.effects.frameTheme, FrameTheme::Light);
    EXPECT_TRUE(s.effects.depthOfField);
  }
  struct BlurCase {
    const char* value;
    float blur;
  };
  for (const BlurCase& c : {BlurCase{"true", 0.5f}, {"false", 0.0f}, {"7", 1.0f}, {"-3", 0.0f},
                            {"0.25", 0.25f}, {"1e-1", 0.1f}, {"1e300", 1.0f}, {"-1e300", 0.0f}}) {
    SCOPED_TRACE(std::string("blur ") + c.value);
    Scene s = read_ok(scene_with(
        "effects", std::string(R"({"padding":0,"blur":)") + c.value +
                       R"(,"shadow":0,"roundnessFrac":0,"motionBlur":0})"));
    EXPECT_EQ(s.effects.blur, c.blur);
  }
  struct FrameCase {
    const char* value;
    FrameStyle frame;
  };
  for (const FrameCase& c :
       {FrameCase{R"("window")", FrameStyle::Window}, {R"("laptop")", FrameStyle::Laptop},
        {R"("phone")", FrameStyle::Phone}, {R"("monitor")", FrameStyle::Monitor},
        {R"("window-light")", FrameStyle::WindowLight},
        {R"("window-dark")", FrameStyle::WindowDark}, {R"("LAPTOP")", FrameStyle::None},
        {R"("")", FrameStyle::None}, {R"("tablet")", FrameStyle::None},
        {R"({"phone":null})", FrameStyle::Phone}, {R"({ "oops" : null })", FrameStyle::None}}) {
    SCOPED_TRACE(std::string("frame ") + c.value);
    Scene s = read_ok(scene_with("effects", std::string("[0,0,0,0,0,") + c.value + "]"));
    EXPECT_EQ(s.effects.frame, c.frame);
  }
  for (const auto& [value, theme] : std::vector<std::pair<std::string, FrameTheme>>{
           {R"("light")", FrameTheme::Light},
           {R"("Light")", FrameTheme::Dark},
           {R"("dark")", FrameTheme::Dark},
           {R"("")", FrameTheme::Dark},
           {R"({"light":null})", FrameTheme::Light}}) {
    SCOPED_TRACE("frameTheme " + value);
    Scene s = read_ok(scene_with("effects", "[0,0,0,0,0,\"none\"," + value + "]"));
    EXPECT_EQ(s.effects.frameTheme, theme);
  }
  {
    SCOPED_TRACE("backgrounds");
    Scene s = read_ok(scene_with("background", R"({"color":"red","kind":"color"})"));
    EXPECT_EQ(s.background.color()->color, "red");
    s = read_ok(scene_with("background", R"({"kind":"gradient","angleDeg":45,"stops":[],"x":[1]})"));
    EXPECT_TRUE(s.background.gradient()->offsets.empty());
    EXPECT_EQ(s.background.gradient()->motion, BackgroundMotion::None);
    s = read_ok(scene_with("background", R"(["gradient",45,["#fff"]])"));
    EXPECT_EQ(s.background.gradient()->stops, std::vector<std::string>{"#fff"});
    s = read_ok(scene_with("background", R"(["image","a.png"])"));
    EXPECT_EQ(s.background.image()->path, "a.png");
  }
  for (const auto& [value, motion] : std::vector<std::pair<std::string, BackgroundMotion>>{
           {R"("drift")", BackgroundMotion::Drift},
           {R"("waves")", BackgroundMotion::Waves},
           {R"("Waves")", BackgroundMotion::None},
           {R"({"aurora":null})", BackgroundMotion::Aurora},
           {R"({"aurora":{}})", BackgroundMotion::Aurora},
           {R"({"spin":{}})", BackgroundMotion::None}}) {
    SCOPED_TRACE("motion " + value);
    Scene s = read_ok(scene_with("background", R"({"kind":"image","path":"p","motion":)" + value + "}"));
    EXPECT_EQ(s.background.image()->motion, motion);
  }
  {
    SCOPED_TRACE("webcam effect");
    for (const char* v : {R"({"mode":"blur"})", R"({"mode":"blur","background":null})",
                          R"(["blur"])", R"({"mode":"blur","modelPath":null})"}) {
      Scene s = read_ok(scene_with("webcamEffect", v));
      ASSERT_TRUE(s.webcamEffect) << v;
      EXPECT_EQ(*s.webcamEffect, (SceneWebcamEffect{"blur", 0.0f, std::nullopt, std::nullopt}));
    }
    EXPECT_FALSE(read_ok(scene_with("webcamEffect", "null")).webcamEffect);
  }
  {
    SCOPED_TRACE("timed regions");
    Scene s = read_ok(scene_with(
        "zoomRegions",
        R"([{"startSec":1,"endSec":2,"scale":2,"focusX":0.5,"focusY":0.5},["a",null,1,2,2,0.5,0.5,null,null],{"startSec":1,"endSec":2,"scale":2,"focusX":0.5,"focusY":0.5,"clipIndex":null,"focusMode":null,"rotation":null,"clipIndex ":7}])"));
    ASSERT_EQ(s.zoomRegions.size(), 3u);
    EXPECT_EQ(s.zoomRegions[0].id, "");
    EXPECT_FALSE(s.zoomRegions[0].clipIndex);
    EXPECT_FALSE(s.zoomRegions[0].focusMode);
    EXPECT_FALSE(s.zoomRegions[0].rotation);
    EXPECT_FALSE(s.zoomRegions[1].underTrim);
    EXPECT_FALSE(s.zoomRegions[1].hideCursor);
    EXPECT_FALSE(s.zoomRegions[2].clipIndex);
    s = read_ok(scene_with("speedRegions", R"([[null,1.5,2.5,2]])"));
    EXPECT_EQ(s.speedRegions[0].startSec, 1.5);
    s = read_ok(scene_with("cameraFullscreenRegions", "[[0,3,5]]"));
    EXPECT_EQ(s.cameraFullscreenRegions[0], (SceneCameraFullscreenRegion{0, 3, 5}));
    s = read_ok(scene_with("layoutRegions", R"([[null,0,1,[[0,0,1,1]]]])"));
    EXPECT_EQ(s.layoutRegions[0].layout.screenRect, (SceneRect{0, 0, 1, 1}));
    s = read_ok(scene_with("zoomRegions",
                           R"([{"startSec":1,"endSec":2,"scale":2,"focusX":0,"focusY":0,"clipIndex":18446744073709551615}])"));
    EXPECT_EQ(s.zoomRegions[0].clipIndex, 18446744073709551615ull);
  }
  {
    SCOPED_TRACE("annotations");
    Scene s = read_ok(scene_with(
        "annotations",
        R"([{"startSec":0,"endSec":1,"kind":"text","x":0.1,"y":0.1,"w":0.5,"h":0.2,"text":null,"figure":null,"blur":null,"imagePath":null,"space":null},["",null,0,1,"k",null,0,0,0,0],{"startSec":0,"endSec":1,"kind":"blur","x":0,"y":0,"w":1,"h":1,"zIndex":-2147483648,"text":["c","#fff","#000",0.5,"f","w","s","d","a"],"blur":["blur","rect","black",1,2]}])"));
    ASSERT_EQ(s.annotations.size(), 3u);
    EXPECT_EQ(s.annotations[0].id, "");
    EXPECT_FALSE(s.annotations[0].clipIndex || s.annotations[0].space || s.annotations[0].text ||
                 s.annotations[0].imagePath || s.annotations[0].figure || s.annotations[0].blur);
    EXPECT_EQ(s.annotations[1].zIndex, 0);
    EXPECT_EQ(s.annotations[2].zIndex, -2147483648);
    EXPECT_FALSE(s.annotations[2].text->verticalAlign);
    EXPECT_FALSE(s.annotations[2].text->animation);
    EXPECT_FALSE(s.annotations[2].blur->freehandPoints);
    s = read_ok(scene_with(
        "annotations",
        R"([{"startSec":0,"endSec":1,"kind":"blur","x":0,"y":0,"w":1,"h":1,"blur":{"style":"s","shape":"o","color":"c","intensity":1,"blockSize":1,"freehandPoints":[]}}])"));
    ASSERT_TRUE(s.annotations[0].blur->freehandPoints);
    EXPECT_TRUE(s.annotations[0].blur->freehandPoints->empty());
  }
  {
    SCOPED_TRACE("cursor, audio");
    Scene s = read_ok(scene_with("cursor", R"([true,false,1,0,0,0,false,false,true,"t"])"));
    EXPECT_TRUE(s.cursor.clipToBounds);
    EXPECT_TRUE(s.cursor.cursorSprites.empty());
    s = read_ok(scene_with("cursor",
                           R"([true,false,1,0,0,0,false,false,true,"t",{"arrow":["a.png",1,2]}])"));
    EXPECT_FALSE(s.cursor.cursorSprites.at("arrow").sculpt);
    EXPECT_EQ(read_ok(scene_with("audio", "[]")).audio.gainDb, 0.0f);
    EXPECT_EQ(read_ok(scene_with("audio", "{}")).audio.gainDb, 0.0f);
    EXPECT_EQ(read_ok(scene_with("audio", "[-6]")).audio.gainDb, -6.0f);
    s = read_ok(scene_with("audioTracks", R"([{"path":"a"},{"path":"b","kind":{"music":null},"trimEndSec":null}])"));
    EXPECT_EQ(s.audioTracks[0], (SceneAudioTrack{"a"}));
    EXPECT_EQ(s.audioTracks[1].kind, AudioTrackKind::Music);
    EXPECT_FALSE(s.audioTracks[1].trimEndSec);
    s = read_ok(scene_with("audioTracks", R"([["v",0,0,0,null,0,0,{"voiceover":null}]])"));
    EXPECT_EQ(s.audioTracks[0].kind, AudioTrackKind::Voiceover);
  }
  {
    SCOPED_TRACE("clips, crops, output");
    Scene s = read_ok(scene_with(
        "clips", R"([{"screenPath":"a","webcamPath":"","sourceStartSec":5,"sourceEndSec":1,"webcamOffsetSec":-1}])"));
    EXPECT_EQ(s.clips[0], (SceneClip{"a", "", 5, 1, -1, false}));
    s = read_ok(scene_with("cropByClip", R"([null,{"x":0,"y":0,"width":1,"height":0.5},null,null])"));
    ASSERT_EQ(s.cropByClip.size(), 4u);
    EXPECT_EQ(s.cropByClip[1], (SceneCrop{0, 0, 1, 0.5f}));
    EXPECT_FALSE(read_ok(scene_with("output", R"({"width":1,"height":2,"fps":null})")).output.fps);
    EXPECT_EQ(read_ok(scene_with("output", R"({"width":4294967295,"height":0,"fps":29.97})")).output.width,
              4294967295u);
  }
}

TEST(SceneRead, NumbersAreConvertedToTheFieldsWidth) {
  // f32 fields round to the nearest 32-bit float; beyond its range they become infinities.
  Scene s = read_ok(scene_with("audio", "[1e300]"));
  EXPECT_EQ(s.audio.gainDb, std::numeric_limits<float>::infinity());
  s = read_ok(scene_with("audio", "[-1e300]"));
  EXPECT_EQ(s.audio.gainDb, -std::numeric_limits<float>::infinity());
  s = read_ok(scene_with("audio", "[0.1]"));
  EXPECT_EQ(s.audio.gainDb, 0.1f);
  // f64 fields keep the 64-bit value; large integers go to the nearest double.
  s = read_ok(scene_with("output", R"({"width":1,"height":1,"fps":0.1})"));
  EXPECT_EQ(*s.output.fps, 0.1);
  s = read_ok(scene_with("output", R"({"width":1,"height":1,"fps":18446744073709551615})"));
  EXPECT_EQ(*s.output.fps, 18446744073709551615.0);
  s = read_ok(scene_with("output", R"({"width":1,"height":1,"fps":-9223372036854775808})"));
  EXPECT_EQ(*s.output.fps, -9223372036854775808.0);
}

// ---- Errors ---------------------------------------------------------------------------------

TEST(SceneReadErrors, Documents) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string min = read_scene_data("minimal.json").substr(0, read_scene_data("minimal.json").find_last_of('}') + 1);
  std::string fifteen = "[[]," + std::string(kLayout) + "," + kEffects + "," + kBackground +
                        ",[],[],[],[],[]," + kCursor + ",{},[],[],null," + kOutput;
  std::string seven = "[[]," + std::string(kLayout) + "," + kEffects + "," + kBackground + ",[],[],[]]";
  std::string ten = "[[]," + std::string(kLayout) + "," + kEffects + "," + kBackground + ",[],[],[],[],[]," + kCursor + "]";
  const Case cases[] = {
      {"", "EOF while parsing a value" + at(1, 0)},
      {"   ", "EOF while parsing a value" + at(1, 3)},
      {"{}", "missing field `clips`" + at(1, 2)},
      {R"({"clips":[],"clips":[]})", "duplicate field `clips`" + at(1, 19)},
      {R"({"clips":[] ,"clips" :[]})", "duplicate field `clips`" + at(1, 21)},
      {min + " x", "trailing characters" + at(1, min.size() + 2)},
      {min + "\n\n  x", "trailing characters" + at(3, 3)},
      {min + "{}", "trailing characters" + at(1, min.size() + 1)},
      {"null", "invalid type: null, expected struct Scene" + at(1, 4)},
      {"\"scene\"", "invalid type: string \"scene\", expected struct Scene" + at(1, 7)},
      {"7", "invalid type: integer `7`, expected struct Scene" + at(1, 1)},
      {seven, "invalid length 9, expected struct Scene with 15 elements" + at(1, seven.size())},
      {ten, "invalid length 14, expected struct Scene with 15 elements" + at(1, ten.size())},
      {"[]", "invalid length 0, expected struct Scene with 15 elements" + at(1, 2)},
      {fifteen + ",[]]", "trailing characters" + at(1, fifteen.size() + 2)},
      {fifteen + ", ]", "trailing comma" + at(1, fifteen.size() + 3)},
      {fifteen + " x", "trailing characters" + at(1, fifteen.size() + 2)},
      {fifteen, "EOF while parsing a list" + at(1, fifteen.size())},
      {R"({"layout":{})", "missing field `preset`" + at(1, 12)},
      {R"({"clips":[],"layout":)" + std::string(kLayout) + R"(,"effects":)" + kEffects + "}",
       "missing field `background`" + at(1, 21 + std::string(kLayout).size() + 11 + std::string(kEffects).size() + 1)},
      // Positions: line feeds start lines, a CR is one column, UTF-8 bytes count one each.
      {"{\r\n\"clips\":nul}", "expected ident" + at(2, 12)},
      {"{\"\xC3\xA9\":1,\n \"clips\": 5}", "invalid type: integer `5`, expected a sequence" + at(2, 11)},
      {"{\"\xC3\xA9\": tru}", "expected ident" + at(1, 11)},
      {"{\"x\":1,\r \"clips\": 5}", "invalid type: integer `5`, expected a sequence" + at(1, 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(SceneReadErrors, RecordTable) {
  // key, value, error message; the error stands just past the first occurrence of `upto` in the
  // value (at the value's start when `upto` is empty; past the whole value when it is "$").
  struct Case {
    std::string key;
    std::string value;
    std::string message;
    std::string upto;
  };
  const std::string deep_unknown = "{\"kind\":\"color\",\"color\":\"x\",\"deep\":" +
                                   std::string(500, '[') + std::string(500, ']') + "}";
  const std::string cases_deep_prefix = "{\"kind\":\"color\",\"color\":\"x\",\"deep\":" + std::string(126, '[');
  const std::vector<Case> cases = {
      // Scene fields
      {"clips", "null", "invalid type: null, expected a sequence", "null"},
      {"clips", "{}", "invalid type: map, expected a sequence", ""},
      {"annotations", "null", "invalid type: null, expected a sequence", "null"},
      {"audio", "null", "invalid type: null, expected struct SceneAudio", "null"},
      {"audio", "[0,1]", "trailing characters", "[0,1"},
      {"audio", R"({"gainDb":"x"})", "invalid type: string \"x\", expected f32", R"("x")"},
      {"cropByClip", "null", "invalid type: null, expected a sequence", "null"},
      {"cropByClip", "[5]", "invalid type: integer `5`, expected struct SceneCrop", "5"},
      {"webcamEffect", "5", "invalid type: integer `5`, expected struct SceneWebcamEffect", "5"},
      // SceneClip
      {"clips", "[null]", "invalid type: null, expected struct SceneClip", "null"},
      {"clips", R"([["a","b",0,1]])", "invalid length 4, expected struct SceneClip with 6 elements", "1]"},
      {"clips", R"([["a","b",0,1,0,true,1]])", "trailing characters", "true,1"},
      {"clips", R"([{"screenPath":"a","webcamPath":"b","sourceStartSec":0,"sourceEndSec":1}])",
       "missing field `webcamOffsetSec`", "}"},
      {"clips", R"([{"screenPath":"a","webcamPath":"b","sourceStartSec":0,"sourceEndSec":1,"webcamOffsetSec":0,"hasAudio":null}])",
       "invalid type: null, expected a boolean", "null"},
      {"clips", R"([{"screenPath":1}])", "invalid type: integer `1`, expected a string", ":1"},
      {"clips", R"([{"sourceStartSec":true}])", "invalid type: boolean `true`, expected f64", "true"},
      {"clips", R"([{"sourceStartSec":1e400}])", "number out of range", "1e400"},
      // SceneOutput
      {"output", "[1920,1080]", "invalid length 2, expected struct SceneOutput with 3 elements", "]"},
      {"output", R"({"width":1920.0,"height":1})", "invalid type: floating point `1920.0`, expected u32", "1920.0"},
      {"output", R"({"width":1e3,"height":1})", "invalid type: floating point `1000.0`, expected u32", "1e3"},
      {"output", R"({"width":-0,"height":1})", "invalid type: floating point `-0.0`, expected u32", "-0"},
      {"output", R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32", "-1"},
      {"output", R"({"width":4294967296,"height":1})", "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"output", R"({"width":"1920","height":1})", "invalid type: string \"1920\", expected u32", R"("1920")"},
      {"output", R"({"width":1,"height":2,"fps":"x"})", "invalid type: string \"x\", expected f64", R"("x")"},
      {"output", R"({"width":1})", "missing field `height`", "}"},
      // SceneLayout, ResolvedClipLayout, SceneRect, SceneCrop, WebcamPosition
      {"layout", R"({"preset":"p","webcamSize":1,"webcamShape":"c","webcamMirror":false})",
       "missing field `webcamReactiveZoom`", "$"},
      {"layout", R"({"webcamShape":"c","webcamMirror":false})", "missing field `preset`", "$"},
      {"layout", R"({"Preset":"p","webcamSize":1,"webcamShape":"c","webcamMirror":false,"webcamReactiveZoom":false})",
       "missing field `preset`", "$"},
      {"layout", R"(["p",1,"c",false])", "invalid length 4, expected struct SceneLayout with 15 elements", "$"},
      {"layout", R"(["p",1,"c",false,null])", "invalid length 5, expected struct SceneLayout with 15 elements", "$"},
      {"layout", R"({"webcamAnchor":null, "webcamAnchor" :"x"})", "duplicate field `webcamAnchor`", R"(, "webcamAnchor" )"},
      {"layout", R"({"layoutByClip":null})", "invalid type: null, expected a sequence", "null"},
      {"layout", R"({"layoutByClip":[{}]})", "missing field `screenRect`", "{}"},
      {"layout", R"({"layoutByClip":[{"screenRect":null}]})", "invalid type: null, expected struct SceneRect", "null"},
      {"layout", R"({"screenRect":[0,0,1]})", "invalid length 3, expected struct SceneRect with 4 elements", "1]"},
      {"layout", R"({"webcamRect":{"x":0,"y":0,"width":1}})", "missing field `height`", "1}"},
      {"layout", R"({"webcamCrop":[0,0,1,1,1]})", "trailing characters", "[0,0,1,1,1"},
      {"layout", R"({"webcamPosition":{"cx":0.5}})", "missing field `cy`", "0.5}"},
      {"layout", R"({"webcamPosition":{"cx":0.5,"cy":null}})", "invalid type: null, expected f32", "null"},
      {"layout", R"({"webcamSize":null})", "invalid type: null, expected f32", "null"},
      // SceneEffects and the blur value
      {"effects", "[0,0,0,0]", "invalid length 4, expected struct SceneEffects with 8 elements", "$"},
      {"effects", "null", "invalid type: null, expected struct SceneEffects", "null"},
      {"effects", R"({"padding":0,"blur":"0.5" ,"shadow":0,"roundnessFrac":0,"motionBlur":0})",
       "data did not match any variant of untagged enum Blur", R"("0.5" )"},
      {"effects", R"({"padding":0,"shadow":0,"roundnessFrac":0,"motionBlur":0,"blur":null})",
       "data did not match any variant of untagged enum Blur", "$"},
      {"effects", R"([0, [0] , 0,0,0])", "data did not match any variant of untagged enum Blur", "[0] , "},
      {"effects", R"([0, {} ])", "data did not match any variant of untagged enum Blur", "$"},
      {"effects", R"({"padding":0,"blur":[[1]],"shadow":0})", "data did not match any variant of untagged enum Blur", "[[1]]"},
      {"effects", "[0,0,0,0,0,{\"phone\":1}]", "invalid type: integer `1`, expected unit", "1"},
      {"effects", "[0,0,0,0,0,null]", "expected value", "n"},
      {"effects", "[0,0,0,0,0,5]", "expected value", "5"},
      {"effects", "[0,0,0,0,0,true]", "expected value", "t"},
      {"effects", "[0,0,0,0,0,{}]", "expected value", "{}"},
      {"effects", "[0,0,0,0,0,{\"a\":null,\"b\":null}]", "expected value", "null,"},
      {"effects", "[0,0,0,0,0,\"none\",null]", "expected value", "\"none\",n"},
      {"effects", R"({"padding":0,"blur":0,"shadow":0,"roundnessFrac":0,"motionBlur":0,"depthOfField":1})",
       "invalid type: integer `1`, expected a boolean", ":1"},
      // SceneBackground
      {"background", R"({"kind":"color"})", "missing field `color`", "$"},
      {"background", R"({"kind":"Color","color":"x"})",
       "unknown variant `Color`, expected one of `color`, `gradient`, `image`", R"("Color")"},
      {"background", R"({"color":"x"})", "missing field `kind`", "$"},
      {"background", R"({"kind":"color","kind" :"color"})", "duplicate field `kind`", R"(,"kind" )"},
      {"background", R"("red")", "invalid type: string \"red\", expected internally tagged enum SceneBackground", "$"},
      {"background", "null", "invalid type: null, expected internally tagged enum SceneBackground", "$"},
      {"background", R"({"kind":5})", "invalid type: integer `5`, expected variant identifier", "5"},
      {"background", R"({"kind":null})", "invalid type: null, expected variant identifier", "null"},
      {"background", R"(["image"])", "invalid length 0, expected struct variant SceneBackground::Image with 2 elements", "$"},
      {"background", R"(["gradient",1])", "invalid length 1, expected struct variant SceneBackground::Gradient with 4 elements", "$"},
      {"background", R"(["color"])", "invalid length 0, expected struct variant SceneBackground::Color with 1 element", "$"},
      {"background", R"(["color","x",1])", "invalid length 2, expected 1 element in sequence", "$"},
      {"background", R"(["image","x","drift",1,2])", "invalid length 4, expected 2 elements in sequence", "$"},
      {"background", "[]", "missing field `kind`", "$"},
      {"background", R"({"kind":"color","color":"x","color":"y"})", "duplicate field `color`", "$"},
      {"background", R"({"kind":"color","color":5})", "invalid type: integer `5`, expected a string", "$"},
      {"background", R"({"kind":"gradient"})", "missing field `angleDeg`", "$"},
      {"background", R"({"kind":"gradient","angleDeg":1})", "missing field `stops`", "$"},
      {"background", R"({"kind":"gradient","angleDeg":"1","stops":[]})", "invalid type: string \"1\", expected f32", "$"},
      {"background", R"({"kind":"gradient","angleDeg":1,"stops":"x"})", "invalid type: string \"x\", expected a sequence", "$"},
      {"background", R"({"kind":"gradient","angleDeg":1,"stops":[1]})", "invalid type: integer `1`, expected a string", "$"},
      {"background", R"({"kind":"gradient","angleDeg":1,"stops":[],"offsets":[null]})", "invalid type: null, expected f32", "$"},
      {"background", R"({"kind":"image","path":"p","motion":5})", "invalid type: integer `5`, expected string or map", "$"},
      {"background", R"({"kind":"image","path":"p","motion":null})", "invalid type: null, expected string or map", "$"},
      {"background", R"({"kind":"image","path":"p","motion":[]})", "invalid type: sequence, expected string or map", "$"},
      {"background", R"({"kind":"image","path":"p","motion":{}})", "invalid value: map, expected map with a single key", "$"},
      {"background", R"({"kind":"image","path":"p","motion":{"a":null,"b":null}})", "invalid value: map, expected map with a single key", "$"},
      {"background", R"({"kind":"image","path":"p","motion":{"waves":1}})", "invalid type: integer `1`, expected unit", "$"},
      {"background", R"({"kind":"image","path":"p","motion":{"waves":{"a":1}}})", "invalid type: map, expected unit", "$"},
      {"background", R"({"kind":"image","path":"p","motion":{"waves":[]}})", "invalid type: sequence, expected unit", "$"},
      {"background", R"({"kind":"color","color":"x","deep":[1,}})", "expected value", ",}"},
      {"background", deep_unknown, "recursion limit exceeded", cases_deep_prefix},
      // SceneWebcamEffect
      {"webcamEffect", "{}", "missing field `mode`", "$"},
      {"webcamEffect", "[]", "invalid length 0, expected struct SceneWebcamEffect with 4 elements", "$"},
      {"webcamEffect", R"({"mode":"custom","background":{"kind":"color"}})", "missing field `color`", "$"},
      {"webcamEffect", R"(["custom",0,{"kind":"color"} , null])", "missing field `color`", R"(} , )"},
      {"webcamEffect", R"({"mode":"custom","background":{"kind":"paint"}})",
       "unknown variant `paint`, expected one of `color`, `gradient`, `image`", R"("paint")"},
      {"webcamEffect", R"({"mode":null})", "invalid type: null, expected a string", "null"},
      // Timed regions
      {"zoomRegions", "null", "invalid type: null, expected a sequence", "null"},
      {"zoomRegions", "[null]", "invalid type: null, expected struct SceneZoomRegion", "null"},
      {"zoomRegions", "[[]]", "invalid length 2, expected struct SceneZoomRegion with 11 elements", "[]"},
      {"zoomRegions", R"([["a",null,1.0,2.0]])", "invalid length 4, expected struct SceneZoomRegion with 11 elements", "2.0]"},
      {"zoomRegions", R"([["a",null,1,2,2,0.5,0.5,null]])", "invalid length 8, expected struct SceneZoomRegion with 11 elements", "null]"},
      {"zoomRegions", R"([{"endSec":2,"focusX":0.5,"focusY":0.5}])", "missing field `startSec`", "}"},
      {"zoomRegions", R"([{"startSec":1,"endSec":2,"focusX":0.5,"focusY":0.5}])", "missing field `scale`", "}"},
      {"zoomRegions", R"([{"clipIndex":2.0}])", "invalid type: floating point `2.0`, expected usize", "2.0"},
      {"zoomRegions", R"([{"clipIndex":-1}])", "invalid value: integer `-1`, expected usize", "-1"},
      {"zoomRegions", R"([{"clipIndex":18446744073709551616}])", "invalid type: floating point `1.8446744073709552e19`, expected usize", "18446744073709551616"},
      {"zoomRegions", R"([{"id":null}])", "invalid type: null, expected a string", "null"},
      {"zoomRegions", R"([{"scale":2,"scale":2}])", "duplicate field `scale`", R"(,"scale")"},
      {"zoomRegions", R"([{"rotation":null,"rotation":"iso"}])", "duplicate field `rotation`", R"(,"rotation")"},
      {"speedRegions", "[[]]", "invalid length 1, expected struct SceneSpeedRegion with 4 elements", "[]"},
      {"speedRegions", "[[1.5,2.5,2]]", "invalid type: floating point `1.5`, expected usize", "1.5"},
      {"speedRegions", R"([{"startSec":1,"endSec":2}])", "missing field `speed`", "}"},
      {"cameraFullscreenRegions", "[[]]", "invalid length 1, expected struct SceneCameraFullscreenRegion with 3 elements", "[]"},
      {"cameraFullscreenRegions", "[[0,1,2,3]]", "trailing characters", "[0,1,2,3"},
      {"layoutRegions", R"([{"startSec":0,"endSec":1,"layout":null}])", "invalid type: null, expected struct ResolvedClipLayout", "null"},
      {"layoutRegions", R"([{"startSec":0,"endSec":1}])", "missing field `layout`", "}"},
      {"layoutRegions", "[[null,0,1,[]]]", "invalid length 0, expected struct ResolvedClipLayout with 6 elements", "[]"},
      // Annotations
      {"annotations", "[[]]", "invalid length 2, expected struct SceneAnnotation with 15 elements", "[]"},
      {"annotations", "[5]", "invalid type: integer `5`, expected struct SceneAnnotation", "5"},
      {"annotations", R"([{"startSec":0,"endSec":1,"y":0,"w":0,"h":0}])", "missing field `kind`", "}"},
      {"annotations", R"([{"kind":"k","x":0,"y":0,"w":0,"h":0}])", "missing field `startSec`", "}"},
      {"annotations", R"([{"kind":null}])", "invalid type: null, expected a string", "null"},
      {"annotations", R"([{"zIndex":1.5}])", "invalid type: floating point `1.5`, expected i32", "1.5"},
      {"annotations", R"([{"zIndex":2147483648}])", "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {"annotations", R"([{"zIndex":-2147483649}])", "invalid value: integer `-2147483649`, expected i32", "-2147483649"},
      {"annotations", R"([{"x":0,"x":0}])", "duplicate field `x`", R"(,"x")"},
      {"annotations", R"([{"text":[]}])", "invalid length 0, expected struct SceneAnnotationText with 11 elements", "[]"},
      {"annotations", R"([{"text":["c","#fff","#000",0.5,"f","w","s","d"]}])",
       "invalid length 8, expected struct SceneAnnotationText with 11 elements", "\"d\"]"},
      {"annotations", R"([{"text":{"content":"c","color":"#fff","backgroundColor":"#000","fontSizeRel":0.5,"fontFamily":"f","fontWeight":"w","fontStyle":"s","textDecoration":"d"}}])",
       "missing field `textAlign`", "\"d\"}"},
      {"annotations", R"([{"text":5}])", "invalid type: integer `5`, expected struct SceneAnnotationText", "5"},
      {"annotations", R"([{"figure":"up"}])", "invalid type: string \"up\", expected struct SceneAnnotationFigure", "\"up\""},
      {"annotations", R"([{"figure":{"direction":"up","color":"red"}}])", "missing field `strokeWidth`", "\"red\"}"},
      {"annotations", R"([{"blur":["blur","oval","black",1]}])", "invalid length 4, expected struct SceneAnnotationBlur with 6 elements", "1]"},
      {"annotations", R"([{"blur":{"freehandPoints":5}}])", "invalid type: integer `5`, expected a sequence", "5"},
      {"annotations", R"([{"blur":{"freehandPoints":[null]}}])", "invalid type: null, expected struct SceneAnnotationPoint", "null"},
      {"annotations", R"([{"blur":{"freehandPoints":[{"x":1}]}}])", "missing field `y`", "1}"},
      {"annotations", R"([{"blur":{"freehandPoints":[[1]]}}])", "invalid length 1, expected struct SceneAnnotationPoint with 2 elements", "[1]"},
      // Cursor and audio
      {"cursor", "[true]", "invalid length 2, expected struct SceneCursor with 11 elements", "$"},
      {"cursor", "[true,false,1,0,0,0]", "invalid length 8, expected struct SceneCursor with 11 elements", "$"},
      {"cursor", R"({"autoHide":true,"size":1})", "missing field `show`", "$"},
      {"cursor", R"({"cursorSprites":null})", "invalid type: null, expected a map", "null"},
      {"cursor", R"({"cursorSprites":[]})", "invalid type: sequence, expected a map", R"({"cursorSprites":)"},
      {"cursor", R"({"cursorSprites":{"arrow":null}})", "invalid type: null, expected struct SceneCursorSprite", "null"},
      {"cursor", R"({"cursorSprites":{"arrow":["p",1]}})", "invalid length 2, expected struct SceneCursorSprite with 4 elements", "1]"},
      {"cursor", R"({"cursorSprites":{"arrow":{"path":"p","hotspotX":1}}})", "missing field `hotspotY`", "1}"},
      {"cursor", R"({"cursorSprites":{"arrow":{"sculpt":null,"sculpt":"x"}}})", "duplicate field `sculpt`", R"(,"sculpt")"},
      {"cursor", R"({"cursorSprites":{"arrow" 1}})", "expected `:`", "arrow\" 1"},
      {"cursor", R"({"cursorSprites":{5:1}})", "key must be a string", "5"},
      {"cursor", R"({"theme":5})", "invalid type: integer `5`, expected a string", "5"},
      {"audioTracks", "[null]", "invalid type: null, expected struct SceneAudioTrack", "null"},
      {"audioTracks", "[[]]", "invalid length 0, expected struct SceneAudioTrack with 8 elements", "[]"},
      {"audioTracks", R"([{"startSec":1}])", "missing field `path`", "}"},
      {"audioTracks", R"([{"path":"a","kind":"podcast"}])", "unknown variant `podcast`, expected `music` or `voiceover`", "\"podcast\""},
      {"audioTracks", R"([{"path":"a","kind":"Music"}])", "unknown variant `Music`, expected `music` or `voiceover`", "\"Music\""},
      {"audioTracks", R"([{"path":"a","kind":{"voiceover":1}}])", "invalid type: integer `1`, expected unit", "1"},
      {"audioTracks", R"([{"path":"a","kind":{"solo":null}}])", "unknown variant `solo`, expected `music` or `voiceover`", "\"solo\""},
      {"audioTracks", R"([{"path":"a","kind":5}])", "expected value", "5"},
      {"audioTracks", R"([{"path":"a","kind":null}])", "expected value", R"("kind":n)"},
      {"audioTracks", R"([{"path":"a","trimEndSec":null,"trimEndSec":1}])", "duplicate field `trimEndSec`", R"(null,"trimEndSec")"},
  };
  for (const Case& c : cases) {
    std::size_t prefix = 0;
    const std::string text = scene_with(c.key, c.value, &prefix);
    std::size_t offset = 0;
    if (c.upto == "$") {
      offset = c.value.size();
    } else if (!c.upto.empty()) {
      const auto found = c.value.find(c.upto);
      ASSERT_NE(found, std::string::npos) << c.upto;
      offset = found + c.upto.size();
    }
    SCOPED_TRACE(c.key + ": " + c.value.substr(0, 200));
    EXPECT_EQ(read_error(text), c.message + at(1, prefix + offset));
  }
}

TEST(SceneReadErrors, NestingLimit) {
  // An unknown key's value is skipped however deep it nests.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  read_ok(scene_with("unknownKey", deep));
  read_ok(scene_with("unknownKey", "{\"a\":" + deep + "}"));

  // Held values count: the background is level 2, so its 126th nested array is level 128.
  std::string ok = "{\"kind\":\"color\",\"color\":\"x\",\"d\":" + std::string(125, '[') +
                   std::string(125, ']') + "}";
  read_ok(scene_with("background", ok));

  // The blur value is held too: effects is level 2, its 126th nested array level 128.
  std::size_t prefix = 0;
  std::string effects = "[0," + std::string(126, '[') + std::string(126, ']') + ",0,0,0]";
  std::string text = scene_with("effects", effects, &prefix);
  EXPECT_EQ(read_error(text), "recursion limit exceeded" + at(1, prefix + 3 + 126));
  effects = "[0," + std::string(125, '[') + std::string(125, ']') + ",0,0,0]";
  text = scene_with("effects", effects, &prefix);
  EXPECT_EQ(read_error(text),
            "data did not match any variant of untagged enum Blur" +
                at(1, prefix + 3 + 250 + 1));
}

TEST(SceneReadErrors, FilePathsHoldingANulAreRefused) {
  // The openers see a C string: "keep.png\u0000.mp4" would open keep.png.
  const std::string clip = R"({"screenPath":"a.mp4","webcamPath":"","sourceStartSec":0,"sourceEndSec":1,"webcamOffsetSec":0})";
  const std::string nul_clip = R"({"screenPath":"a.mp4","webcamPath":"w\u0000.mp4","sourceStartSec":0,"sourceEndSec":1,"webcamOffsetSec":0})";
  const std::string cursor_with_sprite =
      R"({"show":true,"size":1,"smoothing":0,"motionBlur":0,"clickBounce":0,"clipToBounds":false,"theme":"t",)"
      R"("cursorSprites":{"arrow":{"path":"s.png\u0000","hotspotX":0,"hotspotY":0}}})";
  const struct {
    std::string key, value, where;
  } cases[] = {
      {"clips", "[" + clip + "," + R"({"screenPath":"b\u0000.mp4","webcamPath":"","sourceStartSec":0,"sourceEndSec":1,"webcamOffsetSec":0}])",
       "clips[1].screenPath"},
      {"clips", "[" + nul_clip + "]", "clips[0].webcamPath"},
      {"background", R"({"kind":"image","path":"bg.png\u0000.jpg"})", "background.path"},
      {"annotations", R"([{"id":"a","startSec":0,"endSec":1,"kind":"image","x":0,"y":0,"w":1,"h":1,"imagePath":"i\u0000"}])",
       "annotations[0].imagePath"},
      {"cursor", cursor_with_sprite, "cursor.cursorSprites.arrow.path"},
      {"audioTracks", R"([{"path":"m.wav"},{"path":"\u0000"}])", "audioTracks[1].path"},
      {"webcamEffect", R"({"mode":"blur","modelPath":"m.onnx\u0000"})", "webcamEffect.modelPath"},
      {"webcamEffect", R"({"mode":"custom","background":{"kind":"image","path":"\u0000x"}})",
       "webcamEffect.background.path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(read_error(scene_with(c.key, c.value)), "path holds a NUL character: " + c.where);
  }
  // The same texts without the NUL read.
  (void)read_ok(scene_with("clips", "[" + clip + "]"));
  (void)read_ok(scene_with("audioTracks", R"([{"path":"m.wav"}])"));
}
