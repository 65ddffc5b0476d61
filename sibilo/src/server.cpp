#include "server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include <ggml-backend.h>
#include <httplib.h>
#include <whisper.h>

#include "connection_pool.hpp"
#include "guarded_server.hpp"
#include "inference.hpp"
#include "log.hpp"
#include "transcript_json.hpp"

namespace sibilo {

namespace {

// whisper.cpp and ggml report through this: their warnings and errors become our own lines, their
// progress chatter is dropped.
void forward_whisper_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr || (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN)) return;
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  if (!message.empty()) log_line(message);
}

// Only SO_REUSEADDR: cpp-httplib's default adds SO_REUSEPORT, which would let a second server
// share a port that is already in use instead of failing to bind.
void reuse_address_only(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Connections wait in the kernel until the accept loop takes them. The server answers every
// connection it accepts (a busy answer once the transcriptions are full, a queue in the connection
// pool once its threads are; the accept loop itself only reads request heads), so this queue
// must never be what turns clients away: a burst of uploads that arrives while the accept loop
// is not scheduled would overflow a short one, and the kernel then drops the connection attempts
// (the client retries a second later, then gives up) or falls back to SYN cookies, whose
// connections can be reset before their request arrives.
// The kernel caps this at net.core.somaxconn.
constexpr int kListenBacklog = SOMAXCONN;

void handle_status(const whisper_vad_context* vad, const httplib::Request&, httplib::Response& response) {
  response.set_content(status_body(vad != nullptr), "application/json");
}

whisper_context_params context_params(bool use_gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.dtw_token_timestamps = true;
  params.dtw_aheads_preset = WHISPER_AHEADS_SMALL;
  return params;
}

}  // namespace

std::string resolve_backend_name() {
  const size_t count = ggml_backend_dev_count();
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (device == nullptr) continue;
    const auto type = ggml_backend_dev_type(device);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const char* raw = ggml_backend_dev_name(device);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    if (name.find("Vulkan") != std::string_view::npos) return "whispercpp-vulkan";
    if (name.find("CUDA") != std::string_view::npos) return "whispercpp-cuda";
    if (name.find("MTL") != std::string_view::npos || name.find("Metal") != std::string_view::npos) {
      return "whispercpp-metal";
    }
  }
  return "whispercpp-cpu";
}

int run_server(const Settings& settings) {
  if (!is_loopback_host(settings.host)) {
    plain_line("FATAL: refusing to bind " + settings.host +
               " \xE2\x80\x94 sibilo is unauthenticated and loopback-only");
    return kExitBadSettings;
  }
  if (settings.model_path.empty()) {
    plain_line("FATAL: --model <path-to-ggml.bin> or TREVALO_WHISPER_MODEL is required");
    return kExitBadSettings;
  }
  log_line(boot_message(settings));
  whisper_log_set(forward_whisper_log, nullptr);
  // Under a file size limit (ulimit -f), a write past it would end the process: an upload that
  // outgrows it fails to be stored instead (EFBIG), and is answered so.
  std::signal(SIGXFSZ, SIG_IGN);

  Engine engine;
  engine.threads = settings.threads;
  engine.max_upload_bytes = static_cast<uint64_t>(settings.max_upload_mb) << 20;
  engine.spool.set_limit(static_cast<uint64_t>(settings.max_spool_mb) << 20);
  engine.whisper = whisper_init_from_file_with_params(settings.model_path.c_str(), context_params(!settings.cpu_only));
  bool retried = false;
  if (engine.whisper == nullptr && !settings.cpu_only) {
    log_line("GPU model initialization failed; retrying with CPU inference");
    engine.whisper = whisper_init_from_file_with_params(settings.model_path.c_str(), context_params(false));
    retried = true;
  }
  if (engine.whisper == nullptr) {
    log_line("whisper_init_from_file_with_params failed for " + settings.model_path);
    return kExitModel;
  }
  load_vocabulary(engine);
  engine.backend = settings.cpu_only || retried ? "whispercpp-cpu" : resolve_backend_name();
  log_line("model loaded; backend=" + engine.backend);

  if (!settings.vad_model_path.empty()) {
    whisper_vad_context_params vad_params = whisper_vad_default_context_params();
    vad_params.n_threads = settings.threads;
    vad_params.use_gpu = false;
    engine.vad = whisper_vad_init_from_file_with_params(settings.vad_model_path.c_str(), vad_params);
    if (engine.vad != nullptr) {
      log_line("VAD model loaded; path=" + settings.vad_model_path);
    } else {
      log_line("WARNING: failed to load VAD model from " + settings.vad_model_path);
    }
  }

  auto free_contexts = [&engine] {
    if (engine.vad != nullptr) whisper_vad_free(engine.vad);
    engine.vad = nullptr;
    whisper_free(engine.whisper);
    engine.whisper = nullptr;
  };

  int exit_code = kExitOk;
  {
    GuardedServer server;
    server.set_socket_options(reuse_address_only);
    // More threads than cpp-httplib's fixed pool when every one is busy (uploads being received
    // or waiting), so that the status route still answers.
    server.new_task_queue = [] {
      const size_t base = default_connection_threads(std::thread::hardware_concurrency());
      return new ConnectionPool(base, base + kExtraConnectionThreads);
    };
    // The host keeps one connection for many uploads; cpp-httplib's own default is only 5.
    server.set_keep_alive_max_count(100);
    const whisper_vad_context* vad = engine.vad;
    server.Get("/", [vad](const httplib::Request& request, httplib::Response& response) {
      handle_status(vad, request, response);
    });
    server.Post("/inference", [&engine](const httplib::Request& request, httplib::Response& response,
                                        const httplib::ContentReader& reader) {
      handle_inference(engine, request, response, reader);
    });
    server.take_bodies_on("POST", "/inference");

    // A port outside 0..65535 is refused rather than wrapped round to another port.
    int port = -1;
    if (settings.port == 0) {
      port = server.bind_to_any_port(settings.host);
    } else if (settings.port > 0 && settings.port <= 65535 &&
               server.bind_to_port(settings.host, static_cast<int>(settings.port))) {
      port = static_cast<int>(settings.port);
    }
    if (port <= 0) {
      plain_line("FATAL: bind_to_port(" + settings.host + ":" + std::to_string(settings.port) + ") failed");
      free_contexts();
      return kExitBind;
    }
    if (!server.set_listen_backlog(kListenBacklog)) {
      log_line(std::string("WARNING: cannot widen the listen backlog: ") + std::strerror(errno));
    }
    log_line("listening on " + settings.host + ":" + std::to_string(port));

    if (!server.serve()) {
      plain_line("FATAL: listen_after_bind failed");
      exit_code = kExitListen;
    }
    // The handlers capture the contexts: free them only once the workers have finished, but before
    // the server object, as start-up created them before it.
    free_contexts();
  }
  return exit_code;
}

}  // namespace sibilo
