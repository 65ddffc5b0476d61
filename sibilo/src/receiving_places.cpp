#include "receiving_places.hpp"

#include <algorithm>
#include <vector>

namespace sibilo {

std::chrono::steady_clock::time_point falls_behind_at(const UploadProgress& upload, const PaceRule& rule) {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(upload.bytes) / rule.min_rate));
  return upload.since + rule.grace + earned;
}

std::optional<size_t> furthest_behind(std::span<const UploadProgress> uploads, std::chrono::steady_clock::time_point now,
                                      const PaceRule& rule) {
  std::optional<size_t> found;
  std::chrono::steady_clock::time_point earliest{};
  for (size_t i = 0; i < uploads.size(); ++i) {
    const auto behind = falls_behind_at(uploads[i], rule);
    if (behind > now) continue;
    if (!found || behind < earliest) {
      found = i;
      earliest = behind;
    }
  }
  return found;
}

ReceivingPlaces::ReceivingPlaces(Limits limits) : limits_(limits) {}

std::unique_ptr<ReceivingPlaces::Place> ReceivingPlaces::take(Cut cut) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + limits_.pace.grace;
  bool waits = false;
  struct Leave {
    ReceivingPlaces& places;
    bool& waits;
    ~Leave() {
      if (waits) --places.waiting_;
    }
  } leave{*this, waits};
  std::vector<UploadProgress> progress;
  for (;;) {
    if (holders_.size() < limits_.places) {
      Holder& holder = holders_.emplace_back();
      holder.since = Clock::now();
      holder.cut = std::move(cut);
      return std::unique_ptr<Place>(new Place(*this, std::prev(holders_.end())));
    }
    progress.clear();
    for (const Holder& holder : holders_) progress.push_back({holder.since, holder.bytes.load()});
    const Clock::time_point now = Clock::now();
    if (const std::optional<size_t> behind = furthest_behind(progress, now, limits_.pace)) {
      const auto victim = std::next(holders_.begin(), static_cast<std::ptrdiff_t>(*behind));
      victim->yielded = true;
      victim->cut();
      yielded_.splice(yielded_.end(), holders_, victim);
      continue;  // its place is free now
    }
    if (now >= deadline) return nullptr;
    if (!waits) {
      if (waiting_ >= limits_.waiting) return nullptr;
      ++waiting_;
      waits = true;
    }
    Clock::time_point wake = deadline;
    for (const UploadProgress& upload : progress) wake = std::min(wake, falls_behind_at(upload, limits_.pace));
    changed_.wait_until(lock, wake);
  }
}

size_t ReceivingPlaces::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void ReceivingPlaces::release(std::list<Holder>::iterator holder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder->yielded) {
      yielded_.erase(holder);
      return;
    }
    holders_.erase(holder);
  }
  changed_.notify_all();
}

ReceivingPlaces::Place::~Place() { places_.release(holder_); }

void ReceivingPlaces::Place::note_bytes(uint64_t bytes) { holder_->bytes.fetch_add(bytes); }

bool ReceivingPlaces::Place::yielded() const { return holder_->yielded; }

}  // namespace sibilo
