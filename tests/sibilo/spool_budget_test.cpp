// The bound on the bytes all uploads store at once: claims that fit, one that would pass it, and
// shares given back when an upload's file goes (also when many uploads claim at once); when it is
// full, the upload furthest behind pace gives its share up, and a newcomer that took a place from
// an upload behind pace finds that upload's share free with it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "receiving_places.hpp"
#include "spool_budget.hpp"

namespace sibilo {
namespace {

using namespace std::chrono_literals;

// One upload being received: its place, its share, and a thread that lets go of both (the file's
// share first, as the server does) once the upload is cut.
struct Receiving {
  std::unique_ptr<ReceivingPlaces::Place> place;
  SpoolBudget::Claim claim;
  std::atomic<bool> cut{false};
  std::thread let_go;

  Receiving(ReceivingPlaces& places, SpoolBudget& budget) : claim(budget) {
    place = places.take([this] { cut = true; });
    let_go = std::thread([this] {
      while (!cut) std::this_thread::yield();
      claim.release();
      place.reset();
    });
  }
  ~Receiving() {
    cut = true;
    let_go.join();
  }
};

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

TEST(SibiloSpoolBudget, WhenTheBoundIsFullTheUploadFurthestBehindGivesWay) {
  SpoolBudget budget(100);
  // No grace and a rate of a byte a second: an upload that received nothing is behind at once, one
  // that noted many bytes keeps pace for as long as the test runs.
  ReceivingPlaces places({4, 1, {0s, 1.0}}, &budget);
  auto stalled = std::make_unique<Receiving>(places, budget);
  Receiving on_pace(places, budget);
  Receiving newcomer(places, budget);
  on_pace.place->note_bytes(1'000'000);
  newcomer.place->note_bytes(1'000'000);
  ASSERT_TRUE(stalled->place->claim_to(stalled->claim, 50));
  ASSERT_TRUE(on_pace.place->claim_to(on_pace.claim, 40));

  struct Case {
    const char* name;
    uint64_t total;
    bool granted;
    uint64_t claimed_after;
  };
  // In order: each starts from where the previous left the bound.
  const std::vector<Case> table = {
      {"fits beside the others", 10, true, 100},
      {"larger than the whole bound: refused, nobody cut", 101, false, 100},
      {"the bound is full: the stalled upload gives its share up", 60, true, 100},
      {"full again, and only uploads that keep pace: refused", 61, false, 100},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newcomer.place->claim_to(newcomer.claim, c.total), c.granted);
    EXPECT_EQ(budget.claimed(), c.claimed_after);
    EXPECT_FALSE(on_pace.place->yielded());
  }
  EXPECT_TRUE(stalled->place == nullptr || stalled->place->yielded());
  stalled.reset();
  EXPECT_EQ(newcomer.claim.bytes(), 60u);
  EXPECT_FALSE(newcomer.place->yielded());
}

TEST(SibiloSpoolBudget, OfUploadsWaitingForRoomTheFirstToBeginWaits) {
  SpoolBudget budget(100);
  // A long grace: nobody falls behind while the test runs.
  ReceivingPlaces places({2, 1, {1h, 1.0}}, &budget);
  Receiving first(places, budget);
  Receiving second(places, budget);
  ASSERT_TRUE(first.place->claim_to(first.claim, 50));
  ASSERT_TRUE(second.place->claim_to(second.claim, 50));
  // Both want more of the full bound. Each waiting for the other would refuse both after the
  // grace; the later one gives way, and its share lets the first go on.
  std::atomic<int> second_granted{-1};
  std::thread later([&] {
    const bool granted = second.place->claim_to(second.claim, 60);
    if (!granted) second.claim.release();  // refused: its file goes
    second_granted = granted;
  });
  EXPECT_TRUE(first.place->claim_to(first.claim, 70));
  later.join();
  EXPECT_EQ(second_granted, 0);
  EXPECT_EQ(budget.claimed(), 70u);
  EXPECT_FALSE(first.place->yielded() || second.place->yielded());
}

TEST(SibiloSpoolBudget, APlaceTakenFromAnUploadBehindPaceComesWithItsShare) {
  SpoolBudget budget(100);
  ReceivingPlaces places({2, 1, {0s, 1.0}}, &budget);
  Receiving stalled(places, budget);
  Receiving on_pace(places, budget);
  on_pace.place->note_bytes(1'000'000);
  ASSERT_TRUE(stalled.place->claim_to(stalled.claim, 70));
  ASSERT_TRUE(on_pace.place->claim_to(on_pace.claim, 30));
  // Every place and the whole bound are taken; the newcomer takes the stalled upload's place,
  // and its bytes then find the stalled upload's share free.
  std::unique_ptr<ReceivingPlaces::Place> place = places.take([] {});
  ASSERT_TRUE(place);
  EXPECT_TRUE(stalled.cut);
  EXPECT_EQ(budget.claimed(), 30u);
  SpoolBudget::Claim claim(budget);
  EXPECT_TRUE(claim.grow_to(70));
}

}  // namespace
}  // namespace sibilo
