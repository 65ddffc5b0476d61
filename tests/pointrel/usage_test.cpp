// The program's --help and --version: answered with status 0 without an X display; without
// arguments the usage line and status 1.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output and standard error together
};

Outcome run(const std::string& args) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " POINTREL_EXE " " + args + " 2>&1";
  Outcome r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
