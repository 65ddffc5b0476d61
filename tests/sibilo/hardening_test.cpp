// The server against hostile or careless local clients: inputs shorter than the recogniser reads
// or aligns, answers that must come from their own request, languages it does not know, slow
// clients, uploads that stall after their head or arrive slowly, many uploads at once (and the
// memory they take), oversized uploads and a server killed in the middle of an upload.
//
// The stand-in models are the ones the build writes for the server tests (SIBILO_TEST_DATA).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_gate.hpp"
#include "inference.hpp"
#include "options.hpp"
#include "server_process.hpp"
#include "test_http.hpp"
#include "wav_bytes.hpp"

namespace sibilo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Models;
using test::ServerProcess;
using test::TempDir;
using test::base_env;
using test::post;
using test::tone;
using test::upload;
using namespace std::chrono_literals;

const std::string kBinary = SIBILO_BINARY;

// One server per test, with its own temporary directory.
struct Server {
  explicit Server(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {kBinary, "--model", Models::get().whisper(), "--threads", "1", "--cpu"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& [name, value] : base_env(tmp)) env[name] = value;
    process = std::make_unique<ServerProcess>(args, env);
    port = process->listening_port().value_or(0);
  }
  TempDir tmp;
  std::unique_ptr<ServerProcess> process;
  int port = 0;
};

// A setting given on the command line, or by its environment variable: the tests of a limit run
// both ways.
struct SettingWay {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
std::vector<SettingWay> both_ways(const std::string& option, const std::string& variable, const std::string& value) {
  return {{"command line", {option, value}, {}}, {"environment", {}, {{variable, value}}}};
}

// `wav` uploaded to `server` is transcribed, and no upload file stays behind.
void expect_transcribed(const Server& server, const std::string& wav) {
  auto res = post(server.port, "/inference", upload(wav));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(fs::is_empty(server.tmp.path));
}

bool status_answers(int port, std::chrono::seconds within) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(within);
  client.set_read_timeout(within);
  auto res = client.Get("/");
  return res && res->status == 200 && res->body.starts_with(R"({"status":"ok","vad":)");
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}


// An upload of `wav` as one multipart request that asks the server to close after its answer.
std::string upload_request(int port, const std::string& wav) {
  const std::string boundary = "burst-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           wav + "\r\n--" + boundary + "--\r\n";
  return "POST /inference HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything the peer sends until it closes, or until `deadline`.
std::string read_to_close(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string bytes;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return bytes;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}


// Client sockets closed with the test.
struct Sockets {
  std::vector<int> fds;
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    for (const int fd : fds) ::close(fd);
  }
};

// Lets this process hold `count` sockets (and the usual files besides).
void allow_open_files(size_t count) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= count + 64) return;
  ASSERT_GE(limit.rlim_max, count + 64) << "the hard limit of open files is too low for this test";
  limit.rlim_cur = count + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// The server has neither answered on `fd` nor closed it.
bool open_and_unanswered(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The server has closed `fd` (whatever it sent before).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Sends one more header line to each socket every second until stopped: a client that keeps
// every connection alive without ever finishing its request head.
class Trickle {
 public:
  explicit Trickle(const std::vector<int>& fds) : thread_([this, &fds] {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int line = 0; !stop_; ++line) {
      for (const int fd : fds) send_all(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
      changed_.wait_for(lock, 1s, [this] { return stop_; });
    }
  }) {}
  ~Trickle() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

// The head of an upload (multipart, one "file" part) whose body is still to come.
std::string upload_head(const std::string& length_header) {
  return "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" +
         length_header + "\r\n\r\n";
}

constexpr const char* kPartHead =
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n";

// The status line and body of an answer read to the connection's end.
struct Answer {
  std::string status;
  std::string body;
};
Answer parse_answer(const std::string& bytes) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
  return {bytes.substr(9, 3), bytes.substr(head_end + 4)};
}

// The bodies of a 503: every receiving place, or every transcription place, is taken.
const std::string kReceivingBusy =
    R"({"error":"busy: )" + std::to_string(kMaxUploadsReceiving) + R"( uploads being received, retry later"})";
const std::string kTranscribingBusy =
    R"({"error":"busy: )" + std::to_string(kMaxTranscriptions) + R"( transcriptions in progress, retry later"})";

// The body of a 503 to an upload behind pace whose place went to a newcomer.
const std::string kGaveWay = R"({"error":"busy: upload behind pace gave its place to another, retry later"})";

bool is_busy_answer(const std::string& body) { return body == kReceivingBusy || body == kTranscribingBusy; }

// ---------------------------------------------------------------------------------------------

// Inputs too short for whisper.cpp: shorter than its analysis frame, or leaving a decoding window
// of 11 to 15 mel frames (0.11 to 0.16 s), on which its word alignment (on, as always) aborted the
// process. Each is answered, and the server goes on.
TEST(SibiloHardening, InputsShorterThanTheRecogniserReads) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    bool vad;
    size_t samples;
    bool heard = true;  // false: the voice-activity model leaves nothing to recognise
  };
  const std::vector<Case> table = {
      {"one sample", false, 1}, {"200 samples", false, 200}, {"399 samples", false, 399},
      {"compacted to 150 samples", true, 150, false},
      {"0.11 s", false, 1760}, {"0.12 s", false, 1920}, {"0.14 s", false, 2240}, {"0.16 s", false, 2560},
      // The stand-in model's windows run their full 30 s: the second one holds 12 frames.
      {"30 s and 0.12 s", false, 200 + 3011 * 160},
  };
  Server plain;
  Server with_vad({"--vad-model", Models::get().vad("speech")});
  ASSERT_GT(plain.port, 0) << plain.process->stderr_text();
  ASSERT_GT(with_vad.port, 0) << with_vad.process->stderr_text();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Server& server = c.vad ? with_vad : plain;
    auto res = post(server.port, "/inference", upload(test::wav(16000, 1, tone(c.samples)), "en"));
    ASSERT_TRUE(res) << server.process->stderr_text();
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    EXPECT_EQ(body["timing"]["audio_s"], static_cast<double>(c.samples) / 16000.0);
    ASSERT_TRUE(body["segments"].is_array());
    // The stand-in hears its sentence in any input it is given (padded with silence here).
    ASSERT_EQ(body["segments"].empty(), !c.heard);
    if (c.heard) {
      EXPECT_EQ(body["segments"][0]["text"], " Hello, world");
    }
    // Nothing is placed past the upload's end (the recogniser heard padding there).
    const double audio_end = body["timing"]["audio_s"].get<double>();
    for (const json& segment : body["segments"]) {
      EXPECT_LE(segment["start"].get<double>(), audio_end);
      EXPECT_LE(segment["end"].get<double>(), audio_end);
      for (const json& word : segment["words"]) {
        for (const char* key : {"start", "end", "anchor"}) EXPECT_LE(word[key].get<double>(), audio_end) << key;
      }
    }
    EXPECT_TRUE(status_answers(server.port, 10s));
  }
}

