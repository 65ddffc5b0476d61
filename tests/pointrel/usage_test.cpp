// The program's --help and --version: answered with status 0 without an X display; without
// arguments the usage line and status 1.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_process.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs the program with `args` (words split at spaces) and no display in its environment.
Outcome run(const std::string& args) {
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", POINTREL_EXE};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  Outcome r;
  r.status = test_support::run(argv, &r.out, test_support::Stderr::capture);
  return r;
}

TEST(PointrelUsage, HelpAndVersionNeedNoDisplay) {
  struct Case {
    const char* args;
    int status;
    const char* starts_with;
  };
  const Case table[] = {
      {"--help", 0, "Usage: pointrel <intervalMs> [windowHandle]\n\nStreams"},
      {"--version", 0, "pointrel " SKYLUME_VERSION "\n"},
      {"", 1, "Usage: pointrel <intervalMs> [windowHandle]\n"},
      {"16", 1, "ERROR: "},  // a real run needs the display
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.args);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
  }
  const std::string help = run("--help").out;
  for (const char* needle : {"intervalMs", "windowHandle", "\"type\":\"ready\"", "\"type\":\"sample\"",
                             "\"type\":\"error\"", "DISPLAY", "Exit status"}) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
