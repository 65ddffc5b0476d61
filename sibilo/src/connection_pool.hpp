#pragma once
// The threads that run the server's requests.
//
// A request holds its thread while its body arrives and while it is answered. With a fixed pool,
// a handful of uploads being received or waiting for recognition would hold every thread, and a
// status request would wait behind them. This pool keeps `base` threads for good and starts
// more, up to `limit`, when a request arrives and none is idle; such extra threads end after a
// few seconds without work.
//
// Thread-safety: enqueue and shutdown may be called from any thread (the accept loop calls
// enqueue, and shutdown is called once, after the accept loop has ended).

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace sibilo {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  // `base` >= 1 threads start now; at most `limit` (>= base) run at once.
  ConnectionPool(size_t base, size_t limit,
                 std::chrono::milliseconds extra_idle_exit = std::chrono::seconds(5));
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `fn` on an idle thread, a new one when none is idle and the limit allows, else as soon
  // as a thread is free.
  void enqueue(std::function<void()> fn) override;

  // Runs the jobs already queued, then stops and joins every thread. Idempotent.
  void shutdown() override;

 private:
  void start_thread_locked();
  void join_finished_locked(std::vector<std::thread>& out);
  void run(size_t id);

  const size_t base_;
  const size_t limit_;
  const std::chrono::milliseconds extra_idle_exit_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::list<std::function<void()>> jobs_;
  std::map<size_t, std::thread> threads_;
  std::vector<size_t> finished_;  // ids of extra threads that ended and wait to be joined
  size_t next_id_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Size of the pool: the base is cpp-httplib's own default, max(8, hardware threads - 1).
size_t default_connection_threads(unsigned hardware_threads);
inline constexpr size_t kExtraConnectionThreads = 56;

}  // namespace sibilo
