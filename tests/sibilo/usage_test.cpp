// The program's --help and --version: answered at once with status 0, without a model (none in
// the environment either) and without opening a socket.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_process.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output only
};

// Runs the program with `args` (words split at spaces) and no model variable.
Outcome run(const std::string& args) {
  std::vector<std::string> argv = {"env", "-u", "TREVALO_WHISPER_MODEL", SIBILO_BINARY};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  Outcome r;
  r.status = test_support::run(argv, &r.out);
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
      // "--help" is the model's path: the server starts, and the refused --host makes it exit
      // before it would load that model.
      {"--model --help --host 0.0.0.0", 2, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.args);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
  }
  EXPECT_EQ(run("--version").out, "sibilo " SKYLUME_VERSION "\n");
}

}  // namespace
