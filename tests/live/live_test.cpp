// The live loop on scripted services: sizes, the clock and its step budget, paused settling,
// presenting, publishing, clip requests with the pool, and advancing at a clip's end with prefetch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fakes.hpp"

namespace live_test {
namespace {

using namespace std::chrono_literals;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LiveRules, NeededTargetSize) {
  SceneOutput hd{1920, 1080, std::nullopt};
  SceneOutput no_width{0, 1080, std::nullopt};
  struct Case {
    const char* name;
    int w, h;
    const SceneOutput* output;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {"no scene: the view, made even", 801, 600, nullptr, 800, 600},
      {"no scene: an odd view gives frames no larger than the view", 853, 479, nullptr, 852, 478},
      {"a scene in an odd view: the export's size of that view", 853, 479, &hd, 852, 478},
      {"no scene: at least 2 x 2", 1, 1, nullptr, 2, 2},
      {"scene scaled down to fit the width", 960, 1000, &hd, 960, 540},
      {"320 x 1000 view", 320, 1000, &hd, 320, 180},
      {"never scaled up", 4000, 4000, &hd, 1920, 1080},
      {"odd results rounded down to even", 333, 1000, &hd, 332, 186},
      {"output width 0 counts as 1", 100, 100, &no_width, 2, 100},
      {"tiny view", 1, 1, &hd, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = needed_target_size(c.w, c.h, c.output);
    EXPECT_EQ(got.first, c.want_w);
    EXPECT_EQ(got.second, c.want_h);
  }
}

TEST(LiveRules, StepBudgetAndRate) {
  struct Case {
    double rate;
    std::uint32_t budget;
  } budgets[] = {{1, 3}, {0.5, 3}, {1.5, 5}, {2, 6}, {21, 63}, {21.4, 64}, {1000, 64}};
  for (const auto& c : budgets) EXPECT_EQ(step_budget(c.rate), c.budget) << c.rate;

  Scene scene = make_scene({{"a.mp4", ""}, {"b.mp4", ""}});
  scene.speedRegions = {
      {1, 0, 10, 5},          // another clip
      {std::nullopt, 2, 3, 0},  // not a usable speed
      {std::nullopt, 2, 4, 2},  // shadowed on [2, 3) by the one before
      {0, 4, 5, kNaN},
      {0, 5, 6, -1},
      {0, 6, 7, 3},
  };
  struct RateCase {
    double t;
    double rate;
  } rates[] = {{1, 1}, {2, 1}, {3.5, 2}, {4, 1}, {4.5, 1}, {5.5, 1}, {6, 3}, {7, 1}};
  for (const auto& c : rates) EXPECT_EQ(playback_rate(scene, 0, c.t), c.rate) << c.t;
  EXPECT_EQ(playback_rate(scene, 1, 1), 5);
}

// The timeline plan steps at the scene's rate, else at the recording's rounded rate held to the
// exports' 1–240 fps (a Matroska default duration of 1 ns reads 30000 fps), else at 30.
TEST(LiveRules, PlanRateFromTheRecordingIsHeldToTheExportLimits) {
  struct Case {
    std::optional<double> recording;
    double plan;
  } cases[] = {{30000.0, 240}, {59.94, 60}, {0.2, 1}, {std::nullopt, 30}};
  const Scene scene = make_scene({{"a.mp4", ""}});
  for (const auto& c : cases) {
    auto media = std::make_shared<FakeMedia>();
    media->average_fps = c.recording;
    EXPECT_EQ(plan_fps(scene, FakeDecoder("a.mp4", media)), c.plan) << c.recording.value_or(-1);
  }
}

TEST(LiveSession, NothingBeforeTheFirstSceneAndTargetsFollowTheView) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  FakeCanvas& canvas = *h.services->canvas;
  h.set_size(801, 600);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.view->generation.load(), 0u);
  EXPECT_TRUE(canvas.renders.empty());
  ASSERT_EQ(canvas.resizes.size(), 1u);  // made once
  EXPECT_EQ(canvas.resizes[0], std::make_pair(800u, 600u));  // even, within the view
  for (auto d : h.services->sleeps) EXPECT_EQ(d, 8ms);

  // The scene's output decides from now on: 1920 x 1080 in 801 x 600 -> 800 x 450 (801 x 451 made
  // even, within the view).
  h.set_playing(false);
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.run_for(100ms);
  EXPECT_EQ(canvas.size, std::make_pair(800u, 450u));
  auto frame = h.take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 450u);
}

TEST(LiveSession, PausedViewSettlesThenPublishesNothing) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_playing(false);
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.present(0.5);

  std::vector<LiveInstant> published;
  std::uint64_t gen = 0;
  const LiveInstant begin = h.services->clock;
  while (h.services->clock < begin + 2s) {
    ASSERT_TRUE(h.turn());
    if (h.view->generation.load() != gen) {
      gen = h.view->generation.load();
      published.push_back(h.services->clock);
    }
  }
  ASSERT_GE(published.size(), 10u);
  // A re-render at most every 33 ms after the first frames, none after the half second.
  for (std::size_t i = 2; i < published.size(); ++i) EXPECT_GE(published[i] - published[i - 1], 33ms);
  EXPECT_LE(published.back() - published.front(), 540ms);
  EXPECT_LE(published.size(), 20u);
  // The burst re-renders the presented frame: index 15 drawn by the present, 14 by re-renders.
  const auto& renders = h.services->canvas->renders;
  ASSERT_GE(renders.size(), 2u);
  EXPECT_EQ(renders[0].frame_index, 15.0f);
  EXPECT_DOUBLE_EQ(renders[0].screen_time, 0.5);
  EXPECT_EQ(renders.back().frame_index, 14.0f);

  // A setting change starts a new burst.
  h.view->params.with([](LiveParams& p) { p.shadow = 3; });
  ASSERT_TRUE(h.turn());
  EXPECT_GT(h.view->generation.load(), gen);
  EXPECT_EQ(h.services->canvas->params.shadow, 3.0f);
}

