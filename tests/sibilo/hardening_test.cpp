// The server against hostile or careless local clients: inputs shorter than the recogniser reads,
// languages it does not know, slow clients, many uploads at once, oversized uploads and a server
// killed in the middle of an upload.
//
// The stand-in models are the ones the build writes for the server tests (SIBILO_TEST_DATA).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

// ---------------------------------------------------------------------------------------------

TEST(SibiloHardening, InputsShorterThanTheRecogniserReads) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    bool vad;
    size_t samples;
  };
  const std::vector<Case> table = {
      {"one sample", false, 1}, {"200 samples", false, 200}, {"399 samples", false, 399},
      {"compacted to 150 samples", true, 150},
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
    EXPECT_TRUE(body["segments"].is_array());
    EXPECT_TRUE(status_answers(server.port, 10s));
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
  // Each trickles one header line a second, well inside the per-read timeout.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int line = 0; !stop.load(); ++line) {
      for (const int fd : slow) send_all(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(status_answers(server.port, 2s));

  // The whole request has to arrive in bounded time: the server ends every slow connection (after
  // answering it).
  size_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (const int fd : slow) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        ++ended;
        break;
      }
    }
  }
  stop.store(true);
  trickle.join();
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(ended, count);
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
      EXPECT_EQ(res->body, R"({"error":"busy: 4 transcriptions in progress, retry later"})");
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
      EXPECT_EQ(body, R"({"error":"busy: 4 transcriptions in progress, retry later"})");
      ++refused;
    }
  }
  EXPECT_GE(done, 1u);
  EXPECT_EQ(done + refused, kUploads);
}

TEST(SibiloHardening, OversizedUploadsAreRefused) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> table = {
      {"command line", {"--max-upload-mb", "1"}, {}},
      {"environment", {}, {{"TREVALO_WHISPER_MAX_UPLOAD_MB", "1"}}},
  };
  const std::string small = test::wav(16000, 1, tone(16000 * 16));  // 512 KiB
  const std::string large = test::wav(16000, 1, tone(16000 * 40));  // 1.25 MiB
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Server server(c.args, c.env);
    ASSERT_GT(server.port, 0) << server.process->stderr_text();
    auto res = post(server.port, "/inference", upload(large));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"upload larger than 1 MB"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    res = post(server.port, "/inference", upload(small));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(fs::is_empty(server.tmp.path));
  }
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

}  // namespace
}  // namespace sibilo
