#pragma once
// Start-up and the accept loop of the server.

#include <string>

#include "options.hpp"

namespace sibilo {

// Exit codes of the program.
enum ExitCode : int {
  kExitOk = 0,            // the accept loop ended normally
  kExitBadSettings = 2,   // host not loopback, or no model path
  kExitModel = 3,         // the model failed to load
  kExitBind = 4,          // binding failed (port in use, port outside 0..65535, ...)
  kExitListen = 5,        // the accept loop failed
};

// The compute backend's name from the ggml devices present: "whispercpp-vulkan", "-cuda", "-metal",
// else "whispercpp-cpu".
std::string resolve_backend_name();

// Loads the models, binds host:port and serves until the server stops. Runs on the main thread;
// returns the exit code.
int run_server(const Settings& settings);

}  // namespace sibilo
