#include "compositor/src/timeline/cursor.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "platform/json/json.hpp"

namespace skylume {
namespace {

namespace fs = std::filesystem;

// A scratch directory of this test process, removed at the end.
class CursorFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("skylume-cursor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  platform::Result<CursorTrack> load(const std::string& json) {
    return load_cursor_track(write("track.cursor.json", json));
  }

  fs::path dir_;
};

TEST_F(CursorFile, EmptySamplesLoad) {
  auto track = load(R"({"samples": [], "other": {"x": [1, 2]}})");
  ASSERT_TRUE(track) << track.error().text();
  EXPECT_TRUE(track->positions.empty());
  EXPECT_TRUE(track->follow.empty());
  EXPECT_TRUE(track->clicks.empty());
  EXPECT_TRUE(track->cursor_types.empty());
  EXPECT_EQ(track->visibility, (std::vector<VisibilityChange>{{0, true}}));
  ASSERT_TRUE(track->auto_focus_cache);
  EXPECT_EQ(track->auto_focus_cache->size(), 0u);
}

TEST_F(CursorFile, Failures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"top-level array", R"([{"samples": []}])", "samples[]"},
      {"a bare array of samples", R"([{"timeMs": 0, "cx": 0.5, "cy": 0.5}])", "samples[]"},
      {"empty object", "{}", "samples[]"},
      {"samples is an object", R"({"samples": {}})", "samples[]"},
      {"no samples", R"({"sample": []})", "samples[]"},
      {"samples null", R"({"samples": null})", "samples[]"},
      {"trailing characters", R"({"samples": []} x)", "trailing characters at line 1 column 17"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = parse_cursor_track(c.bytes);
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().text(), c.want);
    EXPECT_TRUE(track.error().causes().empty());
    // From a file: the reader's errors unchanged, a missing list named with the file and the shape
    // expected; the callers name the file and the reason in one line either way.
    const std::string path = write("track.cursor.json", c.bytes);
    track = load_cursor_track(path);
    ASSERT_FALSE(track);
    if (c.want == "samples[]") {
      EXPECT_EQ(track.error().text(), "lecture " + path + ": samples[]: expected an object {\"samples\": [...]}");
      EXPECT_EQ(ignored_cursor_file_reason(path, track.error()), track.error().text());
    } else {
      EXPECT_EQ(track.error().text(), c.want);
      EXPECT_EQ(ignored_cursor_file_reason(path, track.error()), "lecture " + path + ": " + c.want);
    }
  }
}

TEST_F(CursorFile, MalformedTextGivesTheReadersErrorUnchanged) {
  for (std::string text : {"{\"samples\": [\n{\"timeMs\" 1}]}", "{\"samples\": [1, 2,]}",
                           "{\"samples\": [{\"timeMs\": 1e999}]}", "{\"samples\": [\"\\x\"]}"}) {
    SCOPED_TRACE(text);
    auto track = load(text);
    ASSERT_FALSE(track);
    auto direct = platform::json::parse_value(text);
    ASSERT_FALSE(direct);
    EXPECT_EQ(track.error().text(), direct.error().text());
    EXPECT_NE(track.error().text().find(" at line "), std::string::npos);
  }
}

TEST_F(CursorFile, NestingLimit) {
  std::string ok = R"({"samples": [], "deep": )" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(load(ok));
  std::string deep = R"({"samples": [], "deep": )" + std::string(127, '[') + std::string(127, ']') + "}";
  auto track = load(deep);
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().message().rfind("recursion limit exceeded", 0), 0u) << track.error().text();
}

