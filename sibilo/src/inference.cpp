#include "inference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <httplib.h>
#include <whisper.h>

#include "compaction.hpp"
#include "log.hpp"
#include "transcript_json.hpp"
#include "wav_reader.hpp"
#include "words.hpp"

namespace sibilo {

namespace {

std::atomic<uint64_t> request_counter{0};

constexpr const char* kJson = "application/json";

void answer_error(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(error_body(text), kJson);
}

// Writes the upload to a fresh file of our own: exclusive creation, no symlink followed, owner only,
// so nothing else on the machine can plant or read the file under the predictable name.
// Returns false when the file could not be created (then it must be neither read nor removed).
bool save_upload(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line("cannot create " + path + ": " + std::strerror(errno));
    return false;
  }
  // A short write is not reported here: reading the file afterwards fails or finds less data.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

// "trevalo-stt-<steady ns>-<request number>.wav" in the temporary directory (TMPDIR), or nothing
// when there is no usable temporary directory.
std::optional<std::string> upload_path() {
  const uint64_t id = request_counter.fetch_add(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    log_line("no temporary directory: " + ec.message());
    return std::nullopt;
  }
  return (dir / ("trevalo-stt-" + std::to_string(ns) + "-" + std::to_string(id) + ".wav")).string();
}

std::vector<SegmentInfo> collect_segments(whisper_context* ctx) {
  std::vector<SegmentInfo> segments;
  const int n = whisper_full_n_segments(ctx);
  for (int k = 0; k < n; ++k) {
    SegmentInfo info;
    info.t0 = whisper_full_get_segment_t0(ctx, k);
    info.t1 = whisper_full_get_segment_t1(ctx, k);
    const char* text = whisper_full_get_segment_text(ctx, k);
    info.text = text ? text : "";
    const int tokens = whisper_full_n_tokens(ctx, k);
    for (int j = 0; j < tokens; ++j) {
      const whisper_token_data data = whisper_full_get_token_data(ctx, k, j);
      info.tokens.push_back({data.id, data.p, data.t0, data.t_dtw});
    }
    segments.push_back(std::move(info));
  }
  return segments;
}

}  // namespace

void load_vocabulary(Engine& engine) {
  const int n = whisper_n_vocab(engine.whisper);
  engine.vocabulary.assign(static_cast<size_t>(std::max(n, 0)), std::string());
  for (int id = 0; id < n; ++id) {
    const char* text = whisper_token_to_str(engine.whisper, id);
    if (text) engine.vocabulary[static_cast<size_t>(id)] = text;
  }
}

void handle_inference(Engine& engine, const httplib::Request& request, httplib::Response& response) {
  if (!request.has_file("file")) {
    answer_error(response, 400, "missing 'file' form field");
    return;
  }

  // Save, read and check the upload; no lock needed, names differ by the counter.
  std::vector<float> samples;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  bool read_ok = false;
  {
    const std::optional<std::string> path = upload_path();
    // The part itself, not get_file_value's copy of it: uploads can be large.
    const std::string& bytes = request.files.find("file")->second.content;
    if (path && save_upload(*path, bytes)) {
      read_ok = read_wav_pcm16(*path, samples, sample_rate, channels);
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  if (!read_ok) {
    answer_error(response, 400, "failed to parse WAV");
    return;
  }
  if (sample_rate != 16000 || channels != 1) {
    answer_error(response, 400, "expected 16 kHz mono PCM16 WAV");
    return;
  }

  std::string language = "auto";
  if (request.has_file("language") && !request.get_file_value("language").content.empty()) {
    language = request.get_file_value("language").content;
  } else if (request.has_param("language")) {
    language = request.get_param_value("language");
  }

  std::lock_guard<std::mutex> lock(engine.inference_mutex);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = engine.threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = true;
  params.language = language.empty() ? "auto" : language.c_str();

  const auto start = std::chrono::steady_clock::now();

  std::optional<Compaction> compaction;
  if (engine.vad != nullptr) {
    compaction = compact_speech(samples, engine.vad);
    if (!compaction) {
      answer_error(response, 500, "VAD failed");
      return;
    }
  }
  const std::vector<float>& input = compaction ? compaction->input : samples;
  static const std::vector<SpeechChunk> no_chunks;
  const std::vector<SpeechChunk>& chunks = compaction ? compaction->chunks : no_chunks;

  std::vector<SegmentInfo> recognised;
  auto end = std::chrono::steady_clock::now();
  if (!input.empty()) {
    const int count = static_cast<int>(std::min<size_t>(input.size(), INT_MAX));
    const int rc = whisper_full(engine.whisper, params, input.data(), count);
    end = std::chrono::steady_clock::now();
    if (rc != 0) {
      log_line("whisper_full returned " + std::to_string(rc));
      answer_error(response, 500, "whisper_full failed: rc=" + std::to_string(rc));
      return;
    }
    recognised = collect_segments(engine.whisper);
  }

  const Grouping grouping = group_words(recognised, engine.vocabulary, whisper_token_eot(engine.whisper), chunks);
  log_line(guardrail_log_message(grouping.guardrail));
  if (!grouping.guardrail.pass) {
    answer_error(response, 500, "DTW guardrail failed: " + json_escape(grouping.guardrail.reason));
    return;
  }

  std::string answered_language = language;
  if (!input.empty()) {
    const int id = whisper_full_lang_id(engine.whisper);
    if (id >= 0) {
      if (const char* code = whisper_lang_str(id)) answered_language = code;
    }
  }

  const Timing timing =
      make_timing(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count(), samples.size());
  std::optional<std::vector<SpeechSpan>> speech;
  if (engine.vad != nullptr) speech = compaction->speech;
  // May throw on text that is not UTF-8; the guard above releases the lock on the way out.
  const std::string body =
      dump_compact(transcript_object(engine.backend, answered_language, grouping.segments, speech, timing));
  response.set_content(body, kJson);
}

}  // namespace sibilo
