// sibilo: a loopback-only HTTP server that transcribes 16 kHz mono WAV uploads with whisper.cpp.

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  const sibilo::Settings defaults = sibilo::default_settings(std::thread::hardware_concurrency());
  sibilo::Settings settings = defaults;
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  sibilo::scan_command_line(settings, words);
  // Answered before the environment is read and before any model or socket is touched.
  if (settings.help) {
    std::fputs(sibilo::usage_text(defaults).c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    std::puts("sibilo " SKYLUME_VERSION);
    return 0;
  }
  sibilo::apply_environment(settings, sibilo::process_environment());
  sibilo::finalise(settings);
  return sibilo::run_server(settings);
}