// A paused view that gets its scene before any presentTime shows its clip's start, as presenting
// that time would; with nothing to draw there it publishes nothing. It used to publish its blank
// canvas. Played afterwards, it goes on from the frame shown.
TEST(LiveSession, APausedViewShowsItsClipsStartBeforeAnyPresent) {
  struct Case {
    const char* name;
    FakeMedia media;
    double clip_start;
    std::optional<double> first_shown;  // the screen time first drawn; none: nothing published
  };
  const std::vector<Case> cases = {
      {"clip from the recording's start", FakeMedia::frames(30, 30), 0.0, 0.0},
      {"clip from 0.5 s", FakeMedia::frames(30, 30), 0.5, 0.5},
      {"recording without a picture", FakeMedia{}, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.services->add_media("a.mp4", c.media);
    h.start();
    h.set_playing(false);
    h.set_scene(make_scene({{"a.mp4", "", c.clip_start, 1.0}}));
    h.run_for(100ms);
    FakeCanvas& canvas = *h.services->canvas;
    EXPECT_EQ(canvas.blank_read_backs, 0);
    if (!c.first_shown) {
      EXPECT_TRUE(canvas.renders.empty());
      EXPECT_EQ(h.view->generation.load(), 0u);
      continue;
    }
    ASSERT_FALSE(canvas.renders.empty());
    EXPECT_DOUBLE_EQ(canvas.renders.front().screen_time, *c.first_shown);
    EXPECT_EQ(canvas.renders.front().frame_index, static_cast<float>(*c.first_shown * 30));
    EXPECT_TRUE(h.take_frame());

    h.set_playing(true);
    h.services->advance(34ms);
    ASSERT_TRUE(h.turn());
    EXPECT_NEAR(canvas.renders.back().screen_time, *c.first_shown + 1 / 30.0, 1e-9);
    EXPECT_EQ(canvas.blank_read_backs, 0);
  }
}

TEST(LiveSession, PresentRendersAtOnceAndRestartsPlaybackThere) {
  Harness h;
  h.services->add_media("b.mp4", FakeMedia::frames(30, 30));
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  // Clip 1 starts at 0.5 s of its recording, after the 30 frames of clip 0 at 30 fps.
  Scene scene = make_scene({{"b.mp4", "", 0, 1}, {"a.mp4", "", 0.5, 1.0}});
  scene.output.fps = 30;
  h.set_scene(scene);
  h.run_for(50ms);
  EXPECT_EQ(h.session->active_clip_index(), 1u);

  FakeCanvas& canvas = *h.services->canvas;
  h.present(0.8);
  ASSERT_TRUE(h.turn());
  ASSERT_FALSE(canvas.renders.empty());
  EXPECT_NEAR(canvas.renders.back().screen_time, 0.8, 1e-9);
  EXPECT_EQ(canvas.renders.back().frame_index, 24.0f);
  ASSERT_TRUE(canvas.renders.back().timeline_time);
  EXPECT_NEAR(*canvas.renders.back().timeline_time, (30 + 0.3 * 30) / 30.0, 1e-5);
  EXPECT_EQ(h.session->accumulated_time(), 0.0);

  // Playing goes on from there: the next frame is 0.8 + 1/30. The present drew with the counter
  // itself, so the first played frame carries that index again and counting resumes after it.
  h.services->advance(34ms);
  ASSERT_TRUE(h.turn());
  EXPECT_NEAR(canvas.renders.back().screen_time, 25 / 30.0, 1e-9);
  EXPECT_EQ(canvas.renders.back().frame_index, 24.0f);
  EXPECT_EQ(h.session->active().frame_counter, 25u);

  // A time past the clip's end shows the clip's last frame, as the export ends it.
  const auto before = canvas.renders.size();
  h.present(9.0);
  ASSERT_TRUE(h.turn());
  ASSERT_EQ(canvas.renders.size(), before + 1);
  EXPECT_NEAR(canvas.renders.back().screen_time, 29 / 30.0, 1e-9);
  EXPECT_TRUE(h.session->active().positioned);
}

// presentTime past the clip's effective end (the scene's end, or where the screen or the webcam,
// offset, ends first) shows the frame the export ends the clip with, and its scene: a caller
// waiting for that frame gets it. It used to draw nothing and report nothing.
TEST(LiveSession, APresentedTimePastTheClipsEndHoldsItsLastFrame) {
  struct Case {
    const char* what;
    double end, offset;  // the scene clip's end and webcam offset
    double last;         // the clip's last output frame
    bool fast_end = false;  // a 2x speed region from 0.5 s on
  };
  // The screen records 1 s, the webcam 0.8 s (24 frames).
  const Case cases[] = {
      {"the clip cut at the webcam's end", 0.8, 0.0, 23 / 30.0},
      {"the clip longer than the webcam", 1.0, 0.0, 23 / 30.0},
      {"the webcam starting 0.1 s later", 1.0, 0.1, 26 / 30.0},
      {"the clip cut before both ends", 0.5, 0.0, 14 / 30.0},
      // Frames at 0.5, 0.567, 0.633, 0.7 and 0.767 s after the region starts.
      {"the clip ending at 2x", 0.8, 0.0, 23 / 30.0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Harness h("a.mp4", "cam.mp4");
    h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
    h.services->add_media("cam.mp4", FakeMedia::frames(24, 30));
    h.start();
    h.set_playing(false);
    Scene scene = make_scene({{"a.mp4", "cam.mp4", 0, k.end, k.offset}});
    scene.output.fps = 30;
    if (k.fast_end) scene.speedRegions.push_back(SceneSpeedRegion{std::nullopt, 0.5, 1.0, 2.0});
    h.set_scene(scene);
    h.run_for(50ms);  // the view takes its size and its scene
    for (const double t : {k.end, 0.9, 178.5}) {
      SCOPED_TRACE(testing::Message() << "t=" << t);
      h.take_frame();
      h.present(t);
      ASSERT_TRUE(h.turn());
      const auto& renders = h.services->canvas->renders;
      ASSERT_FALSE(renders.empty());
      EXPECT_NEAR(renders.back().screen_time, k.last, 1e-9);
      EXPECT_NEAR(renders.back().second_time, k.last - k.offset, 0.5 / 30);
      ASSERT_TRUE(renders.back().source_time);
      EXPECT_NEAR(*renders.back().source_time, k.last, 1e-5);
      EXPECT_TRUE(h.take_frame().has_value()) << "published";
    }
  }
}

// The view's first clip takes its webcam offset from the scene, as the export does: createView
// names none. Paused at 2 s, the webcam shows 1.2 s for an offset of 0.8 s; playing from the
// start, it runs 0.8 s behind the screen. It used to show the webcam at the screen's time until a
// setActiveClip named the offset.
TEST(LiveSession, TheFirstClipsWebcamOffsetAppliesFromTheFirstFrame) {
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    Harness h("a.mp4", "cam.mp4");
    h.services->add_media("a.mp4", FakeMedia::frames(90, 30));
    h.services->add_media("cam.mp4", FakeMedia::frames(90, 30));
    h.start();
    h.set_playing(playing);
    Scene scene = make_scene({{"a.mp4", "cam.mp4", 0, 3, 0.8}});
    scene.output.fps = 30;
    h.set_scene(scene);
    const auto& renders = h.services->canvas->renders;
    if (!playing) {
      h.run_for(50ms);  // the view takes its size and its scene
      h.present(2.0);
      ASSERT_TRUE(h.turn());
      ASSERT_FALSE(renders.empty());
      EXPECT_NEAR(renders.back().screen_time, 2.0, 1e-9);
      EXPECT_NEAR(renders.back().second_time, 1.2, 1e-9);
      continue;
    }
    h.run_for(1500ms);
    int late = 0;
    for (const RenderCall& r : renders) {
      EXPECT_NEAR(r.second_time, std::fmax(r.screen_time - 0.8, 0.0), 0.5 / 30) << "screen " << r.screen_time;
      late += r.screen_time > 1.0;
    }
    EXPECT_GT(late, 0);
  }
}

// A paused view presented at a source time between two frames shows the frame the export shows
// there and composes the scene (camera, cursor, timeline) at the presented time itself, as the
// export composes its output frame at that time; its re-renders keep that time. Once playing, the
// scene follows the frames drawn.
TEST(LiveSession, APresentedTimeIsTheScenesTimeUntilPlaybackMoves) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_playing(false);
  Scene scene = make_scene({{"a.mp4", ""}});
  scene.output.fps = 30;
  h.set_scene(scene);
  h.present(0.51);
  const LiveInstant begin = h.services->clock;
  while (h.services->clock < begin + 1s) ASSERT_TRUE(h.turn());
  const auto& renders = h.services->canvas->renders;
  ASSERT_GE(renders.size(), 2u);
  for (const RenderCall& r : renders) {
    EXPECT_DOUBLE_EQ(r.screen_time, 0.5);
    ASSERT_TRUE(r.source_time && r.cursor_time && r.timeline_time);
    EXPECT_EQ(*r.source_time, 0.51f);
    EXPECT_EQ(*r.cursor_time, 0.51f);
    EXPECT_NEAR(*r.timeline_time, 0.51, 1e-6);
  }

  const std::size_t paused_renders = renders.size();
  h.set_playing(true);
  h.services->advance(34ms);
  ASSERT_TRUE(h.turn());
  ASSERT_GT(renders.size(), paused_renders);
  const RenderCall& played = h.services->canvas->renders.back();
  EXPECT_NEAR(played.screen_time, 16 / 30.0, 1e-9);
  ASSERT_TRUE(played.source_time);
  EXPECT_EQ(*played.source_time, static_cast<float>(16 / 30.0));
}

