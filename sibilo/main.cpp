// sibilo: a loopback-only HTTP server that transcribes 16 kHz mono WAV uploads with whisper.cpp.

#include <cstring>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("sibilo 0.1.0");
    return 0;
  }
  sibilo::Settings settings = sibilo::default_settings(std::thread::hardware_concurrency());
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  sibilo::scan_command_line(settings, words);
  sibilo::apply_environment(settings, sibilo::process_environment());
  sibilo::finalise(settings);
  return sibilo::run_server(settings);
}
