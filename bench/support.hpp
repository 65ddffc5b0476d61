#pragma once
// What several benchmarks need: the process's GPU device and a quiet child process.

#include <filesystem>
#include <string>
#include <vector>

#include "compositor/src/frame/gpu_device.hpp"

namespace skylume::bench {

// The device of the whole benchmark run (hardware, else software), made on first use; a process
// that cannot make one exits with the reason. Owner: the first thread that asks.
GpuDevice& device();

// Runs a program with its standard output and error discarded; its exit code, -1 when it could
// not be run or did not exit normally.
int run_quiet(const std::vector<std::string>& argv);

// Runs a program with its standard output and error written to `log`; its exit code as run_quiet
// gives it, and, when `cpu_s` is given, the child's user + system CPU seconds.
int run_logged(const std::vector<std::string>& argv, const std::filesystem::path& log,
               double* cpu_s = nullptr);

}  // namespace skylume::bench
