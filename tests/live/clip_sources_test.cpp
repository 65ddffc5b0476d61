// Clip sources: opening with the webcam fallback, the scene clip lookup, the pool of recently left
// clips and the prefetch channel.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "compositor/src/live/clip_sources.hpp"
#include "compositor/src/live/live.hpp"
#include "fakes.hpp"

namespace live_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FindSceneClip, Table) {
  std::vector<SceneClip> clips(4);
  clips[0] = {"C:\\Rec\\A.mp4", "cam.mp4", 0, 1, 0.5};
  clips[1] = {"b.mp4", "", 0, 1, 0};
  clips[2] = {"c:\\rec\\a.MP4", "CAM.mp4", 0, 1, 0};
  clips[3] = {"b.mp4", "", 2, 3, 0};
  struct Case {
    const char* name;
    std::uint64_t hint;
    std::string screen, webcam;
    double offset;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"hint matching fully wins", 3, "b.mp4", "", 0, 3},
      {"hint out of range: first full match", 9, "b.mp4", "", 0, 1},
      {"letter case folded, offset within 1e-6", 1, "C:\\REC\\a.mp4", "cam.MP4", 0.5 + 5e-7, 0},
      {"offset decides between equal paths", 0, "c:\\rec\\a.mp4", "cam.mp4", 0, 2},
      {"paths only when no offset matches", 0, "c:\\rec\\a.mp4", "cam.mp4", 7, 0},
      {"NaN offset never matches fully", 2, "c:\\rec\\a.mp4", "cam.mp4", kNaN, 0},
      {"different length", 0, "b.mp4 ", "", 0, std::nullopt},
      {"unknown", 0, "z.mp4", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_scene_clip(clips, c.hint, c.screen, c.webcam, c.offset), c.want);
  }
}

ClipSources tagged(std::uint32_t start_frame) {
  ClipSources s;
  s.start_frame = start_frame;
  return s;
}

TEST(ClipSourcePool, KeepsTheThreeMostRecentlyLeftAndMatchesKeysExactly) {
  ClipSourcePool pool;
  pool.put({"a", "", 0}, tagged(1));
  pool.put({"b", "", 0}, tagged(2));
  pool.put({"c", "", 0}, tagged(3));
  pool.put({"d", "", 0}, tagged(4));  // evicts "a", the oldest
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.keys()[0].screen, "b");
  EXPECT_EQ(pool.keys()[2].screen, "d");
  EXPECT_FALSE(pool.take({"a", "", 0}));

  // Same key again: the old entry goes, the new one is the most recent.
  pool.put({"b", "", 5e-10}, tagged(20));
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.keys()[0].screen, "c");
  EXPECT_EQ(pool.keys()[2].screen, "b");

  // Keys: byte-exact paths, offsets closer than 1e-9.
  EXPECT_FALSE(pool.take({"B", "", 0}));
  EXPECT_FALSE(pool.take({"b", "", 2e-9}));
  auto hit = pool.take({"b", "", 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->start_frame, 20u);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.keys()[0].screen, "c");
  EXPECT_EQ(pool.keys()[1].screen, "d");
}

TEST(OpenSecondSource, WebcamFallbacks) {
  FakeServices services;
  services.add_media("C:\\Rec\\A.mp4", FakeMedia::frames(30, 30));
  services.add_media("cam.mp4", FakeMedia::frames(30, 30));
  struct Case {
    const char* name;
    std::string webcam;
    bool has_webcam;
    std::string opened;
    bool warns;
  } cases[] = {
      {"separate webcam", "cam.mp4", true, "cam.mp4", false},
      {"blank webcam", " \t ", false, "C:\\Rec\\A.mp4", false},
      {"empty webcam", "", false, "C:\\Rec\\A.mp4", false},
      {"screen path up to letter case", "c:\\rec\\a.MP4", false, "C:\\Rec\\A.mp4", false},
      {"unreadable webcam", "missing.mp4", false, "C:\\Rec\\A.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = services.lines_snapshot().size();
    auto second = open_second_source("C:\\Rec\\A.mp4", c.webcam, services);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->has_webcam, c.has_webcam);
    EXPECT_EQ(static_cast<FakeDecoder&>(*second->decoder).path(), c.opened);
    const auto lines = services.lines_snapshot();
    ASSERT_EQ(lines.size(), before + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_EQ(lines.back(),
                "WARNING: caméra déclarée mais illisible (missing.mp4) : open_input: -2 (No such file or "
                "directory). La vignette caméra ne sera pas dessinée ; le média est à relier.");
    }
  }
  auto none = open_second_source("gone.mp4", "missing.mp4", services);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "screen \"gone.mp4\": open_input: -2 (No such file or directory)");
}

