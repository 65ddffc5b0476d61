// The program's --help and --version: answered at once with status 0, without a model (none in
// the environment either) and without opening a socket.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with `args` (shell words) and no model variable; standard output only.
Outcome run(const std::string& args) {
  const std::string command = "env -u TREVALO_WHISPER_MODEL " SIBILO_BINARY " " + args + " 2>/dev/null";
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

TEST(SibiloUsage, HelpAndVersionNeedNoModel) {
  struct Case {
    const char* args;
    int status;
    const char* starts_with;
  };
  const Case table[] = {
      {"--help", 0, "Usage: sibilo --model <path-to-ggml.bin> [options]\n"},
      {"--threads 2 --help", 0, "Usage: sibilo"},
      {"--version", 0, "sibilo " SKYLUME_VERSION "\n"},
      {"--model --help", 2, ""},  // "--help" is the model's path: the server starts, with no such model
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.args);
    // The last case must fail fast without a model file: --host makes it exit before loading.
    const Outcome r = run(std::string(c.args) + (c.status == 2 ? " --host 0.0.0.0" : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
  }
  EXPECT_EQ(run("--version").out, "sibilo " SKYLUME_VERSION "\n");
}

}  // namespace