// A decoding window that the recogniser itself ends within 0.16 s of its start (a word at the
// window's start, then silence) holds fewer audio frames than the word timing's median filter is
// wide; whisper.cpp 1.9.1 asserted there and ended the process. With word timing on, as always,
// the speech sample is answered by stand-ins whose segment ends at 0.02, 0.12 and 0.14 s, with
// or without a voice-activity model, and the server goes on answering.
TEST(SibiloHardening, WindowsTheRecogniserEndsEarly) {
  REQUIRE_MODELS();
  std::ifstream in(Models::get().speech(), std::ios::binary);
  const std::string speech{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const char* end : Models::kEarlySegmentEnds) {
    for (const bool vad : {false, true}) {
      SCOPED_TRACE(std::string(end) + (vad ? " with VAD" : ""));
      std::vector<std::string> args = {"--model", Models::get().whisper_ending_at(end)};
      if (vad) args.insert(args.end(), {"--vad-model", Models::get().vad("energy")});
      Server server(args);
      ASSERT_GT(server.port, 0) << server.process->stderr_text();
      for (int request = 0; request < 2; ++request) {
        auto res = post(server.port, "/inference", upload(speech));
        ASSERT_TRUE(res) << server.process->stderr_text();
        ASSERT_EQ(res->status, 200) << res->body;
        const json body = json::parse(res->body);
        ASSERT_FALSE(body["segments"].empty());
        EXPECT_EQ(body["segments"][0]["text"], " Hello, world");
        EXPECT_EQ(body["segments"][0]["words"].size(), 2u);
      }
      EXPECT_TRUE(status_answers(server.port, 10s));
    }
  }
}

// Each answer comes from its own request alone: a short input asked in one language after a
// request in another is answered in its own language, also where whisper.cpp does not recognise
// at all.
TEST(SibiloHardening, EveryAnswerComesFromItsOwnRequest) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    std::string before;  // the language of the request just before
    size_t samples;
    std::string asked;
    std::string answered;
  };
  const std::vector<Case> table = {
      {"0.05 s en after ja", "ja", 800, "en", "en"},
      {"0.11 s en after ja", "ja", 1760, "en", "en"},
      {"0.11 s german after ja", "ja", 1760, "german", "de"},
      {"0.11 s auto after ja", "ja", 1760, "auto", "en"},
      {"1 s en after ja", "ja", 16000, "en", "en"},
      {"empty de after ja", "ja", 0, "de", "de"},
  };
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto first = post(server.port, "/inference", upload(test::wav(16000, 1, tone(16000)), c.before));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    ASSERT_EQ(json::parse(first->body)["language"], c.before);
    auto res = post(server.port, "/inference", upload(test::wav(16000, 1, tone(c.samples)), c.asked));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    EXPECT_EQ(body["language"], c.answered);
    EXPECT_EQ(body["detected_language"], c.answered);
  }
}

TEST(SibiloHardening, UnknownLanguagesNeverReachTheRecogniser) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string wav = test::wav(16000, 1, tone(4000));
  const std::string long_code(1000, 'a');
  struct Case {
    const char* name;
    std::string target;
    std::string part;
    int status;
    std::string answer;  // the error body, or the language of a transcript
  };
  const std::vector<Case> table = {
      {"unknown code", "/inference", "xx", 400, R"({"error":"unknown language 'xx'"})"},
      {"1000 bytes", "/inference", long_code, 400,
       R"({"error":"unknown language ')" + std::string(32, 'a') + R"(...'"})"},
      {"long query", "/inference?language=" + std::string(1500, 'b'), "", 400,
       R"({"error":"unknown language ')" + std::string(32, 'b') + R"(...'"})"},
      {"quote and control bytes", "/inference", "e\"n\x01", 400, R"({"error":"unknown language 'e\"n?'"})"},
      {"known code", "/inference", "de", 200, "de"},
      {"full name", "/inference", "german", 200, "de"},
      {"auto", "/inference", "auto", 200, "en"},
      {"empty query value", "/inference?language=", "", 200, "en"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto res = post(server.port, c.target, upload(wav, c.part));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res->body)["language"], c.answer);
    } else {
      EXPECT_EQ(res->body, c.answer);
    }
  }
  // The recogniser never saw a code it would have complained about.
  EXPECT_EQ(server.process->stderr_text().find("unknown language"), std::string::npos)
      << server.process->stderr_text();
  EXPECT_TRUE(status_answers(server.port, 10s));
}

