#include "options.hpp"

#include <cstdlib>
#include <limits>

namespace sibilo {

Settings default_settings(unsigned hardware_threads) {
  Settings settings;
  settings.threads = hardware_threads <= 1 ? 1 : static_cast<int32_t>(hardware_threads);
  return settings;
}

int64_t read_number(std::string_view text) {
  size_t i = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative value so that the most negative number fits too.
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (lowest + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? lowest : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

namespace {
int32_t to_int32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}
}  // namespace

void scan_command_line(Settings& settings, std::span<const std::string_view> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const bool has_value = i + 1 < words.size();
    if (word == "--cpu") {
      settings.cpu_only = true;
      continue;
    }
    if (word == "--help") {
      settings.help = true;
      continue;
    }
    if (word == "--version") {
      settings.version = true;
      continue;
    }
    if (!has_value) continue;
    const std::string_view value = words[i + 1];
    if (word == "--model") {
      settings.model_path = value;
    } else if (word == "--vad-model") {
      settings.vad_model_path = value;
    } else if (word == "--host") {
      settings.host = value;
      settings.host_given = true;
    } else if (word == "--port") {
      settings.port = read_number(value);
    } else if (word == "--max-upload-mb") {
      settings.max_upload_mb = read_number(value);
      settings.max_upload_given = true;
    } else if (word == "--max-spool-mb") {
      settings.max_spool_mb = read_number(value);
      settings.max_spool_given = true;
    } else if (word == "--threads") {
      settings.threads = to_int32(read_number(value));
    } else {
      continue;
    }
    ++i;  // the value word was consumed
  }
}

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

void apply_environment(Settings& settings, const EnvironmentLookup& lookup) {
  if (settings.model_path.empty()) {
    if (auto v = lookup("TREVALO_WHISPER_MODEL")) settings.model_path = *v;
  }
  if (settings.vad_model_path.empty()) {
    if (auto v = lookup("TREVALO_VAD_MODEL")) {
      settings.vad_model_path = *v;
    } else if (auto w = lookup("TREVALO_WHISPER_VAD_MODEL")) {
      settings.vad_model_path = *w;
    }
  }
  if (settings.port == 0) {
    if (auto v = lookup("TREVALO_WHISPER_PORT")) settings.port = read_number(*v);
  }
  if (auto v = lookup("TREVALO_WHISPER_THREADS")) settings.threads = to_int32(read_number(*v));
  if (!settings.host_given) {
    if (auto v = lookup("TREVALO_WHISPER_HOST")) settings.host = *v;
  }
  if (!settings.max_upload_given) {
    if (auto v = lookup("TREVALO_WHISPER_MAX_UPLOAD_MB")) settings.max_upload_mb = read_number(*v);
  }
  if (!settings.max_spool_given) {
    if (auto v = lookup("TREVALO_WHISPER_MAX_SPOOL_MB")) settings.max_spool_mb = read_number(*v);
  }
}

void finalise(Settings& settings) {
  if (settings.threads < 1) settings.threads = 1;
  // Below 1 MiB nothing useful fits; above 1 TiB the byte count would only overflow further on.
  if (settings.max_upload_mb < 1 || settings.max_upload_mb > (int64_t{1} << 20)) {
    settings.max_upload_mb = kDefaultMaxUploadMb;
  }
  if (settings.max_spool_mb < 1 || settings.max_spool_mb > (int64_t{1} << 20)) {
    settings.max_spool_mb = kDefaultMaxSpoolMb;
  }
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string usage_text(const Settings& defaults) {
  const std::string threads = std::to_string(defaults.threads);
  const std::string upload = std::to_string(defaults.max_upload_mb);
  const std::string spool = std::to_string(defaults.max_spool_mb);
  return "Usage: sibilo --model <path-to-ggml.bin> [options]\n"
         "\n"
         "A loopback HTTP server that transcribes 16 kHz mono 16-bit PCM WAV uploads with whisper.cpp.\n"
         "\n"
         "Options (an option's value is the next word, taken as it is; unknown words are ignored):\n"
         "  --model <path>          whisper.cpp ggml model file (required; else TREVALO_WHISPER_MODEL)\n"
         "  --vad-model <path>      voice-activity model: silence is cut before recognition (default: none)\n"
         "  --host <name>           127.0.0.1, ::1 or localhost only (default: " + defaults.host + ")\n"
         "  --port <n>              0 picks a free port, shown on the \"listening on\" line (default: 0)\n"
         "  --threads <n>           recognition threads (default: " + threads + ", this machine's hardware threads;\n"
         "                          on a machine busy with other work pass fewer: see Threads below)\n"
         "  --cpu                   never try a GPU backend\n"
         "  --max-upload-mb <n>     largest request body in MiB (default: " + upload + ")\n"
         "  --max-spool-mb <n>      bytes all uploads may store at once, in MiB (default: " + spool + ")\n"
         "  --help                  this text;  --version  the version\n"
         "\n"
         "Environment (read after the command line):\n"
         "  TREVALO_WHISPER_MODEL           model path when --model is absent\n"
         "  TREVALO_VAD_MODEL, TREVALO_WHISPER_VAD_MODEL   VAD model path when --vad-model is absent\n"
         "  TREVALO_WHISPER_PORT            port while the port is 0\n"
         "  TREVALO_WHISPER_THREADS         thread count, above --threads\n"
         "  TREVALO_WHISPER_HOST            host when --host is absent\n"
         "  TREVALO_WHISPER_MAX_UPLOAD_MB   upload limit when --max-upload-mb is absent\n"
         "  TREVALO_WHISPER_MAX_SPOOL_MB    spool bound when --max-spool-mb is absent\n"
         "\n"
         "Routes:\n"
         "  GET  /           {\"status\":\"ok\",\"vad\":true|false}\n"
         "  POST /inference  multipart form: part \"file\" (the WAV), optional part \"language\" (or\n"
         "                   ?language=; default auto); answers the transcript as JSON (below), or\n"
         "                   {\"error\": ...} with status 400, 408, 413, 500, 503 or 507 (413, 503 and\n"
         "                   507 are sent without waiting for the rest of the body; see Uploads\n"
         "                   below)\n"
         "\n"
         "The transcript, e.g. (sent on one line):\n" +
         kSampleAnswer +
         "  segments[]: start, end (seconds on the uploaded audio), text (as recognised, its leading\n"
         "    blank kept), words[]: word (without the leading blank), start (the time of the token\n"
         "    before the word, or of its own first token), end (its last token's time), anchor (its\n"
         "    first token's time), probability (the mean of its tokens' probabilities);\n"
         "  language: the language recognised (the one asked for, or the one detected under auto);\n"
         "  detected_language: the same; speech[] ({start, end}, seconds): what the voice-activity\n"
         "    model kept, only with --vad-model; timing: audio_s, elapsed_s (recognition), rtf.\n"
         "\n"
         "Connections: a request's headers must arrive within 10 s (else 408, or a silent close when\n"
         "nothing came; headers over 64 KiB get 431); an upload's body must keep pace: at any moment\n"
         "it may have taken 10 s plus 1 s for each MiB received so far (1 MiB/s or faster is never cut\n"
         "off), with no pause over 5 s (else 408); a kept-alive connection may idle 5 s, and at most\n"
         "1024 connections are held (768 from one address); over that, a new one takes the place of\n"
         "the oldest that never completed a request.\n"
         "\n"
         "Uploads: at most 48 are received at once, each stored as it arrives in an unnamed\n"
         "temporary file (in TMPDIR; a folder that is missing or takes no file gives 500, one that\n"
         "fills up 507, naming the folder). Once all 48 are taken, a new upload waits up to 2 s (8 at\n"
         "most wait; more are answered 503 before their body is read) for one to end or to fall behind\n"
         "1 MiB/s (counted from 2 s after it began): that one gives its place up and is answered 503.\n"
         "So uploads that stall or trickle give way to others, but a local process can still hold\n"
         "all 48 places with uploads that each keep 1 MiB/s, and the 8 waiting places besides.\n"
         "An upload takes one of the 4 transcription places (recognised one at a time, the rest\n"
         "waiting) only once its whole body is in (503 when all 4 are taken). Only the one being\n"
         "recognised holds its samples in memory: about 5.3 bytes per byte of the largest upload (up\n"
         "to 7.3 with --vad-model), whatever the number of uploads; --max-upload-mb bounds it.\n"
         "Disk: the uploads stored at once (being received, or waiting for recognition) hold at most\n"
         "--max-spool-mb (default " + spool + " MiB) in TMPDIR. An upload claims its bytes as they arrive\n"
         "(what it declares and has not sent holds nothing) and gives them back once its samples are\n"
         "read. When the bound is full, the upload being received that is furthest behind 1 MiB/s\n"
         "gives its share up (answered 503, as above) and the upload that needed room goes on; when\n"
         "none falls behind within 2 s, that upload is answered 507 (retry later); of uploads that\n"
         "wait for room at once, only the one that began first waits, the others get 507 at once.\n"
         "An upload larger than the bound itself is answered 413, by its Content-Length before its\n"
         "body.\n"
         "\n"
         "Threads: whisper.cpp's threads hand their work to each other many times a second, and each\n"
         "hand-off waits for the slowest thread. When other work keeps the cores busy, more threads make\n"
         "recognition slower, not faster. Measured with the small stand-in test model (which\n"
         "exaggerates the hand-offs) on an 11 s recording and 8 cores, with 1, 2, 4 and 8 threads:\n"
         "1.0, 0.67, 0.39 and 0.31 s on a nearly idle machine (load 5-6); 1.6, 1.4, 9.7 and 48 s with\n"
         "8 spinning threads added; 1.5, 1.1, 3.3 and 51 s while other builds ran (load 16-28). The\n"
         "default suits an idle machine; on one the host shares with other work, pass --threads 1 or\n"
         "2, or a count well below the cores left idle.\n"
         "\n"
         "Log lines go to standard error, prefixed [sibilo]; clients wait for \"listening on <host>:<port>\".\n"
         "\n"
         "Exit status: 0 after --help or --version, or when the server stops normally; 2 a host that is\n"
         "not loopback or no model path; 3 the model failed to load; 4 binding failed; 5 the accept\n"
         "loop failed.\n";
}

std::string boot_message(const Settings& settings) {
  std::string message = "boot: model=" + settings.model_path;
  if (!settings.vad_model_path.empty()) message += " vad_model=" + settings.vad_model_path;
  message += " host=" + settings.host;
  message += " port=";
  message += settings.port > 0 ? std::to_string(settings.port) : std::string("(any)");
  message += " threads=" + std::to_string(settings.threads);
  return message;
}

}  // namespace sibilo