// After a stall of a second, one turn decodes at most the step budget and drops the backlog; of
// the frames it steps through only the last, the one published, is drawn.
TEST(LiveSession, StepBudgetLimitsCatchUp) {
  struct Case {
    double speed;
    std::size_t frames;
  } cases[] = {{1, 3}, {2, 6}, {0, 3}, {-1, 3}, {kNaN, 3}, {40, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    Harness h;
    h.services->add_media("a.mp4", FakeMedia::frames(2000, 100));
    h.start();
    Scene scene = make_scene({{"a.mp4", "", 0, 20}});
    scene.speedRegions = {{std::nullopt, 0, 20, c.speed}};
    h.set_scene(scene);
    ASSERT_TRUE(h.turn());  // targets
    ASSERT_TRUE(h.turn());  // first frame
    FakeCanvas& canvas = *h.services->canvas;
    ASSERT_EQ(canvas.renders.size(), 1u);
    h.services->advance(1s);
    ASSERT_TRUE(h.turn());
    ASSERT_EQ(canvas.renders.size(), 2u);
    EXPECT_EQ(canvas.renders.back().frame_index, float(c.frames));
    EXPECT_NEAR(canvas.renders.back().screen_time, c.frames / 100.0, 1e-9);
    EXPECT_EQ(h.session->accumulated_time(), 0.0);
    // The next frame continues the count: the skipped steps advanced it.
    h.services->advance(10ms);
    ASSERT_TRUE(h.turn());
    ASSERT_EQ(canvas.renders.size(), 3u);
    EXPECT_GT(canvas.renders.back().frame_index, float(c.frames));
  }
}

TEST(LiveSession, SingleClipLoopsWhenItsFileEnds) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(10, 30));
  h.start();
  h.set_scene(make_scene({{"a.mp4", "", 0, 5}}));
  h.run_for(600ms);
  const auto& renders = h.services->canvas->renders;
  bool looped = false;
  for (std::size_t i = 1; i < renders.size(); ++i) {
    if (renders[i].screen_time == 0.0 && renders[i - 1].frame_index == 9.0f) {
      EXPECT_EQ(renders[i].frame_index, 0.0f);
      looped = true;
    }
  }
  EXPECT_TRUE(looped);
  EXPECT_EQ(h.session->active_clip_index(), 0u);
  EXPECT_EQ(h.services->opens_of("a.mp4"), 2);  // screen and second decoder, never reopened
}

