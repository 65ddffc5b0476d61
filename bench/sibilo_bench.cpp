// sibilo's request latency against whisper.cpp's own CLI, on the same stand-in model, audio file and
// thread count.
//
// sibilo: one server, one warm-up request, then the wall time of each POST /inference as the client
// sees it, next to the recognition time the server reports (timing.elapsed_s); their difference is
// the server's own cost (HTTP, saving and reading the upload, grouping, JSON).
// whisper-cli: whole runs on the same file, decoding as the server does (greedy, DTW "small" preset,
// flash attention off: whisper.cpp drops DTW when flash attention is on, which would make the CLI
// do less work), writing its full JSON; its recognition time is its reported total time less its
// model load time.
// The overhead figure is sibilo's latency less the CLI's recognition time.
//
// Both run twice: with the stand-in model as it is, and with its segment ending at 0.12 s, a
// decoding window narrower than the word timing's median filter (which whisper.cpp 1.9.1 asserted
// on, ending the process, before the patch in scripts/patches).
//
// Then the thread count: sibilo alone at 1, 2, 4 and the default thread count (the machine's
// hardware threads), on an otherwise idle machine and beside a CPU-bound load of one spinning
// thread per hardware thread. The stand-in model's layers are tiny, so recognition is mostly
// hand-offs between whisper.cpp's threads: it shows what oversubscription costs more starkly than a
// real model would. `bench_sibilo threads` runs only this part.
//
// The fixtures folder (jfk.wav) is SKYLUME_SHARED_FIXTURES from the environment when set, else
// ../shared/fixtures beside the source tree.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 10;
constexpr int kCliRuns = 5;

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a command, returning its standard error and output together.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct SibiloFigures {
  double latency_ms = 0, recognition_ms = 0, empty_ms = 0;
  bool ok = false;
};

SibiloFigures run_sibilo(const std::string& model, const fs::path& audio, int threads, const fs::path& tmp,
                         int requests = kRequests, bool empty_too = true) {
  SibiloFigures f;
  sibilo::test::ServerProcess server(
      {SIBILO_BINARY, "--model", model, "--cpu", "--threads", std::to_string(threads)},
      {{"TMPDIR", tmp.string()}, {"PATH", "/usr/bin:/bin"}});
  const auto port = server.listening_port();
  if (!port) {
    std::fprintf(stderr, "sibilo did not start:\n%s", server.stderr_text().c_str());
    return f;
  }
  const auto failed = [&server](const char* what) {
    std::fprintf(stderr, "sibilo %s request failed; server exit status %d\n", what,
                 server.wait_exit(std::chrono::seconds(1)));
  };
  const std::string bytes = read_file(audio);
  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(std::chrono::seconds(300));
  const httplib::MultipartFormDataItems items = {{"file", bytes, "audio.wav", "audio/wav"}};
  std::vector<double> latency, recognition;
  for (int i = 0; i <= requests; ++i) {
    const auto start = Clock::now();
    auto res = client.Post("/inference", items);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!res || res->status != 200) {
      failed("speech");
      return f;
    }
    if (i == 0) continue;  // warm-up
    latency.push_back(ms);
    recognition.push_back(nlohmann::json::parse(res->body)["timing"]["elapsed_s"].get<double>() * 1000.0);
  }
  f.latency_ms = median(latency);
  f.recognition_ms = median(recognition);
  if (!empty_too) {
    f.ok = true;
    return f;
  }

  // The same path with nothing to recognise: upload, WAV check, lock, JSON.
  const std::string empty = bytes.substr(0, 36) + std::string("data\0\0\0\0", 8);
  const httplib::MultipartFormDataItems empty_items = {{"file", empty, "empty.wav", "audio/wav"}};
  std::vector<double> empty_latency;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    auto res = client.Post("/inference", empty_items);
    if (!res || res->status != 200) {
      failed("empty");
      return f;
    }
    empty_latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  f.empty_ms = median(empty_latency);
  f.ok = true;
  return f;
}

struct CliFigures {
  double wall_ms = 0, recognition_ms = 0;
  bool ok = false;
};

