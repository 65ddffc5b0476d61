// pointrel's logic without a display: the command line, the hand classifier, the asset encodings and
// the line formats.

#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image.hpp"
#include "pointrel/cursor_asset.hpp"
#include "pointrel/cursor_type.hpp"
#include "pointrel/options.hpp"
#include "pointrel/sampler.hpp"
#include "tests/pointrel/base64.hpp"

namespace pointrel {
namespace {

TEST(PointrelOptions, Interval) {
  struct Case {
    const char* text;
    long expected;
  } cases[] = {
      {"8", 8},  {"2", 2}, {"1", 1}, {"0", 1}, {"-5", 1}, {"abc", 1}, {"", 1}, {" 16ms", 16}, {"+3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_interval_ms(c.text), c.expected);
  }
}

TEST(PointrelOptions, WindowHandle) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"null", 0},
      {"NULL", 0},  // not a number, no digits
      {"letters", 0},
      {"31", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x1Fzz", 31},
      {"31abc", 31},
      {"  42", 42},
      {"0x", 0},
      {"0xg", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},  // out of range
      {"0x10000000000000000", 0},
      {"-1", UINT64_MAX},  // strtoull negates; no X window has that id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    EXPECT_EQ(parse_window_handle(c.text), c.expected);
  }
}

// A w x h cursor with opaque pixels (alpha 255) in the given rectangle and, below `split_y`, only in
// the columns [wrist_x0, wrist_x1).
struct Shape {
  int w, h;
  int x0, y0, x1, y1;  // opaque box, end exclusive
  int split_y = INT_MAX, wrist_x0 = 0, wrist_x1 = 0;
  std::uint32_t alpha = 0xff;
};

std::vector<std::uint32_t> draw(const Shape& s) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(s.w) * s.h, 0);
  for (int y = s.y0; y < s.y1; ++y)
    for (int x = s.x0; x < s.x1; ++x) {
      if (y >= s.split_y && (x < s.wrist_x0 || x >= s.wrist_x1)) continue;
      px[static_cast<std::size_t>(y) * s.w + x] = (s.alpha << 24) | 0x202020;
    }
  return px;
}