TEST(SibiloHardening, SlowClientsNeitherBlockTheStatusNorStayForever) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  // More than the fixed connection threads a server of this machine would have.
  const size_t count = std::max<size_t>(10, std::thread::hardware_concurrency() + 2);
  std::vector<int> slow;
  for (size_t i = 0; i < count; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow.push_back(fd);
  }
  // And uploads whose body stops after its first bytes.
  constexpr size_t kStalled = 2;
  std::vector<int> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    send_all(fd, upload_head("Content-Length: 100000") + kPartHead + "RIFF");
    stalled.push_back(fd);
  }
  // Each slow one trickles one header line a second, well inside the per-read timeout.
  std::optional<Trickle> trickle(std::in_place, slow);
  EXPECT_TRUE(status_answers(server.port, 2s));

  // The whole request has to arrive in bounded time: the server ends every slow connection (after
  // answering it 408).
  size_t ended = 0;
  size_t timed_out = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  std::vector<int> all = slow;
  all.insert(all.end(), stalled.begin(), stalled.end());
  for (const int fd : all) {
    std::string answer;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ++ended;
        break;
      }
      answer.append(buffer, static_cast<size_t>(n));
    }
    if (answer.starts_with("HTTP/1.1 408 ")) ++timed_out;
    if (fd == stalled.back()) {
      EXPECT_TRUE(answer.ends_with(R"({"error":"upload not received in time"})")) << answer;
    }
  }
  trickle.reset();
  for (const int fd : all) ::close(fd);
  EXPECT_EQ(ended, count + kStalled);
  EXPECT_EQ(timed_out, count + kStalled);
}

TEST(SibiloHardening, ManyUploadsAtOnce) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string wav = test::wav(16000, 1, tone(16000));
  constexpr int kUploads = 50;
  std::vector<std::optional<httplib::Result>> results(kUploads);
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] { results[i].emplace(post(server.port, "/inference", upload(wav))); });
  }
  // While they are received, wait or are recognised, the status route still answers at once (the
  // bound leaves room for a loaded machine; waiting behind the recognitions took minutes).
  bool answered = true;
  for (int i = 0; i < 5; ++i) answered = answered && status_answers(server.port, 3s);
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(answered);
  int done = 0;
  int refused = 0;
  for (auto& result : results) {
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << "no answer: " << result->error();
    const auto& res = *result;
    if (res->status == 200) {
      EXPECT_EQ(json::parse(res->body)["segments"][0]["text"], " Hello, world");
      ++done;
    } else {
      EXPECT_EQ(res->status, 503);
      EXPECT_TRUE(is_busy_answer(res->body)) << res->body;
      ++refused;
    }
  }
  EXPECT_GE(done, 1);
  EXPECT_EQ(done + refused, kUploads);
  // Once they are answered, uploads are admitted again.
  auto res = post(server.port, "/inference", upload(wav));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A burst of uploads that arrives while the server does not run (on a loaded machine its accept
// loop may wait for a processor; here the process is stopped) is held by the kernel until the
// server takes it: every connection is established at once and gets its answer afterwards.
TEST(SibiloHardening, UploadsArrivingWhileTheServerCannotRunAreAnswered) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string request = upload_request(server.port, test::wav(16000, 1, tone(16000)));
  constexpr size_t kUploads = 50;

  const pid_t pid = server.process->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (const int fd : fds) ::close(fd);
    }
  } sockets;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  for (size_t i = 0; i < kUploads; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockets.fds.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // A connection the kernel could not queue stays unanswered until the client tries again.
  std::vector<pollfd> waiting;
  for (const int fd : sockets.fds) waiting.push_back({fd, POLLOUT, 0});
  size_t established = 0;
  const auto connect_deadline = std::chrono::steady_clock::now() + 30s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < connect_deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) < 0) break;
    std::erase_if(waiting, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) ++established;
      return true;
    });
  }
  ASSERT_EQ(established, kUploads);

  // The requests wait in the socket buffers; the server runs again and answers each one.
  for (const int fd : sockets.fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    send_all(fd, request);
  }
  ::kill(pid, SIGCONT);
  const auto answer_deadline = std::chrono::steady_clock::now() + 120s;
  size_t done = 0;
  size_t refused = 0;
  for (const int fd : sockets.fds) {
    const std::string answer = read_to_close(fd, answer_deadline);
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ") && head_end != std::string::npos) << "no answer: " << answer;
    const std::string status = answer.substr(9, 3);
    const std::string body = answer.substr(head_end + 4);
    if (status == "200") {
      EXPECT_EQ(json::parse(body)["segments"][0]["text"], " Hello, world");
      ++done;
    } else {
      EXPECT_EQ(status, "503");
      EXPECT_TRUE(is_busy_answer(body)) << body;
      ++refused;
    }
  }
  EXPECT_GE(done, 1u);
  EXPECT_EQ(done + refused, kUploads);
}

TEST(SibiloHardening, OversizedUploadsAreRefused) {
  REQUIRE_MODELS();
  const std::vector<SettingWay> table = both_ways("--max-upload-mb", "TREVALO_WHISPER_MAX_UPLOAD_MB", "1");
  const std::string small = test::wav(16000, 1, tone(16000 * 16));  // 512 KiB
  const std::string large = test::wav(16000, 1, tone(16000 * 40));  // 1.25 MiB
  for (const SettingWay& c : table) {
    SCOPED_TRACE(c.name);
    Server server(c.args, c.env);
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    auto res = post(server.port, "/inference", upload(large));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"upload larger than 1 MB"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    expect_transcribed(server, small);
  }
}

