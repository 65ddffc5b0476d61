#pragma once
// The places of uploads whose body is being received, which upload gives its place up when they
// are all taken, and which gives its share of the spool bound up when that is full.
//
// An upload holds a place (and its connection thread) from its head to the end of its body. A
// client that sends slowly or not at all would keep its place until the pace rule cuts it off
// (guarded_server.hpp), and a few such clients, re-opened as they are cut, would keep every
// other upload out. So an upload must keep up with the pace rule's rate to keep its place once
// all are taken: after `grace`, one that has received less than `min_rate` per second since it
// took its place is behind, and a newcomer that finds no free place cuts the one furthest behind
// (its reads end and it is answered busy) and takes its place once that upload has let go of it.
// A newcomer waits at most `grace` for a place to free or an upload to fall behind; at most
// `waiting` newcomers wait at once, the others are refused at once. Uploads that keep pace are
// never cut this way: a local process can hold every place with that many uploads that each
// keep the rate.
//
// The same rule serves the spool bound (spool_budget.hpp): an upload whose next bytes find the
// bound full cuts the upload furthest behind among the others and waits (at most `grace`) for its
// share to come back. When several wait for room at once, only the one that took its place first
// waits; the others give way (each holding part of the bound, they would otherwise wait each
// other out). A cut upload closes its file and gives its share back before its place, so whoever
// waited for either finds both free.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "spool_budget.hpp"

namespace sibilo {

struct PaceRule {
  std::chrono::steady_clock::duration grace;
  double min_rate;  // bytes per second
};

// What the choice of an upload to cut looks at.
struct UploadProgress {
  std::chrono::steady_clock::time_point since;  // when it took its place
  uint64_t bytes;                                // received since then
};

// When the upload falls behind if nothing more arrives: since + grace + bytes / min_rate.
std::chrono::steady_clock::time_point falls_behind_at(const UploadProgress& upload, const PaceRule& rule);

// The index of the upload furthest behind at `now` (the earliest falls_behind_at, which is not
// after `now`), or nothing when every one keeps pace.
std::optional<size_t> furthest_behind(std::span<const UploadProgress> uploads, std::chrono::steady_clock::time_point now,
                                      const PaceRule& rule);

class ReceivingPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t places;
    size_t waiting;
    PaceRule pace;
  };

  class Place;
  // Ends the body reads of the upload that holds a place, from another thread; called at most
  // once, while that upload still holds its place.
  using Cut = std::function<void()>;

  // `spool` (when given) is the bound whose full state Place::claim_to resolves; it must outlive
  // this.
  explicit ReceivingPlaces(Limits limits, SpoolBudget* spool = nullptr);
  ~ReceivingPlaces();
  ReceivingPlaces(const ReceivingPlaces&) = delete;
  ReceivingPlaces& operator=(const ReceivingPlaces&) = delete;

  // A place for an upload about to be received (its own `cut`), taken from an upload behind pace
  // when none is free (once that one has let go of it); null when none could be had.
  std::unique_ptr<Place> take(Cut cut);

  const Limits& limits() const { return limits_; }
  // Newcomers waiting for a place now.
  size_t waiting();

 private:
  struct Holder {
    uint64_t id = 0;
    Clock::time_point since;
    std::atomic<uint64_t> bytes{0};
    Cut cut;
    std::atomic<bool> yielded{false};
    bool wants_room = false;  // waits in claim_to (guarded by mutex_)
  };

  void release(std::list<Holder>::iterator holder);
  // With mutex_ held: cuts the upload furthest behind at `now` other than `spare` and returns its
  // id, or nothing when every one keeps pace.
  std::optional<uint64_t> cut_furthest_behind(const Holder* spare, Clock::time_point now);
  // With mutex_ held: whether the cut upload `id` still holds its place.
  bool still_held(uint64_t id) const;
  // With mutex_ held: the earliest time an upload other than `spare` falls behind, not after `limit`.
  Clock::time_point next_behind(const Holder* spare, Clock::time_point limit) const;
  bool claim_to(Holder& self, SpoolBudget::Claim& claim, uint64_t total);

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Holder> holders_;  // those that hold a place, oldest first
  std::list<Holder> yielded_;  // cut, their Place not yet gone (their place is not free yet)
  size_t waiting_ = 0;
  uint64_t next_id_ = 0;
  SpoolBudget* const spool_;
};

// One upload's place; given back when it goes.
class ReceivingPlaces::Place {
 public:
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // `bytes` more of the body arrived.
  void note_bytes(uint64_t bytes);
  // The place went to another upload because this one was behind (its reads were cut).
  bool yielded() const;
  // Grows `claim` (a share of the spool bound given at construction) to `total` bytes. When the
  // bound is full, the upload furthest behind pace among the others is cut and its share awaited;
  // waits at most the grace for room. False when there was none, when `total` alone is over the
  // bound, when an upload that took its place earlier waits for room too, or when this upload was
  // cut meanwhile.
  bool claim_to(SpoolBudget::Claim& claim, uint64_t total);

 private:
  friend class ReceivingPlaces;
  Place(ReceivingPlaces& places, std::list<Holder>::iterator holder) : places_(places), holder_(holder) {}
  ReceivingPlaces& places_;
  std::list<Holder>::iterator holder_;
};

}  // namespace sibilo
