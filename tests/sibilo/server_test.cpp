// The sibilo program itself, on 127.0.0.1: start-up lines and exit codes, the status route, real
// transcriptions with the stand-in recognition model, speech compaction with stand-in and real VAD
// models, bad uploads, concurrent requests and the temporary directory left empty.
//
// The stand-in models and the speech sample are made into the build folder when this executable is
// built (tests/sibilo/CMakeLists.txt); only the test with the real voice-activity model reads
// ../shared/fixtures, and it skips with a message when that file is absent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "options.hpp"
#include "server_process.hpp"
#include "test_http.hpp"
#include "wav_bytes.hpp"

namespace sibilo {
namespace {

namespace fs = std::filesystem;
using test::Models;
using test::ServerProcess;
using test::TempDir;
using test::base_env;
using test::post;
using test::tone;
using test::upload;
using json = nlohmann::json;

const std::string kBinary = SIBILO_BINARY;
const fs::path kFixtures = SKYLUME_SHARED_FIXTURES;
const std::string kEmDash = "\xE2\x80\x94";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A JSON value with every number, string and boolean replaced by its type's name, and every array
// by its first element: the fields an answer has, not their values.
json shape(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) out[key] = shape(item);
    return out;
  }
  if (value.is_array()) return value.empty() ? json::array() : json::array({shape(value.front())});
  return value.type_name();
}

// ggml's worker threads spin while they wait, which crawls on a busy machine: the tests run the
// server with one thread (--threads 1) unless a test is about the thread count.

// ---------------------------------------------------------------------------------------------
// Start-up

TEST(SibiloStartup, RefusalsAndMissingModel) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::string no_model = "FATAL: --model <path-to-ggml.bin> or TREVALO_WHISPER_MODEL is required\n";
  const std::vector<Case> table = {
      {"any address", {"--host", "0.0.0.0"}, {},
       "FATAL: refusing to bind 0.0.0.0 " + kEmDash + " sibilo is unauthenticated and loopback-only\n"},
      {"case matters", {"--host", "LOCALHOST", "--model", "x.bin"}, {},
       "FATAL: refusing to bind LOCALHOST " + kEmDash + " sibilo is unauthenticated and loopback-only\n"},
      {"host from env", {}, {{"TREVALO_WHISPER_HOST", "192.168.1.1"}},
       "FATAL: refusing to bind 192.168.1.1 " + kEmDash + " sibilo is unauthenticated and loopback-only\n"},
      {"no model", {}, {}, no_model},
      {"empty model from env", {"--host", "localhost"}, {{"TREVALO_WHISPER_MODEL", ""}}, no_model},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kBinary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = base_env(tmp);
    env.insert(c.env.begin(), c.env.end());
    ServerProcess server(args, env);
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_EQ(server.stderr_text(), c.expected);
  }
}

TEST(SibiloStartup, UnloadableModel) {
  TempDir tmp;
  const std::string bad = (tmp.path / "bad.bin").string();
  std::ofstream(bad) << "not a model";
  {
    ServerProcess server({kBinary, "--model", bad}, base_env(tmp));
    EXPECT_EQ(server.wait_exit(), 3);
    const std::string err = server.stderr_text();
    EXPECT_EQ(err.rfind("[sibilo] boot: model=" + bad + " host=127.0.0.1 port=(any) threads=", 0), 0u) << err;
    const auto retry = err.find("[sibilo] GPU model initialization failed; retrying with CPU inference\n");
    const auto failed = err.find("[sibilo] whisper_init_from_file_with_params failed for " + bad + "\n");
    EXPECT_NE(retry, std::string::npos) << err;
    EXPECT_NE(failed, std::string::npos) << err;
    EXPECT_LT(retry, failed);
  }
  {
    ServerProcess server({kBinary, "--cpu", "--model", (tmp.path / "absent.bin").string()}, base_env(tmp));
    EXPECT_EQ(server.wait_exit(), 3);
    const std::string err = server.stderr_text();
    EXPECT_EQ(err.find("retrying"), std::string::npos) << err;
    EXPECT_NE(err.find("[sibilo] whisper_init_from_file_with_params failed for "), std::string::npos) << err;
  }
}

