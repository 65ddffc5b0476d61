#include "environment_shutdown.hpp"

#include <chrono>
#include <cstdio>
#include <stdlib.h>  // on_exit
#include <unistd.h>  // _exit

namespace skylume {

namespace napi = platform::napi;

namespace {

// A job stops at its next frame, well within this; the limit only keeps a job stuck elsewhere
// (a blocked read) from holding the host's exit for ever.
constexpr std::chrono::milliseconds kStopWait{2000};

// An exit() handler (on_exit: it gets the status given to exit()). With an export
// still running, the process's own teardown would run the libraries' destructors (the GPU driver's,
// the X client's) under that export's thread, which then crashes the process on its way out: it
// ends here instead, with the status the host asked for. With none left, exit() goes on as usual.
void end_before_destructors_if_exports_run(int status, void*) {
  if (!ExportShutdown::any_running()) return;
  std::fflush(nullptr);
  _exit(status);
}

void stop_and_wait(ExportShutdown& shutdown) {
  shutdown.request();
  if (!shutdown.wait_until_idle(kStopWait)) {
    // Registered now rather than at load: exit() runs its handlers last registered first, and the
    // GPU driver registers its destructors when it is loaded, which is after the module.
    (void)on_exit(end_before_destructors_if_exports_run, nullptr);
  }
  // The environment ends now, without the jobs that did not stop in time: their temporary files go
  // here (the process may be gone before those jobs get that far), and they can no longer publish
  // or create one. Once every job has stopped there is none left to remove.
  shutdown.partials()->remove_all();
}

// The cleanup hook owns its own reference: the instance data may be finalized before it runs.
void cleanup_hook(void* arg) {
  std::unique_ptr<std::shared_ptr<ExportShutdown>> shutdown(static_cast<std::shared_ptr<ExportShutdown>*>(arg));
  stop_and_wait(**shutdown);
}

void finalize_instance_data(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<ExportShutdown>*>(data);
}

}  // namespace

void install_export_shutdown(napi_env env) {
  auto shutdown = std::make_shared<ExportShutdown>();
  auto* kept = new std::shared_ptr<ExportShutdown>(shutdown);
  if (napi::api.napi_set_instance_data(env, kept, finalize_instance_data, nullptr) != napi_ok) {
    delete kept;
    return;
  }
  auto* for_hook = new std::shared_ptr<ExportShutdown>(std::move(shutdown));
  if (napi::api.napi_add_env_cleanup_hook(env, cleanup_hook, for_hook) != napi_ok) delete for_hook;
}

std::shared_ptr<ExportShutdown> export_shutdown_of(napi_env env) {
  void* data = nullptr;
  if (napi::api.napi_get_instance_data(env, &data) != napi_ok || !data) return nullptr;
  return *static_cast<std::shared_ptr<ExportShutdown>*>(data);
}

void stop_exports(napi_env env) {
  if (auto shutdown = export_shutdown_of(env)) stop_and_wait(*shutdown);
}

}  // namespace skylume