TEST_F(CursorFile, UnreadableFiles) {
  std::string missing = (dir_ / "missing.cursor.json").string();
  auto track = load_cursor_track(missing);
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().message(), "lecture " + missing);
  ASSERT_EQ(track.error().causes().size(), 1u);
  EXPECT_EQ(track.error().causes()[0], "No such file or directory");

  std::string latin1 = write("latin1.cursor.json", "{\"samples\": [], \"n\": \"caf\xE9\"}");
  track = load_cursor_track(latin1);
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().message(), "lecture " + latin1);
  EXPECT_EQ(track.error().text(), "lecture " + latin1 + ": stream did not contain valid UTF-8");

  // Encoded surrogates and overlong forms are not UTF-8 either.
  EXPECT_FALSE(load_cursor_track(write("surrogate.json", "{\"samples\": [], \"n\": \"\xED\xA0\x80\"}")));
  EXPECT_FALSE(load_cursor_track(write("overlong.json", "{\"samples\": [], \"n\": \"\xC0\xAF\"}")));
  EXPECT_TRUE(load_cursor_track(write("accents.json", "{\"samples\": [], \"n\": \"caf\xC3\xA9 \xF0\x9F\x99\x82\"}")));

  track = load_cursor_track(dir_.string());  // a directory
  ASSERT_FALSE(track);
  EXPECT_EQ(track.error().message(), "lecture " + dir_.string());

  // A missing file is the usual recording without a cursor: nothing to say. A file that is there
  // but not text is named with the reason.
  EXPECT_EQ(ignored_cursor_file_reason(missing, load_cursor_track(missing).error()), std::nullopt);
  EXPECT_EQ(ignored_cursor_file_reason(latin1, load_cursor_track(latin1).error()),
            "lecture " + latin1 + ": stream did not contain valid UTF-8");
}

