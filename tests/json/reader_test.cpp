// The reader's accepted input, error texts and positions, as one table of (input, exact text).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/json/schema.hpp"

namespace {

namespace json = platform::json;

std::string read_doc(std::string_view text) {
  auto r = json::parse<schema::Doc>(text);
  return r ? std::string("ok") : r.error().text();
}

std::string read_generic(std::string_view text) {
  auto r = json::parse_value(text);
  return r ? std::string("ok") : r.error().text();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the exact error text
};

// Doc fields in declared order: clips, output, audioTracks, cropByClip, effects, background,
// cursorSprites, zIndex, clipIndex, extra.
const std::string kHead = R"({"clips":[],"output":[1,2,null],)";  // 32 bytes

TEST(JsonReader, ErrorTable) {
  const std::vector<Case> cases = {
      // Empty text and whitespace only.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      // Missing, duplicate and misplaced keys.
      {"{}", "missing field `clips` at line 1 column 2"},
      {R"({"clips":[],"clips":[])", "duplicate field `clips` at line 1 column 19"},
      {R"({"clips" :[],"clips" :[]})", "duplicate field `clips` at line 1 column 21"},
      {R"({"Clips":[],"output":[1,2,null]})", "missing field `clips` at line 1 column 32"},
      {R"({"output":{"width":1,"height":2},"clips":[]})", "ok"},
      // Positions: CR is an ordinary byte, line feeds start lines, UTF-8 counts bytes.
      {"{\"clips\":[],\r\"clips\":1}", "duplicate field `clips` at line 1 column 20"},
      {"{\r\n\"clips\":[],\r\n\"output\":[1,2]}",
       "invalid length 2, expected struct SceneOutput with 3 elements at line 3 column 14"},
      {"{\"\xc3\xa9\":1,\"clips\":[],\"clips\":1}", "duplicate field `clips` at line 1 column 26"},
      {"{\"clips\":[],\n\"output\":[1,2,null]}\n\n x", "trailing characters at line 4 column 2"},
      {R"({"clips":[],"output":[1,2,null]} x)", "trailing characters at line 1 column 34"},
      {"{\"clips\":[],\"output\":[1,2,null]} \t\r\n ", "ok"},
      // Syntax errors, each at its byte (or the end).
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"clips")", "EOF while parsing an object at line 1 column 8"},
      {R"({"clips":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"clips" 1})", "expected `:` at line 1 column 10"},
      {R"({"clips":[] "output"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"extra":[1 2]})", "expected `,` or `]` at line 1 column 13"},
      {R"({"extra":tru})", "expected ident at line 1 column 13"},
      {R"({"extra":nul)", "EOF while parsing a value at line 1 column 12"},
      {R"({"extra":x})", "expected value at line 1 column 10"},
      {R"({"extra":"a\qb"})", "invalid escape at line 1 column 13"},
      {R"({"extra":01})", "invalid number at line 1 column 11"},
      {R"({"extra":-})", "invalid number at line 1 column 11"},
      {R"({"extra":1.})", "invalid number at line 1 column 12"},
      {R"({"extra":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"extra":1e+})", "invalid number at line 1 column 13"},
      {R"({"extra":1e400})", "number out of range at line 1 column 14"},
      {R"({"extra":1e-400,"clips":[],"output":[1,2,null]})", "ok"},
      {R"({"extra":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"extra":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"extra":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"extra":"\ud83d\ude00","clips":[],"output":[1,2,null]})", "ok"},
      {R"({"extra":"\u12x4"})", "invalid escape at line 1 column 15"},
      {"{\"extra\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"extra\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"extra":"abc)", "EOF while parsing a string at line 1 column 13"},
      {"{\"extra\":\"\x80\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"extra":[1,]})", "trailing comma at line 1 column 13"},
      {R"({"extra":{"a":1,}})", "trailing comma at line 1 column 17"},
      {R"({"extra":{1:2}})", "key must be a string at line 1 column 11"},
      {R"({"clips":[],})", "trailing comma at line 1 column 13"},
      {R"({,"clips":[]})", "key must be a string at line 1 column 2"},
      // Wrong JSON kinds: scalars read whole (position just past), brackets before the bracket.
      {R"({"clips":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"clips":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"clips":[null]})", "invalid type: null, expected struct SceneClip at line 1 column 14"},
      {R"({"clips":[1 2]})", "invalid type: integer `1`, expected struct SceneClip at line 1 column 11"},
      {R"({"clips":"a\"b"})", "invalid type: string \"a\\\"b\", expected a sequence at line 1 column 15"},
      {R"({"clips":"a\"b)", "EOF while parsing a string at line 1 column 14"},
      {R"({"clips":[],"output":true})", "invalid type: boolean `true`, expected struct SceneOutput at line 1 column 25"},
      {R"({"clips":[],"output":{"width":1.0}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 33"},
      {R"({"clips":[],"output":{"width":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"clips":[],"output":{"width":"x"}})", "invalid type: string \"x\", expected u32 at line 1 column 33"},
      {R"({"clips":[],"output":{"width":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"clips":[],"output":{"width":4294967295,"height":0,"fps":null}})", "ok"},
      // Missing fields at the record's closing bracket; inner records before outer.
      {R"({"clips":[],"output":{"width":1}})", "missing field `height` at line 1 column 32"},
      {R"({"output":{"width":1},"clips":null})", "missing field `height` at line 1 column 21"},
      {R"({"output":[1,2,null] x)", "expected `,` or `}` at line 1 column 22"},
      {R"({"clips":[],"clips":[],)", "duplicate field `clips` at line 1 column 19"},
      // The array form: defaults fill in, required fields fail with their index.
      {R"({"clips":[],"output":[1,2]})", "invalid length 2, expected struct SceneOutput with 3 elements at line 1 column 26"},
      {R"({"clips":[],"output":[1,2,null,4]})", "trailing characters at line 1 column 32"},
      {R"({"clips":[],"output":[1,2,null,]})", "trailing comma at line 1 column 32"},
      {R"({"clips":[],"output":[1,2,null x]})", "trailing characters at line 1 column 32"},
      {R"({"clips":[],"output":[1,2,null)", "EOF while parsing a list at line 1 column 30"},
      {R"([[],[1,2,null]])", "ok"},
      {R"([[]])", "invalid length 1, expected struct Doc with 10 elements at line 1 column 4"},
      {R"({"clips":[["a","b",0,1,2]],"output":[1,2,null]})", "ok"},
      {R"({"clips":[["a","b",0,1]],"output":[1,2,null]})",
       "invalid length 4, expected struct SceneClip with 6 elements at line 1 column 23"},
      {R"({"clips":[["a","b",0,1,2,null]]})", "invalid type: null, expected a boolean at line 1 column 29"},
      // Null: accepted by optional values only, never by a defaulted field.
      {kHead + R"("audioTracks":null})", "invalid type: null, expected a sequence at line 1 column 50"},
      {kHead + R"("cropByClip":[null,[0,0,1,1]],"effects":null,"clipIndex":null})", "ok"},
      {kHead + R"("cropByClip":[null,[0,0,1]]})", "invalid length 3, expected struct SceneCrop with 4 elements at line 1 column 58"},
      // Integers: u64 ("usize"), i32; fractions, exponents and -0 are floats.
      {kHead + R"("clipIndex":-1})", "invalid value: integer `-1`, expected usize at line 1 column 46"},
      {kHead + R"("clipIndex":2.0})", "invalid type: floating point `2.0`, expected usize at line 1 column 47"},
      {kHead + R"("clipIndex":-0})", "invalid type: floating point `-0.0`, expected usize at line 1 column 46"},
      {kHead + R"("clipIndex":1e3})", "invalid type: floating point `1000.0`, expected usize at line 1 column 47"},
      {kHead + R"("clipIndex":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 64"},
      {kHead + R"("clipIndex":18446744073709551615})", "ok"},
      {kHead + R"("zIndex":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 44"},
      {kHead + R"("zIndex":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 51"},
      {kHead + R"("zIndex":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 52"},
      {kHead + R"("zIndex":-3})", "ok"},
      // Named values: without catch-all (track kind), with catch-all (frame).
      {kHead + R"("audioTracks":[{"path":"a","kind":"x"}]})",
       "unknown variant `x`, expected `music` or `voiceover` at line 1 column 69"},
      {kHead + R"("audioTracks":[{"path":"a","kind":{"voiceover":null}}]})", "ok"},
      {kHead + R"("audioTracks":[{"path":"a","kind":{"music":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 76"},
      {kHead + R"("audioTracks":[{"path":"a","kind":{}}]})", "expected value at line 1 column 68"},
      {kHead + R"("audioTracks":[{"path":"a","kind":{1:null}}]})", "key must be a string at line 1 column 68"},
      {kHead + R"("audioTracks":[{"path":"a","kind":{"music":null,"b":null}}]})",
       "expected value at line 1 column 80"},
      {kHead + R"("audioTracks":[{"path":"a","kind":1}]})", "expected value at line 1 column 67"},
      {kHead + R"("audioTracks":[{"path":"a","kind":null}]})", "expected value at line 1 column 67"},
      {kHead + R"("audioTracks":[{"path":"a","kind":"music"}],"effects":[0,1,"Laptop"]})", "ok"},
      {kHead + R"("effects":[0,1,{"phone":null}]})", "ok"},
      {kHead + R"("effects":[0,1,{"phone":1}]})", "invalid type: integer `1`, expected unit at line 1 column 57"},
      {kHead + R"("effects":[0,1,null]})", "expected value at line 1 column 48"},
      {kHead + R"("effects":[0,1,{"phone":null]]})", "expected value at line 1 column 61"},
      {kHead + R"("trimEndSec":1,"audioTracks":[{"path":"a","trimEndSec":null,"trimEndSec":1}]})",
       "duplicate field `trimEndSec` at line 1 column 104"},
      // Maps: any JSON object; a repeated name replaces the earlier value.
      {kHead + R"("cursorSprites":null})", "invalid type: null, expected a map at line 1 column 52"},
      {kHead + R"("cursorSprites":{"arrow":null}})", "invalid type: null, expected struct SceneCursorSprite at line 1 column 61"},
      {kHead + R"("cursorSprites":{"a":["p",1]}})",
       "invalid length 2, expected struct SceneCursorSprite with 4 elements at line 1 column 60"},
      // Held values: the error of a custom reader stands where the enclosing record stops reading.
      {kHead + R"("effects":{"padding":0,"blur":"0.5"}})",
       "data did not match any variant of untagged enum Blur at line 1 column 68"},
      {kHead + R"("effects":{"blur":"0.5" , "padding":0}})",
       "data did not match any variant of untagged enum Blur at line 1 column 56"},
      {kHead + R"("effects":[0, "0.5" , 0]})", "data did not match any variant of untagged enum Blur at line 1 column 54"},
      {kHead + R"("effects":[0, [] ])", "data did not match any variant of untagged enum Blur at line 1 column 50"},
      // Tagged union.
      {kHead + R"("background":{"color":"red","kind":"color"}})", "ok"},
      {kHead + R"("background":{"kind":"color"}})", "missing field `color` at line 1 column 62"},
      {kHead + R"("background":{"kind":"color"} , "zIndex":1})", "missing field `color` at line 1 column 62"},
      {R"([[],[1,2,null],[],[],null,{"kind":"color"} , 5])",
       "missing field `color` at line 1 column 45"},
      {kHead + R"("background":{"kind":"Color"}})",
       "unknown variant `Color`, expected one of `color`, `gradient`, `image` at line 1 column 60"},
      {kHead + R"("background":{"kind":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 54"},
      {kHead + R"("background":{"kind":"color","kind":"image"}})", "duplicate field `kind` at line 1 column 67"},
      {kHead + R"("background":{"color":"red"}})", "missing field `kind` at line 1 column 60"},
      {kHead + R"("background":[]})", "missing field `kind` at line 1 column 47"},
      {kHead + R"("background":"red"})", "invalid type: string \"red\", expected internally tagged enum SceneBackground at line 1 column 50"},
      {kHead + R"("background":["color","red",1]})", "invalid length 2, expected 1 element in sequence at line 1 column 63"},
      {kHead + R"("background":["image"]})", "invalid length 0, expected struct variant SceneBackground::Image with 2 elements at line 1 column 55"},
      {kHead + R"("background":["gradient",45,["red"]]})", "ok"},
      {kHead + R"("background":{"kind":"gradient","angleDeg":1,"stops":[],"motion":{"aurora":{}}}})", "ok"},
      {kHead + R"("background":{"kind":"gradient","angleDeg":1,"stops":[],"motion":{}}})",
       "invalid value: map, expected map with a single key at line 1 column 101"},
      {kHead + R"("background":{"kind":"gradient","angleDeg":1,"stops":[],"motion":null}})",
       "invalid type: null, expected string or map at line 1 column 103"},
      {kHead + R"("background":{"kind":"gradient","angleDeg":1,"stops":[],"motion":{"a":1}}})",
       "invalid type: integer `1`, expected unit at line 1 column 106"},
      {kHead + R"("background":{"kind":"image","path":7}})", "invalid type: integer `7`, expected a string at line 1 column 71"},
      {kHead + R"("background":{"kind":"gradient","stops":[]}})", "missing field `angleDeg` at line 1 column 76"},
      {kHead + R"("background":{"kind":"gradient","stops":"x"}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_doc(c.input), c.expected);
  }
}