TEST(OpenClipSources, PositionsStartFrameCursorAndEmptyClip) {
  FakeServices services;
  services.add_media("a.mp4", FakeMedia::frames(60, 30));  // 2 s
  FakeMedia cam = FakeMedia::frames(30, 30);
  services.add_media("cam.mp4", cam);
  services.add_cursor("a.mp4.cursor.json", 5);

  // The webcam starts 1.5 s late: at t = 1 it has no frame at -0.5 -> 0, shown from its start.
  auto s = open_clip_sources("a.mp4", "cam.mp4", -1.5, 1.0, services);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_DOUBLE_EQ(s->screen->current_time_sec(), 1.0);
  EXPECT_TRUE(s->second->current_frame_valid());
  EXPECT_EQ(s->start_frame, 30u);
  EXPECT_TRUE(s->has_webcam);
  EXPECT_EQ(s->webcam_offset, -1.5);  // as given
  ASSERT_TRUE(s->cursor);
  EXPECT_EQ(s->cursor->positions.size(), 5u);

  // A webcam offset past its end falls back to its first frame.
  auto late = open_clip_sources("a.mp4", "cam.mp4", -5.0, 1.5, services);
  ASSERT_TRUE(late.has_value());
  EXPECT_DOUBLE_EQ(late->second->current_time_sec(), 0.0);

  // A negative time opens at 0; start frame rounds half away from zero.
  auto zero = open_clip_sources("a.mp4", "", 0, -3, services);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->start_frame, 0u);

  auto beyond = open_clip_sources("a.mp4", "", 0, 5, services);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(), "clip préchargé vide au temps source 5.000s (screen=\"a.mp4\")");

  auto missing = open_clip_sources("nope.mp4", "", 0, 0, services);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "screen \"nope.mp4\": open_input: -2 (No such file or directory)");

  // Without avg_frame_rate the start frame counts at 30 per second.
  FakeMedia unknown = FakeMedia::frames(100, 25);
  unknown.average_fps.reset();
  services.add_media("u.mp4", unknown);
  auto u = open_clip_sources("u.mp4", "", 0, 1.0, services);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->start_frame, 30u);
}

TEST(PrefetchChannel, DeliversOnceAndReleasesWhatNobodyWaitsFor) {
  auto services = std::make_shared<FakeServices>();
  services->add_media("a.mp4", FakeMedia::frames(30, 30));

  {  // Delivered across threads.
    auto [sender, receiver] = make_prefetch_channel();
    std::thread t(prefetch_thread_main, PrefetchJob{"a.mp4", "", 0.5, 0, services, std::move(sender)});
    auto message = receiver.wait();
    t.join();
    ASSERT_TRUE(message && message->has_value());
    EXPECT_EQ((*message)->start_frame, 15u);
  }
  {  // An error travels as the message.
    auto [sender, receiver] = make_prefetch_channel();
    prefetch_thread_main(PrefetchJob{"gone.mp4", "", 0, 0, services, std::move(sender)});
    auto message = receiver.wait();
    ASSERT_TRUE(message && !message->has_value());
    EXPECT_EQ(message->error().text(), "screen \"gone.mp4\": open_input: -2 (No such file or directory)");
  }
  {  // The sender went away without a message: the channel is closed.
    auto [sender, receiver] = make_prefetch_channel();
    { PrefetchSender gone = std::move(sender); }
    EXPECT_FALSE(receiver.wait().has_value());
  }
  {  // The receiver went away first: send reports it and the caller keeps the result.
    auto [sender, receiver] = make_prefetch_channel();
    { PrefetchReceiver gone = std::move(receiver); }
    PrefetchResult result = ClipSources{};
    EXPECT_FALSE(sender.send(result));
    EXPECT_TRUE(result.has_value());
  }
}

TEST(Numbers, SaturatingRounding) {
  EXPECT_EQ(round_to_u32(2.5), 3u);
  EXPECT_EQ(round_to_u32(2.4999), 2u);
  EXPECT_EQ(round_to_u32(kNaN), 0u);
  EXPECT_EQ(round_to_u32(-7), 0u);
  EXPECT_EQ(round_to_u32(1e20), 4294967295u);
}

}  // namespace
}  // namespace live_test

namespace live_test {
namespace {

// TREVALO_CLIPSWITCH_TIMING counts as set when its value is valid Unicode, the empty value included.
TEST(ClipSwitchTiming, VariableMustHoldValidUnicode) {
  auto services = skylume::make_gpu_live_services();  // reading the variable needs no device
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {
      {nullptr, false}, {"", true}, {"1", true}, {"caméra", true}, {"\xF0\x9F\x8E\xA5", true},
      {"\xFF", false}, {"\xC3", false}, {"\xED\xA0\x80", false}, {"\xC0\xAF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("TREVALO_CLIPSWITCH_TIMING", c.value, 1);
    } else {
      unsetenv("TREVALO_CLIPSWITCH_TIMING");
    }
    EXPECT_EQ(services->clipswitch_timing(), c.on);
  }
  unsetenv("TREVALO_CLIPSWITCH_TIMING");
}

}  // namespace
}  // namespace live_test