// Files a user may find beside a recording that are not one JSON document: each named with the
// reason in one line. A byte-order mark is no part of the document: the file is read.
TEST_F(CursorFile, FilesThatAreNotJson) {
  const std::string document = R"({"samples": [{"timeMs": 0, "cx": 0.5, "cy": 0.25}, {"timeMs": 40, "cx": 0.6}]})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      // What a crash while recording leaves.
      {"cut short", document.substr(0, 40), "EOF while parsing a string at line 1 column 40"},
      {"cut short in a sample", document.substr(0, 52), "EOF while parsing an object at line 1 column 52"},
      // The program's own JSON lines saved as they were printed.
      {"JSON lines",
       "{\"type\":\"ready\",\"timestampMs\":1765800000000}\n"
       "{\"type\":\"sample\",\"timestampMs\":1765800000016,\"x\":10,\"y\":20,\"visible\":true}\n",
       "trailing characters at line 2 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("track.cursor.json", c.bytes);
    auto track = load_cursor_track(path);
    ASSERT_FALSE(track);
    EXPECT_EQ(ignored_cursor_file_reason(path, track.error()), "lecture " + path + ": " + c.reason);
  }

  auto track = load("\xEF\xBB\xBF" + document);
  ASSERT_TRUE(track) << track.error().text();
  EXPECT_EQ(track->positions, (std::vector<TrackPoint>{{0, 0.5f, 0.25f}, {0.04f, 0.6f, 0}}));
  // Only at the start: elsewhere it is a character the reader refuses.
  const std::string path = write("inner.cursor.json", " \xEF\xBB\xBF" + document);
  track = load_cursor_track(path);
  ASSERT_FALSE(track);
  EXPECT_TRUE(ignored_cursor_file_reason(path, track.error()));
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What is not a regular file, or is larger than the limit, is refused before it is read: a FIFO
// without a writer would block for ever, /dev/zero and a large sparse file would fill the memory.
TEST_F(CursorFile, RefusedFilesAreNeverRead) {
  const std::string fifo = (dir_ / "fifo.cursor.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string over = (dir_ / "over.cursor.json").string();
  const std::string huge = (dir_ / "huge.cursor.json").string();
  for (const auto& [path, size] : {std::pair{over, kMaxCursorFileBytes + 1}, {huge, std::uint64_t{3} << 30}}) {
    std::ofstream(path, std::ios::binary) << "{\"samples\": []}";
    std::filesystem::resize_file(path, size);  // sparse: nothing written
  }
  const long rss_before = peak_rss_kib();
  struct Case {
    std::string path;
    const char* cause;
  };
  const Case cases[] = {{fifo, "not a regular file"},
                        {"/dev/zero", "not a regular file"},
                        {dir_.string(), "not a regular file"},
                        {over, "cursor file larger than 134217728 bytes (128 MiB)"},
                        {huge, "cursor file larger than 134217728 bytes (128 MiB)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto track = load_cursor_track(c.path);
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().text(), "lecture " + c.path + ": " + c.cause);
    EXPECT_EQ(ignored_cursor_file_reason(c.path, track.error()), track.error().text());
  }
  EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024) << "KiB more at the peak";

  // A file of exactly the limit is read (blanks after the document are allowed).
  const std::string padded = (dir_ / "padded.cursor.json").string();
  {
    std::ofstream out(padded, std::ios::binary);
    const std::string text = R"({"samples": [{"timeMs": 0, "cx": 0.5}]})";
    out << text;
    const std::string blanks(1 << 20, ' ');
    std::uint64_t left = kMaxCursorFileBytes - text.size();
    for (; left >= blanks.size(); left -= blanks.size()) out << blanks;
    out << blanks.substr(0, left);
  }
  ASSERT_EQ(std::filesystem::file_size(padded), kMaxCursorFileBytes);
  auto track = load_cursor_track(padded);
  ASSERT_TRUE(track) << track.error().text();
  EXPECT_EQ(track->positions.size(), 1u);
}

TEST_F(CursorFile, SampleSelectionAndDefaults) {
  auto track = load(R"({"samples": [
    {"timeMs": -1, "cx": 0.9},
    {"timeMs": 86400001, "cx": 0.9},
    {"timeMs": "5", "cx": 0.9},
    {"cx": 0.9},
    7, null, "x", [1],
    {"timeMs": 1500, "cx": 0.25, "cy": 0.75, "visible": "yes", "cursorType": ""},
    {"timeMs": 0.5, "cx": "left", "cy": null, "cursorType": 3},
    {"timeMs": 86400000, "cx": 1, "cy": 1, "cursorType": "text"},
    {"timeMs": 2000, "cx": 0.1, "cx": 0.2, "cursorType": "text"}
  ]})");
  ASSERT_TRUE(track) << track.error().text();
  EXPECT_EQ(track->positions, (std::vector<TrackPoint>{{0.0005f, 0, 0},
                                                       {1.5f, 0.25f, 0.75f},
                                                       {2.0f, 0.2f, 0},  // a repeated key keeps its last value
                                                       {86400.0f, 1, 1}}));
  EXPECT_EQ(track->cursor_types,
            (std::vector<CursorTypeChange>{{1.5f, "arrow"}, {86400.0f, "text"}}));
  EXPECT_EQ(track->visibility, (std::vector<VisibilityChange>{{0, true}}));
}

TEST_F(CursorFile, FractionalTimeDividedInDoubles) {
  // 12345.678 ms is 12.3456783 s when divided in doubles and 12.3456774 s in floats.
  const float in_doubles = static_cast<float>(12345.678 / 1000.0);
  ASSERT_NE(in_doubles, 12345.678f / 1000.0f);
  auto track = load(R"({"samples": [{"timeMs": 12345.678}]})");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->positions[0].t, in_doubles);
}

TEST_F(CursorFile, InitialVisibilityAndChanges) {
  auto two = load(R"({"samples": [{"timeMs": 0, "visible": true}, {"timeMs": 0, "visible": false}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->visibility, (std::vector<VisibilityChange>{{0, false}, {0, true}, {0, false}}));

  auto hidden = load(R"({"samples": [{"timeMs": 0, "visible": false}, {"timeMs": 100, "visible": false},
                                     {"timeMs": 200}, {"timeMs": 300, "visible": 1}]})");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->visibility, (std::vector<VisibilityChange>{{0, false}, {0.2f, true}}));
}

