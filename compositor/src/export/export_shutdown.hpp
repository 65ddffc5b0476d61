#pragma once
// The host's shutdown as the export jobs see it. The host makes one per environment that runs
// exports (the Node module: one per Node environment) and requests it when that environment goes
// away (process.exit(), the end of a worker). Every job started under it then stops at its next
// frame: its temporary file is removed, its destination is left exactly as it was, and it returns
// an error that nobody reads. The host then has no export still running past its own end, and
// never waits for one to finish on its own.
//
// The jobs list their temporary files in partials(), each with the folders the job made for it (a
// GIF job makes its destination's missing folders; the video job makes none). A job may not reach
// its next frame before the host is gone (a long step on a busy machine): the host's end then
// removes the listed files itself, then their folders while empty (LivePartials::remove_all), and
// such a job can neither publish nor create one any more.
//
// A video job looks at requested() before each frame. A GIF job is stopped through its
// cancellation control, which the shutdown cancels (so it ends as a cancelled export).
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "compositor/src/export/gif_control.hpp"
#include "compositor/src/media/partial_file.hpp"

namespace skylume {

class ExportShutdown {
public:
  // One running job, counted from enter() until this is destroyed.
  class Job {
  public:
    Job(Job&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), control_(std::move(other.control_)) {}
    Job& operator=(Job&&) = delete;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

  private:
    friend class ExportShutdown;
    Job(ExportShutdown* owner, std::shared_ptr<GifExportControl> control)
        : owner_(owner), control_(std::move(control)) {}
    ExportShutdown* owner_;
    std::shared_ptr<GifExportControl> control_;
  };

  // Counts a job until the returned guard goes; `control` (may be null) is cancelled when the
  // shutdown is requested, at once when it already was. The shutdown must outlive the guard.
  [[nodiscard]] Job enter(std::shared_ptr<GifExportControl> control = nullptr);

  // Requests the stop: running jobs stop at their next frame, later ones at their first. Calling it
  // again is harmless.
  void request();
  // Waits until no job is counted any more, at most `limit`; whether every job ended in time.
  bool wait_until_idle(std::chrono::milliseconds limit);

  bool requested() const { return requested_.load(); }

  // Whether a job of any shutdown in the process is still counted.
  static bool any_running() { return running_in_process_.load() != 0; }

  // The temporary files of the jobs started under this shutdown.
  std::shared_ptr<LivePartials> partials() const { return partials_; }

private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t running_ = 0;
  std::vector<std::weak_ptr<GifExportControl>> controls_;  // of running GIF jobs
  static inline std::atomic<std::uint64_t> running_in_process_{0};  // the jobs of every shutdown
  const std::shared_ptr<LivePartials> partials_ = std::make_shared<LivePartials>();
};

}  // namespace skylume
