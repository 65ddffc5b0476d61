// pointrel end to end on a private Xvfb display, driven by xdotool and a small window helper.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.hpp"
#include "base64.hpp"

namespace pointrel_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPointrel = POINTREL_EXE;
const std::string kHelper = WINDOW_HELPER_EXE;

class PointrelX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  }

  std::unique_ptr<Child> start_pointrel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPointrel};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(argv, xvfb_->env());
    auto first = child->read_line(Clock::now() + 10s);
    EXPECT_TRUE(first) << "no ready line; stderr: " << child->read_stderr();
    if (first) {
      const auto ready = json::parse(*first);
      EXPECT_EQ(ready["type"], "ready");
      EXPECT_TRUE(ready["timestampMs"].is_number_integer());
      EXPECT_EQ(ready.size(), 2u);
    }
    return child;
  }

  // Reads samples until one satisfies `want`; every sample read goes to `seen` when given.
  std::optional<json> sample_until(Child& child, const std::function<bool(const json&)>& want,
                                   std::vector<json>* seen = nullptr,
                                   Clock::time_point deadline = Clock::now() + 10s) {
    while (auto line = child.read_line(deadline)) {
      auto sample = json::parse(*line);
      if (sample["type"] != "sample") continue;
      if (seen) seen->push_back(sample);
      if (want(sample)) return sample;
    }
    return std::nullopt;
  }

  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run(argv, xvfb_->env()), 0) << "xdotool " << args[0];
  }

  // The window helper, with one window at the given rectangle; returns its id.
  unsigned long open_window(int x, int y, int w, int h) {
    helper_ = std::make_unique<Child>(std::vector<std::string>{kHelper}, xvfb_->env());
    helper_->write_line("window " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                        std::to_string(h));
    auto answer = helper_->read_line(Clock::now() + 10s);
    EXPECT_TRUE(answer && answer->rfind("window ", 0) == 0) << helper_->read_stderr();
    return answer ? std::stoul(answer->substr(7)) : 0;
  }

  void helper(const std::string& command) {
    helper_->write_line(command);
    auto answer = helper_->read_line(Clock::now() + 10s);
    ASSERT_TRUE(answer) << command;
    ASSERT_EQ(*answer, "ok") << command;
  }

  std::optional<Xvfb> xvfb_;
  std::unique_ptr<Child> helper_;
};

std::vector<std::uint8_t> decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return {};
  return base64_decode(std::string_view(url).substr(prefix.size()));
}

// Width and height of a PNG, (0, 0) when it does not decode.
std::pair<unsigned, unsigned> png_size(const std::vector<std::uint8_t>& bytes) {
  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&desc, bytes.data(), bytes.size())) return {0, 0};
  desc.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(desc));
  if (!png_image_finish_read(&desc, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {desc.width, desc.height};
}

TEST_F(PointrelX11, ReadyThenSamplesFollowThePointer) {
  xdotool({"mousemove", "10", "10"});
  auto pointrel = start_pointrel({"5"});
  auto first = sample_until(*pointrel, [](const json&) { return true; });
  ASSERT_TRUE(first);
  const std::vector<std::string> keys = {"type", "timestampMs", "x", "y", "visible", "handle", "cursorType",
                                         "leftButtonDown", "leftButtonPressed", "leftButtonReleased",
                                         "bounds", "asset"};
  EXPECT_EQ(first->size(), keys.size());
  for (const auto& key : keys) EXPECT_TRUE(first->contains(key)) << key;
  EXPECT_EQ((*first)["bounds"], nullptr);  // no window given

  for (auto [x, y] : {std::pair{123, 45}, std::pair{600, 400}}) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    EXPECT_TRUE(sample_until(*pointrel, [&](const json& s) { return s["x"] == x && s["y"] == y; }))
        << "no sample at " << x << "," << y;
  }
}

TEST_F(PointrelX11, ButtonEdgesAndState) {
  xdotool({"mousemove", "50", "50"});
  // A long pause, so that the click falls between two samples.
  auto pointrel = start_pointrel({"400"});
  ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }));
  xdotool({"click", "1"});
  std::vector<json> seen;
  auto clicked = sample_until(*pointrel, [](const json& s) { return s["leftButtonPressed"] == true; }, &seen);
  ASSERT_TRUE(clicked);
  EXPECT_EQ((*clicked)["leftButtonReleased"], true);
  EXPECT_EQ((*clicked)["leftButtonDown"], false);
  for (const auto& s : seen) EXPECT_EQ(s["leftButtonDown"], false);
  // The edges are reported once.
  auto next = sample_until(*pointrel, [](const json&) { return true; });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["leftButtonPressed"], false);
  EXPECT_EQ((*next)["leftButtonReleased"], false);

  // Held down: down and pressed, then up: released.
  xdotool({"mousedown", "1"});
  auto down = sample_until(*pointrel, [](const json& s) { return s["leftButtonDown"] == true; });
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["leftButtonPressed"], true);
  EXPECT_EQ((*down)["leftButtonReleased"], false);
  xdotool({"mouseup", "1"});
  auto up = sample_until(*pointrel, [](const json& s) { return s["leftButtonDown"] == false; });
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["leftButtonReleased"], true);
  EXPECT_EQ((*up)["leftButtonPressed"], false);
}