CliFigures run_cli(const std::string& model, const fs::path& audio, int threads, const fs::path& out) {
  CliFigures f;
  static const std::regex load(R"(load time =\s*([0-9.]+) ms)");
  static const std::regex total(R"(total time =\s*([0-9.]+) ms)");
  std::vector<double> wall, recognition;
  const std::string command = std::string("'") + WHISPER_CLI_BINARY + "' -m '" + model + "' -f '" + audio.string() +
                              "' -t " + std::to_string(threads) +
                              " -bs 1 -l auto --dtw small -nfa -ojf -of '" + out.string() + "'";
  for (int i = 0; i <= kCliRuns; ++i) {
    const auto start = Clock::now();
    const std::string out = capture(command);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::smatch l, t;
    if (!std::regex_search(out, l, load) || !std::regex_search(out, t, total)) {
      std::fprintf(stderr, "whisper-cli output not understood:\n%s", out.c_str());
      return f;
    }
    if (i == 0) continue;  // warm-up (page cache)
    wall.push_back(ms);
    recognition.push_back(std::stod(t[1].str()) - std::stod(l[1].str()));
  }
  f.wall_ms = median(wall);
  f.recognition_ms = median(recognition);
  f.ok = true;
  return f;
}

// One thread per hardware thread spinning until it goes: a CPU-bound load of the core count.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      spinners_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (std::thread& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

double load_average() {
  double one = 0.0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void thread_table(const std::string& model, const fs::path& audio, const fs::path& tmp) {
  constexpr int kThreadRequests = 5;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  std::printf("sibilo by thread count: stand-in model, jfk.wav (11 s), medians of %d requests; "
              "%u hardware threads\n", kThreadRequests, hardware);
  std::printf("%-26s %8s %14s %16s %10s\n", "machine", "threads", "sibilo req ms", "sibilo recog ms", "load 1 min");
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace(hardware);
    for (const unsigned threads : {1u, 2u, 4u, hardware}) {
      const SibiloFigures s = run_sibilo(model, audio, static_cast<int>(threads), tmp, kThreadRequests, false);
      const std::string label = loaded ? "beside " + std::to_string(hardware) + " spinning threads" : "idle";
      if (!s.ok) {
        std::printf("%-26s %8u %14s\n", label.c_str(), threads, "no answer");
        continue;
      }
      std::printf("%-26s %8u %14.1f %16.1f %10.1f\n", label.c_str(), threads, s.latency_ms, s.recognition_ms,
                  load_average());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool threads_only = argc > 1 && std::string_view(argv[1]) == "threads";
  const char* fixtures_env = std::getenv("SKYLUME_SHARED_FIXTURES");
  const fs::path fixtures = fixtures_env != nullptr ? fixtures_env : SKYLUME_SHARED_FIXTURES;
  const fs::path audio = fixtures / "jfk.wav";
  if (!fs::exists(audio)) {
    std::printf("bench_sibilo: skipped, %s not found (set SKYLUME_SHARED_FIXTURES)\n", audio.c_str());
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("sibilo-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tmp");
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const auto make_model = [&](const std::string& name, const std::string& segment_end) {
    const std::string path = (dir / name).string();
    const std::string command =
        python + " '" + SIBILO_MODEL_GENERATOR + "' '" + path + "' " + segment_end;
    return std::system(command.c_str()) == 0 ? path : std::string();
  };

  struct Model {
    const char* label;
    std::string path;
  };
  const Model models[] = {{"segment to 1.00 s", make_model("model.bin", "")},
                          {"segment to 0.12 s", make_model("model-end-0.12.bin", "0.12")}};
  for (const Model& model : models) {
    if (threads_only) break;
    if (model.path.empty()) {
      std::printf("bench_sibilo: could not make the stand-in model\n");
      return 1;
    }
    std::printf("sibilo vs whisper-cli: stand-in model (%s), jfk.wav (11 s), medians of %d requests / %d runs\n",
                model.label, kRequests, kCliRuns);
    std::printf("%8s %14s %16s %14s %16s %12s %8s\n", "threads", "sibilo req ms", "sibilo recog ms",
                "cli wall ms", "cli recog ms", "overhead ms", "ratio");
    for (const int threads : {1, 4}) {
      const SibiloFigures s = run_sibilo(model.path, audio, threads, dir / "tmp");
      const CliFigures c = run_cli(model.path, audio, threads, dir / "cli");
      if (!s.ok || !c.ok) continue;
      std::printf("%8d %14.1f %16.1f %14.1f %16.1f %12.1f %8.3f\n", threads, s.latency_ms, s.recognition_ms,
                  c.wall_ms, c.recognition_ms, s.latency_ms - c.recognition_ms, s.latency_ms / c.recognition_ms);
      std::printf("%8s server's own cost: %.1f ms on this file (request - its recognition), %.2f ms for an "
                  "empty WAV\n", "", s.latency_ms - s.recognition_ms, s.empty_ms);
    }
  }
  if (models[0].path.empty()) return 1;
  thread_table(models[0].path, audio, dir / "tmp");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
