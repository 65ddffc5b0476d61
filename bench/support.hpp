#pragma once
// What several benchmarks need: the process's GPU device, child processes run quietly or with
// their output captured, and the ffmpeg-made inputs kept between runs.

#include <filesystem>
#include <string>
#include <vector>

#include "compositor/src/frame/core/gpu_device.hpp"

namespace skylume::bench {

// The device of the whole benchmark run (hardware, else software), made on first use; a process
// that cannot make one exits with the reason. Owner: the first thread that asks.
GpuDevice& device();

// Runs a program (argv[0] looked up on PATH) with its standard output and error discarded; its
// exit code, -1 when it could not be run or did not exit normally.
int run_quiet(const std::vector<std::string>& argv);

// Runs a program with its standard output and error read into `output` (replacing what it held);
// its exit code as run_quiet gives it, and, when `cpu_s` is given, the child's user + system CPU
// seconds.
int run_captured(const std::vector<std::string>& argv, std::string& output, double* cpu_s = nullptr);

// The file `name` in the temporary directory, made on first use by
// `ffmpeg -nostdin -y <args...> <file>` and kept for later runs. ffmpeg writes a private ".part"
// name that is renamed into place, so an interrupted run leaves no half file; a process whose
// ffmpeg fails exits with a message.
std::filesystem::path cached_ffmpeg_output(const std::string& name, const std::vector<std::string>& args);

}  // namespace skylume::bench
