// The places of uploads being received: which upload is behind the pace rule, and which one gives
// its place up to a newcomer when all are taken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "receiving_places.hpp"

namespace sibilo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SibiloReceivingPlaces, FurthestBehind) {
  const PaceRule rule{2s, 1024.0 * 1024.0};
  const Clock::time_point t0{};
  const uint64_t mib = 1u << 20;
  struct Case {
    const char* name;
    std::vector<UploadProgress> uploads;
    Clock::duration now;  // after t0
    std::optional<size_t> expected;
  };
  const std::vector<Case> table = {
      {"none", {}, 10s, std::nullopt},
      {"within the grace", {{t0, 0}}, 1s, std::nullopt},
      {"the grace ends", {{t0, 0}}, 2s, 0},
      {"keeps pace: 1 MiB a second after the grace", {{t0, 9 * mib}}, 10s, std::nullopt},
      {"just behind", {{t0, 8 * mib - 1}}, 10s, 0},
      {"a staller, behind longer than a slow upload", {{t0, 7 * mib}, {t0 + 5s, 1}}, 10s, 1},
      {"the one behind longest",
       {{t0, 9 * mib}, {t0 + 1s, 1}, {t0, 1}, {t0 + 3s, 1}}, 10s, 2},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(furthest_behind(c.uploads, t0 + c.now, rule), c.expected);
  }
}

TEST(SibiloReceivingPlaces, ANewcomerTakesThePlaceOfAnUploadBehindPace) {
  // No grace: an upload that has received nothing is behind at once.
  ReceivingPlaces places({2, 1, {0s, 1e9}});
  std::atomic<int> first_cut{0};
  std::atomic<int> second_cut{0};
  auto first = places.take([&] { ++first_cut; });
  auto second = places.take([&] { ++second_cut; });
  ASSERT_TRUE(first && second);
  second->note_bytes(1);  // less behind than the first
  // The newcomer cuts the first, and takes its place only once the first has let go of it.
  std::unique_ptr<ReceivingPlaces::Place> third;
  std::atomic<bool> third_done{false};
  std::thread newcomer([&] {
    third = places.take([] {});
    third_done = true;
  });
  while (first_cut == 0) std::this_thread::yield();
  EXPECT_TRUE(first->yielded());
  EXPECT_FALSE(third_done);
  first.reset();
  newcomer.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(first_cut, 1);
  EXPECT_EQ(second_cut, 0);
  EXPECT_FALSE(second->yielded());
  // The next newcomer cuts the second (it let go at once here: its owner is this thread).
  std::thread cutter([&] {
    while (second_cut == 0) std::this_thread::yield();
    second.reset();
  });
  auto fourth = places.take([] {});
  cutter.join();
  EXPECT_TRUE(fourth);
  EXPECT_EQ(second_cut, 1);
}

TEST(SibiloReceivingPlaces, UploadsThatKeepPaceKeepTheirPlace) {
  // A long grace: nobody falls behind while the test runs.
  ReceivingPlaces places({1, 1, {1h, 1.0}});
  int cuts = 0;
  auto held = places.take([&] { ++cuts; });
  ASSERT_TRUE(held);
  // A newcomer waits for the place; a second one finds the waiting room full and is refused.
  std::unique_ptr<ReceivingPlaces::Place> waited;
  std::thread newcomer([&] { waited = places.take([] {}); });
  while (places.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(places.take([] {}));
  held.reset();
  newcomer.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(cuts, 0);
}

}  // namespace
}  // namespace sibilo