TEST(LiveSession, ClipEndsWithItsSceneEndOrWithItsFile) {
  {  // One clip: its sourceEndSec does not stop playback.
    Harness h;
    h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
    h.start();
    h.set_scene(make_scene({{"a.mp4", "", 0, 0.3}}));
    h.run_for(600ms);
    EXPECT_EQ(h.session->active_clip_index(), 0u);
    EXPECT_GT(h.services->canvas->renders.back().screen_time, 0.4);
  }
  {  // Two clips, the first file shorter than its clip: its end starts the next clip from its last
     // frame; the file's first frame is never drawn again in between.
    Harness h;
    h.services->add_media("a.mp4", FakeMedia::frames(6, 30));
    h.services->add_media("b.mp4", FakeMedia::frames(30, 30));
    h.start();
    h.set_scene(make_scene({{"a.mp4", "", 0, 5}, {"b.mp4", "", 0, 5}}));
    h.run_for(400ms);
    ASSERT_EQ(h.session->active_clip_index(), 1u);
    const auto& renders = h.services->canvas->renders;
    EXPECT_EQ(renders.back().screen_path, "b.mp4");
    std::vector<double> a_times;
    for (const auto& r : renders)
      if (r.screen_path == "a.mp4") a_times.push_back(r.screen_time);
    ASSERT_FALSE(a_times.empty());
    EXPECT_TRUE(std::is_sorted(a_times.begin(), a_times.end()));
    EXPECT_NEAR(a_times.back(), 5 / 30.0, 1e-9);
    EXPECT_TRUE(h.services->lines_snapshot().empty());
  }
}

TEST(LiveSession, ThreeClipsPlayInTurnWithPrefetchedSources) {
  Harness h;
  for (auto name : {"a.mp4", "b.mp4", "c.mp4"}) h.services->add_media(name, FakeMedia::frames(30, 30));
  h.services->add_cursor("b.mp4.cursor.json", 7);
  h.start();
  h.set_scene(make_scene({{"a.mp4", "", 0, 0.5}, {"b.mp4", "", 0.2, 0.5}, {"c.mp4", "", 0, 0.5}}));
  h.run_for(1500ms);

  std::vector<std::string> order;
  for (const auto& r : h.services->canvas->renders)
    if (order.empty() || order.back() != r.screen_path) order.push_back(r.screen_path);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 4)),
            (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4", "a.mp4"}));
  // Clip b starts at its sourceStartSec and is opened once (screen and second decoder).
  for (const auto& r : h.services->canvas->renders) {
    if (r.screen_path == "b.mp4") {
      EXPECT_NEAR(r.screen_time, 0.2, 1e-9);
      EXPECT_EQ(r.frame_index, 6.0f);
      break;
    }
  }
  // Every clip was opened ahead by its prefetch only (screen and second decoder): c once so far.
  EXPECT_EQ(h.services->opens_of("c.mp4"), 2);
  EXPECT_EQ(h.session->pool().size(), 0u);  // advancing never pools
  EXPECT_TRUE(h.services->lines_snapshot().empty());
}

// The next clip starts on the frame the export starts it with, picked for its speed there: b's
// start, 0.2 s, lies 12 ms before its frame 7, within half a frame (16.7 ms) of it at speed 1 but
// not within the quarter frame a 0.5x region allows.
TEST(LiveSession, ANextClipStartsOnTheFrameTheExportStartsItWith) {
  for (const bool slowed : {false, true}) {
    SCOPED_TRACE(slowed ? "0.5x from its start" : "speed 1");
    Harness h;
    h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
    FakeMedia b = FakeMedia::frames(30, 30);
    b.times[6] = 0.18;
    b.times[7] = 0.212;
    h.services->add_media("b.mp4", b);
    h.start();
    Scene scene = make_scene({{"a.mp4", "", 0, 0.3}, {"b.mp4", "", 0.2, 0.6}});
    if (slowed) scene.speedRegions = {{1, 0.2, 0.6, 0.5}};
    h.set_scene(std::move(scene));
    while (h.session->active_clip_index() == 0) ASSERT_TRUE(h.turn()), h.services->advance(5ms);
    ASSERT_TRUE(h.turn());
    const auto& renders = h.services->canvas->renders;
    const auto first_b = std::find_if(renders.begin(), renders.end(),
                                      [](const RenderCall& r) { return r.screen_path == "b.mp4"; });
    ASSERT_NE(first_b, renders.end());
    EXPECT_EQ(first_b->screen_time, slowed ? 0.18 : 0.212);
  }
}

