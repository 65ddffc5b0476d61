// The bound on the bytes all uploads store at once: claims that fit, one that would pass it, and
// shares given back when an upload's file goes (also when many uploads claim at once).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "spool_budget.hpp"

namespace sibilo {
namespace {

TEST(SibiloSpoolBudget, ClaimsStayWithinTheBound) {
  SpoolBudget budget(100);
  SpoolBudget::Claim a(budget), b(budget);
  EXPECT_TRUE(a.grow_to(60));
  EXPECT_FALSE(b.grow_to(41));  // would pass the bound: nothing taken
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.grow_to(40));   // exactly at the bound
  EXPECT_FALSE(a.grow_to(61));  // growing counts only the difference, and still may not pass
  EXPECT_EQ(a.bytes(), 60u);
  EXPECT_EQ(budget.claimed(), 100u);
  a.release();
  EXPECT_EQ(budget.claimed(), 40u);
  EXPECT_TRUE(b.grow_to(100));  // the freed share is there for another
  {
    SpoolBudget::Claim moved = std::move(b);  // the share travels with the upload
    EXPECT_EQ(budget.claimed(), 100u);
  }
  EXPECT_EQ(budget.claimed(), 0u);  // and goes with it
  EXPECT_FALSE(SpoolBudget::Claim(budget).grow_to(101));  // larger than the whole bound
  EXPECT_TRUE(SpoolBudget::Claim().grow_to(UINT64_MAX));  // a claim of no budget is unbounded
}

TEST(SibiloSpoolBudget, ConcurrentClaimsNeverPassTheBound) {
  constexpr uint64_t kBound = 1000;
  SpoolBudget budget(kBound);
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SpoolBudget::Claim claim(budget);
        for (uint64_t size = 100; size <= 400 && claim.grow_to(size); size += 100) {
          if (budget.claimed() > kBound) passed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget.claimed(), 0u);
}

}  // namespace
}  // namespace sibilo
