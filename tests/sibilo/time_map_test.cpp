// Speech compaction plans and the mapping of recogniser times back onto the upload.

#include "time_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace sibilo {
namespace {

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);  // never 0, so gaps show
  return v;
}

TEST(SibiloTimeMap, VadTimeToSample) {
  const std::vector<std::tuple<float, int64_t, int64_t>> table = {
      {100.0f, 160000, 16000}, {0.5f, 1000, 80}, {-3.0f, 1000, 0},          {1e9f, 1000, 1000},
      {7.0f, 1000, 1000},      {0.0f, 0, 0},     {std::nanf(""), 1000, 0},  {std::numeric_limits<float>::infinity(), 50, 50},
  };
  for (const auto& [x, n, expected] : table) {
    SCOPED_TRACE(x);
    EXPECT_EQ(vad_time_to_sample(x, n), expected);
  }
}

TEST(SibiloTimeMap, TwoSegmentsInTenSeconds) {
  const std::vector<float> samples = ramp(160000);
  const std::vector<VadSegment> segments = {{100.0f, 200.0f}, {500.0f, 600.0f}};
  const Compaction c = compact_segments(samples, segments);

  ASSERT_EQ(c.chunks.size(), 2u);
  EXPECT_EQ(c.chunks[0].compact_offset, 0);
  EXPECT_EQ(c.chunks[0].source_start, 16000);
  EXPECT_EQ(c.chunks[0].length, 17600);
  EXPECT_EQ(c.chunks[1].compact_offset, 19200);
  EXPECT_EQ(c.chunks[1].source_start, 80000);
  EXPECT_EQ(c.chunks[1].length, 17600);
  EXPECT_EQ(c.input.size(), 36800u);  // 2.3 s
  ASSERT_EQ(c.speech.size(), 2u);
  EXPECT_EQ(c.speech[0].start, 1.0);
  EXPECT_EQ(c.speech[0].end, 2.0);
  EXPECT_EQ(c.speech[1].start, 5.0);
  EXPECT_EQ(c.speech[1].end, 6.0);

  // The compacted input holds the source stretches and exactly 0.1 s of zeros between them.
  for (int64_t i = 0; i < 17600; ++i) ASSERT_EQ(c.input[i], samples[16000 + i]);
  for (int64_t i = 17600; i < 19200; ++i) ASSERT_EQ(c.input[i], 0.0f);
  for (int64_t i = 0; i < 17600; ++i) ASSERT_EQ(c.input[19200 + i], samples[80000 + i]);

  const std::vector<std::pair<int64_t, double>> times = {
      {180, 5.6}, {178, 5.58}, {100, 2.0}, {112, 2.1}, {118, 5.0}, {115, 2.1}, {0, 1.0}, {230, 6.1}, {400, 6.1},
  };
  for (const auto& [t, seconds] : times) {
    SCOPED_TRACE(t);
    EXPECT_DOUBLE_EQ(remap_to_source_seconds(t, c.chunks), seconds);
  }
}

TEST(SibiloTimeMap, WithoutChunksTimesAreCentiseconds) {
  EXPECT_EQ(remap_to_source_seconds(150, {}), 1.5);
  EXPECT_EQ(remap_to_source_seconds(0, {}), 0.0);
  EXPECT_EQ(remap_to_source_seconds(-1, {}), -0.01);
}

TEST(SibiloTimeMap, BeforeTheFirstChunkIsItsStart) {
  // Chunk lists always start at offset 0, but the rule holds for any list.
  const std::vector<SpeechChunk> chunks = {{1600, 32000, 800}};
  EXPECT_EQ(remap_to_source_seconds(5, chunks), 2.0);
}

TEST(SibiloTimeMap, CloseSegmentsStopAtTheNextStart) {
  const std::vector<float> samples = ramp(64000);
  const std::vector<VadSegment> segments = {{100.0f, 200.0f}, {205.0f, 300.0f}};
  const Compaction c = compact_segments(samples, segments);
  ASSERT_EQ(c.chunks.size(), 2u);
  EXPECT_EQ(c.chunks[0].length, 32800 - 16000);  // stops at the second segment's start
  EXPECT_EQ(c.chunks[1].compact_offset, 16800 + 1600);
  EXPECT_EQ(c.chunks[1].source_start, 32800);
  EXPECT_EQ(c.chunks[1].length, 48000 + 1600 - 32800);
}

TEST(SibiloTimeMap, LastStretchStopsAtTheEndOfTheUpload) {
  const std::vector<float> samples = ramp(16000 + 500);
  const Compaction c = compact_segments(samples, std::vector<VadSegment>{{50.0f, 100.0f}});
  ASSERT_EQ(c.chunks.size(), 1u);
  EXPECT_EQ(c.chunks[0].length, 16500 - 8000);
  EXPECT_EQ(c.input.size(), 8500u);
}

TEST(SibiloTimeMap, EmptyAndDroppedSegments) {
  const std::vector<float> samples = ramp(16000);
  Compaction c = compact_segments(samples, {});
  EXPECT_TRUE(c.input.empty());
  EXPECT_TRUE(c.chunks.empty());
  EXPECT_TRUE(c.speech.empty());

  // Rounded end not after rounded start (equal, reversed, or both clamped past the end): dropped.
  const std::vector<VadSegment> segments = {
      {10.0f, 10.001f}, {30.0f, 20.0f}, {500.0f, 600.0f}, {40.0f, 50.0f}};
  c = compact_segments(samples, segments);
  ASSERT_EQ(c.chunks.size(), 1u);
  EXPECT_EQ(c.chunks[0].source_start, 6400);
  EXPECT_EQ(c.chunks[0].compact_offset, 0);
  EXPECT_EQ(c.speech.size(), 1u);
}

}  // namespace
}  // namespace sibilo