// A port that nothing listens on at the moment. Another process may take it before the program
// under test binds it: only a test that must name the port itself uses this, and it tries again
// when the bind fails (start_on_picked_port).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts sibilo on a port picked with free_port() and given to it by `name_port` (an argument or
// a variable), until it listens there. A start that failed only because that port was taken
// meanwhile (exit 4, its standard error ending with "FATAL: bind_to_port(<host>:<port>) failed")
// is tried again with another port, at most 20 times; any other outcome is returned as it is.
struct PickedPort {
  int port = 0;
  std::unique_ptr<ServerProcess> server;
};
PickedPort start_on_picked_port(
    const std::string& host,
    const std::function<std::unique_ptr<ServerProcess>(int port)>& start_with_port) {
  PickedPort picked;
  for (int attempt = 0; attempt < 20; ++attempt) {
    picked.port = free_port();
    picked.server = start_with_port(picked.port);
    if (picked.server->listening_port() == picked.port) return picked;
    const std::string taken = "FATAL: bind_to_port(" + host + ":" + std::to_string(picked.port) + ") failed\n";
    if (picked.server->wait_exit() != 4 || !picked.server->stderr_text().ends_with(taken)) return picked;
    std::printf("port %d was taken before sibilo bound it: trying another\n", picked.port);
  }
  return picked;
}

TEST(SibiloStartup, BindFailures) {
  REQUIRE_MODELS();
  TempDir tmp;
  // A port that another server holds. It allows port sharing (SO_REUSEPORT, as cpp-httplib's
  // default socket options do): only a server that does not ask for sharing itself fails to bind.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  // Out-of-range ports fail instead of wrapping round to another port (65536 + 80 is not 80).
  for (const std::string& port : {busy, std::string("65616"), std::string("-1"), std::string("4294967376")}) {
    SCOPED_TRACE(port);
    ServerProcess server({kBinary, "--model", Models::get().whisper(), "--port", port, "--threads", "1"}, base_env(tmp));
    EXPECT_EQ(server.wait_exit(), 4);
    const std::string err = server.stderr_text();
    EXPECT_NE(err.find("\nFATAL: bind_to_port(127.0.0.1:" + port + ") failed\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
  }
  ::close(holder);
}

TEST(SibiloStartup, EnvironmentDecidesPortAndThreads) {
  REQUIRE_MODELS();
  TempDir tmp;
  auto env = base_env(tmp);
  env["TREVALO_WHISPER_THREADS"] = "0";  // below 1: runs with 1
  env["TREVALO_WHISPER_HOST"] = "localhost";
  env["TREVALO_VAD_MODEL"] = "";
  env["TREVALO_WHISPER_VAD_MODEL"] = Models::get().vad("silence");
  auto [port, server] = start_on_picked_port("localhost", [&](int picked) {
    env["TREVALO_WHISPER_PORT"] = std::to_string(picked);
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{kBinary, "--model", Models::get().whisper(), "--port", "0", "--threads", "2"}, env);
  });
  ASSERT_EQ(server->listening_port(), port) << server->stderr_text();
  EXPECT_TRUE(server->stderr_text().starts_with("[sibilo] boot: model=" + Models::get().whisper() +
                                                " host=localhost port=" + std::to_string(port) +
                                                " threads=1\n[sibilo] model loaded; backend=whispercpp-cpu\n"))
      << server->stderr_text();
  EXPECT_NE(server->stderr_text().find("[sibilo] listening on localhost:" + std::to_string(port) + "\n"),
            std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"ok","vad":false})");
}

// ---------------------------------------------------------------------------------------------
// One server without VAD, shared by the request tests.

class SibiloServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Models::get().available()) return;
    tmp_ = new TempDir;
    server_ = new ServerProcess({kBinary, "--model", Models::get().whisper(), "--threads", "1", "--cpu"}, base_env(*tmp_));
    port_ = server_->listening_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
    server_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_MODELS();
    ASSERT_GT(port_, 0) << server_->stderr_text();
  }
  void TearDown() override {
    // Every upload was removed before its answer was sent.
    if (tmp_ != nullptr) {
      EXPECT_TRUE(tmp_->empty());
    }
  }
  static ServerProcess* server_;
  static TempDir* tmp_;
  static int port_;
};
ServerProcess* SibiloServer::server_ = nullptr;
TempDir* SibiloServer::tmp_ = nullptr;
int SibiloServer::port_ = 0;

TEST_F(SibiloServer, StatusAndUnknownRoute) {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status":"ok","vad":false})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  res = client.Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");
}

