#include "compositor/src/timeline/color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace skylume {
namespace {

TEST(ParseColor, AcceptedTexts) {
  struct Case {
    const char* text;
    Color want;
  };
  const Case cases[] = {
      {"  #fff \t", {1, 1, 1, 1}},
      {"\xC2\xA0#000\xE3\x80\x80", {0, 0, 0, 1}},  // no-break space and ideographic space
      {"TransPARENT", {0, 0, 0, 0}},
      {"RGB(255, 0, 0)", {1, 0, 0, 1}},
      {"rgb(255,0,0,0.5)", {1, 0, 0, 0.5f}},
      {"rgba(255,0,0)", {1, 0, 0, 1}},
      {"rgba( 0 , 51 , 255 , 1e0 )", {0, 0.2f, 1, 1}},
      {"rgb(127.5,0,0)", {0.5f, 0, 0, 1}},
      {"rgb(.5e2,+0.,-0)", {50.0f / 255.0f, 0, 0, 1}},
      {"rgb(1e-400,0,0)", {0, 0, 0, 1}},  // underflows to 0, still a number
      {"fff", {1, 1, 1, 1}},
      {"##fff", {1, 1, 1, 1}},
      {"#FF8000", {1, 128.0f / 255.0f, 0, 1}},
      {"#+f+f+f", {15.0f / 255.0f, 15.0f / 255.0f, 15.0f / 255.0f, 1}},
      {"#aBc", {170.0f / 255.0f, 187.0f / 255.0f, 204.0f / 255.0f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_color(c.text);
    ASSERT_TRUE(got.has_value());
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ((*got)[i], c.want[i]) << i;
  }
}

TEST(ParseColor, RejectedTexts) {
  const char* cases[] = {
      "rgb (255,0,0)",  "rgb(255,0)",      "rgb(256,0,0)", "rgb(-1,0,0)",  "rgba(0,0,0,1.5)",
      "rgb(50%,0,0)",   "rgb()",           "rgb(  )",      "rgb(0,0,0,1,1)", "rgb(0,,0)",
      "rgb(inf,0,0)",   "rgb(NaN,0,0)",    "rgb(0x10,0,0)", "rgb(1e,0,0)", "rgb(.,0,0)",
      "rgb(0,0,0",      "#ffff",           "#fffffff0",    "#ggg",         "#+ff",
      "#-f0000",        "",                "   ",          "#",            "red",
      "#f\xC3\xA9",     "rgba(0,0,0,-0.1)", "rgb(255,0,0)x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_color(text).has_value());
  }
}

TEST(ParseColor, NegativeZeroPasses) {
  auto got = parse_color("rgb(-0,0,0,-0)");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], 0.0f);
  EXPECT_EQ((*got)[3], 0.0f);
}

std::vector<float> offsets_of(const std::array<GradientStop, 4>& stops) {
  return {stops[0][3], stops[1][3], stops[2][3], stops[3][3]};
}

TEST(GradientStops, TwoStopsSpreadAndPad) {
  std::vector<std::string> stops{"#ff0000", "rgba(0,0,255,0.5)"};
  auto s = gradient_stops(stops, {}, {0, 0, 0, 1});
  EXPECT_EQ(offsets_of(s), (std::vector<float>{0, 1, 1, 1}));
  EXPECT_EQ(s[0], (GradientStop{1, 0, 0, 0}));
  EXPECT_EQ(s[1], (GradientStop{0, 0, 0.5f, 1}));  // premultiplied by its alpha
  EXPECT_EQ(s[3], s[1]);
}

TEST(GradientStops, InvalidMiddleStopStillCounts) {
  std::vector<std::string> stops{"#000", "nope", "#fff"};
  auto s = gradient_stops(stops, {}, {0, 0, 0, 1});
  EXPECT_EQ(offsets_of(s), (std::vector<float>{0, 1, 1, 1}));
  EXPECT_EQ(s[1], (GradientStop{1, 1, 1, 1}));
}

TEST(GradientStops, OffsetRules) {
  std::vector<std::string> three{"#000", "#111", "#222"};
  std::vector<std::string> two{"#000", "#fff"};
  struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::vector<float> offsets;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"monotonic", three, {0.5f, 0.2f, 0.9f}, {0.5f, 0.5f, 0.9f, 0.9f}},
      {"clamped", two, {-1.0f, 2.0f}, {0, 1, 1, 1}},
      {"count mismatch ignored", three, {0.9f, 0.9f}, {0, 0.5f, 1, 1}},
      {"nan repeats running", three, {0.3f, NAN, 0.6f}, {0.3f, 0.3f, 0.6f, 0.6f}},
      {"inf repeats running", three, {0.3f, INFINITY, 0.2f}, {0.3f, 0.3f, 0.3f, 0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offsets_of(gradient_stops(c.stops, c.offsets, {0, 0, 0, 1})), c.want);
  }
}

