#include "connection_pool.hpp"

#include <algorithm>

namespace sibilo {

size_t default_connection_threads(unsigned hardware_threads) {
  return std::max<size_t>(8, hardware_threads > 0 ? hardware_threads - 1 : 0);
}

ConnectionPool::ConnectionPool(size_t base, size_t limit, std::chrono::milliseconds extra_idle_exit)
    : base_(std::max<size_t>(base, 1)), limit_(std::max(limit, std::max<size_t>(base, 1))),
      extra_idle_exit_(extra_idle_exit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < base_; ++i) start_thread_locked();
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::start_thread_locked() {
  const size_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id] { run(id); }));
}

void ConnectionPool::join_finished_locked(std::vector<std::thread>& out) {
  for (const size_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void ConnectionPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    join_finished_locked(ended);
    jobs_.push_back(std::move(fn));
    // Threads that ended but are not joined yet no longer count (they left threads_ above).
    if (idle_ < jobs_.size() && threads_.size() < limit_ && !stopping_) start_thread_locked();
  }
  work_.notify_one();
  // Outside the lock: an ended thread may still be returning from run().
  for (std::thread& t : ended) t.join();
}

void ConnectionPool::shutdown() {
  std::map<size_t, std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  work_.notify_all();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : all) t.join();
}

void ConnectionPool::run(size_t id) {
  const bool extra = id >= base_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const auto ready = [this] { return !jobs_.empty() || stopping_; };
    bool woke = true;
    if (extra) {
      woke = work_.wait_for(lock, extra_idle_exit_, ready);
    } else {
      work_.wait(lock, ready);
    }
    --idle_;
    if (jobs_.empty()) {
      if (stopping_ || !woke) break;
      continue;
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  // An extra thread that idled out is joined by the next enqueue (or by shutdown).
  if (!stopping_) finished_.push_back(id);
}

}  // namespace sibilo
