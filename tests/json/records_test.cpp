// Records declared with the reader's declaration API: both forms, defaults, optional fields, named
// values, maps, custom and held readers.

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace demo {

enum class Style : std::uint8_t { Window, Laptop, None };
enum class Kind : std::uint8_t { Music, Voiceover };

struct Point {
  float x = 0;
  float y = 0;
};
struct Sprite {
  std::string path;
  float hotspotX = 0;
  std::optional<std::string> sculpt;
};
struct Track {
  std::string path;
  double startSec = 0.0;
  std::optional<double> trimEndSec;
  Kind kind = Kind::Music;
  std::vector<Point> points;
  std::map<std::string, Sprite> sprites;
  float blur = 0.0f;
  Style frame = Style::None;
  std::vector<std::optional<Point>> crops;
  std::uint32_t width = 0;
};

constexpr auto json_record(platform::json::tag_t<Point>) {
  using namespace platform::json;
  return record<Point>("struct Point", field("x", &Point::x), field("y", &Point::y));
}
constexpr auto json_record(platform::json::tag_t<Sprite>) {
  using namespace platform::json;
  return record<Sprite>("struct Sprite", field("path", &Sprite::path), field("hotspotX", &Sprite::hotspotX),
                        field("sculpt", &Sprite::sculpt, defaulted));
}
constexpr auto json_names(platform::json::tag_t<Style>) {
  return platform::json::names<Style>({{"window", Style::Window}, {"laptop", Style::Laptop}}, Style::None);
}
constexpr auto json_names(platform::json::tag_t<Kind>) {
  return platform::json::names<Kind>({{"music", Kind::Music}, {"voiceover", Kind::Voiceover}});
}
inline bool read_blur(const platform::json::Value& v, float& out, platform::json::Error& err) {
  if (v.is_bool()) {
    out = v.as_bool() ? 0.5f : 0.0f;
    return true;
  }
  if (v.is_number()) {
    float f = 0;
    platform::json::from_value(v, f, err);
    out = std::min(1.0f, std::max(0.0f, f));
    return true;
  }
  err = platform::json::Error("data did not match any variant of untagged enum Blur");
  return false;
}
constexpr auto json_record(platform::json::tag_t<Track>) {
  using namespace platform::json;
  return record<Track>("struct Track", field("path", &Track::path), field("startSec", &Track::startSec, defaulted),
                       field("trimEndSec", &Track::trimEndSec), field("kind", &Track::kind, defaulted),
                       field("points", &Track::points, defaulted), field("sprites", &Track::sprites, defaulted),
                       field("blur", &Track::blur, defaulted, with(read_blur)),
                       field("frame", &Track::frame, defaulted), field("crops", &Track::crops, defaulted),
                       field("width", &Track::width, defaulted));
}

}  // namespace demo

namespace {

std::string error_of(std::string_view text) {
  auto r = platform::json::parse<demo::Track>(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(JsonRecords, ObjectFormWithDefaults) {
  auto r = platform::json::parse<demo::Track>(
      R"({"path":"a","kind":{"voiceover":null},"points":[[1,2],{"y":4,"x":3}],"frame":"laptop",
          "sprites":{"arrow":["p",1],"arrow":{"path":"q","hotspotX":2,"sculpt":"s"}},"blur":true,
          "crops":[null,[0.5,0.25]],"width":1920})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "a");
  EXPECT_EQ(r->kind, demo::Kind::Voiceover);
  ASSERT_EQ(r->points.size(), 2u);
  EXPECT_EQ(r->points[1].x, 3.0f);
  EXPECT_EQ(r->frame, demo::Style::Laptop);
  ASSERT_EQ(r->sprites.size(), 1u);
  EXPECT_EQ(r->sprites["arrow"].path, "q");
  EXPECT_EQ(r->blur, 0.5f);
  EXPECT_FALSE(r->trimEndSec);
  EXPECT_FALSE(r->crops[0]);
  EXPECT_EQ(r->crops[1]->y, 0.25f);
  EXPECT_EQ(r->width, 1920u);
}

TEST(JsonRecords, Errors) {
  EXPECT_EQ(error_of("{}"), "missing field `path` at line 1 column 2");
  EXPECT_EQ(error_of(R"({"path":"a","path":"b"})"), "duplicate field `path` at line 1 column 18");
  EXPECT_EQ(error_of(R"(["a"])"), "invalid length 2, expected struct Track with 10 elements at line 1 column 5");
  EXPECT_EQ(error_of(R"({"path":"a","kind":"x"})"),
            "unknown variant `x`, expected `music` or `voiceover` at line 1 column 22");
  EXPECT_EQ(error_of(R"({"path":"a","blur":"x" })"),
            "data did not match any variant of untagged enum Blur at line 1 column 24");
  EXPECT_EQ(error_of(R"({"path":"a","width":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 22");
  EXPECT_EQ(error_of(R"({"path":"a","width":1.0})"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 23");
}

}  // namespace

namespace {

TEST(JsonRecords, HeldValueConversions) {
  namespace json = platform::json;
  auto v = json::parse_value(R"({"path":"a-long-string-moved-not-copied","startSec":2,"kind":"voiceover","x":[1]})");
  ASSERT_TRUE(v);
  // Copying conversion leaves the held value intact; the taking one moves its strings out.
  auto copy = json::from_value<demo::Track>(*v);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(v->find("path")->as_string(), "a-long-string-moved-not-copied");
  demo::Track taken;
  json::Error err;
  ASSERT_TRUE(json::take_from_value(*v, taken, err)) << err.text();
  EXPECT_EQ(taken.path, "a-long-string-moved-not-copied");
  EXPECT_EQ(taken.startSec, 2.0);
  EXPECT_EQ(taken.kind, demo::Kind::Voiceover);
  // Errors of held conversions have no position until a reader stamps them.
  auto bad = json::from_value<demo::Track>(json::Value::array());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().has_position());
  EXPECT_EQ(bad.error().text(), "invalid length 0, expected struct Track with 10 elements");
  // The project's error value carries the whole text and no causes.
  platform::Error e = json::parse<demo::Track>("[1]").error();
  EXPECT_EQ(e.text(), "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_TRUE(e.causes().empty());
  // Lookups on values of another kind are harmless.
  EXPECT_EQ(json::Value::string("x").find("a"), nullptr);
  EXPECT_EQ(json::Value::null().as_f64(), 0.0);
}

}  // namespace