// Clients that connect and send nothing, or trickle their request head, wait in the accept loop:
// while hundreds of them stay open and unanswered, the status route answers and an upload is
// admitted and transcribed. Past the per-client bound, the oldest waiting connections give way.
TEST(SibiloConnections, IdleAndSlowClientsDoNotDelayOthers) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    size_t connections;
    bool trickle;  // send a partial head, then one header line a second
  };
  const std::vector<Case> table = {
      {"500 idle", 500, false},
      {"500 slowloris", 500, true},
      {"over the per-client bound", kMaxConnectionsPerClient + 200, false},
  };
  const std::string wav = test::wav(16000, 1, tone(16000));
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    allow_open_files(c.connections);
    Server server;
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    Sockets clients;
    for (size_t i = 0; i < c.connections; ++i) {
      const int fd = connect_to(server.port);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      clients.fds.push_back(fd);
      if (c.trickle) send_all(fd, "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    std::optional<Trickle> trickle;
    if (c.trickle) trickle.emplace(clients.fds);

    // The server takes connections in order, so this one comes after every held one, and is
    // answered while they wait: within the bound all of them, past it the newest (less room for
    // the status request) while only older ones were closed.
    EXPECT_TRUE(status_answers(server.port, 60s));
    const size_t kept = std::min(c.connections, kMaxConnectionsPerClient - 1);
    size_t open = 0;
    size_t closed = 0;
    for (size_t i = 0; i < c.connections; ++i) {
      if (open_and_unanswered(clients.fds[i])) {
        ++open;
      } else if (i < c.connections - kept && closed_by_server(clients.fds[i])) {
        ++closed;
      }
    }
    EXPECT_GE(open, kept);
    EXPECT_EQ(open + closed, c.connections);

    // An upload is admitted and transcribed meanwhile.
    expect_transcribed(server, wav);
  }
}

// Keeps `count` connections open that each send `head` (a request that declares a body) and then
// nothing; each one the server closes is opened again at once, until this goes. Keeps what the
// server sent on each connection it closed.
class StalledBodies {
 public:
  StalledBodies(int port, size_t count, std::string head)
      : port_(port), head_(std::move(head)), fds_(count, -1), received_(count) {
    for (int& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~StalledBodies() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StalledBodies(const StalledBodies&) = delete;
  StalledBodies& operator=(const StalledBodies&) = delete;

  // Waits until the server has closed at least `count` of them (all opened again), at most
  // `limit`; whether it did.
  bool wait_closed(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
  }
  // What the server sent on each connection it closed, in the order they closed.
  std::vector<std::string> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Connections that could not be opened again.
  size_t failed() const { return failed_; }

 private:
  int open_one() {
    const int fd = connect_to(port_);
    if (fd < 0) {
      ++failed_;
      return -1;
    }
    send_all(fd, head_);
    return fd;
  }

  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      // The wait only bounds how late the stop is seen.
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char buffer[512];
        const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          received_[i].append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(fds_[i]);
        fds_[i] = open_one();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          answers_.push_back(std::exchange(received_[i], {}));
        }
        changed_.notify_all();
      }
    }
  }

  const int port_;
  const std::string head_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> failed_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

