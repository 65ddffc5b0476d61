#pragma once
// Child processes for the pointrel tests: a private Xvfb display, programs with piped standard
// streams, and line reading bounded by a deadline.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pointrel_test {

using Clock = std::chrono::steady_clock;

// Whether an executable of that name is on PATH.
bool on_path(const std::string& name);

class Child {
public:
  // Starts `argv` with `env` (KEY=VALUE strings). Standard input and output are pipes unless
  // disabled; standard error goes to a pipe too, read with read_stderr once the child has ended.
  // The descriptors in `closed` (0, 1 or 2) are closed in the child instead.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::vector<int>& closed = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps the child if it still runs

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line end), or nothing when the deadline passes
  // or the output ends first.
  std::optional<std::string> read_line(Clock::time_point deadline);
  void write_line(const std::string& line);
  void close_stdin();
  void close_stdout();

  // The exit status (or 128 + signal) once the child ended, nothing when the deadline passes.
  std::optional<int> wait(Clock::time_point deadline);
  std::string read_stderr();  // everything still unread on standard error (non-blocking)

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// An Xvfb server on a display number of its own choosing (-displayfd), local connections only.
class Xvfb {
public:
  Xvfb();  // starts and waits (bounded) for the display number; display() is empty on failure
  ~Xvfb();
  void stop();  // ends the server now (bounded wait)
  const std::string& display() const { return display_; }
  std::vector<std::string> env() const;  // an environment naming this display

private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a program to its end (bounded); returns its exit status or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pointrel_test
