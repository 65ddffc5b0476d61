#include "fakes.hpp"

#include <gtest/gtest.h>

namespace live_test {

FakeMedia FakeMedia::frames(int n, double fps) {
  FakeMedia m;
  for (int i = 0; i < n; ++i) m.times.push_back(i / fps);
  m.average_fps = fps;
  return m;
}

platform::Result<bool> FakeDecoder::seek_to(double t, double step) {
  ++seeks;
  if (media_->fail_seek) return platform::fail("seek_to: boom");
  ended_ = false;
  // The decoder's pick: the last frame reached at t, else the first; none past the last frame's end.
  const auto& times = media_->times;
  const double lead = pick_lead(step);
  std::size_t i = 0;
  while (i + 1 < times.size() && frame_reached(times[i + 1], t, lead)) ++i;
  if (times.empty() || (i + 1 == times.size() && !frame_reached(t, times.back() + 1.0 / frame_rate(), 0.0))) {
    current_ = -1;
    ended_ = true;
    return false;
  }
  current_ = static_cast<int>(i);
  return true;
}

platform::Result<PeekResult> FakeDecoder::peek_next_time_sec() {
  if (media_->fail_peek) return platform::fail("peek: boom");
  const std::size_t next = static_cast<std::size_t>(current_ + 1);
  if (ended_ || next >= media_->times.size()) return PeekResult{PeekResult::Kind::end_of_stream, 0};
  return PeekResult{PeekResult::Kind::time, media_->times[next]};
}

platform::Result<void> FakeDecoder::commit_peek() {
  if (ended_ || static_cast<std::size_t>(current_ + 1) >= media_->times.size())
    return platform::fail("commit_peek sans peek_next_time_sec préalable");
  ++current_;
  return {};
}

platform::Result<void> FakeCanvas::render(SourceDecoder& screen, SourceDecoder& second, float index,
                                          const FeatureConfig& config) {
  if (fail_render) return platform::fail("render_frame: boom");
  RenderCall call;
  call.screen_path = static_cast<FakeDecoder&>(screen).path();
  call.second_path = static_cast<FakeDecoder&>(second).path();
  call.screen_time = screen.current_time_sec();
  call.second_time = second.current_time_sec();
  call.frame_index = index;
  call.source_time = source_time;
  call.cursor_time = cursor_time;
  call.timeline_time = timeline_time;
  renders.push_back(call);
  last_config = config;
  return {};
}

platform::Result<RgbaFrame> FakeCanvas::read_back(std::vector<std::uint8_t> into) {
  if (fail_read_back) return platform::fail("Map staging (0x887A0005)");
  if (renders.size() == renders_at_resize) ++blank_read_backs;
  RgbaFrame f;
  f.width = size.first;
  f.height = size.second;
  f.pixels = std::move(into);
  f.pixels.assign(std::size_t(4), 0);  // the size is what the tests look at
  return f;
}

platform::Result<std::unique_ptr<SourceDecoder>> FakeServices::open_decoder(const std::string& path) {
  std::lock_guard lock(mutex_);
  ++opens_[path];
  auto it = media_.find(path);
  if (it == media_.end())
    return platform::fail("open_input: -2 (No such file or directory)");
  return std::unique_ptr<SourceDecoder>(std::make_unique<FakeDecoder>(path, it->second));
}

platform::Result<CursorTrack> FakeServices::load_cursor_track(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(path);
  if (it == cursors_.end()) return platform::fail("lecture " + path);
  CursorTrack track;
  for (int i = 0; i < it->second; ++i) track.positions.push_back(TrackPoint{i * 0.1f, float(i), float(i)});
  return track;
}

void FakeServices::print(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

bool FakeServices::spawn(std::function<void()> body) {
  switch (spawn_mode) {
    case SpawnMode::inline_:
      body();
      return true;
    case SpawnMode::deferred: {
      std::lock_guard lock(mutex_);
      deferred_.push_back(std::move(body));
      return true;
    }
    case SpawnMode::refuse:
      return false;
  }
  return false;
}

void FakeServices::run_deferred() {
  for (;;) {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex_);
      if (deferred_.empty()) return;
      body = std::move(deferred_.front());
      deferred_.pop_front();
    }
    body();
  }
}

platform::Result<std::unique_ptr<LiveCanvas>> FakeServices::create_canvas() {
  if (!canvas_error.empty()) return platform::fail(canvas_error);
  auto made = std::make_unique<FakeCanvas>();
  canvas = made.get();
  return std::unique_ptr<LiveCanvas>(std::move(made));
}

void FakeServices::add_media(const std::string& path, FakeMedia media) {
  std::lock_guard lock(mutex_);
  media_[path] = std::make_shared<const FakeMedia>(std::move(media));
}

void FakeServices::add_cursor(const std::string& path, int samples) {
  std::lock_guard lock(mutex_);
  cursors_[path] = samples;
}

std::vector<std::string> FakeServices::lines_snapshot() {
  std::lock_guard lock(mutex_);
  return lines_;
}

int FakeServices::opens_of(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = opens_.find(path);
  return it == opens_.end() ? 0 : it->second;
}

Scene make_scene(const std::vector<ClipDesc>& clips, std::uint32_t width, std::uint32_t height) {
  Scene scene;
  for (const auto& c : clips) {
    SceneClip clip;
    clip.screenPath = c.screen;
    clip.webcamPath = c.webcam;
    clip.sourceStartSec = c.start;
    clip.sourceEndSec = c.end;
    clip.webcamOffsetSec = c.offset;
    scene.clips.push_back(clip);
  }
  scene.output.width = width;
  scene.output.height = height;
  return scene;
}

Harness::Harness(std::string s, std::string w, std::string c)
    : view(std::make_shared<ViewShared>(ViewSize{320, 180})),
      services(std::make_shared<FakeServices>()),
      screen(std::move(s)),
      webcam(std::move(w)),
      cursor(std::move(c)) {}

void Harness::start() {
  session = std::make_unique<LiveSession>(view, screen, webcam, cursor, services);
  auto started = session->start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
}

bool Harness::turn() {
  auto r = session->turn();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r.has_value() && *r;
}

void Harness::run_for(LiveClock::duration d) {
  const LiveInstant end = services->clock + d;
  int guard = 0;
  while (services->clock < end && ++guard < 100000) {
    auto before = services->clock;
    if (!turn()) return;
    // A turn that neither slept nor idled (it rendered): let a millisecond pass.
    if (services->clock == before) services->advance(std::chrono::milliseconds(1));
  }
}

void Harness::set_scene(Scene scene) {
  view->scene.with([&](std::optional<Scene>& slot) {
    slot = std::move(scene);
    view->sceneChanged.store(true);
  });
}

void Harness::set_size(int w, int h) {
  view->size.with([&](ViewSize& size) { size = view_size_from(w, h); });
}

void Harness::present(double t) {
  view->presentRequest.with([&](std::optional<double>& slot) { slot = t; });
}

void Harness::request_clip(std::string s, std::string w, double offset, std::uint32_t index, double t) {
  view->clipRequest.with([&](std::optional<ActiveClipRequest>& slot) {
    slot = ActiveClipRequest{std::move(s), std::move(w), offset, index, t};
  });
}

std::optional<PreviewFrame> Harness::take_frame() {
  auto frame = view->take_frame_newer_than(seen);
  if (frame) seen = frame->generation;
  return frame;
}

}  // namespace live_test
