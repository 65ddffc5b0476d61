#include "inference.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include <httplib.h>
#include <whisper.h>

#include "compaction.hpp"
#include "guarded_server.hpp"
#include "log.hpp"
#include "recognition_input.hpp"
#include "transcript_json.hpp"
#include "upload.hpp"
#include "wav_reader.hpp"
#include "words.hpp"

namespace sibilo {

namespace {

constexpr const char* kJson = "application/json";

void answer_error(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(error_body(text), kJson);
}

// 507 when the folder has no room left (or the upload outgrew the process's file size limit),
// else 500: either way the server, not the upload, is at fault.
void answer_spool_failure(httplib::Response& response, const SpoolFailure& failure) {
  const bool no_room = failure.error == ENOSPC || failure.error == EDQUOT || failure.error == EFBIG;
  answer_error(response, no_room ? 507 : 500,
               "cannot store the upload in the temporary folder " + json_escape(failure.folder) + ": " +
                   json_escape(std::system_category().message(failure.error)));
}

// Silence added at the end of an input too short for whisper.cpp (recognition_input.hpp).
// whisper.cpp's mel spectrogram also reflects the first WHISPER_N_FFT / 2 samples past the
// input's start, which the padded length always holds.
static_assert(kMinAlignedFrames * kSamplesPerFrame > WHISPER_N_FFT);

void pad_for_recognition(std::vector<float>& input) { input.resize(recognition_length(input.size()), 0.0f); }

// "auto" or one of the recogniser's own codes or names. Checked here, because whisper.cpp runs an
// unknown language with a broken prompt and logs long ones through a faulty formatter.
bool is_known_language(const Engine& engine, std::string_view language) {
  return language == "auto" || engine.languages.find(language) != engine.languages.end();
}

// The code as it may appear in an answer: printable ASCII, at most 32 characters.
std::string shown_language(std::string_view language, bool cut) {
  constexpr size_t kShown = 32;
  std::string out;
  for (const char ch : language.substr(0, kShown)) out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  if (cut || language.size() > kShown) out += "...";
  return out;
}

// Admission to a bounded stage of a request (receiving, transcribing); released when it goes.
class Admission {
 public:
  Admission(std::atomic<int>& count, int limit) : count_(count) { admitted_ = count_.fetch_add(1) < limit; }
  ~Admission() { count_.fetch_sub(1); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<int>& count_;
  bool admitted_ = false;
};

// The language of this request's recognition. whisper.cpp keeps the last language it used in the
// context, and leaves it as it was when it returns early (an input it finds too short): only
// the detected language of an "auto" request comes from there, and only after recognition ran.
// An English-only model recognises English whatever was asked.
std::string recognised_language(const Engine& engine, const std::string& requested) {
  if (!whisper_is_multilingual(engine.whisper)) return "en";
  const int id = requested == "auto" ? whisper_full_lang_id(engine.whisper) : whisper_lang_id(requested.c_str());
  const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
  return code != nullptr ? code : requested;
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
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    if (const char* code = whisper_lang_str(id)) engine.languages.emplace(code);
    if (const char* name = whisper_lang_str_full(id)) engine.languages.emplace(name);
  }
}

void handle_inference(Engine& engine, const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader) {
  // Refusals are answered before the body arrives (then the connection closes): a client that
  // declared too much, or whose body finds every receiving place taken, holds neither a place nor
  // a connection thread while it sends.
  const auto refuse_too_large = [&] {
    answer_without_body(response);
    answer_error(response, 413, "upload larger than " + std::to_string(engine.max_upload_bytes >> 20) + " MB");
  };
  // An upload that the spool bound could never hold is told so, not to retry.
  const auto refuse_larger_than_spool = [&] {
    answer_without_body(response);
    answer_error(response, 413, "upload larger than the " + std::to_string(engine.spool.limit() >> 20) +
                                    " MB that uploads may store at once");
  };
  if (declared_too_large(request, engine.max_upload_bytes)) {
    refuse_too_large();
    return;
  }
  if (declared_too_large(request, engine.spool.limit())) {
    refuse_larger_than_spool();
    return;
  }
  ReceivedUpload upload;
  bool yielded = false;
  {
    // Only while the body arrives: a client that sends slowly, or stops, holds this and no
    // transcription slot; one that falls behind pace gives it up to a newcomer when all are taken.
    const std::shared_ptr<BodyCut> cut = body_cut();
    std::unique_ptr<ReceivingPlaces::Place> place = engine.receiving.take([cut] {
      if (cut) cut->cut();
    });
    if (!place) {
      answer_without_body(response);
      answer_error(response, 503, "busy: " + std::to_string(kMaxUploadsReceiving) +
                                      " uploads being received, retry later");
      return;
    }
    // Receive the upload into its own file; no lock needed, names differ by the counter.
    upload = receive_upload(request, reader, engine.max_upload_bytes, engine.spool, place.get());
    yielded = place->yielded();
  }
  if (upload.too_large) {
    refuse_too_large();
    return;
  }
  if (upload.larger_than_spool) {
    refuse_larger_than_spool();
    return;
  }
  if (upload.over_spool_bound) {
    answer_without_body(response);
    answer_error(response, 507, "uploads being stored would pass their bound of " +
                                    std::to_string(engine.spool.limit() >> 20) + " MB, retry later");
    return;
  }
  if (upload.spool_failure) {
    // Nothing of a partly stored upload is recognised; the rest of its body is not waited for.
    if (!upload.complete) answer_without_body(response);
    answer_spool_failure(response, *upload.spool_failure);
    return;
  }
  if (!upload.complete && yielded) {
    answer_without_body(response);
    answer_error(response, 503, "busy: upload behind pace gave its place to another, retry later");
    return;
  }
  if (!upload.complete && body_timed_out()) {
    answer_without_body(response);
    answer_error(response, 408, "upload not received in time");
    return;
  }
  if (!upload.has_file) {
    answer_error(response, 400, "missing 'file' form field");
    return;
  }

  // The whole body is in: check it, then recognise it, within the bound.
  const Admission transcription(engine.transcriptions, kMaxTranscriptions);
  if (!transcription.admitted()) {
    answer_error(response, 503, "busy: " + std::to_string(kMaxTranscriptions) +
                                    " transcriptions in progress, retry later");
    return;
  }
  // Only the format is read here: the samples are read from the file once this request holds
  // the recogniser, so the uploads that wait for it hold their files and no samples.
  std::optional<WavLayout> layout;
  if (upload.file && upload.complete) layout = locate_wav_pcm16(upload.file.get(), upload.file_name);
  if (!layout) {
    answer_error(response, 400, "failed to parse WAV");
    return;
  }
  if (layout->sample_rate != 16000 || layout->channels != 1) {
    answer_error(response, 400, "expected 16 kHz mono PCM16 WAV");
    return;
  }

  std::string language = "auto";
  bool language_cut = false;
  if (upload.language && !upload.language->empty()) {
    language = *upload.language;
    language_cut = upload.language_cut;
  } else if (request.has_param("language")) {
    language = request.get_param_value("language");
  }
  if (language.empty()) language = "auto";
  if (language_cut || !is_known_language(engine, language)) {
    answer_error(response, 400, "unknown language '" + json_escape(shown_language(language, language_cut)) + "'");
    return;
  }

  std::lock_guard<std::mutex> lock(engine.inference_mutex);
  std::vector<float> samples;
  read_wav_samples(upload.file.get(), *layout, samples);
  upload.file.reset();
  upload.spool_claim.release();

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = engine.threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = true;
  params.language = language.c_str();

  const auto start = std::chrono::steady_clock::now();

  std::optional<Compaction> compaction;
  if (engine.vad != nullptr) {
    compaction = compact_speech(samples, engine.vad);
    if (!compaction) {
      answer_error(response, 500, "VAD failed");
      return;
    }
  }
  std::vector<float>& input = compaction ? compaction->input : samples;
  const size_t uploaded_samples = samples.size();
  pad_for_recognition(input);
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

  const Grouping grouping = group_words(recognised, engine.vocabulary, whisper_token_eot(engine.whisper), chunks,
                                        static_cast<double>(uploaded_samples) / kSampleRate);
  log_line(guardrail_log_message(grouping.guardrail));
  if (!grouping.guardrail.pass) {
    answer_error(response, 500, "DTW guardrail failed: " + json_escape(grouping.guardrail.reason));
    return;
  }

  const std::string answered_language = input.empty() ? language : recognised_language(engine, language);

  const Timing timing =
      make_timing(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count(), uploaded_samples);
  std::optional<std::vector<SpeechSpan>> speech;
  if (engine.vad != nullptr) speech = compaction->speech;
  // May throw on text that is not UTF-8; the guard above releases the lock on the way out.
  const std::string body =
      dump_compact(transcript_object(engine.backend, answered_language, grouping.segments, speech, timing));
  response.set_content(body, kJson);
}

}  // namespace sibilo