TEST_F(CursorFile, Clicks) {
  auto track = load(R"({"samples": [
    {"timeMs": 0, "cx": 0, "cy": 0},
    {"timeMs": 1000, "cx": 0.5, "cy": 0.5, "interactionType": "click"},
    {"timeMs": 1500, "cx": 0.6, "interactionType": "click", "visible": false},
    {"timeMs": 2000, "cx": 1, "cy": 1, "interactionType": "Click"},
    {"timeMs": 3000, "cx": 1, "cy": 0, "interactionType": "click"}
  ]})");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->clicks, (std::vector<float>{1, 3}));
  EXPECT_EQ(track->click_positions, (std::vector<Vec2>{{0.5f, 0.5f}, {1, 0}}));
  EXPECT_EQ(track->visibility, (std::vector<VisibilityChange>{{0, true}, {1.5f, false}, {2, true}}));
}

TEST_F(CursorFile, OutOfOrderSamplesAreSortedStably) {
  auto track = load(R"({"samples": [
    {"timeMs": 2000, "cx": 0.2, "cy": 0.3, "cursorType": "text", "interactionType": "click"},
    {"timeMs": 1000, "cx": 0.1, "cy": 0.4, "cursorType": "arrow", "interactionType": "click"},
    {"timeMs": 1000, "cx": 0.7, "cy": 0.8}
  ]})");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->positions,
            (std::vector<TrackPoint>{{1, 0.1f, 0.4f}, {1, 0.7f, 0.8f}, {2, 0.2f, 0.3f}}));
  EXPECT_EQ(track->clicks, (std::vector<float>{1, 2}));
  // Changes were detected in file order: the third sample's "arrow" repeats the second's.
  EXPECT_EQ(track->cursor_types, (std::vector<CursorTypeChange>{{1, "arrow"}, {2, "text"}}));
  EXPECT_EQ(track->click_positions[0], (Vec2{0.1f, 0.4f}));  // at the first time: the first point
  EXPECT_EQ(track->follow.size(), track->positions.size());
}

TEST(SamplePosition, Table) {
  std::vector<TrackPoint> two{{1, 0, 0}, {3, 1, 1}};
  EXPECT_EQ(sample_position(two, 0), (Vec2{0, 0}));
  EXPECT_EQ(sample_position(two, 2), (Vec2{0.5f, 0.5f}));
  EXPECT_EQ(sample_position(two, 5), (Vec2{1, 1}));
  std::vector<TrackPoint> shared{{0, 0, 0}, {1, 0.2f, 0}, {1, 0.4f, 0}, {2, 1, 0}};
  EXPECT_EQ(sample_position(shared, 1), (Vec2{0.4f, 0}));
  EXPECT_NEAR(sample_position(shared, 1.5f)->x, 0.7f, 1e-6);
  EXPECT_FALSE(sample_position({}, 1));
  std::vector<TrackPoint> one{{4, 0.3f, 0.6f}};
  EXPECT_EQ(sample_position(one, 0), (Vec2{0.3f, 0.6f}));
  EXPECT_EQ(sample_position(one, 9), (Vec2{0.3f, 0.6f}));
  EXPECT_TRUE(sample_position(two, NAN));  // no crash on a NaN time
}

TEST(ClicksBetween, HalfOpenWindow) {
  auto track = CursorTrack::from_parts({{0, 0, 0}, {2, 1, 0}}, {1.0f, 1.5f, 2.0f}, {}, {{0, true}});
  auto got = clicks_between(track, 1.0f, 2.0f);
  EXPECT_EQ(std::vector<float>(got.times.begin(), got.times.end()), (std::vector<float>{1.5f, 2.0f}));
  EXPECT_EQ(got.positions[0], (Vec2{0.75f, 0}));
  EXPECT_EQ(got.positions[1], (Vec2{1, 0}));
  EXPECT_EQ(clicks_between(track, 0.0f, 1.0f).times.size(), 1u);
  EXPECT_TRUE(clicks_between(track, 2.0f, 1.0f).times.empty());  // reversed window
  EXPECT_TRUE(clicks_between(track, 5.0f, 9.0f).times.empty());
}

