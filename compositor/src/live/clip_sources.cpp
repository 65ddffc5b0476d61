#include "compositor/src/live/clip_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace skylume {

// ---- ClipSources --------------------------------------------------------------------------------

ClipSources& ClipSources::operator=(ClipSources&& other) noexcept {
  if (this != &other) {
    release();
    screen = std::move(other.screen);
    second = std::move(other.second);
    cursor = std::move(other.cursor);
    webcam_offset = other.webcam_offset;
    start_frame = other.start_frame;
    has_webcam = other.has_webcam;
  }
  return *this;
}

ClipSources::~ClipSources() { release(); }

void ClipSources::release() {
  screen.reset();
  second.reset();
  cursor.reset();
}

// ---- Numbers ------------------------------------------------------------------------------------

std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t round_to_u32(double value) { return saturate_u32(std::round(value)); }

double stream_fps_or_30(const SourceDecoder& decoder) {
  return decoder.average_frame_rate().value_or(30.0);
}

// ---- Opening ------------------------------------------------------------------------------------

platform::Result<std::unique_ptr<SourceDecoder>> open_screen_source(const std::string& screen,
                                                                    SourceServices& services) {
  return platform::with_context(services.open_decoder(screen), fmt::format("screen \"{}\"", screen));
}

platform::Result<SecondSource> open_second_source(const std::string& screen, const std::string& webcam,
                                                  SourceServices& services) {
  if (is_distinct_source_path(webcam, screen)) {
    auto cam = services.open_decoder(webcam);
    if (cam) return SecondSource{std::move(*cam), true};
    // The recording still plays without its webcam picture; the message alone, not its causes.
    services.print(fmt::format(
        "WARNING: caméra déclarée mais illisible ({}) : {}. La vignette caméra ne sera pas dessinée ; "
        "le média est à relier.",
        webcam, cam.error().message()));
  }
  auto again = open_screen_source(screen, services);
  if (!again) return std::unexpected(std::move(again.error()));
  return SecondSource{std::move(*again), false};
}

platform::Error empty_clip_error(double t, std::string_view screen) {
  return platform::Error(fmt::format("clip préchargé vide au temps source {:.3f}s (screen=\"{}\")", t, screen));
}

platform::Result<ClipSources> open_clip_sources(const std::string& screen, const std::string& webcam,
                                                double offset, double t, SourceServices& services,
                                                double step) {
  const double start = std::fmax(t, 0.0);
  ClipSources out;
  auto opened = open_screen_source(screen, services);
  if (!opened) return std::unexpected(std::move(opened.error()));
  out.screen = std::move(*opened);
  auto second = open_second_source(screen, webcam, services);
  if (!second) return std::unexpected(std::move(second.error()));
  out.second = std::move(second->decoder);
  out.has_webcam = second->has_webcam;

  auto screen_frame = out.screen->seek_to(start, step);
  if (!screen_frame) return std::unexpected(std::move(screen_frame.error()));
  auto cam_frame = out.second->seek_to(std::fmax(start - offset, 0.0), step);
  if (!cam_frame) return std::unexpected(std::move(cam_frame.error()));
  if (!*cam_frame) {
    // A webcam that starts later than the screen shows its first frame.
    auto first = out.second->seek_to(0.0, step);
    if (!first) return std::unexpected(std::move(first.error()));
  }
  if (!*screen_frame) return std::unexpected(empty_clip_error(start, screen));

  out.start_frame = round_to_u32(start * stream_fps_or_30(*out.screen));
  if (auto track = services.load_cursor_track(screen + ".cursor.json")) out.cursor = std::move(*track);
  out.webcam_offset = offset;
  return out;
}

namespace {

bool same_path_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> find_scene_clip(const std::vector<SceneClip>& clips, std::uint64_t hint,
                                             std::string_view screen, std::string_view webcam,
                                             double offset) {
  auto paths_match = [&](const SceneClip& c) {
    return same_path_folded(c.screenPath, screen) && same_path_folded(c.webcamPath, webcam);
  };
  // A NaN on either side fails the comparison.
  auto full_match = [&](const SceneClip& c) {
    return paths_match(c) && std::fabs(c.webcamOffsetSec - offset) <= 1e-6;
  };
  if (hint < clips.size() && full_match(clips[hint])) return hint;
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (full_match(clips[i])) return i;
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (paths_match(clips[i])) return i;
  return std::nullopt;
}

// ---- Pool ---------------------------------------------------------------------------------------

bool ClipKey::matches(const ClipKey& other) const {
  return screen == other.screen && webcam == other.webcam && std::fabs(offset - other.offset) < 1e-9;
}

std::optional<ClipSources> ClipSourcePool::take(const ClipKey& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key.matches(key); });
  if (it == entries_.end()) return std::nullopt;
  ClipSources sources = std::move(it->sources);
  entries_.erase(it);
  return sources;
}

void ClipSourcePool::put(ClipKey key, ClipSources sources) {
  std::erase_if(entries_, [&](const Entry& e) { return e.key.matches(key); });
  sources.cursor.reset();  // pooled sources never keep cursor samples
  entries_.push_back(Entry{std::move(key), std::move(sources)});
  while (entries_.size() > kCapacity) entries_.erase(entries_.begin());
}

std::vector<ClipKey> ClipSourcePool::keys() const {
  std::vector<ClipKey> out;
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

void ClipSourcePool::clear() {
  // Entries go oldest first, each releasing its decoders in order.
  while (!entries_.empty()) entries_.erase(entries_.begin());
}

// ---- Prefetch channel ---------------------------------------------------------------------------

PrefetchSender::~PrefetchSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.notify_all();
}

bool PrefetchSender::send(PrefetchResult& result) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->message) return false;
    state_->message = std::move(result);
  }
  state_->ready.notify_all();
  return true;
}

PrefetchReceiver& PrefetchReceiver::operator=(PrefetchReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PrefetchReceiver::~PrefetchReceiver() { close(); }

void PrefetchReceiver::close() {
  if (!state_) return;
  std::optional<PrefetchResult> unclaimed;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unclaimed = std::move(state_->message);
    state_->message.reset();
  }
  state_.reset();
  // `unclaimed` (decoders that arrived but were never used) is released here, outside the lock.
}

bool PrefetchReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->message.has_value() || state_->sender_gone;
}

std::optional<PrefetchResult> PrefetchReceiver::wait() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->message.has_value() || state_->sender_gone; });
  std::optional<PrefetchResult> out = std::move(state_->message);
  state_->message.reset();
  return out;
}

std::pair<PrefetchSender, PrefetchReceiver> make_prefetch_channel() {
  auto state = std::make_shared<detail::PrefetchChannelState>();
  return {PrefetchSender(state), PrefetchReceiver(state)};
}

void prefetch_thread_main(PrefetchJob job) {
  PrefetchResult result =
      open_clip_sources(job.screen, job.webcam, job.offset, job.start, *job.services, job.step);
  if (!job.sender.send(result)) {
    // Nobody waits for these sources any more: release them on this thread.
    result = std::unexpected(platform::Error());
  }
}

}  // namespace skylume
