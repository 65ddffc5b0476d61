#include "compositor/src/export/export_shutdown.hpp"

#include <algorithm>

namespace skylume {

ExportShutdown::Job ExportShutdown::enter(std::shared_ptr<GifExportControl> control) {
  std::lock_guard lock(mutex_);
  ++running_;
  ++running_in_process_;
  if (control) {
    // requested_ is set under the lock in request(): either that call sees this control in
    // the list, or this one sees the request.
    if (requested_.load()) {
      control->cancel();
    } else {
      controls_.push_back(control);
    }
  }
  return Job(this, std::move(control));
}

ExportShutdown::Job::~Job() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  if (control_) {
    // One entry per job: a control shared by two running jobs stays listed for the other one.
    auto& controls = owner_->controls_;
    const auto mine = std::find_if(controls.begin(), controls.end(),
                                   [&](const std::weak_ptr<GifExportControl>& c) { return c.lock() == control_; });
    if (mine != controls.end()) controls.erase(mine);
  }
  --running_in_process_;
  if (--owner_->running_ == 0) owner_->idle_.notify_all();
}

void ExportShutdown::request() {
  std::lock_guard lock(mutex_);
  requested_.store(true);
  for (const auto& weak : controls_) {
    if (const auto control = weak.lock()) control->cancel();
  }
}

bool ExportShutdown::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace skylume