TEST_F(PointrelX11, OneAssetPerNewlyShownCursor) {
  xdotool({"mousemove", "5", "5"});
  open_window(100, 100, 200, 150);
  helper("cursor left_ptr");
  auto pointrel = start_pointrel({"5"});

  // The root window's cursor is captured first.
  auto root = sample_until(*pointrel, [](const json& s) { return !s["asset"].is_null(); });
  ASSERT_TRUE(root);
  const std::string root_handle = (*root)["handle"];

  xdotool({"mousemove", "150", "150"});
  std::vector<json> seen;
  auto arrow = sample_until(*pointrel, [&](const json& s) { return s["handle"] != root_handle; }, &seen);
  ASSERT_TRUE(arrow);
  for (const auto& s : seen) {
    if (s["handle"] == root_handle) {
      EXPECT_TRUE(s["asset"].is_null()) << "asset repeated";
    }
  }
  EXPECT_EQ((*arrow)["cursorType"], "arrow");
  EXPECT_EQ((*arrow)["visible"], true);
  const auto& asset = (*arrow)["asset"];
  ASSERT_TRUE(asset.is_object()) << arrow->dump();
  EXPECT_EQ(asset["id"], (*arrow)["handle"]);
  EXPECT_EQ(asset["cursorType"], nullptr);
  const auto [w, h] = png_size(decode_data_url(asset["imageDataUrl"]));
  EXPECT_GT(w, 0u);
  EXPECT_EQ(asset["width"], w);
  EXPECT_EQ(asset["height"], h);
  EXPECT_TRUE(asset["hotspotX"].is_number_integer());
  EXPECT_TRUE(asset["hotspotY"].is_number_integer());

  // Staying on the same cursor brings no further asset.
  xdotool({"mousemove", "160", "160"});
  seen.clear();
  ASSERT_TRUE(sample_until(*pointrel, [](const json& s) { return s["x"] == 160; }, &seen));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }, &seen));
  for (const auto& s : seen) {
    EXPECT_EQ(s["handle"], (*arrow)["handle"]);
    EXPECT_TRUE(s["asset"].is_null());
  }
}

TEST_F(PointrelX11, HandCursors) {
  xdotool({"mousemove", "150", "150"});
  open_window(100, 100, 200, 150);
  auto pointrel = start_pointrel({"5"});
  ASSERT_TRUE(sample_until(*pointrel, [](const json& s) { return !s["asset"].is_null(); }));  // the root's
  struct Case {
    std::string command;
    std::string hand;
  } cases[] = {
      {"cursor grab", "open-hand"},
      {"cursor grabbing", "closed-hand"},
      {"hand open", "open-hand"},    // unnamed: classified from its shape
      {"hand closed", "closed-hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    helper(c.command);
    auto shown = sample_until(*pointrel, [](const json& s) { return !s["asset"].is_null(); });
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["asset"]["cursorType"], c.hand);
    EXPECT_EQ((*shown)["cursorType"], c.hand);
    if (c.command.rfind("hand", 0) == 0) {
      EXPECT_EQ((*shown)["asset"]["width"], 32);
      EXPECT_EQ((*shown)["asset"]["hotspotX"], 16);
      EXPECT_EQ((*shown)["asset"]["hotspotY"], 8);
    }
  }
}

TEST_F(PointrelX11, BlankCursorIsInvisibleAndNotCaptured) {
  xdotool({"mousemove", "150", "150"});
  open_window(100, 100, 200, 150);
  helper("cursor left_ptr");
  auto pointrel = start_pointrel({"5"});
  auto arrow = sample_until(*pointrel, [](const json& s) { return s["cursorType"] == "arrow"; });
  ASSERT_TRUE(arrow);

  helper("blank");
  std::vector<json> seen;
  auto blank = sample_until(*pointrel, [&](const json& s) { return s["handle"] != (*arrow)["handle"]; }, &seen);
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["visible"], false);
  EXPECT_TRUE((*blank)["asset"].is_null());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }, &seen));
  for (const auto& s : seen) EXPECT_TRUE(s["asset"].is_null());

  // The arrow again: the last captured cursor, so no new asset.
  helper("cursor left_ptr");
  seen.clear();
  auto again = sample_until(*pointrel, [](const json& s) { return s["visible"] == true; }, &seen);
  ASSERT_TRUE(again);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }, &seen));
  for (const auto& s : seen) EXPECT_TRUE(s["asset"].is_null()) << s.dump();
}

