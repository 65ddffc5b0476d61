#pragma once
// Runs the sibilo program as a child process for tests: explicit arguments and environment, its
// standard error collected line by line, and a bounded wait for lines or for its exit. The child
// is killed when the test process dies (PR_SET_PDEATHSIG) or when the handle is destroyed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sibilo::test {

class ServerProcess {
 public:
  // `file_size_limit`: the program's limit of a file's size in bytes (RLIMIT_FSIZE), when given.
  ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                std::optional<uint64_t> file_size_limit = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error holds `needle` or the program closed it; true when found.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The port of the "listening on host:port" line, once it appeared.
  std::optional<int> listening_port(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the program to end (killing it after the timeout); its exit code, or -signal.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string stderr_text();

  pid_t pid() const { return pid_; }

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace sibilo::test
