// StreamSound: a stream's sound held as runs of silence and samples, read back sample for sample as
// the same sound held whole would be.
#include "compositor/src/media/stream_sound.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using skylume::StreamSound;

// Appends `values` (left; right is their negation) at the end of `sound` and of `whole`.
void append(StreamSound& sound, std::vector<float>& whole, const std::vector<float>& values) {
  sound.reserve_room(values.size() + 3);  // room to spare, as a resampler's estimate gives
  for (std::size_t i = 0; i < values.size(); ++i) {
    sound.left_room()[i] = values[i];
    sound.right_room()[i] = -values[i];
  }
  sound.commit(values.size());
  whole.insert(whole.end(), values.begin(), values.end());
}

// Every index of [from, until) read from `sound`, against `whole` (indices from 0).
void expect_reads(const StreamSound& sound, const std::vector<float>& whole, std::uint64_t from, std::uint64_t until) {
  std::vector<float> left(until - from, 0.0f), right(until - from, 0.0f);
  sound.add_to(from, until - from, left.data(), right.data());
  for (std::uint64_t i = from; i < until; ++i) {
    const float expected = i >= sound.begin() && i < whole.size() ? whole[i] : 0.0f;
    EXPECT_EQ(left[i - from], expected) << "index " << i;
    EXPECT_EQ(right[i - from], -expected) << "index " << i;
  }
}

TEST(StreamSound, RunsReadAsTheSoundHeldWhole) {
  StreamSound sound;
  std::vector<float> whole;
  append(sound, whole, {1, 2, 3, 4});
  sound.append_silence(5);
  whole.insert(whole.end(), 5, 0.0f);
  append(sound, whole, {6, 7, 8});
  EXPECT_EQ(sound.end(), 12u);
  EXPECT_EQ(sound.trailing_samples(), 3u);
  EXPECT_EQ(sound.silence_at(4), 5u);
  EXPECT_EQ(sound.silence_at(7), 2u);
  EXPECT_EQ(sound.silence_at(9), 0u);
  EXPECT_EQ(sound.silence_at(3), 0u);
  expect_reads(sound, whole, 0, 15);

  // The next frame overlaps the last one: cut back, then its first sample trimmed once converted.
  sound.cut_back(2);
  whole.resize(whole.size() - 2);
  append(sound, whole, {90, 10, 11});
  sound.erase_trailing(10, 1);
  whole.erase(whole.begin() + 10);
  EXPECT_EQ(sound.end(), whole.size());
  expect_reads(sound, whole, 0, 13);

  // A second gap straight after samples, then one straight after it: one run of silence.
  sound.append_silence(3);
  sound.append_silence(4);
  whole.insert(whole.end(), 7, 0.0f);
  append(sound, whole, {20});
  EXPECT_EQ(sound.silence_at(12), 7u);
  expect_reads(sound, whole, 0, 21);

  // Reading on: what was read is dropped, indices stay.
  for (const std::uint64_t at : {2u, 6u, 9u, 15u, 19u, 20u}) {
    SCOPED_TRACE(at);
    sound.drop_before(at);
    EXPECT_EQ(sound.begin(), at);
    EXPECT_EQ(sound.end(), whole.size());
    expect_reads(sound, whole, at, 22);
  }
}

TEST(StreamSound, AnHourOfSilenceIsACount) {
  StreamSound sound;
  std::vector<float> whole;
  append(sound, whole, {1, 2});
  const std::uint64_t hour = 3600ull * 48000;
  sound.append_silence(hour);
  sound.reserve_room(1);
  sound.left_room()[0] = 5;
  sound.right_room()[0] = -5;
  sound.commit(1);
  EXPECT_EQ(sound.end(), hour + 3);
  EXPECT_EQ(sound.silence_at(2), hour);
  sound.drop_before(hour);
  EXPECT_EQ(sound.silence_at(hour), 2u);
  float left[4] = {}, right[4] = {};
  sound.add_to(hour, 4, left, right);
  EXPECT_EQ(left[2], 5.0f);
  EXPECT_EQ(right[2], -5.0f);
  EXPECT_EQ(left[0] + left[1] + left[3], 0.0f);
}

}  // namespace