TEST_F(PointrelX11, WindowBounds) {
  xdotool({"mousemove", "5", "5"});
  const unsigned long id = open_window(40, 30, 200, 150);
  ASSERT_NE(id, 0u);
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", id);
  const json expected = {{"x", 40}, {"y", 30}, {"width", 200}, {"height", 150}};
  for (const std::string& handle : {std::string(hex), std::to_string(id), std::string(hex) + "junk"}) {
    SCOPED_TRACE(handle);
    auto pointrel = start_pointrel({"5", handle});
    auto sample = sample_until(*pointrel, [](const json&) { return true; });
    ASSERT_TRUE(sample);
    EXPECT_EQ((*sample)["bounds"], expected);
  }

  auto pointrel = start_pointrel({"5", hex});
  ASSERT_TRUE(sample_until(*pointrel, [&](const json& s) { return s["bounds"] == expected; }));
  helper("unmap");  // as a minimised window is
  EXPECT_TRUE(sample_until(*pointrel, [](const json& s) { return s["bounds"].is_null(); }));
  helper("map");
  EXPECT_TRUE(sample_until(*pointrel, [&](const json& s) { return s["bounds"] == expected; }));

  // No such window, and no window at all.
  for (const std::string& handle : {std::string("0x7ffffff"), std::string("null"), std::string("letters")}) {
    SCOPED_TRACE(handle);
    auto other = start_pointrel({"5", handle});
    auto sample = sample_until(*other, [](const json&) { return true; });
    ASSERT_TRUE(sample);
    EXPECT_TRUE((*sample)["bounds"].is_null());
  }
}

TEST_F(PointrelX11, ExitsCleanlyWhenTheReaderGoes) {
  auto pointrel = start_pointrel({"0"});
  ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }));
  pointrel->close_stdout();
  const auto status = pointrel->wait(Clock::now() + 10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0) << pointrel->read_stderr();
}

// Started without some standard descriptors, the X connection must not take their numbers (its
// protocol stream would receive the JSON lines); without standard output the program ends as when
// its reader goes away.
TEST_F(PointrelX11, ClosedStandardDescriptors) {
  const std::vector<std::vector<int>> table = {{1}, {0, 1, 2}, {0, 2}};
  for (const auto& closed : table) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    Child child({kPointrel, "5"}, xvfb_->env(), closed);
    const bool stdout_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    if (stdout_closed) {
      const auto status = child.wait(Clock::now() + 5s);
      ASSERT_TRUE(status) << "still running without standard output";
      EXPECT_EQ(*status, 0) << child.read_stderr();
    } else {
      // Standard output still carries the lines, and the connection works.
      auto first = child.read_line(Clock::now() + 10s);
      ASSERT_TRUE(first);
      EXPECT_EQ(json::parse(*first)["type"], "ready");
      auto sample = json::parse(child.read_line(Clock::now() + 10s).value_or("{}"));
      EXPECT_EQ(sample["type"], "sample");
      EXPECT_TRUE(sample["x"].is_number()) << sample.dump();
    }
  }
}

TEST_F(PointrelX11, LosingTheDisplayIsAnError) {
  auto pointrel = start_pointrel({"5"});
  ASSERT_TRUE(sample_until(*pointrel, [](const json&) { return true; }));
  xvfb_->stop();
  const auto status = pointrel->wait(Clock::now() + 10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(pointrel->read_stderr().find("X connection lost"), std::string::npos);
}

TEST(PointrelStartup, UsageAndMissingDisplay) {
  {
    Child child({POINTREL_EXE}, {});
    EXPECT_EQ(child.wait(Clock::now() + 10s), 1);
    EXPECT_EQ(child.read_stderr(), "Usage: pointrel <intervalMs> [windowHandle]\n");
  }
  {
    Child child({POINTREL_EXE, "8"}, {"DISPLAY=:31999"});
    EXPECT_EQ(child.wait(Clock::now() + 10s), 1);
    EXPECT_EQ(child.read_stderr().rfind("ERROR: could not open the X display :31999", 0), 0u);
    EXPECT_FALSE(child.read_line(Clock::now()));  // no ready line
  }
  {
    Child child({POINTREL_EXE, "--version"}, {});
    auto line = child.read_line(Clock::now() + 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("pointrel ", 0), 0u);
    EXPECT_EQ(child.wait(Clock::now() + 10s), 0);
  }
}

}  // namespace
}  // namespace pointrel_test