// Requests that declare a body no handler reads (another path, another method, a body without a
// length) and then send nothing are answered 404 at once, as a complete one is, and never wait
// for a worker: while 300 of them are re-opened as the server closes them, the status route
// answers and an upload is transcribed. A worker that waited for their bodies would hold each
// until its read timed out (5 s), and the status request would queue behind hundreds of them.
TEST(SibiloConnections, BodiesNobodyReadsDoNotHoldWorkers) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> table = {
      {"POST to another path", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n"},
      {"PUT to the upload path",
       "PUT /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 1000000\r\n\r\n" + std::string(kPartHead)},
      {"POST without a length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      // The library drops a header with an empty value and percent-decodes the others.
      {"an empty length", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:\r\n\r\n"},
      {"an empty length, then a length",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:\r\nContent-Length: 1000000\r\n\r\n"},
      {"a percent-encoded length", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %31000000\r\n\r\n"},
      {"a percent-encoded chunked coding",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: %63hunked\r\nContent-Length: 0\r\n\r\n"},
  };
  constexpr size_t kStalled = 300;
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string wav = test::wav(16000, 1, tone(16000));
  allow_open_files(2 * kStalled);
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    {
      StalledBodies stalled(server.port, kStalled, c.head);
      // Asked right after them, and again once each was closed and came back. Workers that waited
      // for these bodies would take them first, for 5 s each, and more than twice as many of them
      // as there can be workers are ahead of the status request: it would wait about 10 s.
      EXPECT_TRUE(status_answers(server.port, 2s));
      ASSERT_TRUE(stalled.wait_closed(kStalled, 60s));
      EXPECT_TRUE(status_answers(server.port, 2s));
      expect_transcribed(server, wav);
      EXPECT_EQ(stalled.failed(), 0u);
      for (const std::string& answer : stalled.answers()) ASSERT_EQ(answer, not_found);
    }
    // The same request with a whole (small) body is answered by a worker as before, and keeps its
    // connection for the next request.
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    Sockets sockets;
    sockets.fds.push_back(fd);
    const std::string request_line = c.head.substr(0, c.head.find("\r\n") + 2);
    send_all(fd, request_line + "Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab" +
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answers = read_to_close(fd, std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nKeep-Alive: ")) << answers;
    EXPECT_TRUE(answers.ends_with(R"({"status":"ok","vad":false})")) << answers;
  }
}

// Targets that the library routes to the upload although they are not spelled "/inference" (an
// empty query part before the path, a fragment after it) reach the upload, also when the body
// comes after the head: the client sends it only once the server has answered "100 Continue".
TEST(SibiloConnections, UploadTargetsAreRoutedAsTheLibraryRoutesThem) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string body = std::string(kPartHead) + test::wav(16000, 1, tone(16000)) + "\r\n--b--\r\n";
  for (const std::string target : {"?/inference", "/inference#f"}) {
    SCOPED_TRACE(target);
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    Sockets sockets;
    sockets.fds.push_back(fd);
    send_all(fd, "POST " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
                     "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received.size() < go_on.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char byte;
      if (::recv(fd, &byte, 1, 0) != 1) break;
      received += byte;
    }
    ASSERT_EQ(received, go_on);
    send_all(fd, body);
    const Answer answer = parse_answer(read_to_close(fd, std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(answer.status, "200") << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"backend":)")) << answer.body;
  }
  EXPECT_TRUE(fs::is_empty(server.tmp.path));
}

// An upload whose declared length is over the limit is refused before its body is sent, and one
// that turns out larger as it arrives is refused without the rest being read. Neither holds a
// transcription slot: uploads sent meanwhile are transcribed.
TEST(SibiloConnections, OversizedUploadsAreRefusedBeforeTheirBody) {
  REQUIRE_MODELS();
  const std::string megabyte_and_a_half(3u << 19, 'x');
  std::string chunked_start = std::string(kPartHead) + "RIFF" + megabyte_and_a_half;
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunked_start.size());
  chunked_start = size_line + chunked_start + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string sent;  // the head and, for the counted case, more than the limit of the body
    std::string error;
  };
  const std::vector<Case> table = {
      {"declares 10 GB", {}, upload_head("Content-Length: 10737418240"),
       R"({"error":"upload larger than )" + std::to_string(kDefaultMaxUploadMb) + R"( MB"})"},
      {"chunked past 1 MB", {"--max-upload-mb", "1"},
       upload_head("Transfer-Encoding: chunked") + chunked_start, R"({"error":"upload larger than 1 MB"})"},
  };
  const std::string wav = test::wav(16000, 1, tone(16000));
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Server server(c.args);
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    // More refused uploads than transcription slots, each kept open by its client.
    Sockets oversized;
    for (int i = 0; i < kMaxTranscriptions + 1; ++i) {
      const int fd = connect_to(server.port);
      ASSERT_GE(fd, 0);
      oversized.fds.push_back(fd);
      send_all(fd, c.sent);
      const Answer answer = parse_answer(read_to_close(fd, std::chrono::steady_clock::now() + 60s));
      EXPECT_EQ(answer.status, "413");
      EXPECT_EQ(answer.body, c.error);
    }
    expect_transcribed(server, wav);
  }
}

// A refusal sent before the body does not cut off a client that sends its whole body before it
// reads: what it still sends is taken in, then it reads the answer and the connection ends.
TEST(SibiloConnections, ClientsThatSendTheirWholeBodyStillReadTheRefusal) {
  REQUIRE_MODELS();
  Server server({"--max-upload-mb", "1"});
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string body = std::string(kPartHead) + test::wav(16000, 1, tone(16000 * 160)) + "\r\n--b--\r\n";
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  Sockets sockets;
  sockets.fds.push_back(fd);
  send_all(fd, upload_head("Content-Length: " + std::to_string(body.size())) + body);
  const Answer answer = parse_answer(read_to_close(fd, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(answer.status, "413");
  EXPECT_EQ(answer.body, R"({"error":"upload larger than 1 MB"})");
}

// The names of the files `pid` holds open.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> names;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(fs::read_symlink(entry.path(), ec).string());
  }
  return names;
}

TEST(SibiloHardening, KilledDuringAnUploadLeavesNoFile) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  const std::string boundary = "hardening-boundary";
  const std::string part_head = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n";
  const std::string first_bytes = test::wav(16000, 1, tone(8000));
  send_all(fd, "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                   boundary + "\r\nContent-Length: 10000000\r\n\r\n" + part_head + first_bytes);
  // The upload is being stored: its file is open, and has no name in the directory already.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool storing = false;
  while (!storing && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : open_files(server.process->pid())) {
      // Created and unlinked one step after the other: wait for the second step.
      if (name.find("trevalo-stt-") != std::string::npos && name.ends_with(" (deleted)")) storing = true;
    }
    if (!storing) std::this_thread::yield();
  }
  ASSERT_TRUE(storing);
  EXPECT_TRUE(fs::is_empty(server.tmp.path));
  ::kill(server.process->pid(), SIGKILL);
  EXPECT_EQ(server.process->wait_exit(), -SIGKILL);
  ::close(fd);
  EXPECT_TRUE(fs::is_empty(server.tmp.path));
}

// How many uploads `pid` is storing (their files are open).
size_t uploads_being_stored(pid_t pid) {
  size_t count = 0;
  for (const std::string& name : open_files(pid)) {
    if (name.find("trevalo-stt-") != std::string::npos) ++count;
  }
  return count;
}

// Waits until the count of uploads `pid` stores meets `reached`; whether it did within `limit`.
template <class Reached>
bool wait_stored(pid_t pid, Reached reached, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reached(uploads_being_stored(pid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // nothing to wait on: the server's open files are polled
  }
  return true;
}

// Uploads whose head arrives and then nothing more (each re-opened when the server cuts it) hold
// a receiving place until they are cut, never a transcription place: beside a few of them, every
// real upload is transcribed; beside hundreds, those past the receiving bound are refused at once
// and the status route still answers within 2 s.
TEST(SibiloConnections, StalledUploadsHoldNoTranscriptionPlace) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    size_t stalled;
    bool uploads_during;  // real uploads are sent (and must be transcribed) while they stall
  };
  const std::vector<Case> table = {
      {"8 stalled", 8, true},
      {"300 stalled", 300, false},
  };
  const std::string timed_out = R"({"error":"upload not received in time"})";
  const std::string wav = test::wav(16000, 1, tone(16000));
  allow_open_files(2 * 300);
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    const pid_t pid = server.process->pid();
    {
      StalledBodies stalled(server.port, c.stalled, upload_head("Content-Length: 1000000") + kPartHead);
      EXPECT_TRUE(status_answers(server.port, 2s));
      if (c.uploads_during) {
        for (int attempt = 0; attempt < 6; ++attempt) {
          SCOPED_TRACE(attempt);
          // Half of the attempts once every stalled upload was cut and has come back.
          if (attempt == 3) {
            ASSERT_TRUE(stalled.wait_closed(c.stalled, 60s));
          }
          // As many stalled uploads are being received as there are transcription places.
          ASSERT_TRUE(wait_stored(pid, [&](size_t stored) { return stored >= kMaxTranscriptions; }, 30s));
          auto res = post(server.port, "/inference", upload(wav));
          ASSERT_TRUE(res) << res.error();
          EXPECT_EQ(res->status, 200) << res->body;
        }
      }
      ASSERT_TRUE(stalled.wait_closed(c.stalled, 60s));
      EXPECT_TRUE(status_answers(server.port, 2s));
      EXPECT_EQ(stalled.failed(), 0u);
      size_t refused = 0;
      for (const std::string& bytes : stalled.answers()) {
        const Answer answer = parse_answer(bytes);
        if (answer.status == "503") {
          EXPECT_TRUE(answer.body == kReceivingBusy || answer.body == kGaveWay) << answer.body;
          ++refused;
        } else {
          EXPECT_EQ(answer.status, "408") << bytes;
          EXPECT_EQ(answer.body, timed_out);
        }
      }
      // Past the receiving bound they are refused or give way; below it, none is.
      EXPECT_EQ(refused > 0, c.stalled > static_cast<size_t>(kMaxUploadsReceiving));
    }
    expect_transcribed(server, wav);
  }
}