TEST(LiveSession, AdvanceInstallsSceneAndCursorOfTheNextClip) {
  Harness h;
  for (auto name : {"a.mp4", "b.mp4"}) h.services->add_media(name, FakeMedia::frames(30, 30));
  h.services->add_cursor("b.mp4.cursor.json", 7);
  h.start();
  h.set_scene(make_scene({{"a.mp4", "", 0, 0.3}, {"b.mp4", "", 0, 0.6}}));
  while (h.session->active_clip_index() == 0) ASSERT_TRUE(h.turn()), h.services->advance(5ms);
  FakeCanvas& canvas = *h.services->canvas;
  ASSERT_TRUE(canvas.scene);
  EXPECT_EQ(canvas.scene->activeClipIndex, 1u);
  ASSERT_TRUE(canvas.cursor);
  EXPECT_EQ(canvas.cursor->positions.size(), 7u);
  ASSERT_TRUE(h.session->active().plan);
  EXPECT_EQ(h.session->active().plan->start_frame, 9u);  // ceil((0.3 - 0.001) * 30)
  EXPECT_GT(canvas.cache_clears, 0);
}

TEST(LiveSession, FailedPrefetchIsReportedAtTheClipEndAndRetried) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_scene(make_scene({{"a.mp4", "", 0, 0.5}, {"gone.mp4", "", 0, 1}}));
  h.run_for(300ms);
  EXPECT_TRUE(h.services->lines_snapshot().empty());  // the prefetch failed silently so far
  h.run_for(400ms);
  auto lines = h.services->lines_snapshot();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[live] préchargement du clip suivant: screen \"gone.mp4\": open_input: -2 (No such file or directory) "
            "— repli sur ouverture synchrone");
  EXPECT_EQ(lines[1], "[live] auto-advance clip: screen \"gone.mp4\": open_input: -2 (No such file or directory)");
  // Every later playing step at or past the end tries again (a frame exactly at the end also
  // prefetches again first).
  int retries = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i] == lines[1]) ++retries;
    else EXPECT_EQ(lines[i], lines[0]);
  }
  EXPECT_GE(retries, 2);
  EXPECT_EQ(h.session->active_clip_index(), 0u);
  EXPECT_EQ(h.session->active_screen_path(), "a.mp4");
}

// The render thread never blocks on a prefetch: at a clip's end whose next clip is still being
// opened, the loop holds the last frame and goes on turning, so that a stop (destroyView) is seen
// at once however long the opening takes; the clip starts once its sources have arrived.
TEST(LiveSession, AClipEndHoldsItsLastFrameWhileThePrefetchOpensTheNext) {
  for (const bool file_ends_first : {false, true}) {
    SCOPED_TRACE(file_ends_first ? "a's file ends before its clip" : "a's clip ends inside its file");
    Harness h;
    h.services->add_media("a.mp4", FakeMedia::frames(file_ends_first ? 15 : 30, 30));
    h.services->add_media("b.mp4", FakeMedia::frames(30, 30));
    h.services->spawn_mode = FakeServices::SpawnMode::deferred;  // opened only by run_deferred
    h.start();
    h.set_scene(make_scene({{"a.mp4", "", 0, 0.5}, {"b.mp4", "", 0.2, 1}}));
    h.run_for(1000ms);
    ASSERT_TRUE(h.session->prefetch_pending());
    EXPECT_EQ(h.session->active_clip_index(), 0u);
    const auto& renders = h.services->canvas->renders;
    ASSERT_FALSE(renders.empty());
    EXPECT_EQ(renders.back().screen_path, "a.mp4");
    EXPECT_NEAR(renders.back().screen_time, file_ends_first ? 14 / 30.0 : 0.5, 1e-9);
    const std::size_t held = renders.size();

    h.services->run_deferred();
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(h.session->active_clip_index(), 1u);
    ASSERT_GT(renders.size(), held);
    EXPECT_EQ(renders[held].screen_path, "b.mp4");
    EXPECT_NEAR(renders[held].screen_time, 0.2, 1e-9);
    EXPECT_EQ(h.services->opens_of("b.mp4"), 2);  // by the prefetch only
  }
  {  // Stopped while waiting: the turn ends the loop with the prefetch still opening.
    Harness h;
    for (auto name : {"a.mp4", "b.mp4"}) h.services->add_media(name, FakeMedia::frames(30, 30));
    h.services->spawn_mode = FakeServices::SpawnMode::deferred;
    h.start();
    h.set_scene(make_scene({{"a.mp4", "", 0, 0.5}, {"b.mp4", "", 0, 1}}));
    h.run_for(1000ms);
    ASSERT_TRUE(h.session->prefetch_pending());
    h.view->stop.store(true);
    EXPECT_FALSE(h.turn());
    h.session->shutdown();
    h.services->run_deferred();  // the late prefetch finds nobody waiting and releases its sources
    EXPECT_EQ(h.services->opens_of("b.mp4"), 2);
  }
}