TEST(FollowPath, ClosesFarGapsFaster) {
  auto far = CursorTrack::from_parts({{0, 0, 0}, {0.025f, 1, 0}}, {}, {}, {{0, true}});
  ASSERT_EQ(far.follow.size(), 2u);
  EXPECT_EQ(far.follow[0], (TrackPoint{0, 0, 0}));
  EXPECT_NEAR(far.follow[1].x, 0.25f, 1e-6);  // dist 1 >= 0.15: base 0.75, one 25 ms step
  EXPECT_EQ(far.follow[1].t, 0.025f);
  // A short gap (0.03 < 0.15) closes by 1 - (0.03/0.15 × 0.15 + 0.1) per 25 ms only.
  auto near = CursorTrack::from_parts({{0, 0, 0}, {0.025f, 0.03f, 0}}, {}, {}, {{0, true}});
  EXPECT_NEAR(near.follow[1].x, 0.03f * 0.13f, 1e-6);
  // Equal times do not move the follow point.
  auto same = CursorTrack::from_parts({{1, 0, 0}, {1, 1, 1}}, {}, {}, {{0, true}});
  EXPECT_EQ(same.follow[1], (TrackPoint{1, 0, 0}));
  // Clicks without positions sit at (0, 0).
  auto bare = CursorTrack::from_parts({}, {1.0f}, {}, {{0, true}});
  EXPECT_EQ(bare.click_positions, (std::vector<Vec2>{{0, 0}}));
}

}  // namespace
}  // namespace skylume