// The bytes of the files `pid` holds for uploads being stored (their names are gone already).
uint64_t bytes_being_stored(pid_t pid) {
  uint64_t total = 0;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (fs::read_symlink(entry.path(), ec).string().find("trevalo-stt-") == std::string::npos) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

// Waits until `pid` stores at least `bytes` for uploads (the files' sizes, which lag what arrived
// by what the files' buffers hold); whether it did within `limit`.
bool wait_bytes_stored(pid_t pid, uint64_t bytes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (bytes_being_stored(pid) < bytes) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // nothing to wait on: the server's files are polled
  }
  return true;
}

// Watches the bytes `pid` stores for uploads until it goes; the most it saw.
class StoredBytesWatch {
 public:
  explicit StoredBytesWatch(pid_t pid) : thread_([this, pid] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      most_ = std::max(most_, bytes_being_stored(pid));
      // Nothing to wait on: the server's files are sampled.
      changed_.wait_for(lock, 2ms, [this] { return stop_; });
    }
  }) {}
  ~StoredBytesWatch() { stop(); }
  uint64_t stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  uint64_t most_ = 0;
  std::thread thread_;
};

// The spool bound (1 MiB here, by the option or its variable) counts the bytes that arrived, not
// those declared, and holds whatever the uploads do:
// - an upload larger than the whole bound is refused as such (413), by its declared length before
//   its body, and a chunked one once what arrived passes the bound;
// - uploads that declare 0.95 MiB and send nothing hold nothing: an upload is transcribed beside
//   them;
// - while an upload that keeps pace holds 0.9 MiB, another finds no room within its wait: 507;
// - once an upload that stopped after 0.9 MiB falls behind pace, another takes its share: it is
//   transcribed, and the stalled one is told it gave way;
// - of two uploads that each hold part of the full bound and need more, the later one gives way
//   at once (507) and the first is transcribed, where each waiting for the other would leave both
//   refused.
// The files held meanwhile never pass the bound. (The voice-activity model finds no speech, so
// the answers come without recognition.)
TEST(SibiloConnections, UploadsStoredAtOnceStayWithinTheSpoolBound) {
  REQUIRE_MODELS();
  const std::vector<SettingWay> table = both_ways("--max-spool-mb", "TREVALO_WHISPER_MAX_SPOOL_MB", "1");
  const auto body_of = [](const std::string& wav) { return std::string(kPartHead) + wav + "\r\n--b--\r\n"; };
  const auto whole = [&](const std::string& wav) {
    return upload_head("Connection: close\r\nContent-Length: " + std::to_string(body_of(wav).size())) + body_of(wav);
  };
  const std::string large = body_of(test::wav(16000, 1, tone(16000 * 35)));  // 1.07 MiB
  char chunk_size[32];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", large.size());
  const std::string holder_wav = test::wav(16000, 1, tone(16000 * 31));  // 0.95 MiB
  const std::string holder_body = body_of(holder_wav);
  const size_t holder_sent = 900u << 10;
  const std::string holder_head = upload_head("Connection: close\r\nContent-Length: " + std::to_string(holder_body.size()));
  const std::string small = test::wav(16000, 1, tone(16000 * 10));  // 0.3 MiB
  const std::string larger_than_bound = R"({"error":"upload larger than the 1 MB that uploads may store at once"})";
  const std::string no_room = R"({"error":"uploads being stored would pass their bound of 1 MB, retry later"})";
  const auto answer_on = [](int fd) { return parse_answer(read_to_close(fd, std::chrono::steady_clock::now() + 60s)); };
  for (const SettingWay& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--vad-model", Models::get().vad("silence")});
    Server server(args, c.env);
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    const pid_t pid = server.process->pid();
    StoredBytesWatch watch(pid);
    Sockets sockets;
    const auto open = [&](const std::string& sent) {
      const int fd = connect_to(server.port);
      sockets.fds.push_back(fd);
      send_all(fd, sent);
      return fd;
    };

    for (const std::string& sent : {upload_head("Content-Length: " + std::to_string(large.size())),
                                    upload_head("Transfer-Encoding: chunked") + chunk_size + large}) {
      const Answer answer = answer_on(open(sent));
      EXPECT_EQ(answer.status, "413");
      EXPECT_EQ(answer.body, larger_than_bound);
    }

    {
      Sockets silent;
      for (int i = 0; i < 4; ++i) {
        silent.fds.push_back(connect_to(server.port));
        send_all(silent.fds.back(), holder_head);
      }
      const Answer answer = answer_on(open(whole(small)));
      EXPECT_EQ(answer.status, "200") << answer.body;
    }

    // Keeps pace: 0.9 MiB gives it 2.9 s from its start, more than the other's wait.
    const int holder = open(holder_head + holder_body.substr(0, holder_sent));
    ASSERT_TRUE(wait_bytes_stored(pid, holder_sent - (16u << 10), 30s));
    const Answer refused = answer_on(open(whole(small)));
    EXPECT_EQ(refused.status, "507");
    EXPECT_EQ(refused.body, no_room);
    send_all(holder, holder_body.substr(holder_sent));
    const Answer held = answer_on(holder);
    EXPECT_EQ(held.status, "200") << held.body;

    // Falls behind: it stops after 0.9 MiB, 2.9 s after it began. The other waits up to 2 s for
    // an upload to fall behind, so it is sent 0.9 s after the stalled one began.
    const int stalled = open(holder_head + holder_body.substr(0, holder_sent));
    ASSERT_TRUE(wait_bytes_stored(pid, holder_sent - (16u << 10), 30s));
    std::this_thread::sleep_for(900ms);
    const Answer taken = answer_on(open(whole(small)));
    EXPECT_EQ(taken.status, "200") << taken.body;
    const Answer gave_way = answer_on(stalled);
    EXPECT_EQ(gave_way.status, "503");
    EXPECT_EQ(gave_way.body, kGaveWay);

    const int earlier = open(holder_head + holder_body.substr(0, holder_body.size() / 2));
    ASSERT_TRUE(wait_bytes_stored(pid, holder_body.size() / 2 - (16u << 10), 30s));
    const int later = open(holder_head + holder_body.substr(0, holder_body.size() / 2));
    ASSERT_TRUE(wait_bytes_stored(pid, holder_body.size() - (32u << 10), 30s));
    send_all(later, holder_body.substr(holder_body.size() / 2));
    send_all(earlier, holder_body.substr(holder_body.size() / 2));
    const Answer later_answer = answer_on(later);
    EXPECT_EQ(later_answer.status, "507");
    EXPECT_EQ(later_answer.body, no_room);
    const Answer earlier_answer = answer_on(earlier);
    EXPECT_EQ(earlier_answer.status, "200") << earlier_answer.body;

    EXPECT_LE(watch.stop(), 1u << 20);
    expect_transcribed(server, small);
  }
}

