#pragma once
// The bound on the bytes that uploads hold in the temporary folder at once, across all uploads.
//
// An upload claims its bytes before they are written: its whole declared length when the request
// gives one, else as they arrive. Its claim lasts until its file is closed, so that the folder
// never has to hold more than the bound whatever the number of uploads.
//
// Thread-safety: claims are taken and returned from any thread.

#include <atomic>
#include <cstdint>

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
    void release();

   private:
    SpoolBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

 private:
  bool take(uint64_t bytes);
  void give_back(uint64_t bytes) { claimed_.fetch_sub(bytes); }

  uint64_t limit_;
  std::atomic<uint64_t> claimed_{0};
};

}  // namespace sibilo
