#include "log.hpp"

#include <cstdio>
#include <string>

namespace sibilo {

namespace {
void write_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void log_line(std::string_view message) {
  std::string line = "[sibilo] ";
  line += message;
  write_line(std::move(line));
}

void plain_line(std::string_view message) { write_line(std::string(message)); }

}  // namespace sibilo