TEST(LiveSession, ClipRequestDropsARunningPrefetch) {
  Harness h;
  for (auto name : {"a.mp4", "b.mp4", "c.mp4"}) h.services->add_media(name, FakeMedia::frames(30, 30));
  h.services->spawn_mode = FakeServices::SpawnMode::deferred;
  h.start();
  h.set_scene(make_scene({{"a.mp4", "", 0, 0.5}, {"b.mp4", "", 0, 0.5}, {"c.mp4", "", 0, 0.5}}));
  while (!h.session->prefetch_pending()) ASSERT_TRUE(h.turn()), h.services->advance(5ms);

  // Paused, so that the turn does not prefetch for c at once.
  h.set_playing(false);
  h.request_clip("c.mp4", "", 0, 2, 0.0);
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(h.session->prefetch_pending());
  EXPECT_EQ(h.session->active_clip_index(), 2u);
  h.services->run_deferred();  // the dropped prefetch opens b and finds nobody waiting
  EXPECT_EQ(h.services->opens_of("b.mp4"), 2);

  // No new prefetch can start: the end of c opens a synchronously.
  h.services->spawn_mode = FakeServices::SpawnMode::refuse;
  h.set_playing(true);
  const int a_opens = h.services->opens_of("a.mp4");
  while (h.session->active_clip_index() == 2) ASSERT_TRUE(h.turn()), h.services->advance(5ms);
  EXPECT_EQ(h.session->active_clip_index(), 0u);
  EXPECT_EQ(h.services->opens_of("a.mp4"), a_opens + 2);
}

TEST(LiveSession, ClipRequestsUseThePoolAndReseek) {
  Harness h;
  for (auto name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "A.MP4", "z.mp4"})
    h.services->add_media(name, FakeMedia::frames(30, 30));
  h.services->add_cursor("b.mp4.cursor.json", 3);
  h.services->timing = true;
  h.start();
  h.set_playing(false);
  h.set_scene(make_scene({{"a.mp4", ""}, {"b.mp4", ""}, {"c.mp4", ""}, {"d.mp4", ""}, {"e.mp4", ""}}));
  h.run_for(20ms);
  FakeCanvas& canvas = *h.services->canvas;
  auto switch_to = [&](const std::string& path, std::uint32_t index, double t) {
    h.request_clip(path, "", 0, index, t);
    const auto before = h.services->lines_snapshot().size();
    EXPECT_TRUE(h.turn());
    auto lines = h.services->lines_snapshot();
    return std::vector<std::string>(lines.begin() + before, lines.end());
  };
  auto pool_screens = [&] {
    std::vector<std::string> out;
    for (const auto& k : h.session->pool().keys()) out.push_back(k.screen);
    return out;
  };

  auto lines = switch_to("b.mp4", 1, 0.5);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[clipswitch] OPEN     fresh  0.0ms (t_src=0.50s, pool=1)",
                       "[live] cursor: path=b.mp4.cursor.json loaded=ok samples=3"}));
  EXPECT_EQ(h.session->active_clip_index(), 1u);
  EXPECT_EQ(canvas.scene->activeClipIndex, 1u);
  EXPECT_EQ(canvas.cache_clears, 1);
  EXPECT_EQ(canvas.renders.back().screen_path, "b.mp4");  // the paused view draws the switch
  EXPECT_NEAR(canvas.renders.back().screen_time, 0.5, 1e-9);

  lines = switch_to("a.mp4", 0, 0.25);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[clipswitch] POOL_HIT reseek 0.0ms (t_src=0.25s, pool=1)",
                       "[live] cursor: path=a.mp4.cursor.json loaded=FAIL — clear_cursor()"}));
  EXPECT_EQ(pool_screens(), (std::vector<std::string>{"b.mp4"}));
  EXPECT_EQ(h.session->active().frame_counter, 8u);  // round(0.25 * 30)
  EXPECT_EQ(h.services->opens_of("a.mp4"), 2);        // back from the pool, not reopened

  // The active clip at another time: two seeks, no timing line, the pool untouched.
  lines = switch_to("a.mp4", 0, 0.75);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(pool_screens(), (std::vector<std::string>{"b.mp4"}));
  EXPECT_EQ(h.session->active().frame_counter, 23u);
  EXPECT_EQ(h.services->opens_of("a.mp4"), 2);

  // Leaving four clips in turn keeps the three most recently left.
  switch_to("c.mp4", 2, 0);
  switch_to("d.mp4", 3, 0);
  lines = switch_to("e.mp4", 4, 0);
  EXPECT_EQ(lines.front(), "[clipswitch] OPEN     fresh  0.0ms (t_src=0.00s, pool=3)");
  EXPECT_EQ(pool_screens(), (std::vector<std::string>{"a.mp4", "c.mp4", "d.mp4"}));

  // A time beyond the recording: the view stays where it was.
  lines = switch_to("b.mp4", 1, 5.0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[live] set_active_clip: clip préchargé vide au temps source 5.000s (screen=\"b.mp4\")"}));
  EXPECT_EQ(h.session->active_screen_path(), "e.mp4");
  EXPECT_EQ(h.session->active_clip_index(), 4u);

  // Letter case: another pool key, the same scene clip.
  lines = switch_to("A.MP4", 4, 0);
  EXPECT_EQ(lines.front(), "[clipswitch] OPEN     fresh  0.0ms (t_src=0.00s, pool=3)");
  EXPECT_EQ(h.session->active_clip_index(), 0u);

  // Sources that the scene does not have still switch, keeping the clip index.
  lines = switch_to("z.mp4", 0, 0);
  EXPECT_EQ(lines[1], "[live] set_active_clip: sources absentes de la scène (screen=\"z.mp4\", webcam=\"\")");
  EXPECT_EQ(h.session->active_screen_path(), "z.mp4");
  EXPECT_EQ(h.session->active_clip_index(), 0u);

  // Timing off: no line.
  h.services->timing = false;
  lines = switch_to("c.mp4", 2, 0);
  for (const auto& l : lines) EXPECT_NE(l.rfind("[clipswitch]", 0), 0u) << l;
}

