#pragma once
// One audio stream's converted sound (48 kHz stereo float) as it is decoded, held as runs of
// silence and samples: where the stream's stamps jump forward (a capture across a suspend, a device
// that restarts its clock) the gap is a count, not samples, so an hour of silence costs nothing to
// hold, to skip or to read past.
//
// Samples are indexed from the stream's first (index 0). Samples dropped from the front keep their
// indices: [begin(), end()) is what is still held.
//
// Thread-safety: none; one decoder's.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace skylume {

class StreamSound {
public:
  StreamSound() = default;
  // Uses `left` and `right` (emptied, their capacity kept) as the storage of the first samples.
  StreamSound(std::vector<float>&& left, std::vector<float>&& right);

  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  // Samples held at the end after the last silence (what cut_back can take back).
  std::uint64_t trailing_samples() const;

  // Room for `n` samples at the end, to be written through left_room()/right_room() and then kept
  // with commit(k), k <= n. Invalidates earlier room pointers.
  void reserve_room(std::size_t n);
  float* left_room();
  float* right_room();
  void commit(std::size_t k);

  // `n` samples of silence at the end.
  void append_silence(std::uint64_t n);
  // Takes back the last `n` samples (at most trailing_samples()).
  void cut_back(std::uint64_t n);
  // Removes `n` samples from index `at` on, all among the trailing samples.
  void erase_trailing(std::uint64_t at, std::uint64_t n);

  // Forgets what lies before index `index`. Storage is given back once the dead part is large.
  void drop_before(std::uint64_t index);

  // Adds samples [from, from + count) to `left` and `right` (one per index); silence and indices
  // outside [begin(), end()) add nothing.
  void add_to(std::uint64_t from, std::uint64_t count, float* left, float* right) const;

  // The length of the silence held from `index` on (0 when a sample or nothing is held there).
  std::uint64_t silence_at(std::uint64_t index) const;

  // The storage of the first run, emptied, for reuse by a later stream.
  void release(std::vector<float>& left, std::vector<float>& right);

private:
  // Silence then samples; `skip` samples at the front of the vectors are already dropped.
  struct Run {
    std::uint64_t silence = 0;
    std::vector<float> left, right;
    std::size_t skip = 0;
    std::uint64_t held() const { return silence + (left.size() - skip); }
  };
  std::deque<Run> runs_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::size_t room_ = 0;  // room made at the end of the last run and not yet committed
};

}  // namespace skylume
