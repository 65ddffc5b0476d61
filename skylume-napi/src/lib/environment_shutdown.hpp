#pragma once
// The exports' side of a Node environment's end. Each environment that loads the module gets its
// own ExportShutdown (kept as the module's instance data); when the environment goes away, every
// export it started is stopped and waited for (briefly), so that no export outlives its host,
// replaces a destination after the host quit, or keeps the process from exiting. The temporary
// files of exports that did not stop within the wait are then removed by the stop itself, and if
// any export is still running when the process then calls exit(), the process ends there with that
// exit status, before the libraries' destructors run under the export.
//
// The stop comes from two places, whichever is first:
// - the process 'exit' event: process.exit() then joins Node's thread pool, which would otherwise
//   wait for a running export to end on its own (and let it replace its destination);
// - the environment's cleanup hook, which Node runs when the environment ends in any way: a
//   worker's end (worker.terminate(), process.exit() in the worker, the main thread's exit, which
//   ends every worker), or the main thread's own teardown. Node runs cleanup hooks only once the
//   environment's thread-pool work has ended, which is why the exports run on threads of their
//   own (platform::napi::start_thread_task): the hook finds them running and stops them.
//
// Thread-safety: the JavaScript thread of that environment, except where said.

#include <memory>

#include "compositor/src/export/export_shutdown.hpp"
#include "platform/napi/binding.hpp"

namespace skylume {

// Makes the environment's shutdown and registers its cleanup hook. Called once by the module entry.
void install_export_shutdown(napi_env env);

// The environment's shutdown; null when install_export_shutdown could not keep it (the exports then
// run without one).
std::shared_ptr<ExportShutdown> export_shutdown_of(napi_env env);

// Stops the environment's exports and waits for them to end, at most a moment; then removes the
// temporary files of those still running.
void stop_exports(napi_env env);

}  // namespace skylume
