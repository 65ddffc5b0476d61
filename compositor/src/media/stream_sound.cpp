// StreamSound: a stream's converted sound as runs of silence and samples.
#include "compositor/src/media/stream_sound.hpp"

#include <algorithm>

namespace skylume {

namespace {

// Samples dropped from the front of a run are erased once they are this many and outweigh the
// rest: erasing moves what remains.
constexpr std::size_t kEraseAtLeast = 48000;

}  // namespace

StreamSound::StreamSound(std::vector<float>&& left, std::vector<float>&& right) {
  left.clear();
  right.clear();
  Run run;
  run.left = std::move(left);
  run.right = std::move(right);
  runs_.push_back(std::move(run));
}

std::uint64_t StreamSound::trailing_samples() const {
  return runs_.empty() ? 0 : runs_.back().left.size() - runs_.back().skip;
}

void StreamSound::reserve_room(std::size_t n) {
  if (runs_.empty()) runs_.emplace_back();
  Run& last = runs_.back();
  last.left.resize(last.left.size() + n);
  last.right.resize(last.right.size() + n);
  room_ = n;
}

float* StreamSound::left_room() { return runs_.back().left.data() + (runs_.back().left.size() - room_); }
float* StreamSound::right_room() { return runs_.back().right.data() + (runs_.back().right.size() - room_); }

void StreamSound::commit(std::size_t k) {
  Run& last = runs_.back();
  k = std::min(k, room_);
  last.left.resize(last.left.size() - (room_ - k));
  last.right.resize(last.right.size() - (room_ - k));
  end_ += k;
  room_ = 0;
}

void StreamSound::append_silence(std::uint64_t n) {
  if (n == 0) return;
  if (!runs_.empty() && runs_.back().left.size() == runs_.back().skip) {
    runs_.back().silence += n;
  } else {
    Run run;
    run.silence = n;
    runs_.push_back(std::move(run));
  }
  end_ += n;
}

void StreamSound::cut_back(std::uint64_t n) {
  n = std::min(n, trailing_samples());
  if (n == 0) return;
  Run& last = runs_.back();
  last.left.resize(last.left.size() - n);
  last.right.resize(last.right.size() - n);
  end_ -= n;
}

void StreamSound::erase_trailing(std::uint64_t at, std::uint64_t n) {
  const std::uint64_t trailing = trailing_samples();
  const std::uint64_t first = end_ - trailing;
  if (at < first || at >= end_) return;
  n = std::min(n, end_ - at);
  Run& last = runs_.back();
  const auto from = static_cast<std::ptrdiff_t>(last.skip + (at - first));
  const auto to = from + static_cast<std::ptrdiff_t>(n);
  last.left.erase(last.left.begin() + from, last.left.begin() + to);
  last.right.erase(last.right.begin() + from, last.right.begin() + to);
  end_ -= n;
}

void StreamSound::drop_before(std::uint64_t index) {
  index = std::min(index, end_);
  while (begin_ < index && !runs_.empty()) {
    Run& front = runs_.front();
    const std::uint64_t held = front.held();
    if (runs_.size() > 1 && index >= begin_ + held) {
      begin_ += held;
      runs_.pop_front();
      continue;
    }
    std::uint64_t d = index - begin_;
    const std::uint64_t quiet = std::min(d, front.silence);
    front.silence -= quiet;
    d -= quiet;
    front.skip += static_cast<std::size_t>(d);
    begin_ = index;
    const std::size_t rest = front.left.size() - front.skip;
    if (front.skip >= kEraseAtLeast && front.skip >= rest) {
      const auto dead = static_cast<std::ptrdiff_t>(front.skip);
      front.left.erase(front.left.begin(), front.left.begin() + dead);
      front.right.erase(front.right.begin(), front.right.begin() + dead);
      front.skip = 0;
    }
  }
}

void StreamSound::add_to(std::uint64_t from, std::uint64_t count, float* left, float* right) const {
  const std::uint64_t until = from + count;
  std::uint64_t pos = begin_;
  for (const Run& run : runs_) {
    if (pos >= until) return;
    const std::uint64_t first = pos + run.silence;  // the run's first sample
    const std::uint64_t last = pos + run.held();    // one past its last
    pos = last;
    const std::uint64_t a = std::max(first, from);
    const std::uint64_t b = std::min(last, until);
    if (a >= b) continue;
    const float* l = run.left.data() + run.skip + (a - first);
    const float* r = run.right.data() + run.skip + (a - first);
    float* out_l = left + (a - from);
    float* out_r = right + (a - from);
    for (std::uint64_t k = 0; k < b - a; ++k) {
      out_l[k] += l[k];
      out_r[k] += r[k];
    }
  }
}

std::uint64_t StreamSound::silence_at(std::uint64_t index) const {
  std::uint64_t pos = begin_;
  for (const Run& run : runs_) {
    if (index < pos) return 0;
    if (index < pos + run.silence) return pos + run.silence - index;
    pos += run.held();
  }
  return 0;
}

void StreamSound::release(std::vector<float>& left, std::vector<float>& right) {
  if (runs_.empty()) return;
  left = std::move(runs_.front().left);
  right = std::move(runs_.front().right);
  left.clear();
  right.clear();
  runs_.clear();
  begin_ = end_ = 0;
}

}  // namespace skylume