TEST_F(SibiloServer, TranscribesWithDtwWordTimes) {
  auto res = post(port_, "/inference", upload(test::wav(16000, 1, tone(16000))));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const json body = json::parse(res->body);
  EXPECT_EQ(body["backend"], "whispercpp-cpu");
  EXPECT_EQ(body["language"], "en");  // "auto", detected
  EXPECT_EQ(body["detected_language"], "en");
  EXPECT_FALSE(body.contains("speech"));
  EXPECT_EQ(body["timing"]["audio_s"], 1.0);
  const json expected_segments = json::parse(
      R"([{"end":1.0,"id":0,"start":0.0,"text":" Hello, world","words":[)"
      R"({"anchor":0.5,"end":0.62,"probability":1.0,"start":0.5,"word":"Hello,"},)"
      R"({"anchor":0.78,"end":0.78,"probability":1.0,"start":0.62,"word":"world"}]}])");
  ASSERT_EQ(body["segments"].size(), 1u);
  for (const char* key : {"end", "id", "start", "text"}) EXPECT_EQ(body["segments"][0][key], expected_segments[0][key]) << key;
  ASSERT_EQ(body["segments"][0]["words"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json& word = body["segments"][0]["words"][i];
    const json& want = expected_segments[0]["words"][i];
    EXPECT_EQ(word["word"], want["word"]);
    for (const char* key : {"anchor", "end", "start"}) EXPECT_DOUBLE_EQ(word[key].get<double>(), want[key].get<double>()) << key;
    EXPECT_NEAR(word["probability"].get<double>(), 1.0, 0.05);
  }
  EXPECT_TRUE(server_->wait_for("[sibilo] \xC2\xA7" "4.1 guardrail: PASS (non_special_tokens=3, \xCE\xA3|t_dtw-t0|="));
  // The sample answer of --help has the fields of this one, of the same types.
  EXPECT_EQ(shape(json::parse(kSampleAnswer)), shape(body));
}

TEST_F(SibiloServer, LanguagePartBeatsQuery) {
  const std::string wav = test::wav(16000, 1, tone(8000));
  auto res = post(port_, "/inference?language=de", upload(wav));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["language"], "de");
  res = post(port_, "/inference?language=de", upload(wav, "fr"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["language"], "fr");
  EXPECT_EQ(json::parse(res->body)["detected_language"], "fr");
}

TEST_F(SibiloServer, BadUploads) {
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    int status;
    std::string body;
  };
  const std::vector<Case> table = {
      {"no file part", {{"language", "en", "", ""}}, 400, R"({"error":"missing 'file' form field"})"},
      {"not a WAV", upload("hello, this is text"), 400, R"({"error":"failed to parse WAV"})"},
      {"empty file", upload(""), 400, R"({"error":"failed to parse WAV"})"},
      {"stereo", upload(test::wav(16000, 2, tone(3200))), 400, R"({"error":"expected 16 kHz mono PCM16 WAV"})"},
      {"44.1 kHz", upload(test::wav(44100, 1, tone(4410))), 400, R"({"error":"expected 16 kHz mono PCM16 WAV"})"},
      {"float", upload(test::riff(test::chunk("fmt ", test::fmt_payload(3, 1, 16000, 32)) + test::chunk("data", std::string(64, '\0')))),
       400, R"({"error":"failed to parse WAV"})"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto res = post(port_, "/inference", c.items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(tmp_->empty());
  }
  EXPECT_TRUE(server_->wait_for("[sibilo] not RIFF\n"));
  EXPECT_TRUE(server_->wait_for("[sibilo] expected PCM16, got format=3 bits=32 channels=1\n"));
  // Still serving.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(SibiloServer, EmptyDataSkipsRecognition) {
  auto res = post(port_, "/inference", upload(test::wav(16000, 1, {})));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["segments"], json::array());
  EXPECT_EQ(body["language"], "auto");
  EXPECT_EQ(body["detected_language"], "auto");
  EXPECT_EQ(body["timing"]["audio_s"], 0.0);
  EXPECT_EQ(body["timing"]["rtf"], 0.0);
  EXPECT_TRUE(server_->wait_for("guardrail: PASS (non_special_tokens=0, \xCE\xA3|t_dtw-t0|=0)\n"));
}

TEST_F(SibiloServer, PlaceholderDataSizeReadsWhatIsThere) {
  // A stream writer's header: the data chunk claims 0x7FFFF000 bytes, the file holds 0.5 s.
  const std::string bytes = test::riff(test::chunk("fmt ", test::fmt_payload(1, 1, 16000, 16)) +
                                       test::chunk("data", test::pcm16(tone(8000)), 0x7FFFF000u));
  auto res = post(port_, "/inference", upload(bytes));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["timing"]["audio_s"], 0.5);
}