TEST(PointrelHandClassifier, Table) {
  using R = std::optional<std::string_view>;
  const R none, open = kOpenHand, closed = kClosedHand;
  struct Case {
    const char* name;
    Shape shape;
    int hx, hy;
    R expected;
  } cases[] = {
      // 20 x 22 box: half of the pixels in the top half.
      {"even hand is open", {32, 32, 6, 5, 26, 27}, 16, 8, open},
      // Rows 5..15 full (220 px), rows 16..26 three columns (33 px): 87 % on top.
      {"heavy top is closed", {32, 32, 6, 5, 26, 27, 16, 12, 15}, 16, 8, closed},
      {"16 x 16 never", {16, 16, 2, 2, 14, 14}, 8, 4, none},
      {"128 x 128 never", {128, 128, 20, 20, 100, 100}, 64, 30, none},
      {"hotspot at origin never", {32, 32, 6, 5, 26, 27}, 0, 0, none},
      // Hotspot band: 0.25 w = 8 <= x <= 24, 0.15 h = 4.8 <= y <= 17.6.
      {"hotspot x 7 rejected", {32, 32, 6, 5, 26, 27}, 7, 8, none},
      {"hotspot x 8 accepted", {32, 32, 6, 5, 26, 27}, 8, 8, open},
      {"hotspot x 24 accepted", {32, 32, 6, 5, 26, 27}, 24, 8, open},
      {"hotspot x 25 rejected", {32, 32, 6, 5, 26, 27}, 25, 8, none},
      {"hotspot y 4 rejected", {32, 32, 6, 5, 26, 27}, 16, 4, none},
      {"hotspot y 5 accepted", {32, 32, 6, 5, 26, 27}, 16, 5, open},
      {"hotspot y 17 accepted", {32, 32, 6, 5, 26, 27}, 16, 17, open},
      {"hotspot y 18 rejected", {32, 32, 6, 5, 26, 27}, 16, 18, none},
      {"alpha 32 is not opaque", {32, 32, 6, 5, 26, 27, INT_MAX, 0, 0, 32}, 16, 8, none},
      {"alpha 33 is opaque", {32, 32, 6, 5, 26, 27, INT_MAX, 0, 0, 33}, 16, 8, open},
      // Box width: 0.35 w = 11.2 <= bw <= 28.8.
      {"box 11 wide too narrow", {32, 32, 10, 5, 21, 27}, 16, 8, none},
      {"box 12 wide", {32, 32, 10, 5, 22, 27}, 16, 8, open},
      {"box 29 wide too wide", {32, 32, 1, 5, 30, 27}, 16, 8, none},
      // Box height: 0.45 h = 14.4 <= bh; top at most 0.45 h = 14.4, bottom at least 0.65 h = 20.8.
      {"box 14 high too short", {32, 32, 6, 8, 26, 22}, 16, 8, none},
      {"box starting at row 15", {32, 32, 6, 15, 26, 32}, 16, 8, none},
      {"box ending at row 20", {32, 32, 6, 2, 26, 21}, 16, 8, none},
      {"box ending at row 21", {32, 32, 6, 2, 26, 22}, 16, 8, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto px = draw(c.shape);
    EXPECT_EQ(classify_hand_cursor(px, c.shape.w, c.shape.h, c.hx, c.hy), c.expected);
  }
}

TEST(PointrelHandClassifier, NinetyOpaquePixels) {
  // A 12 x 22 box (corners (10, 5) and (21, 26)) holding n opaque pixels.
  auto make = [](int n) {
    std::vector<std::uint32_t> px(32 * 32, 0);
    px[5 * 32 + 10] = px[26 * 32 + 21] = 0xff000000u;
    for (int i = 0; i < n - 2; ++i) px[(6 + i / 12) * 32 + 10 + i % 12] = 0xff000000u;
    return px;
  };
  EXPECT_EQ(classify_hand_cursor(make(89), 32, 32, 16, 8), std::nullopt);
  EXPECT_NE(classify_hand_cursor(make(90), 32, 32, 16, 8), std::nullopt);
}

TEST(PointrelHandClassifier, FiftyFivePercentBoundary) {
  // 200 opaque pixels in the upper half of a 32 x 32 cursor; 110 on top is exactly 55 % (open),
  // 111 is above it (closed). The bulk fills a box 20 wide from row 6 to row 25.
  auto make = [](int top) {
    std::vector<std::uint32_t> px(32 * 32, 0);
    int placed_top = 0, placed_bottom = 0;
    for (int y = 6; y < 16 && placed_top < top; ++y)
      for (int x = 6; x < 26 && placed_top < top; ++x, ++placed_top) px[y * 32 + x] = 0xff000000u;
    for (int y = 25; y >= 16 && placed_bottom < 200 - top; --y)
      for (int x = 6; x < 26 && placed_bottom < 200 - top; ++x, ++placed_bottom) px[y * 32 + x] = 0xff000000u;
    return px;
  };
  EXPECT_EQ(classify_hand_cursor(make(110), 32, 32, 16, 8), kOpenHand);
  EXPECT_EQ(classify_hand_cursor(make(111), 32, 32, 16, 8), kClosedHand);
}

TEST(PointrelHandClassifier, CursorNames) {
  EXPECT_EQ(hand_from_cursor_name("grab"), kOpenHand);
  EXPECT_EQ(hand_from_cursor_name("openhand"), kOpenHand);
  EXPECT_EQ(hand_from_cursor_name("grabbing"), kClosedHand);
  EXPECT_EQ(hand_from_cursor_name("closedhand"), kClosedHand);
  EXPECT_EQ(hand_from_cursor_name("hand2"), std::nullopt);
  EXPECT_EQ(hand_from_cursor_name(""), std::nullopt);
}

TEST(PointrelCursorType, Names) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"left_ptr", "arrow"},      {"default", "arrow"},          {"xterm", "text"},
      {"text", "text"},           {"watch", "wait"},             {"crosshair", "crosshair"},
      {"cross", "crosshair"},     {"sb_up_arrow", "up-arrow"},   {"bd_double_arrow", "resize-nwse"},
      {"nesw-resize", "resize-nesw"}, {"sb_h_double_arrow", "resize-ew"}, {"ew-resize", "resize-ew"},
      {"sb_v_double_arrow", "resize-ns"}, {"fleur", "move"},     {"not-allowed", "not-allowed"},
      {"hand2", "pointer"},       {"pointer", "pointer"},        {"left_ptr_watch", "app-starting"},
      {"progress", "app-starting"}, {"question_arrow", "help"},  {"help", "help"},
      {"grab", nullptr},          {"", nullptr},                 {"LEFT_PTR", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = cursor_type_from_name(c.name);
    if (c.type) EXPECT_EQ(type, std::string_view(c.type));
    else EXPECT_EQ(type, std::nullopt);
  }
}

TEST(PointrelAsset, Base64) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd", 3), "//79"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out);
  }
}

TEST(PointrelAsset, EscapeJsonText) {
  EXPECT_EQ(escape_json_text("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
  EXPECT_EQ(escape_json_text("data:image/png;base64,ab+/=="), "data:image/png;base64,ab+/==");
  EXPECT_EQ(escape_json_text(std::string("\x01\xc3\xa9", 3)), std::string("\x01\xc3\xa9", 3));
}

// Decodes a PNG with libpng's simplified reader into straight RGBA.
platform::image::RgbaImage decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  platform::image::RgbaImage out;
  if (!png_image_begin_read_from_memory(&desc, bytes.data(), bytes.size())) return out;
  desc.format = PNG_FORMAT_RGBA;
  out = platform::image::RgbaImage(desc.width, desc.height);
  if (!png_image_finish_read(&desc, nullptr, out.pixels.data(), 0, nullptr)) return {};
  return out;
}

TEST(PointrelAsset, PngRoundTrip) {
  platform::image::RgbaImage image(5, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) {
      auto* p = image.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 50);
      p[1] = static_cast<std::uint8_t>(y * 100);
      p[2] = 7;
      p[3] = static_cast<std::uint8_t>(255 - x * 60);
    }
  auto png = platform::image::encode_png(image);
  ASSERT_TRUE(png) << png.error().text();
  const auto back = decode_png(*png);
  EXPECT_EQ(back.width, 5u);
  EXPECT_EQ(back.height, 3u);
  EXPECT_EQ(back.pixels, image.pixels);

  EXPECT_FALSE(platform::image::encode_png(platform::image::RgbaImage()));
  platform::image::RgbaImage short_buffer(4, 4);
  short_buffer.pixels.pop_back();
  EXPECT_FALSE(platform::image::encode_png(short_buffer));
}