TEST(LiveSession, WebcamPresenceFollowsTheActiveClip) {
  Harness h("a.mp4", "cam.mp4");
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.services->add_media("cam.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_scene(make_scene({{"a.mp4", "cam.mp4"}}));
  h.run_for(50ms);
  FakeCanvas& canvas = *h.services->canvas;
  EXPECT_TRUE(canvas.params.webcamPresent);
  EXPECT_EQ(canvas.renders.back().second_path, "cam.mp4");

  Harness broken("a.mp4", "missing.mp4");
  broken.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  broken.start();
  broken.set_scene(make_scene({{"a.mp4", "missing.mp4"}}));
  broken.run_for(50ms);
  EXPECT_FALSE(broken.services->canvas->params.webcamPresent);
  EXPECT_EQ(broken.services->canvas->renders.back().second_path, "a.mp4");
  auto lines = broken.services->lines_snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARNING: caméra déclarée mais illisible (missing.mp4) : ", 0), 0u);
}

// Playback picks frames as the export walk does: a frame is taken once the clock is within the
// pick's lead of its time (half a frame period here, the recording's 10 fps played at its rate),
// so that both show the same frame for the same time; a frame on that boundary or later waits.
TEST(LiveSession, PlaybackTakesAFrameWithinHalfAPeriodOfTheClock) {
  struct Case {
    const char* name;
    double screen_late, cam_late;  // how far after 0.1 s the second frame of each is stamped
    double screen_shown, cam_shown;
  };
  const Case cases[] = {
      {"screen 49 ms late: taken", 0.049, 0, 0.1 + 0.049, 0.1},
      {"screen 50 ms late: waits", 0.05, 0, 0, 0},
      {"webcam 49 ms late: taken", 0, 0.049, 0.1, 0.1 + 0.049},
      {"webcam 50 ms late: waits", 0, 0.05, 0.1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("a.mp4", "cam.mp4");
    h.services->add_media("a.mp4", FakeMedia{{0, 0.1 + c.screen_late, 1.0}, 10.0});
    h.services->add_media("cam.mp4", FakeMedia{{0, 0.1 + c.cam_late, 1.0}, 10.0});
    h.start();
    h.set_scene(make_scene({{"a.mp4", "cam.mp4", 0, 1}}));
    ASSERT_TRUE(h.turn());  // targets
    ASSERT_TRUE(h.turn());  // first frame
    h.services->advance(100ms);
    ASSERT_TRUE(h.turn());
    const RenderCall& last = h.services->canvas->renders.back();
    EXPECT_EQ(last.screen_time, c.screen_shown);
    EXPECT_EQ(last.second_time, c.cam_shown);
  }
}

// In slow motion the pick's lead is half the output step, not half the recording's period: at half
// speed the 10 fps recording's frame at 0.1 s is taken once the source time is within 25 ms of it
// (within 50 ms it would be taken a frame of the output early).
TEST(LiveSession, PlaybackInSlowMotionLeadsByHalfTheOutputStep) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(10, 10));
  h.start();
  Scene scene = make_scene({{"a.mp4", "", 0, 1}});
  scene.speedRegions = {{std::nullopt, 0, 1, 0.5}};
  h.set_scene(scene);
  ASSERT_TRUE(h.turn());  // targets
  ASSERT_TRUE(h.turn());  // first frame
  const auto& renders = h.services->canvas->renders;
  ASSERT_EQ(renders.size(), 1u);
  double source_before = 0;  // the source time the clock had reached at the turn before the frame
  for (int turn = 0; turn < 100 && renders.back().screen_time == 0.0; ++turn) {
    source_before = h.session->accumulated_time();
    h.services->advance(5ms);
    ASSERT_TRUE(h.turn());
  }
  EXPECT_EQ(renders.back().screen_time, 0.1);
  EXPECT_GT(source_before, 0.065);  // within 5 ms of the clock (a few ms of source) of 0.1 - 0.025
  EXPECT_LT(source_before, 0.075);
}

// Matroska stamps frames to the millisecond (at 24, 30 and 60 fps one frame in three lies up to
// 0.33 ms after its time). Playback with the clock at the recording's frame times k / fps, the
// times the export walk asks for, shows frame k at the turn of time k / fps: every frame once.
TEST(LiveSession, PlaybackOfMillisecondStampsShowsEveryFrameOnce) {
  for (const int fps : {24, 30, 60}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    FakeMedia media;
    for (int i = 0; i < 2 * fps; ++i) media.times.push_back(std::round(i * 1000.0 / fps) / 1000.0);
    media.average_fps = fps;
    media.time_base = 0.001;
    Harness h("a.mkv");
    h.services->add_media("a.mkv", media);
    h.start();
    h.set_scene(make_scene({{"a.mkv", "", 0, 2}}));
    ASSERT_TRUE(h.turn());  // targets
    ASSERT_TRUE(h.turn());  // first frame
    const auto& renders = h.services->canvas->renders;
    ASSERT_EQ(renders.size(), 1u);
    const LiveInstant start = h.services->clock;
    std::vector<double> shown;
    for (int k = 1; k <= fps; ++k) {
      h.services->clock = start + std::chrono::nanoseconds(std::llround(k * 1e9 / fps));
      ASSERT_TRUE(h.turn());
      shown.push_back(renders.size() == static_cast<std::size_t>(k + 1) ? renders.back().screen_time : -1.0);
    }
    EXPECT_EQ(shown, std::vector<double>(media.times.begin() + 1, media.times.begin() + fps + 1));
  }
}

