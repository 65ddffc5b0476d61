#include "compositor/src/live/pixel_buffers.hpp"

#include <algorithm>
#include <utility>

namespace skylume {

std::vector<std::uint8_t> PixelBufferPool::take(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].buffer.capacity() < bytes) continue;
      buffer = std::move(spare_[i].buffer);
      spare_.erase(spare_.begin() + std::ptrdiff_t(i));
      break;
    }
    if (bytes != 0 && buffer.capacity() >= bytes) {
      ++reused_;
    } else {
      ++allocated_;
    }
  }
  // The size it had before in the usual case: no element is written here.
  buffer.resize(bytes);
  return buffer;
}

void PixelBufferPool::give(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0) return;
  std::vector<std::uint8_t> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (spare_.size() >= max_spare_) {
    if (max_spare_ == 0) {
      dropped = std::move(buffer);
      return;
    }
    dropped = std::move(spare_.front().buffer);
    spare_.erase(spare_.begin());
  }
  spare_.push_back(Spare{std::move(buffer), Clock::now()});
}

void PixelBufferPool::release_older_than(Clock::time_point instant) {
  std::vector<Spare> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  const auto kept = std::find_if(spare_.begin(), spare_.end(), [&](const Spare& s) { return s.given >= instant; });
  dropped.assign(std::make_move_iterator(spare_.begin()), std::make_move_iterator(kept));
  spare_.erase(spare_.begin(), kept);
}

PixelBufferPool::Counts PixelBufferPool::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{spare_.size(), reused_, allocated_};
}

}  // namespace skylume
