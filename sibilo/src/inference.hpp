#pragma once
// POST /inference: upload -> WAV samples -> (compaction) -> whisper.cpp -> timed words -> JSON.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connection_pool.hpp"
#include "guarded_server.hpp"
#include "receiving_places.hpp"
#include "spool_budget.hpp"

struct whisper_context;
struct whisper_vad_context;

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace sibilo {

// Uploads received at once, and newcomers that may wait (kPlaceGrace at most) for one of them to
// free or to fall behind pace when all are taken; more are answered 503 before their body is read.
// A transcription place is taken only once the whole body is in, so clients that send slowly or
// not at all hold a receiving place, never a place of the recogniser. Each of these holds a
// connection thread: with the transcriptions, they leave threads of the connection pool free
// for the status route and for quick answers.
inline constexpr size_t kMaxUploadsReceiving = 48;
inline constexpr size_t kMaxUploadsWaiting = 8;
inline constexpr std::chrono::seconds kPlaceGrace{2};

// Received uploads admitted to the recogniser at once (one recognising, the rest waiting); more
// are answered 503 once their body is in.
inline constexpr int kMaxTranscriptions = 4;

static_assert(kMaxUploadsReceiving + kMaxUploadsWaiting + kMaxTranscriptions + 4 <= 8 + kExtraConnectionThreads,
              "the pool's smallest size keeps threads free beside the uploads");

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
  // Bytes of all uploads stored at once in the temporary folder, claimed as they arrive. When it
  // is full, an upload being received that is behind pace gives its share up; an upload that finds
  // no room within kPlaceGrace is answered 507, one larger than the whole bound 413.
  SpoolBudget spool{UINT64_MAX};
  std::mutex inference_mutex;          // one recognition at a time
  // Uploads whose body is being received (receiving_places.hpp), so that uploads still arriving
  // never occupy every connection thread; they also settle who gives way when `spool` is full.
  ReceivingPlaces receiving{{kMaxUploadsReceiving, kMaxUploadsWaiting, {kPlaceGrace, double(kMinBodyRate)}}, &spool};
  // Uploads received whole, waiting for the lock or being recognised. Bounded by
  // kMaxTranscriptions; only the one being recognised holds its samples in memory.
  std::atomic<int> transcriptions{0};
};

// Fills engine.vocabulary and engine.languages from engine.whisper. Start-up only.
void load_vocabulary(Engine& engine);

// Answers one upload. Runs on a connection thread, reading the body itself (a streaming route):
// the body is received into a temporary file under the receiving bound, then the upload is read
// and checked under the transcription bound, and recognition and the JSON body run under
// `engine.inference_mutex`.
void handle_inference(Engine& engine, const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader);

}  // namespace sibilo
