#include "spool_budget.hpp"

#include <utility>

namespace sibilo {

bool SpoolBudget::take(uint64_t bytes) {
  uint64_t current = claimed_.load();
  do {
    if (current > limit_ || bytes > limit_ - current) return false;
  } while (!claimed_.compare_exchange_weak(current, current + bytes));
  return true;
}

void SpoolBudget::give_back(uint64_t bytes) {
  claimed_.fetch_sub(bytes);
  if (given_back_) given_back_();
}

SpoolBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

SpoolBudget::Claim& SpoolBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool SpoolBudget::Claim::grow_to(uint64_t total) {
  if (total <= bytes_) return true;
  if (budget_ != nullptr && !budget_->take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void SpoolBudget::Claim::release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace sibilo
