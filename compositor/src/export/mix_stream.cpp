// The finished mix read in order: voice-overs, ducked music, master gain and limiter, block by block.
#include "compositor/src/export/mix_stream.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "compositor/src/export/audio_mix.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

namespace {

constexpr std::uint64_t kBlock = kDuckBlock;
constexpr std::size_t kLookAhead = kLimiterLookAhead;

// Drops the first `from` entries of vectors of one length once they outweigh the rest.
void compact(std::initializer_list<std::vector<float>*> vectors, std::size_t& from) {
  const std::size_t size = (*vectors.begin())->size();
  if (from < 4096 || from < size - from) return;
  for (std::vector<float>* v : vectors) v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(from));
  from = 0;
}

}  // namespace

struct MixStream::Track {
  std::uint64_t start = 0;     // first mix position
  std::uint64_t count = 0;     // samples placed
  std::uint64_t fade_in = 0;   // samples
  std::uint64_t fade_out = 0;  // samples
  std::uint64_t whole = 0;     // the length the fade-out ends at
  float gain = 1.0f;
  std::optional<AudioRangeReader> reader;
  std::uint64_t placed = 0;  // samples read so far
  std::vector<float> left, right;

  // The track's samples over mix positions [from, from + n), read in order, with its gain and fades
  // and, when `envelope` is set, the ducking of each position; added into `l` and `r`.
  template <typename Envelope>
  void add(std::uint64_t from, std::size_t n, float* l, float* r, const Envelope& envelope) {
    const std::uint64_t end = std::min<std::uint64_t>(add_sat(from, n), add_sat(start, count));
    const std::uint64_t first = std::max(from, start);
    if (!reader || first >= end) return;
    const std::size_t k = static_cast<std::size_t>(end - first);
    left.resize(k);
    right.resize(k);
    auto got = reader->read(left.data(), right.data(), k);
    if (!got) {
      reader.reset();  // what it had read stays; nothing more
      return;
    }
    for (std::size_t j = 0; j < *got; ++j) {
      const std::uint64_t i = placed + j;
      float f = i < fade_in ? static_cast<float>(i) / static_cast<float>(fade_in) : 1.0f;
      if (fade_out > 0 && i < whole && whole - i <= fade_out)
        f = std::min(f, static_cast<float>(whole - i) / static_cast<float>(fade_out));
      const std::uint64_t p = start + i;
      const float v = envelope(p);
      const std::size_t at = static_cast<std::size_t>(p - from);
      l[at] += left[j] * gain * f * v;
      r[at] += right[j] * gain * f * v;
    }
    placed += *got;
  }
};

MixStream::MixStream(ClipTrackStream clips, std::span<const SceneAudioTrack> tracks, float master_gain_db)
    : clips_(std::move(clips)) {
  length_ = clips_.length();
  blocks_ = (length_ + kBlock - 1) / kBlock;
  if (length_ > 0) {
    for (const SceneAudioTrack& track : tracks) {
      auto opened = open_track(track, length_);
      if (!opened) continue;
      (track.kind == AudioTrackKind::Voiceover ? voiceovers_ : music_).push_back(std::move(opened));
    }
  }
  master_gain_ = master_gain(master_gain_db);
  ring_.assign(kLookAhead, 1.0f);
  sum_ = static_cast<double>(kLookAhead);
  step_ = -(static_cast<std::int64_t>(kLookAhead) - 1);
}

MixStream::~MixStream() = default;

std::unique_ptr<MixStream::Track> MixStream::open_track(const SceneAudioTrack& track, std::uint64_t m) {
  const auto span = locate_audio_track(track, m);
  if (!span) return nullptr;
  auto opened = AudioRangeReader::open(track.path, span->from, span->to);
  if (!opened || !*opened) {
    warn_audio_track_left_out(track, opened ? nullptr : &opened.error());
    return nullptr;
  }
  auto placed = std::make_unique<MixStream::Track>();
  placed->reader = std::move(*opened);
  placed->gain = audio_track_gain(track);
  const std::uint64_t longest = placed->reader->length();
  const std::uint64_t w = std::max(span->trimmed, longest);
  const AudioTrackFades fades = audio_track_fades(track, w);
  placed->start = span->start;
  placed->count = std::min(m - span->start, longest);
  placed->fade_in = fades.in;
  placed->fade_out = fades.out;
  placed->whole = w;
  return placed;
}

bool MixStream::make_block() {
  if (made_ >= blocks_) return false;
  const std::uint64_t from = made_ * kBlock;
  const std::size_t n = static_cast<std::size_t>(std::min(kBlock, length_ - from));
  Block block;
  block.left.resize(n);
  block.right.resize(n);
  clips_.read(block.left.data(), block.right.data(), n);
  for (auto& track : voiceovers_)
    track->add(from, n, block.left.data(), block.right.data(), [](std::uint64_t) { return 1.0f; });
  if (!music_.empty()) {
    double sum = 0.0;
    for (const std::vector<float>* channel : {&block.left, &block.right})
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>((*channel)[i]) * (*channel)[i];
    block.active = sum / static_cast<double>(n * 2) > kDuckActivePower;
    active_ahead_.push_back(block.active);
  }
  waiting_.push_back(std::move(block));
  ++made_;
  return true;
}

