#pragma once
// What several benchmarks need: the process's GPU device and a quiet child process.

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

}  // namespace skylume::bench
