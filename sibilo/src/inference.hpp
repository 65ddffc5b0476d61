#pragma once
// POST /inference: upload -> WAV samples -> (compaction) -> whisper.cpp -> timed words -> JSON.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_vad_context;

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace sibilo {

// What start-up loads once and every request shares. Owned by the server's start-up code; the
// contexts are used only under `inference_mutex`.
struct Engine {
  whisper_context* whisper = nullptr;  // never null while serving
  whisper_vad_context* vad = nullptr;  // null without a (loadable) VAD model
  std::string backend;                 // e.g. "whispercpp-cpu"
  int32_t threads = 1;
  // Text of every token id of the model. The vocabulary never changes for a context, so it is read
  // once (load_vocabulary) instead of for every request: some 50 000 lookups cost tens of ms.
  std::vector<std::string> vocabulary;
  // The recogniser's language codes and full names ("en", "english", ...), besides "auto".
  std::set<std::string, std::less<>> languages;
  uint64_t max_upload_bytes = UINT64_MAX;  // larger bodies are answered 413
  std::mutex inference_mutex;          // one recognition at a time
  // Uploads whose body is being received. Bounded by kMaxUploadsReceiving so that uploads still
  // arriving never occupy every connection thread, nor more than that many times the upload limit
  // of temporary files.
  std::atomic<int> receiving{0};
  // Uploads received whole and being read, waiting for the lock or being recognised. Bounded by
  // kMaxTranscriptions: their samples are held in memory.
  std::atomic<int> transcriptions{0};
};

// Uploads received at once; more are answered 503 before their body is read. A transcription
// slot is taken only once the whole body is in, so clients that send slowly or not at all hold
// one of these, never a slot of the recogniser.
inline constexpr int kMaxUploadsReceiving = 16;

// Received uploads admitted to the recogniser at once (one recognising, the rest being read or
// waiting); more are answered 503 once their body is in.
inline constexpr int kMaxTranscriptions = 4;

// Fills engine.vocabulary and engine.languages from engine.whisper. Start-up only.
void load_vocabulary(Engine& engine);

// Answers one upload. Runs on a connection thread, reading the body itself (a streaming route):
// the body is received into a temporary file under the receiving bound, then the upload is read
// and checked under the transcription bound, and recognition and the JSON body run under
// `engine.inference_mutex`.
void handle_inference(Engine& engine, const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader);

}  // namespace sibilo