// Keeps `count` uploads going at `rate` bytes a second each (a body of `declared` bytes, 64 MiB
// by default, or a chunked body in one chunk of 64 MiB, that never ends while this lives): legal
// uploads, slower than a local client would send but within the pace rule.
class SlowUploads {
 public:
  enum class Body { kDeclared, kChunked };
  SlowUploads(int port, size_t count, double rate, Body body = Body::kDeclared, uint64_t declared = 64u << 20)
      : rate_(rate) {
    const std::string length = body == Body::kChunked ? "Transfer-Encoding: chunked"
                                                      : "Content-Length: " + std::to_string(declared);
    const std::string chunk = body == Body::kChunked ? "4000000\r\n" : "";
    const std::string head = upload_head(length) + chunk + kPartHead + test::wav(16000, 1, {}).substr(0, 40) +
                             "\xff\xff\xff\x7f";
    for (size_t i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      send_all(fd, head);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowUploads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  size_t opened() const { return fds_.size(); }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<size_t> sent(fds_.size(), 0);
    const std::string block(16u << 10, '\0');
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = static_cast<size_t>(rate_ * elapsed);
      for (size_t i = 0; i < fds_.size(); ++i) {
        while (sent[i] < due) {
          const ssize_t n = ::send(fds_[i], block.data(), std::min(block.size(), due - sent[i]),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0) break;
          sent[i] += static_cast<size_t>(n);
        }
      }
      // Only paces the sending; a late wake-up sends more at once.
      changed_.wait_for(lock, 20ms, [this] { return stop_; });
    }
  }

  const double rate_;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

// Uploads that stall after their first byte (re-opened each time the server ends them), or that
// arrive slowly but within the pace rule, do not keep a local client's uploads out: beside 16 of
// either, every upload is transcribed; when stalled ones take every receiving place, an upload
// takes the place of one that fell behind pace, which is answered busy.
TEST(SibiloConnections, SlowAndStalledUploadsDoNotKeepOthersOut) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    size_t stalled;
    size_t slow;
    int uploads;
  };
  const std::vector<Case> table = {
      {"16 stalled after one byte", 16, 0, 15},
      {"every place stalled after one byte", kMaxUploadsReceiving, 0, 5},
      {"16 slow uploads at 1.05 MiB/s", 0, 16, 5},
  };
  const std::string wav = test::wav(16000, 1, tone(16000));
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    const pid_t pid = server.process->pid();
    std::optional<StalledBodies> stalled;
    if (c.stalled > 0) stalled.emplace(server.port, c.stalled, upload_head("Content-Length: 1000000") + kPartHead + "R");
    SlowUploads slow(server.port, c.slow, 1.05 * (1u << 20));
    ASSERT_EQ(slow.opened(), c.slow);
    // Every one of them holds a receiving place (its file is open).
    ASSERT_TRUE(wait_stored(pid, [&](size_t stored) { return stored >= c.stalled + c.slow; }, 30s));
    for (int i = 0; i < c.uploads; ++i) {
      SCOPED_TRACE(i);
      auto res = post(server.port, "/inference", upload(wav));
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status, 200) << res->body;
    }
    if (c.stalled == kMaxUploadsReceiving) {
      // Those whose place went to the uploads were told so.
      ASSERT_TRUE(stalled->wait_closed(1, 60s));
      size_t gave_way = 0;
      for (const std::string& bytes : stalled->answers()) {
        const Answer answer = parse_answer(bytes);
        if (answer.status == "503") {
          EXPECT_EQ(answer.body, kGaveWay);
          ++gave_way;
        }
      }
      EXPECT_GE(gave_way, 1u);
    }
    EXPECT_TRUE(status_answers(server.port, 2s));
  }
}

