// Settings: defaults, command line, environment precedence, the upload size limit, loopback names
// and the boot line.

#include "options.hpp"

#include <gtest/gtest.h>

#include <map>

#include "inference.hpp"

namespace sibilo {
namespace {

Settings settle(std::vector<std::string_view> words, std::map<std::string, std::string> env,
                unsigned hardware_threads = 4) {
  Settings s = default_settings(hardware_threads);
  scan_command_line(s, words);
  apply_environment(s, [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  finalise(s);
  return s;
}

TEST(SibiloOptions, ReadNumberLikeAtol) {
  const std::vector<std::pair<std::string_view, int64_t>> table = {
      {"8080", 8080},  {"  42", 42},    {"\t-3", -3},   {"+7", 7},        {"12abc", 12},
      {"abc", 0},      {"", 0},         {"-", 0},       {" + 5", 0},      {"0x10", 0},
      {"70000", 70000}, {"99999999999999999999999", INT64_MAX}, {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& [text, expected] : table) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(read_number(text), expected);
  }
}

TEST(SibiloOptions, Defaults) {
  EXPECT_EQ(default_settings(0).threads, 1);
  EXPECT_EQ(default_settings(1).threads, 1);
  EXPECT_EQ(default_settings(12).threads, 12);
  const Settings s = settle({}, {});
  EXPECT_EQ(s.model_path, "");
  EXPECT_EQ(s.vad_model_path, "");
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_FALSE(s.host_given);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.threads, 4);
  EXPECT_FALSE(s.cpu_only);
}

TEST(SibiloOptions, CommandLineScan) {
  Settings s = settle({"--model", "a.bin", "--vad-model", "v.bin", "--host", "::1", "--port", "9000", "--threads",
                       "3", "--cpu"},
                      {});
  EXPECT_EQ(s.model_path, "a.bin");
  EXPECT_EQ(s.vad_model_path, "v.bin");
  EXPECT_EQ(s.host, "::1");
  EXPECT_TRUE(s.host_given);
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.threads, 3);
  EXPECT_TRUE(s.cpu_only);

  // A value is taken unchanged even when it looks like an option; later occurrences win; unknown
  // words and case variants are skipped; a final option without its value is ignored.
  s = settle({"--model", "--cpu", "--MODEL", "x", "stray", "--model", "b.bin", "--port"}, {});
  EXPECT_EQ(s.model_path, "b.bin");
  EXPECT_FALSE(s.cpu_only);
  EXPECT_EQ(s.port, 0);

  s = settle({"--port", "http"}, {});
  EXPECT_EQ(s.port, 0);
}

TEST(SibiloOptions, HelpAndVersionAreFlagsUnlessTakenAsAValue) {
  struct Case {
    std::vector<std::string_view> words;
    bool help, version;
    const char* model;
  };
  const std::vector<Case> table = {
      {{"--help"}, true, false, ""},
      {{"--version"}, false, true, ""},
      {{"--model", "m.bin", "--help"}, true, false, "m.bin"},
      {{"--help", "--version"}, true, true, ""},
      {{"--model", "--help"}, false, false, "--help"},      // the value of --model
      {{"--port", "--version"}, false, false, ""},          // the value of --port
      {{"-h", "--HELP", "help", "-v"}, false, false, ""},   // not these
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Settings s = settle(c.words, {});
    EXPECT_EQ(s.help, c.help);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.model_path, c.model);
  }
}

TEST(SibiloOptions, UsageNamesEveryOptionVariableAndDefault) {
  const std::string text = usage_text(default_settings(6));
  for (const char* needle :
       {"--model", "--vad-model", "--host", "--port", "--threads", "--cpu", "--max-upload-mb", "--max-spool-mb",
        "--help", "--version", "TREVALO_WHISPER_MODEL", "TREVALO_VAD_MODEL", "TREVALO_WHISPER_VAD_MODEL",
        "TREVALO_WHISPER_PORT", "TREVALO_WHISPER_THREADS", "TREVALO_WHISPER_HOST",
        "TREVALO_WHISPER_MAX_UPLOAD_MB", "TREVALO_WHISPER_MAX_SPOOL_MB", "default: 127.0.0.1", "default: 6,",
        "default: 512", "default: 2048",
        "GET  /", "POST /inference", "Exit status"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  // The upload bounds as the server applies them.
  EXPECT_NE(text.find("at most " + std::to_string(kMaxUploadsReceiving) + " are received at once"), std::string::npos);
  EXPECT_NE(text.find("Once all " + std::to_string(kMaxUploadsReceiving) + " are taken, a new upload waits up to " +
                      std::to_string(kPlaceGrace.count()) + " s (" + std::to_string(kMaxUploadsWaiting) + " at\nmost wait"),
            std::string::npos);
  EXPECT_NE(text.find(std::to_string(kMaxTranscriptions) + " transcription places"), std::string::npos);
}

TEST(SibiloOptions, EnvironmentPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::map<std::string, std::string> env;
    Settings expect;
  };
  auto with = [](auto change) {
    Settings s = default_settings(4);
    change(s);
    return s;
  };
  const std::vector<Case> table = {
      {"model from env", {}, {{"TREVALO_WHISPER_MODEL", "env.bin"}}, with([](Settings& s) { s.model_path = "env.bin"; })},
      {"--model beats env", {"--model", "cli.bin"}, {{"TREVALO_WHISPER_MODEL", "env.bin"}},
       with([](Settings& s) { s.model_path = "cli.bin"; })},
      {"VAD from first variable", {}, {{"TREVALO_VAD_MODEL", "a"}, {"TREVALO_WHISPER_VAD_MODEL", "b"}},
       with([](Settings& s) { s.vad_model_path = "a"; })},
      {"VAD from second variable", {}, {{"TREVALO_WHISPER_VAD_MODEL", "b"}},
       with([](Settings& s) { s.vad_model_path = "b"; })},
      {"empty first VAD variable stops the lookup", {}, {{"TREVALO_VAD_MODEL", ""}, {"TREVALO_WHISPER_VAD_MODEL", "b"}},
       with([](Settings&) {})},
      {"--vad-model beats env", {"--vad-model", "c"}, {{"TREVALO_VAD_MODEL", "a"}},
       with([](Settings& s) { s.vad_model_path = "c"; })},
      {"port from env without --port", {}, {{"TREVALO_WHISPER_PORT", "8123"}}, with([](Settings& s) { s.port = 8123; })},
      {"port from env with --port 0", {"--port", "0"}, {{"TREVALO_WHISPER_PORT", "8123"}},
       with([](Settings& s) { s.port = 8123; })},
      {"port from env with a wordy --port", {"--port", "any"}, {{"TREVALO_WHISPER_PORT", "8123"}},
       with([](Settings& s) { s.port = 8123; })},
      {"--port beats env", {"--port", "9"}, {{"TREVALO_WHISPER_PORT", "8123"}}, with([](Settings& s) { s.port = 9; })},
      {"env threads beat --threads", {"--threads", "2"}, {{"TREVALO_WHISPER_THREADS", "6"}},
       with([](Settings& s) { s.threads = 6; })},
      {"empty env threads read 0, then 1", {"--threads", "2"}, {{"TREVALO_WHISPER_THREADS", ""}},
       with([](Settings& s) { s.threads = 1; })},
      {"negative threads become 1", {"--threads", "-4"}, {}, with([](Settings& s) { s.threads = 1; })},
      {"host from env", {}, {{"TREVALO_WHISPER_HOST", "localhost"}}, with([](Settings& s) { s.host = "localhost"; })},
      {"--host (even the default) beats env", {"--host", "127.0.0.1"}, {{"TREVALO_WHISPER_HOST", "0.0.0.0"}},
       with([](Settings& s) { s.host_given = true; })},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Settings s = settle(c.words, c.env);
    EXPECT_EQ(s.model_path, c.expect.model_path);
    EXPECT_EQ(s.vad_model_path, c.expect.vad_model_path);
    EXPECT_EQ(s.host, c.expect.host);
    EXPECT_EQ(s.host_given, c.expect.host_given);
    EXPECT_EQ(s.port, c.expect.port);
    EXPECT_EQ(s.threads, c.expect.threads);
  }
}

TEST(SibiloOptions, LoopbackNames) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "LOCALHOST", "127.0.0.2", "::", " 127.0.0.1", "localhost.", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(SibiloOptions, BootLine) {
  Settings s = default_settings(8);
  s.model_path = "m.bin";
  EXPECT_EQ(boot_message(s), "boot: model=m.bin host=127.0.0.1 port=(any) threads=8");
  s.vad_model_path = "v.bin";
  s.port = 8080;
  s.host = "::1";
  EXPECT_EQ(boot_message(s), "boot: model=m.bin vad_model=v.bin host=::1 port=8080 threads=8");
  s.port = -5;
  EXPECT_EQ(boot_message(s), "boot: model=m.bin vad_model=v.bin host=::1 port=(any) threads=8");
}

// The two size limits (one upload's body, and what all uploads store at once) are read alike.
TEST(SibiloOptions, UploadAndSpoolLimits) {
  struct Limit {
    const char* option;
    const char* variable;
    int64_t fallback;
    int64_t Settings::*field;
  };
  for (const Limit& l : {Limit{"--max-upload-mb", "TREVALO_WHISPER_MAX_UPLOAD_MB", 512, &Settings::max_upload_mb},
                         Limit{"--max-spool-mb", "TREVALO_WHISPER_MAX_SPOOL_MB", 2048, &Settings::max_spool_mb}}) {
    SCOPED_TRACE(l.option);
    const auto limit = [&l](std::vector<std::string_view> words, std::map<std::string, std::string> env) {
      return settle(std::move(words), std::move(env)).*l.field;
    };
    EXPECT_EQ(limit({}, {}), l.fallback);
    EXPECT_EQ(limit({l.option, "20"}, {}), 20);
    EXPECT_EQ(limit({}, {{l.variable, "30"}}), 30);
    EXPECT_EQ(limit({l.option, "20"}, {{l.variable, "30"}}), 20);  // the command line wins
    EXPECT_EQ(limit({l.option, "0"}, {}), l.fallback);             // below 1: the default
    EXPECT_EQ(limit({}, {{l.variable, "-5"}}), l.fallback);
    EXPECT_EQ(limit({l.option, "2000000"}, {}), l.fallback);       // over 1 TiB: the default
  }
}

}  // namespace
}  // namespace sibilo