TEST(PointrelAsset, CaptureWritesUnpremultipliedPngAndFields) {
  platform::desktop::CursorImage cursor;
  cursor.serial = 0x2a;
  cursor.width = 32;
  cursor.height = 32;
  cursor.hotspot_x = 16;
  cursor.hotspot_y = 8;
  cursor.argb = draw({32, 32, 6, 5, 26, 27, 16, 12, 15});
  cursor.argb[0] = 0x80402010u;  // half-transparent, premultiplied
  std::optional<std::string_view> classification = kOpenHand;
  const std::string asset = capture_cursor_asset(cursor, "0x2A", classification);
  EXPECT_EQ(classification, kClosedHand);

  const std::string prefix = "{\"id\":\"0x2A\",\"imageDataUrl\":\"data:image/png;base64,";
  ASSERT_EQ(asset.substr(0, prefix.size()), prefix);
  const std::string suffix = "\",\"width\":32,\"height\":32,\"hotspotX\":16,\"hotspotY\":8,\"cursorType\":\"closed-hand\"}";
  ASSERT_GT(asset.size(), prefix.size() + suffix.size());
  ASSERT_EQ(asset.substr(asset.size() - suffix.size()), suffix);
  const auto png = base64_decode(asset.substr(prefix.size(), asset.size() - prefix.size() - suffix.size()));
  const auto image = decode_png(png);
  ASSERT_EQ(image.width, 32u);
  const auto* p = image.pixel(0, 0);
  EXPECT_EQ(p[3], 0x80);
  EXPECT_NEAR(p[0], 0x80, 1);  // 0x40 / (128 / 255)
  EXPECT_NEAR(p[1], 0x40, 1);
  EXPECT_NEAR(p[2], 0x20, 1);
  EXPECT_EQ(image.pixel(10, 10)[0], 0x20);

  // The name wins over the shape, and no classification is written as null.
  cursor.name = "grab";
  EXPECT_NE(capture_cursor_asset(cursor, "0x2A", classification).find("\"cursorType\":\"open-hand\"}"),
            std::string::npos);
  cursor.name = "left_ptr";
  cursor.hotspot_x = 0;
  cursor.hotspot_y = 0;
  EXPECT_NE(capture_cursor_asset(cursor, "0x2A", classification).find("\"cursorType\":null}"), std::string::npos);
  EXPECT_EQ(classification, std::nullopt);

  // A cursor without pixels gives no asset.
  cursor.width = 0;
  cursor.argb.clear();
  EXPECT_EQ(capture_cursor_asset(cursor, "0x2A", classification), "");
}

TEST(PointrelLines, Formats) {
  EXPECT_EQ(ready_line(1700000000123), "{\"type\":\"ready\",\"timestampMs\":1700000000123}");
  EXPECT_EQ(error_line(5), "{\"type\":\"error\",\"timestampMs\":5,\"message\":\"GetCursorInfo failed\"}");
  EXPECT_EQ(handle_text(0x1f), "0x1F");
  EXPECT_EQ(handle_text(0xabcdef0123ULL), "0xABCDEF0123");

  Sample s;
  s.timestamp = 42;
  s.x = -3;
  s.y = 7;
  EXPECT_EQ(sample_line(s),
            "{\"type\":\"sample\",\"timestampMs\":42,\"x\":-3,\"y\":7,\"visible\":false,\"handle\":null,"
            "\"cursorType\":null,\"leftButtonDown\":false,\"leftButtonPressed\":false,"
            "\"leftButtonReleased\":false,\"bounds\":null,\"asset\":null}");
  s.visible = true;
  s.handle = "0x1F";
  s.cursor_type = "arrow";
  s.left_down = true;
  s.left_pressed = true;
  s.left_released = true;
  s.bounds = Bounds{-10, 20, 300, 200};
  s.asset = "{\"id\":\"0x1F\"}";
  EXPECT_EQ(sample_line(s),
            "{\"type\":\"sample\",\"timestampMs\":42,\"x\":-3,\"y\":7,\"visible\":true,\"handle\":\"0x1F\","
            "\"cursorType\":\"arrow\",\"leftButtonDown\":true,\"leftButtonPressed\":true,"
            "\"leftButtonReleased\":true,\"bounds\":{\"x\":-10,\"y\":20,\"width\":300,\"height\":200},"
            "\"asset\":{\"id\":\"0x1F\"}}");
}

}  // namespace
}  // namespace pointrel