namespace skylume {
namespace {

// The track read the plain way: the whole document as one generic value, two passes over the
// samples. The streaming reader must agree with it on every document.
platform::Result<CursorTrack> reference_track(std::string_view text) {
  using platform::json::Value;
  auto doc = platform::json::parse_value(text);
  if (!doc) return platform::fail(doc.error().to_error());
  const Value* samples = doc->is_object() ? doc->find("samples") : nullptr;
  if (!samples || !samples->is_array()) return platform::fail("samples[]");
  auto visible_of = [](const Value& s) {
    const Value* v = s.find("visible");
    return v && v->is_bool() ? v->as_bool() : true;
  };
  auto number = [](const Value& s, const char* key) {
    const Value* v = s.find(key);
    return v && v->is_number() ? static_cast<float>(v->as_f64()) : 0.0f;
  };
  bool initial = true;
  for (const Value& s : samples->as_array()) {
    const Value* ms = s.is_object() ? s.find("timeMs") : nullptr;
    if (ms && ms->is_number() && ms->as_f64() == 0.0) initial = visible_of(s);
  }
  std::vector<TrackPoint> positions;
  std::vector<float> clicks;
  std::vector<CursorTypeChange> types;
  std::vector<VisibilityChange> visibility{{0, initial}};
  for (const Value& s : samples->as_array()) {
    const Value* ms = s.is_object() ? s.find("timeMs") : nullptr;
    if (!ms || !ms->is_number() || !(ms->as_f64() >= 0 && ms->as_f64() <= 86400000.0)) continue;
    float t = static_cast<float>(ms->as_f64() / 1000.0);
    positions.push_back({t, number(s, "cx"), number(s, "cy")});
    bool visible = visible_of(s);
    if (visibility.back().visible != visible) visibility.push_back({t, visible});
    const Value* kind = s.find("interactionType");
    if (visible && kind && kind->is_string() && kind->as_string() == "click") clicks.push_back(t);
    const Value* type = s.find("cursorType");
    std::string name = type && type->is_string() && !type->as_string().empty() ? type->as_string() : "arrow";
    if (types.empty() || types.back().name != name) types.push_back({t, name});
  }
  auto by_t = [](const auto& a, const auto& b) { return a.t < b.t; };
  std::stable_sort(positions.begin(), positions.end(), by_t);
  std::stable_sort(clicks.begin(), clicks.end());
  std::stable_sort(types.begin(), types.end(), by_t);
  std::stable_sort(visibility.begin(), visibility.end(), by_t);
  return CursorTrack::from_parts(positions, clicks, types, visibility);
}

TEST(CursorTrackText, RepeatedSamplesKeyKeepsTheLastValue) {
  auto last_not_array = parse_cursor_track(R"({"samples": [{"timeMs": 1}], "samples": 5})");
  ASSERT_FALSE(last_not_array);
  EXPECT_EQ(last_not_array.error().text(), "samples[]");
  auto last_array = parse_cursor_track(R"({"samples": [{"timeMs": 1}], "sam\u0070les": [{"timeMs": 2}, {"timeMs": 0, "visible": false}]})");
  ASSERT_TRUE(last_array) << last_array.error().text();
  EXPECT_EQ(last_array->positions, (std::vector<TrackPoint>{{0, 0, 0}, {0.002f, 0, 0}}));
  EXPECT_EQ(last_array->visibility, (std::vector<VisibilityChange>{{0, false}, {0, false}, {0.002f, true}}));
}

// Mutated documents either fail cleanly or give a track whose invariants hold.
TEST(CursorTrackText, MutatedDocumentsKeepTheInvariants) {
  const std::string base = R"({"samples": [
    {"timeMs": 0, "visible": false, "cx": 0.1, "cy": 0.2},
    {"timeMs": 16.5, "cx": 0.3, "cy": 0.4, "interactionType": "click", "cursorType": "text"},
    {"timeMs": 8, "cx": 0.5, "cy": 0.6, "visible": true},
    {"timeMs": 40, "cx": 0.7, "cy": 0.8, "interactionType": "click"}
  ], "extra": [1, {"a": null}]})";
  std::mt19937 rng(99);
  const std::string alphabet = "{}[]:,\" 0123456789.-eEtrufalsn\\x";
  int loaded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto track = parse_cursor_track(text);
    auto want = reference_track(text);
    ASSERT_EQ(track.has_value(), want.has_value()) << text;
    if (!track) {
      EXPECT_EQ(track.error().text(), want.error().text()) << text;
      continue;
    }
    EXPECT_EQ(track->positions, want->positions) << text;
    EXPECT_EQ(track->follow, want->follow) << text;
    EXPECT_EQ(track->clicks, want->clicks) << text;
    EXPECT_EQ(track->click_positions, want->click_positions) << text;
    EXPECT_EQ(track->visibility, want->visibility) << text;
    EXPECT_EQ(track->cursor_types, want->cursor_types) << text;
    ++loaded;
    const CursorTrack& t = *track;
    ASSERT_EQ(t.follow.size(), t.positions.size()) << text;
    ASSERT_EQ(t.click_positions.size(), t.clicks.size()) << text;
    ASSERT_FALSE(t.visibility.empty()) << text;
    EXPECT_EQ(t.visibility[0].t, 0.0f);
    for (std::size_t i = 0; i < t.positions.size(); ++i) {
      EXPECT_EQ(t.follow[i].t, t.positions[i].t);
      EXPECT_TRUE(std::isfinite(t.positions[i].t) && t.positions[i].t >= 0 && t.positions[i].t <= 86400);
      if (i) {
        EXPECT_LE(t.positions[i - 1].t, t.positions[i].t);
      }
    }
    EXPECT_TRUE(std::is_sorted(t.clicks.begin(), t.clicks.end()));
  }
  EXPECT_GT(loaded, 100);  // the mutations also keep many documents readable
}

}  // namespace
}  // namespace skylume