TEST_F(SibiloServer, TwoRequestsAtOnce) {
  const std::string wav = test::wav(16000, 1, tone(16000));
  std::optional<httplib::Result> results[2];
  double wall_s[2] = {0, 0};
  // One start for both: the second thread may start later than the first and end last.
  const auto start = std::chrono::steady_clock::now();
  auto send = [&](int i) {
    results[i].emplace(post(port_, "/inference", upload(wav)));
    wall_s[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::thread first(send, 0);
  std::thread second(send, 1);
  first.join();
  second.join();
  double elapsed_sum = 0;
  for (auto& result : results) {
    ASSERT_TRUE(result && *result);
    auto& res = *result;
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    EXPECT_EQ(body["segments"][0]["text"], " Hello, world");
    elapsed_sum += body["timing"]["elapsed_s"].get<double>();
  }
  // Recognitions run one after the other, so the later answer came after both; had the wait for
  // the lock been counted, the two elapsed times would add up to more than that.
  EXPECT_LE(elapsed_sum, std::max(wall_s[0], wall_s[1]) + 0.001);
}

// ---------------------------------------------------------------------------------------------
// Speech compaction

TEST(SibiloVad, RealModelMapsTimesBackToTheUpload) {
  REQUIRE_MODELS();
  if (!fs::exists(kFixtures / "silero-vad-v6.2.0-ggml.bin")) {
    GTEST_SKIP() << "the real voice-activity model is missing from " << kFixtures;
  }
  TempDir tmp;
  const std::string vad = (kFixtures / "silero-vad-v6.2.0-ggml.bin").string();
  ServerProcess server({kBinary, "--model", Models::get().whisper(), "--vad-model", vad, "--cpu", "--threads", "1"}, base_env(tmp));
  const int port = server.listening_port().value_or(0);
  ASSERT_GT(port, 0) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("[sibilo] VAD model loaded; path=" + vad + "\n"), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  auto status = client.Get("/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"status":"ok","vad":true})");

  auto res = post(port, "/inference", upload(read_file(Models::get().speech()), "en"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  const std::vector<std::pair<double, double>> expected = {{0.32, 2.27}, {3.27, 4.41}, {5.38, 7.68}, {8.16, 10.62}};
  ASSERT_EQ(body["speech"].size(), expected.size()) << body.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(body["speech"][i]["start"].get<double>(), expected[i].first, 0.05);
    EXPECT_NEAR(body["speech"][i]["end"].get<double>(), expected[i].second, 0.05);
  }
  EXPECT_EQ(body["timing"]["audio_s"], 11.0);
  // The stand-in speaks 0.00-1.00 s of the compacted input, which starts at the first speech.
  const double first = body["speech"][0]["start"].get<double>();
  ASSERT_EQ(body["segments"].size(), 1u);
  const json& segment = body["segments"][0];
  EXPECT_DOUBLE_EQ(segment["start"].get<double>(), first);
  EXPECT_DOUBLE_EQ(segment["end"].get<double>(), first + 1.0);
  ASSERT_EQ(segment["words"].size(), 2u);
  EXPECT_DOUBLE_EQ(segment["words"][0]["anchor"].get<double>(), first + 0.5);
  EXPECT_DOUBLE_EQ(segment["words"][1]["start"].get<double>(), first + 0.62);
  EXPECT_DOUBLE_EQ(segment["words"][1]["end"].get<double>(), first + 0.78);
  EXPECT_TRUE(tmp.empty());
}

TEST(SibiloVad, EnergyModelFindsTheToneBetweenSilences) {
  REQUIRE_MODELS();
  TempDir tmp;
  ServerProcess server({kBinary, "--model", Models::get().whisper(), "--vad-model", Models::get().vad("energy"), "--cpu", "--threads", "1"},
                       base_env(tmp));
  const int port = server.listening_port().value_or(0);
  ASSERT_GT(port, 0) << server.stderr_text();
  // 1 s of digital silence, 1 s of tone, 1 s of silence.
  std::vector<int16_t> samples(16000, 0);
  const std::vector<int16_t> sound = tone(16000);
  samples.insert(samples.end(), sound.begin(), sound.end());
  samples.resize(48000, 0);
  auto res = post(port, "/inference", upload(test::wav(16000, 1, samples), "en"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  ASSERT_EQ(body["speech"].size(), 1u) << body.dump();
  const double start = body["speech"][0]["start"].get<double>();
  EXPECT_NEAR(start, 1.0, 0.1);
  EXPECT_NEAR(body["speech"][0]["end"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(body["timing"]["audio_s"], 3.0);
  // Times of the compacted input come back shifted to where the speech starts in the upload.
  ASSERT_EQ(body["segments"].size(), 1u);
  EXPECT_DOUBLE_EQ(body["segments"][0]["start"].get<double>(), start);
  EXPECT_DOUBLE_EQ(body["segments"][0]["end"].get<double>(), start + 1.0);
  ASSERT_EQ(body["segments"][0]["words"].size(), 2u);
  EXPECT_DOUBLE_EQ(body["segments"][0]["words"][0]["anchor"].get<double>(), start + 0.5);
  EXPECT_TRUE(tmp.empty());
}

TEST(SibiloVad, NoSpeechSkipsRecognition) {
  REQUIRE_MODELS();
  TempDir tmp;
  ServerProcess server({kBinary, "--model", Models::get().whisper(), "--vad-model", Models::get().vad("silence"), "--threads", "1"},
                       base_env(tmp));
  const int port = server.listening_port().value_or(0);
  ASSERT_GT(port, 0) << server.stderr_text();
  auto res = post(port, "/inference", upload(test::wav(16000, 1, tone(16000)), "en"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["speech"], json::array());
  EXPECT_EQ(body["segments"], json::array());
  EXPECT_EQ(body["language"], "en");
  EXPECT_EQ(body["timing"]["audio_s"], 1.0);
}

TEST(SibiloVad, UnloadableVadModelRunsWithout) {
  REQUIRE_MODELS();
  TempDir tmp;
  const std::string bad = (tmp.path / "vad.bin").string();
  std::ofstream(bad) << "nope";
  ServerProcess server({kBinary, "--model", Models::get().whisper(), "--vad-model", bad, "--threads", "1"}, base_env(tmp));
  const int port = server.listening_port().value_or(0);
  ASSERT_GT(port, 0) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("[sibilo] WARNING: failed to load VAD model from " + bad + "\n"),
            std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"ok","vad":false})");
}

}  // namespace
}  // namespace sibilo

namespace sibilo {
namespace {

// An upload the temporary folder cannot take is answered with the cause, naming the folder:
// 500 when there is no folder to write in, 507 when it runs out of room while the upload is
// stored (here the program's file size limit stands for a full disk: the same failed write).
// Nothing of a partly stored upload is recognised, nothing of it stays, and the server goes on.
TEST(SibiloUploads, TemporaryFolderFailures) {
  REQUIRE_MODELS();
  struct Case {
    const char* name;
    std::string folder;  // under the test's own temporary directory
    bool make_file;      // the folder's name is a plain file
    std::optional<uint64_t> file_size_limit;
    size_t samples;
    int status;
    std::string error;
  };
  const std::vector<Case> table = {
      {"missing", "missing", false, std::nullopt, 1600, 500, "No such file or directory"},
      {"a plain file", "file", true, std::nullopt, 1600, 500, "Not a directory"},
      {"fills while a 29 s upload is stored", "", false, 256u << 10, 29 * 16000, 507, "File too large"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto env = base_env(tmp);
    const fs::path folder = c.folder.empty() ? tmp.path : tmp.path / c.folder;
    env["TMPDIR"] = folder.string();
    if (c.make_file) std::ofstream(folder) << "x";
    ServerProcess server({kBinary, "--model", Models::get().whisper(), "--threads", "1", "--cpu"}, env,
                         c.file_size_limit);
    const int port = server.listening_port().value_or(0);
    ASSERT_GT(port, 0) << server.stderr_text();
    auto res = post(port, "/inference", upload(test::wav(16000, 1, tone(c.samples))));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, R"({"error":"cannot store the upload in the temporary folder )" + folder.string() +
                             ": " + c.error + R"("})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (!c.make_file && c.folder.empty()) {
      EXPECT_TRUE(tmp.empty());
    }
    // What fits is still transcribed.
    if (c.file_size_limit) {
      auto small = post(port, "/inference", upload(test::wav(16000, 1, tone(16000))));
      ASSERT_TRUE(small);
      EXPECT_EQ(small->status, 200) << small->body;
      EXPECT_TRUE(tmp.empty());
    }
  }
}

}  // namespace
}  // namespace sibilo
