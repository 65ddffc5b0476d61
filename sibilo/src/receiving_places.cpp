#include "receiving_places.hpp"

#include <algorithm>
#include <vector>

namespace sibilo {

namespace {
// A cut upload lets go of its place and share as soon as its thread sees the cut (its reads fail
// at once); this only bounds how long a newcomer waits for that past its own deadline.
constexpr std::chrono::seconds kLetGoWait{5};
}  // namespace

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

ReceivingPlaces::ReceivingPlaces(Limits limits, SpoolBudget* spool) : limits_(limits), spool_(spool) {
  if (spool_ != nullptr) {
    spool_->on_given_back([this] {
      // Taking the lock orders this after a waiter's look at the bound: no wake-up is lost.
      { std::lock_guard<std::mutex> lock(mutex_); }
      changed_.notify_all();
    });
  }
}

ReceivingPlaces::~ReceivingPlaces() {
  if (spool_ != nullptr) spool_->on_given_back({});
}

std::optional<uint64_t> ReceivingPlaces::cut_furthest_behind(const Holder* spare, Clock::time_point now) {
  std::vector<UploadProgress> progress;
  std::vector<std::list<Holder>::iterator> candidates;
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    if (&*it == spare) continue;
    progress.push_back({it->since, it->bytes.load()});
    candidates.push_back(it);
  }
  const std::optional<size_t> behind = furthest_behind(progress, now, limits_.pace);
  if (!behind) return std::nullopt;
  const auto victim = candidates[*behind];
  victim->yielded = true;
  victim->cut();
  yielded_.splice(yielded_.end(), holders_, victim);
  changed_.notify_all();  // the victim may itself be waiting for room
  return victim->id;
}

bool ReceivingPlaces::still_held(uint64_t id) const {
  return std::any_of(yielded_.begin(), yielded_.end(), [id](const Holder& holder) { return holder.id == id; });
}

ReceivingPlaces::Clock::time_point ReceivingPlaces::next_behind(const Holder* spare, Clock::time_point limit) const {
  Clock::time_point wake = limit;
  for (const Holder& holder : holders_) {
    if (&holder == spare) continue;
    wake = std::min(wake, falls_behind_at({holder.since, holder.bytes.load()}, limits_.pace));
  }
  return wake;
}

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
  // The upload this newcomer cut, until it has let go of its place.
  std::optional<uint64_t> victim;
  for (;;) {
    if (victim && !still_held(*victim)) victim.reset();
    if (holders_.size() + yielded_.size() < limits_.places) {
      Holder& holder = holders_.emplace_back();
      holder.id = next_id_++;
      holder.since = Clock::now();
      holder.cut = std::move(cut);
      return std::unique_ptr<Place>(new Place(*this, std::prev(holders_.end())));
    }
    const Clock::time_point now = Clock::now();
    if (!victim) victim = cut_furthest_behind(nullptr, now);
    if (now >= (victim ? deadline + kLetGoWait : deadline)) return nullptr;
    if (!waits) {
      if (!victim && waiting_ >= limits_.waiting) return nullptr;
      ++waiting_;
      waits = true;
    }
    changed_.wait_until(lock, victim ? deadline + kLetGoWait : next_behind(nullptr, deadline));
  }
}

bool ReceivingPlaces::claim_to(Holder& self, SpoolBudget::Claim& claim, uint64_t total) {
  if (claim.grow_to(total)) return true;
  if (!claim.fits(total)) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + limits_.pace.grace;
  // Uploads that each hold part of a full bound and wait for more would wait each other out and
  // all be refused: of those, only the one that began first waits, the others give way at once.
  struct Wanting {
    Holder& holder;
    ~Wanting() { holder.wants_room = false; }  // mutex_ is still held here
  } wanting{self};
  self.wants_room = true;
  changed_.notify_all();
  const auto older_wants_room = [&] {
    return std::any_of(holders_.begin(), holders_.end(),
                       [&](const Holder& other) { return other.wants_room && other.id < self.id; });
  };
  std::optional<uint64_t> victim;
  for (;;) {
    if (self.yielded) return false;
    if (claim.grow_to(total)) return true;
    if (victim && !still_held(*victim)) victim.reset();
    const Clock::time_point now = Clock::now();
    if (!victim) victim = cut_furthest_behind(&self, now);
    if (!victim && older_wants_room()) return false;
    if (now >= (victim ? deadline + kLetGoWait : deadline)) return false;
    changed_.wait_until(lock, victim ? deadline + kLetGoWait : next_behind(&self, deadline));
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
    } else {
      holders_.erase(holder);
    }
  }
  changed_.notify_all();
}

ReceivingPlaces::Place::~Place() { places_.release(holder_); }

void ReceivingPlaces::Place::note_bytes(uint64_t bytes) { holder_->bytes.fetch_add(bytes); }

bool ReceivingPlaces::Place::yielded() const { return holder_->yielded; }

bool ReceivingPlaces::Place::claim_to(SpoolBudget::Claim& claim, uint64_t total) {
  return places_.claim_to(*holder_, claim, total);
}

}  // namespace sibilo