TEST(JsonReader, NestingLimit) {
  // The document is level 1: 127 levels are read, the 128th fails at its bracket.
  EXPECT_EQ(read_generic(repeat("[", 127) + repeat("]", 127)), "ok");
  EXPECT_EQ(read_generic(repeat("[", 128) + repeat("]", 128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_generic(repeat("{\"a\":", 128) + "1" + repeat("}", 128)),
            "recursion limit exceeded at line 1 column 636");
  // A generic field of the document starts at level 2.
  EXPECT_EQ(read_doc(R"({"extra":)" + repeat("[", 126) + repeat("]", 126) + R"(,"clips":[],"output":[1,2,null]})"), "ok");
  EXPECT_EQ(read_doc(R"({"extra":)" + repeat("[", 127) + repeat("]", 127) + "}"),
            "recursion limit exceeded at line 1 column 136");
  // Unknown keys are skipped without counting, however deep.
  EXPECT_EQ(read_doc(R"({"unknown":)" + repeat("[", 500) + repeat("]", 500) + R"(,"clips":[],"output":[1,2,null]})"), "ok");
  EXPECT_EQ(read_doc(R"({"unknown":)" + repeat("{\"a\":[", 300) + "1" + repeat("]}", 300) +
                     R"(,"clips":[],"output":[1,2,null]})"),
            "ok");
  // ...but the same value inside a tagged union's held entries counts.
  EXPECT_EQ(read_doc(kHead + R"("background":{"kind":"color","color":"red","x":)" + repeat("[", 500) + repeat("]", 500) + "}}"),
            "recursion limit exceeded at line 1 column 205");
  // A smaller limit for the whole document.
  json::Value v;
  json::Error err;
  EXPECT_FALSE(json::parse_value("[[1]]", v, err, 2));
  EXPECT_EQ(err.text(), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, SkippedValuesMustBeWellFormed) {
  const std::vector<Case> cases = {
      {R"({"u":{"a":[1,{"b":"\udc00"}]},"clips":[],"output":[1,2,null]})", "ok"},
      {R"({"u":1e999,"clips":[],"output":[1,2,null]})", "ok"},
      {R"({"u":[1,],"clips":[]})", "expected value at line 1 column 9"},
      {R"({"u":{"a":1,},"clips":[]})", "key must be a string at line 1 column 13"},
      {R"({"u":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"u":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"u":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"u":[[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"u":"a\x"})", "invalid escape at line 1 column 9"},
      {R"({"u":-)", "invalid number at line 1 column 6"},
      {R"({"u":[}])", "expected value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_doc(c.input), c.expected);
  }
}

TEST(JsonReader, ValuesRead) {
  auto r = json::parse<schema::Doc>(
      R"({"clips":[{"screenPath":"s\u00e9\n","webcamPath":"w","sourceStartSec":1,"sourceEndSec":2.5,)"
      R"("webcamOffsetSec":-0.25}],"output":{"height":1080,"width":1920,"fps":60},)"
      R"("cropByClip":[null,{"x":0.1,"y":0,"width":1,"height":1}],"zIndex":-3,"clipIndex":7,)"
      R"("effects":{"padding":16777217,"blur":7,"frame":"window"},)"
      R"("background":["gradient",45,["#fff","red"],[0,1]],)"
      R"("cursorSprites":{"arrow":["a",1,2],"arrow":{"path":"b","hotspotX":1,"hotspotY":2,"sculpt":"x/y"}},)"
      R"("audioTracks":[{"path":"m","trimEndSec":null},["v",1,-2,3,"voiceover"]],)"
      R"("extra":{"k":1,"k":[true,false,null,-5,18446744073709551615,0.5,"x"]}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].screenPath, "s\xc3\xa9\n");
  EXPECT_EQ(r->clips[0].sourceEndSec, 2.5);
  EXPECT_EQ(r->clips[0].webcamOffsetSec, -0.25);
  EXPECT_FALSE(r->clips[0].hasAudio);
  EXPECT_EQ(r->output.width, 1920u);
  EXPECT_EQ(*r->output.fps, 60.0);
  ASSERT_EQ(r->cropByClip.size(), 2u);
  EXPECT_FALSE(r->cropByClip[0]);
  EXPECT_EQ(r->cropByClip[1]->x, 0.1f);
  EXPECT_EQ(r->zIndex, -3);
  EXPECT_EQ(*r->clipIndex, 7u);
  EXPECT_EQ(r->effects->padding, 16777216.0f);
  EXPECT_EQ(r->effects->blur, 1.0f);
  EXPECT_EQ(r->effects->frame, schema::FrameStyle::Window);
  EXPECT_TRUE(r->effects->depthOfField);
  EXPECT_EQ(r->background->kind, schema::BackgroundKind::Gradient);
  EXPECT_EQ(r->background->gradient.angleDeg, 45.0f);
  EXPECT_EQ(r->background->gradient.stops, (std::vector<std::string>{"#fff", "red"}));
  ASSERT_EQ(r->background->gradient.offsets.size(), 2u);
  EXPECT_EQ(r->background->gradient.offsets[1], 1.0f);
  EXPECT_EQ(r->background->gradient.motion, schema::Motion::None);
  ASSERT_EQ(r->cursorSprites.size(), 1u);
  EXPECT_EQ(r->cursorSprites["arrow"].path, "b");
  EXPECT_EQ(*r->cursorSprites["arrow"].sculpt, "x/y");
  ASSERT_EQ(r->audioTracks.size(), 2u);
  EXPECT_FALSE(r->audioTracks[0].trimEndSec);
  EXPECT_EQ(r->audioTracks[1].kind, schema::TrackKind::Voiceover);
  EXPECT_EQ(r->audioTracks[1].gainDb, -2.0f);
  EXPECT_EQ(*r->audioTracks[1].trimEndSec, 3.0);
  // The generic value keeps every member in order, duplicates included; find() takes the last.
  ASSERT_EQ(r->extra.as_object().size(), 2u);
  const auto& list = r->extra.find("k")->as_array();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[3].kind(), json::Value::Kind::Negative);
  EXPECT_EQ(list[4].as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(list[5].as_f64(), 0.5);
}

TEST(JsonReader, Numbers) {
  struct F {
    float f32 = 0;
    double f64 = 0;
  };
  auto read = [](std::string_view text, float& f, double& d) {
    json::Value v;
    json::Error err;
    if (!json::parse_value(text, v, err)) return err.text();
    json::from_value(v, f, err);
    json::from_value(v, d, err);
    return std::string("ok");
  };
  float f = 0;
  double d = 0;
  // Integers round straight to f32: 2^24 + 1 and a 64-bit value whose f64 rounding would tie.
  ASSERT_EQ(read("16777217", f, d), "ok");
  EXPECT_EQ(f, 16777216.0f);
  ASSERT_EQ(read("9007199791611905", f, d), "ok");  // 2^53 + 2^29 + 1: nearest f32 is 2^53 + 2^30
  EXPECT_EQ(f, 9007200328482816.0f);
  // Correct rounding of f64.
  ASSERT_EQ(read("0.1", f, d), "ok");
  EXPECT_EQ(d, 0.1);
  ASSERT_EQ(read("2.2250738585072011e-308", f, d), "ok");
  EXPECT_EQ(d, 2.2250738585072011e-308);
  ASSERT_EQ(read("1.7976931348623157e308", f, d), "ok");
  EXPECT_EQ(d, 1.7976931348623157e308);
  EXPECT_TRUE(std::isinf(f) && f > 0);
  ASSERT_EQ(read("-1e39", f, d), "ok");
  EXPECT_TRUE(std::isinf(f) && f < 0);
  ASSERT_EQ(read("3.4028235e38", f, d), "ok");
  EXPECT_EQ(f, 3.4028235e38f);
  ASSERT_EQ(read("4.9e-324", f, d), "ok");
  EXPECT_EQ(d, 4.9e-324);
  ASSERT_EQ(read("-1e-400", f, d), "ok");
  EXPECT_TRUE(d == 0 && std::signbit(d));
  ASSERT_EQ(read("0.00000000000000000000000000000000000000000000000000000001e360", f, d), "ok");
  EXPECT_EQ(d, 1e304);
  EXPECT_EQ(read("1.8e308", f, d), "number out of range at line 1 column 7");
  EXPECT_EQ(read("-123456789e301", f, d), "number out of range at line 1 column 14");
  EXPECT_EQ(read(repeat("9", 400), f, d), "number out of range at line 1 column 400");
  ASSERT_EQ(read("0e99999999999999999999", f, d), "ok");
  EXPECT_EQ(d, 0.0);
}

TEST(JsonReader, FoundValueTexts) {
  EXPECT_EQ(json::describe_float(1.0), "floating point `1.0`");
  EXPECT_EQ(json::describe_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(json::describe_float(0.1), "floating point `0.1`");
  EXPECT_EQ(json::describe_float(1e15), "floating point `1000000000000000.0`");
  EXPECT_EQ(json::describe_float(1e16), "floating point `1e16`");
  EXPECT_EQ(json::describe_float(1.5e300), "floating point `1.5e300`");
  EXPECT_EQ(json::describe_float(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(json::describe_float(0.0001), "floating point `0.0001`");
  EXPECT_EQ(json::describe_float(123.456), "floating point `123.456`");
  EXPECT_EQ(json::describe_string("a\"\\\n\x01"), "string \"a\\\"\\\\\\n\\u{1}\"");
  std::vector<std::string_view> one{"a"}, three{"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", three).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