// A real client's uploads are transcribed beside a few or many hostile uploads of each kind, each
// declaring (or, chunked, heading for) a body of 512 MiB: ones that send nothing after their head
// (re-opened as the server ends them), ones that send at 1.05 MiB/s, just within the pace rule,
// and chunked ones at that rate that never end. Nothing is claimed of the spool bound before it
// arrives, so those that send nothing hold none of it, and those that keep pace hold what they
// sent; those that send nothing give their receiving place up once the client needs one.
// (Uploads that keep pace in every one of the 48 receiving places keep newcomers out as long as
// they last: the many that keep pace here leave one place free.)
TEST(SibiloConnections, AClientIsAnsweredBesideHostileUploads) {
  REQUIRE_MODELS();
  enum class Kind { kSilent, kOnPace, kChunked };
  struct Case {
    const char* name;
    Kind kind;
    size_t count;
  };
  const size_t many = kMaxUploadsReceiving;
  const std::vector<Case> table = {
      {"4 silent", Kind::kSilent, 4},
      {"48 silent", Kind::kSilent, many},
      {"4 on pace", Kind::kOnPace, 4},
      {"47 on pace", Kind::kOnPace, many - 1},
      {"4 chunked, never ending", Kind::kChunked, 4},
      {"47 chunked, never ending", Kind::kChunked, many - 1},
  };
  constexpr uint64_t kDeclared = 512u << 20;
  const std::string wav = test::wav(16000, 1, tone(16000));
  allow_open_files(2 * many);
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    const pid_t pid = server.process->pid();
    StoredBytesWatch watch(pid);
    std::optional<StalledBodies> silent;
    std::optional<SlowUploads> slow;
    if (c.kind == Kind::kSilent) {
      silent.emplace(server.port, c.count, upload_head("Content-Length: " + std::to_string(kDeclared)));
    } else {
      slow.emplace(server.port, c.count, 1.05 * (1u << 20),
                   c.kind == Kind::kChunked ? SlowUploads::Body::kChunked : SlowUploads::Body::kDeclared, kDeclared);
      ASSERT_EQ(slow->opened(), c.count);
      ASSERT_TRUE(wait_stored(pid, [&](size_t stored) { return stored >= c.count; }, 30s));
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto res = post(server.port, "/inference", upload(wav));
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status, 200) << res->body;
    }
    EXPECT_TRUE(status_answers(server.port, 2s));
    EXPECT_LE(watch.stop(), static_cast<uint64_t>(kDefaultMaxSpoolMb) << 20);
  }
}

// The peak resident memory of `pid` (VmHWM), in bytes.
size_t peak_resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

// Uploads that wait for the recogniser hold their files, not their samples: 4 uploads sent at
// once raise the server's peak memory by about what one of them needs, not four times that. (The
// voice-activity model finds no speech, so recognition is skipped and the samples are the
// largest buffer.)
TEST(SibiloHardening, MemoryFollowsTheLargestUploadNotTheirNumber) {
  REQUIRE_MODELS();
  Server server({"--vad-model", Models::get().vad("silence")});
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  expect_transcribed(server, test::wav(16000, 1, tone(16000)));
  const size_t before = peak_resident_bytes(server.process->pid());
  constexpr size_t kSamples = 12u << 20;  // 24 MiB uploaded, 48 MiB as floats
  const std::string wav = test::wav(16000, 1, tone(kSamples));
  constexpr int kUploads = kMaxTranscriptions;
  std::vector<std::optional<httplib::Result>> results(kUploads);
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] { results[i].emplace(post(server.port, "/inference", upload(wav))); });
  }
  for (std::thread& t : senders) t.join();
  for (auto& result : results) {
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->status, 200) << (*result)->body;
  }
  const size_t growth = peak_resident_bytes(server.process->pid()) - before;
  EXPECT_LT(growth, 2 * kSamples * sizeof(float)) << growth;
}

// How many bytes the server has not read yet from the connection whose client end is `fd` (the
// receive queue of the server's end in /proc/net/tcp), or nothing when it is not listed.
std::optional<size_t> unread_by_server(int fd, int server_port) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char wanted_local[32];
  char wanted_remote[32];
  std::snprintf(wanted_local, sizeof wanted_local, "0100007F:%04X", server_port);
  std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", ntohs(local.sin_port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    char slot[16], local_address[64], remote_address[64], state[8];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %lx:%lx", slot, local_address, remote_address, state, &tx,
                    &rx) != 6) {
      continue;
    }
    if (wanted_local == std::string(local_address) && wanted_remote == std::string(remote_address)) return rx;
  }
  return std::nullopt;
}

// Multipart part headers that reach the server a byte per read: cpp-httplib 0.11's form parser
// does not find the part (a limit the README names), and the upload gets a clear answer.
TEST(SibiloConnections, PartHeadersArrivingAByteAtATimeAreAnswered) {
  REQUIRE_MODELS();
  Server server;
  ASSERT_GT(server.port, 0) << server.process->stderr_text();
  const std::string part_head = kPartHead;
  const std::string rest = test::wav(16000, 1, tone(16000)) + "\r\n--b--\r\n";
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  Sockets sockets;
  sockets.fds.push_back(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  send_all(fd, upload_head("Connection: close\r\nContent-Length: " + std::to_string(part_head.size() + rest.size())));
  for (const char byte : part_head) {
    // The next byte goes once the server has read the last one.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (unread_by_server(fd, server.port).value_or(0) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    send_all(fd, std::string(1, byte));
  }
  send_all(fd, rest);
  const Answer answer = parse_answer(read_to_close(fd, std::chrono::steady_clock::now() + 60s));
  if (answer.status != "200") {
    EXPECT_EQ(answer.status, "400");
    EXPECT_EQ(answer.body, R"({"error":"missing 'file' form field"})");
  }
  expect_transcribed(server, test::wav(16000, 1, tone(16000)));
}

}  // namespace
}  // namespace sibilo
