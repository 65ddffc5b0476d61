#include "compositor/src/live/pixel_buffers.hpp"

#include <gtest/gtest.h>

#include "compositor/src/live/view_state.hpp"

using namespace skylume;

TEST(PixelBufferPool, HandsTheSameMemoryBackOnlyWhenItIsLargeEnough) {
  PixelBufferPool pool;
  auto first = pool.take(64);
  ASSERT_EQ(first.size(), 64u);
  const std::uint8_t* memory = first.data();
  pool.give(std::move(first));

  auto larger = pool.take(128);  // the spare is too small: a new buffer, the spare stays
  EXPECT_EQ(larger.size(), 128u);
  EXPECT_EQ(pool.counts().spare, 1u);

  auto again = pool.take(48);  // a smaller frame fits in the spare
  EXPECT_EQ(again.data(), memory);
  EXPECT_EQ(again.size(), 48u);
  const auto counts = pool.counts();
  EXPECT_EQ(counts.reused, 1u);
  EXPECT_EQ(counts.allocated, 2u);
  EXPECT_EQ(counts.spare, 0u);

  pool.give({});  // nothing to keep
  EXPECT_EQ(pool.counts().spare, 0u);
}

TEST(PixelBufferPool, KeepsTheNewestSparesUpToItsBound) {
  PixelBufferPool pool(2);
  auto a = pool.take(16), b = pool.take(16), c = pool.take(16);  // all out at once: three new ones
  const std::uint8_t* b_memory = b.data();
  const std::uint8_t* c_memory = c.data();
  pool.give(std::move(a));
  pool.give(std::move(b));
  pool.give(std::move(c));  // the oldest spare (a) is freed
  EXPECT_EQ(pool.counts().spare, 2u);
  auto first = pool.take(16), second = pool.take(16), third = pool.take(16);
  EXPECT_EQ(first.data(), c_memory);
  EXPECT_EQ(second.data(), b_memory);
  EXPECT_EQ(pool.counts().allocated, 4u);

  PixelBufferPool none(0);
  none.give(std::vector<std::uint8_t>(8));
  EXPECT_EQ(none.counts().spare, 0u);
}

TEST(PixelBufferPool, ReleasesSparesGivenBeforeAnInstant) {
  PixelBufferPool pool;
  pool.give(std::vector<std::uint8_t>(8));
  const auto between = PixelBufferPool::Clock::now();
  pool.give(std::vector<std::uint8_t>(8));
  pool.release_older_than(between - std::chrono::hours(1));
  EXPECT_EQ(pool.counts().spare, 2u);
  pool.release_older_than(between + std::chrono::nanoseconds(1));
  EXPECT_LE(pool.counts().spare, 1u);
  pool.release_older_than(PixelBufferPool::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(pool.counts().spare, 0u);
}

TEST(PixelBufferPool, AFrameReplacedBeforeAnyoneTookItGivesItsPixelsBack) {
  ViewShared view(ViewSize{4, 4});
  PreviewFrame first{view.pixelBuffers->take(16), 0, 2, 2, std::nullopt, view.pixelBuffers};
  const std::uint8_t* memory = first.pixels.data();
  view.publish(std::move(first));
  view.publish(PreviewFrame{view.pixelBuffers->take(16), 0, 2, 2, std::nullopt, view.pixelBuffers});
  EXPECT_EQ(view.pixelBuffers->counts().spare, 1u);
  EXPECT_EQ(view.pixelBuffers->take(16).data(), memory);
  // A frame without a pool is simply freed when replaced.
  ASSERT_TRUE(view.take_frame_newer_than(0));
  view.publish(PreviewFrame{{1, 2, 3, 4}, 0, 1, 1, std::nullopt});
  view.publish(PreviewFrame{{1, 2, 3, 4}, 0, 1, 1, std::nullopt});
  EXPECT_EQ(view.pixelBuffers->counts().spare, 0u);
}
