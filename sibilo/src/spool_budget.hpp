#pragma once
// The bound on the bytes that uploads hold in the temporary folder at once, across all uploads.
//
// An upload claims its bytes as they arrive, before they are written: one that declares a large
// body and sends nothing holds nothing. Its claim lasts until its file is closed, so that the
// folder never has to hold more than the bound whatever the number of uploads.
//
// Thread-safety: claims are taken and returned from any thread.

#include <atomic>
#include <cstdint>
#include <functional>

namespace sibilo {

class SpoolBudget {
 public:
  explicit SpoolBudget(uint64_t limit) : limit_(limit) {}
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // Start-up only, before any claim.
  void set_limit(uint64_t limit) { limit_ = limit; }
  uint64_t limit() const { return limit_; }
  uint64_t claimed() const { return claimed_.load(); }

  // Called (on the releasing thread) after any share was given back, so that uploads waiting for
  // room can look again. Start-up only, before any claim.
  void on_given_back(std::function<void()> listener) { given_back_ = std::move(listener); }

  // One upload's share; given back when released or destroyed.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(SpoolBudget& budget) : budget_(&budget) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { release(); }

    // Grows the share to `total` bytes; false, with the share as it was, when that would take the
    // budget past its bound. A claim of no budget grows without bound.
    bool grow_to(uint64_t total);
    uint64_t bytes() const { return bytes_; }
    // Whether this claim could ever grow to `total`: false when that alone is over the bound.
    bool fits(uint64_t total) const { return budget_ == nullptr || total <= budget_->limit_; }
    void release();

   private:
    SpoolBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

 private:
  bool take(uint64_t bytes);
  void give_back(uint64_t bytes);

  uint64_t limit_;
  std::atomic<uint64_t> claimed_{0};
  std::function<void()> given_back_;
};

}  // namespace sibilo