TEST(LiveSession, FailuresWhilePausedAreSilentWhilePlayingTheyEndTheThread) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_playing(false);
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.present(0.2);
  h.run_for(20ms);
  FakeCanvas& canvas = *h.services->canvas;

  canvas.fail_render = true;
  const auto gen = h.view->generation.load();
  h.view->params.with([](LiveParams& p) { p.padding = 0.5f; });
  ASSERT_TRUE(h.turn());
  EXPECT_GT(h.view->generation.load(), gen);  // the previous canvas is published

  // A failed read-back: a line, an 8 ms sleep, no frame; the settle re-render publishes again.
  canvas.fail_render = false;
  canvas.fail_read_back = true;
  h.view->params.with([](LiveParams& p) { p.padding = 0.25f; });
  const auto gen2 = h.view->generation.load();
  h.services->sleeps.clear();
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.view->generation.load(), gen2);
  EXPECT_EQ(h.services->lines_snapshot().back(), "[live] readback_direct: Map staging (0x887A0005)");
  EXPECT_EQ(h.services->sleeps, (std::vector<LiveClock::duration>{8ms}));
  canvas.fail_read_back = false;
  h.run_for(40ms);
  EXPECT_GT(h.view->generation.load(), gen2);

  canvas.fail_render = true;
  h.set_playing(true);
  h.services->advance(50ms);
  auto r = h.session->turn();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "render_frame: boom");
}

TEST(LiveSession, DecoderErrorsWhilePlayingEndTheThread) {
  Harness h;
  FakeMedia media = FakeMedia::frames(30, 30);
  media.fail_peek = true;
  h.services->add_media("a.mp4", media);
  h.start();
  h.set_scene(make_scene({{"a.mp4", ""}}));
  ASSERT_TRUE(h.turn());
  auto r = h.session->turn();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "peek: boom");
}

TEST(LiveSession, StartUpErrorsAndStop) {
  auto view = std::make_shared<ViewShared>(ViewSize{64, 36});
  auto services = std::make_shared<FakeServices>();
  services->canvas_error = "no hardware EGL device with an OpenGL 4.5 core context";
  auto r = run_live_session(view, "a.mp4", "", "", services);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no hardware EGL device with an OpenGL 4.5 core context");

  services->canvas_error.clear();
  // A recording that cannot be opened is named, with or without a webcam beside it.
  for (const char* webcam : {"", "cam.mp4"}) {
    SCOPED_TRACE(webcam);
    r = run_live_session(view, "missing.mp4", webcam, "", services);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "screen \"missing.mp4\": open_input: -2 (No such file or directory)");
  }

  services->add_media("a.mp4", FakeMedia::frames(30, 30));
  view->stop.store(true);
  EXPECT_TRUE(run_live_session(view, "a.mp4", "", "", services).has_value());
}

TEST(LiveSession, CursorTrackFromStartUpAndSmoothingSettings) {
  Harness h("a.mp4", "", "track.json");
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.services->add_cursor("track.json", 50);
  h.start();
  FakeCanvas& canvas = *h.services->canvas;
  ASSERT_TRUE(canvas.cursor);
  EXPECT_EQ(canvas.cursor->positions.size(), 50u);
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.run_for(20ms);
  const int sets = canvas.cursor_sets;
  h.view->params.with([](LiveParams& p) { p.cursorSmoothing = 0.5f; });
  h.run_for(20ms);
  EXPECT_EQ(canvas.cursor_sets, sets + 1);  // smoothed once for the new value
  EXPECT_TRUE(h.session->config().custom_cursor);
  EXPECT_FALSE(h.session->config().zoom_animation);
  EXPECT_FALSE(h.session->config().layout_animation);
}

TEST(LiveSession, CursorShowSetAfterTheSceneReachesTheCanvasScene) {
  Harness h("a.mp4", "", "track.json");
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.services->add_cursor("track.json", 50);
  h.start();
  FakeCanvas& canvas = *h.services->canvas;
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.run_for(20ms);
  ASSERT_TRUE(canvas.scene.has_value());
  const bool shown = canvas.scene->cursor.show;
  const int sets = canvas.scene_sets;
  h.view->params.with([&](LiveParams& p) { p.cursorShow = !shown; });
  h.run_for(20ms);
  ASSERT_TRUE(canvas.scene.has_value());
  EXPECT_EQ(canvas.scene->cursor.show, !shown);
  EXPECT_EQ(canvas.scene_sets, sets + 1);  // once, not every turn
  EXPECT_EQ(h.session->config().custom_cursor, !shown);
}

// Published frames take their pixel buffers from the view's pool at the canvas's size, and a buffer
// given back (a collected Buffer) serves a later frame.
TEST(LiveSession, PublishedFramesUseTheViewsPixelBuffersAgain) {
  Harness h;
  h.services->add_media("a.mp4", FakeMedia::frames(30, 30));
  h.start();
  h.set_playing(false);
  h.set_scene(make_scene({{"a.mp4", ""}}));
  h.present(0.2);
  h.run_for(20ms);
  auto first = h.take_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->recycle, h.view->pixelBuffers);
  const auto [w, h2] = h.services->canvas->size;
  EXPECT_GE(first->pixels.capacity(), std::size_t(w) * h2 * 4);
  const std::uint8_t* memory = first->pixels.data();
  first->recycle->give(std::move(first->pixels));

  h.present(0.4);
  ASSERT_TRUE(h.turn());
  auto second = h.take_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pixels.data(), memory);
  EXPECT_EQ(h.view->pixelBuffers->counts().reused, 1u);
}

}  // namespace
}  // namespace live_test
