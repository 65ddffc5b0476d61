#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace sibilo::test {

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             std::optional<uint64_t> file_size_limit) {
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (file_size_limit) {
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ServerProcess::~ServerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::read_loop(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      break;
    }
    text_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || text_.find(needle) != std::string::npos; });
  return text_.find(needle) != std::string::npos;
}

std::optional<int> ServerProcess::listening_port(std::chrono::milliseconds timeout) {
  static const std::regex line(R"(\[sibilo\] listening on [^\n]*:([0-9]+)\n)");
  std::unique_lock<std::mutex> lock(mutex_);
  std::smatch match;
  changed_.wait_for(lock, timeout, [&] { return closed_ || std::regex_search(text_, match, line); });
  if (!std::regex_search(text_, match, line)) return std::nullopt;
  return std::stoi(match[1].str());
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!status_) {
    {
      // The program closes its standard error when it ends.
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, timeout, [&] { return closed_; })) ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return -WTERMSIG(*status_);
}

std::string ServerProcess::stderr_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace sibilo::test
