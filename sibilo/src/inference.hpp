#pragma once
// POST /inference: upload -> WAV samples -> (compaction) -> whisper.cpp -> timed words -> JSON.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_vad_context;

namespace httplib {
struct Request;
struct Response;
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
  std::mutex inference_mutex;          // one recognition at a time
};

// Fills engine.vocabulary from engine.whisper. Start-up only.
void load_vocabulary(Engine& engine);

// Answers one upload. Runs on a cpp-httplib worker thread; the upload is saved, read and checked
// without the lock, recognition and the JSON body under `engine.inference_mutex`.
void handle_inference(Engine& engine, const httplib::Request& request, httplib::Response& response);

}  // namespace sibilo