float MixStream::ducking_gain(std::uint64_t p) const {
  const std::uint64_t k = p / kBlock;
  const float x = envelope_[static_cast<std::size_t>(k - finished_)];
  const float y = k + 1 < blocks_ ? envelope_[static_cast<std::size_t>(k + 1 - finished_)] : x;
  return x + static_cast<float>(p % kBlock) * (y - x) / static_cast<float>(kBlock);
}

void MixStream::finish_block() {
  Block block = std::move(waiting_.front());
  waiting_.pop_front();
  const std::uint64_t from = finished_ * kBlock;
  const std::size_t n = block.left.size();
  for (auto& track : music_)
    track->add(from, n, block.left.data(), block.right.data(),
               [this](std::uint64_t p) { return ducking_gain(p); });
  if (!music_.empty()) envelope_.pop_front();
  ++finished_;

  // Master gain, and what each position needs from the limiter.
  compact({&held_left_, &held_right_, &held_need_}, held_from_);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = block.left[i] * master_gain_;
    const float r = block.right[i] * master_gain_;
    float peak = 0.0f;
    peak = std::max(peak, std::fabs(l));
    peak = std::max(peak, std::fabs(r));
    held_left_.push_back(l);
    held_right_.push_back(r);
    held_need_.push_back(peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f);
  }
  pushed_ += n;
}

void MixStream::limit() {
  const std::int64_t len = static_cast<std::int64_t>(length_);
  const std::int64_t look = static_cast<std::int64_t>(kLookAhead);
  const std::int64_t pushed = static_cast<std::int64_t>(pushed_);
  const auto need_at = [&](std::int64_t position) {
    return held_need_[held_from_ + static_cast<std::size_t>(position - static_cast<std::int64_t>(limit_base_))];
  };
  while (step_ < len) {
    const std::int64_t k = step_;
    const std::int64_t hi = std::min(k + look, len);  // exclusive
    if (hi > pushed) return;                         // its look-ahead is not made yet
    while (next_in_ < hi) {
      const float v = need_at(next_in_);
      while (!window_.empty() && window_.back().second >= v) window_.pop_back();
      window_.emplace_back(next_in_, v);
      ++next_in_;
    }
    const std::int64_t lo = std::max<std::int64_t>(k, 0);
    while (!window_.empty() && window_.front().first < lo) window_.pop_front();
    const float w = window_.empty() ? 1.0f : window_.front().second;
    sum_ += static_cast<double>(w) - ring_[ring_at_];
    ring_[ring_at_] = w;
    ring_at_ = (ring_at_ + 1) % kLookAhead;
    ++step_;
    if (k < 0) continue;
    const float smooth = static_cast<float>(sum_ / static_cast<double>(kLookAhead));
    const float release = static_cast<float>(previous_ + (1.0 - previous_) * kLimiterRelease);
    float l = held_left_[held_from_];
    float r = held_right_[held_from_];
    const float g = std::min({smooth, release, need_at(k)});
    if (g < 1.0f) {
      l *= g;
      r *= g;
    }
    previous_ = g;
    out_left_.push_back(l);
    out_right_.push_back(r);
    ++held_from_;
    ++limit_base_;
  }
}

std::size_t MixStream::read(float* left, float* right, std::size_t n) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - read_));
  while (out_left_.size() - out_from_ < want) {
    make_block();
    if (!music_.empty()) {
      // A block's envelope gain needs the blocks up to 25 after it; it is finished once the next
      // block's gain is known too.
      while (envelope_.size() + finished_ < blocks_ &&
             made_ >= std::min(finished_ + envelope_.size() + kDuckHoldAfter + 1, blocks_)) {
        const std::uint64_t b = finished_ + envelope_.size();
        if (active_ahead_.front()) last_active_ = b;
        bool held = last_active_ != UINT64_MAX && b - last_active_ <= kDuckHoldBefore;
        for (std::size_t j = 0; !held && j < active_ahead_.size() && j <= kDuckHoldAfter; ++j)
          held = active_ahead_[j];
        active_ahead_.pop_front();
        level_ = held ? std::max(level_ - 0.4f, -10.0f) : std::min(level_ + 0.16666667f, 0.0f);
        envelope_.push_back(std::pow(10.0f, level_ / 20.0f));
      }
      while (!waiting_.empty() && finished_ + envelope_.size() >= std::min(finished_ + 2, blocks_))
        finish_block();
    } else {
      while (!waiting_.empty()) finish_block();
    }
    limit();
    if (made_ >= blocks_ && waiting_.empty() && step_ >= static_cast<std::int64_t>(length_)) break;
  }
  const std::size_t k = std::min(want, out_left_.size() - out_from_);
  std::copy_n(out_left_.begin() + static_cast<std::ptrdiff_t>(out_from_), k, left);
  std::copy_n(out_right_.begin() + static_cast<std::ptrdiff_t>(out_from_), k, right);
  out_from_ += k;
  read_ += k;
  compact({&out_left_, &out_right_}, out_from_);
  std::fill(left + k, left + want, 0.0f);
  std::fill(right + k, right + want, 0.0f);
  return want;
}

}  // namespace skylume