TEST(GradientStops, ThinningDropsLeastDeviatingInteriorStop) {
  std::vector<std::string> same(6, "#336699");
  std::vector<float> offsets{0, 0.2f, 0.4f, 0.6f, 0.8f, 1};
  EXPECT_EQ(offsets_of(gradient_stops(same, offsets, {0, 0, 0, 1})),
            (std::vector<float>{0, 0.6f, 0.8f, 1}));

  // Black, a grey close to the black-white line, white, then three reds: first the middle red
  // (deviation 0) goes, then the grey (almost on its neighbours' line); white stays.
  std::vector<std::string> mixed{"#000", "#808080", "#fff", "#f00", "#f00", "#f00"};
  std::vector<float> at{0, 0.25f, 0.5f, 0.75f, 0.875f, 1};
  auto s = gradient_stops(mixed, at, {0, 0, 0, 1});
  EXPECT_EQ(offsets_of(s), (std::vector<float>{0, 0.5f, 0.75f, 1}));
  EXPECT_EQ(s[1], (GradientStop{1, 1, 1, 0.5f}));
  EXPECT_EQ(s[2], (GradientStop{1, 0, 0, 0.75f}));
}

TEST(GradientStops, FallbackWhenNothingParses) {
  std::vector<std::string> stops{"x", "y"};
  auto s = gradient_stops(stops, {}, {0.2f, 0.4f, 0.6f, 0.5f});
  for (const auto& stop : s) EXPECT_EQ(stop, (GradientStop{0.2f, 0.4f, 0.6f, 0}));
  auto empty = gradient_stops({}, {}, {0, 0, 0, 1});
  EXPECT_EQ(empty[3], (GradientStop{0, 0, 0, 0}));
}

TEST(GradientStops, LayerCarriesStopsInMode5) {
  std::vector<std::string> stops{"#f00", "#0f0", "#00f", "#fff"};
  Layer layer = build_gradient_stops(stops, {}, {0, 0, 0, 1});
  EXPECT_EQ(layer.mode, 5.0f);
  EXPECT_EQ(layer.color, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_EQ(layer.src_prev[1], 1.0f);
  EXPECT_EQ(layer.dst_prev[2], 1.0f);
  EXPECT_EQ(layer.src, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(layer.dst, (std::array<float, 4>{}));
  EXPECT_EQ(layer.fx, (std::array<float, 4>{}));
}

TEST(DecodeDataUrl, Table) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", Bytes{0, 0, 0}},
      {"data:,abc", std::nullopt},
      {"data:text/plain,abc", std::nullopt},
      {"DATA:image/png;base64,AAAA", std::nullopt},
      {"data:;base64,QQ==", Bytes{0x41}},
      {"data:;base64, Q Q\n= =", Bytes{0x41}},
      {"data:;base64,Q", Bytes{}},
      {"data:;base64,", Bytes{}},
      {"data:image/png;base64", std::nullopt},  // no comma
      {"data:image/png;BASE64,AAAA", std::nullopt},
      {"data:xbase64y,SGk-_,!", Bytes{'H', 'i'}},
      {"data", std::nullopt},
      {"/tmp/picture.png", std::nullopt},
      {"data:;base64,//8=", Bytes{0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_data_url(c.text), c.want);
  }
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

// Any text: either no colour or four finite channels in [0, 1].
TEST(ParseColor, RandomTextsGiveChannelsInRange) {
  const std::string alphabet = "rgbaRGBA(),.#+-eE0123456789abcdefABCDEFinfINF% \t\xC2\xA0";
  std::mt19937 rng(7);
  int parsed = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text;
    std::size_t n = rng() % 20;
    if (trial % 2) text = (trial % 4 == 1) ? "rgb(" : "#";
    for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    if (trial % 4 == 1) text += ")";
    auto c = parse_color(text);
    if (!c) continue;
    ++parsed;
    for (float v : *c) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f) << text;
  }
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace skylume
