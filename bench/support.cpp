#include "bench/support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace skylume::bench {
namespace {

// Runs argv with its standard output and error sent to `out_fd` (-1: /dev/null), reading
// `read_fd` (when not -1) to its end into *output while the child runs. Exit code as run_quiet
// gives it; the child's CPU seconds into *cpu_s when given.
int run_child(const std::vector<std::string>& argv, int out_fd, int read_fd, std::string* output, double* cpu_s) {
  const pid_t pid = fork();
  if (pid < 0) {
    if (read_fd >= 0) ::close(out_fd);
    return -1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    const int target = out_fd >= 0 ? out_fd : null;
    if (target >= 0) {
      ::dup2(target, STDOUT_FILENO);
      ::dup2(target, STDERR_FILENO);
    }
    if (read_fd >= 0) ::close(read_fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (read_fd >= 0) {
    ::close(out_fd);  // the child holds the write end now: reading ends when it exits
    char buf[4096];
    ssize_t got;
    while ((got = ::read(read_fd, buf, sizeof buf)) != 0) {
      if (got > 0) output->append(buf, static_cast<std::size_t>(got));
      else if (errno != EINTR) break;
    }
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  while ((waited = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return -1;
  if (cpu_s) {
    *cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

GpuDevice& device() {
  static GpuDevice d = [] {
    auto made = create_device_with_fallback();
    if (!made) {
      std::fprintf(stderr, "no device: %s\n", made.error().text().c_str());
      std::exit(1);
    }
    return *made;
  }();
  return d;
}

int run_quiet(const std::vector<std::string>& argv) { return run_child(argv, -1, -1, nullptr, nullptr); }

int run_captured(const std::vector<std::string>& argv, std::string& output, double* cpu_s) {
  output.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const int code = run_child(argv, fds[1], fds[0], &output, cpu_s);
  ::close(fds[0]);
  return code;
}

std::filesystem::path cached_ffmpeg_output(const std::string& name, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / name;
  if (fs::exists(path)) return path;
  // The extension stays last: ffmpeg picks the output format by it.
  const fs::path part = fs::temp_directory_path() / (fs::path(name).stem().string() + "." +
                                                     std::to_string(::getpid()) + ".part" +
                                                     fs::path(name).extension().string());
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(part.string());
  std::error_code ec;
  if (run_quiet(argv) != 0 || (fs::rename(part, path, ec), ec)) {
    fs::remove(part, ec);
    std::fprintf(stderr, "could not make %s with ffmpeg\n", path.c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace skylume::bench
