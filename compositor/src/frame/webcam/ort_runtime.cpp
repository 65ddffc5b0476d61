#include "compositor/src/frame/webcam/ort_runtime.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace skylume::ort {

namespace {

// The entry point's result: two function pointers.
struct ApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBase = const ApiBase* (*)();

// Version 10 is the oldest table that has every entry we call (GetTensorMemoryInfo came in 10);
// asking for the oldest sufficient one keeps older libraries usable.
constexpr uint32_t kApiVersion = 10;

struct State {
  std::mutex lock;
  void* library = nullptr;  // never closed
  Api api{};
  bool api_ready = false;
  OrtEnv* env = nullptr;    // never released: sessions may outlive any one owner
};

State& state() {
  static State* s = new State();  // leaked on purpose: sessions may be released during exit
  return *s;
}

std::atomic<int> library_loads{0};
std::atomic<const Api*> loaded_api{nullptr};

template <typename F>
void slot(const void* const* table, size_t index, F& out) {
  out = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

void fill(Api& api, const void* const* t) {
  slot(t, 2, api.GetErrorMessage);
  slot(t, 3, api.CreateEnv);
  slot(t, 7, api.CreateSession);
  slot(t, 9, api.Run);
  slot(t, 10, api.CreateSessionOptions);
  slot(t, 24, api.SetIntraOpNumThreads);
  slot(t, 25, api.SetInterOpNumThreads);
  slot(t, 31, api.SessionGetOutputCount);
  slot(t, 37, api.SessionGetOutputName);
  slot(t, 49, api.CreateTensorWithDataAsOrtValue);
  slot(t, 50, api.IsTensor);
  slot(t, 51, api.GetTensorMutableData);
  slot(t, 60, api.GetTensorElementType);
  slot(t, 64, api.GetTensorShapeElementCount);
  slot(t, 65, api.GetTensorTypeAndShape);
  slot(t, 68, api.CreateMemoryInfo);
  slot(t, 71, api.MemoryInfoGetName);
  slot(t, 76, api.AllocatorFree);
  slot(t, 78, api.GetAllocatorWithDefaultOptions);
  slot(t, 93, api.ReleaseStatus);
  slot(t, 94, api.ReleaseMemoryInfo);
  slot(t, 95, api.ReleaseSession);
  slot(t, 96, api.ReleaseValue);
  slot(t, 99, api.ReleaseTensorTypeAndShapeInfo);
  slot(t, 100, api.ReleaseSessionOptions);
  slot(t, 194, api.GetTensorMemoryInfo);
}

// Opens the library and copies the table. A library without a usable table is closed again, so that
// a later call may try the path ORT_DYLIB_PATH names then. Caller holds the state lock.
std::expected<void, RuntimeError> load_library(State& s) {
  if (s.api_ready) return {};
  const char* path = std::getenv("ORT_DYLIB_PATH");
  if (path == nullptr) return std::unexpected(RuntimeError{false, "ORT_DYLIB_PATH is not set"});
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(RuntimeError{false, why != nullptr ? why : "dlopen failed"});
  }
  auto refuse = [&](const char* why) {
    ::dlclose(handle);
    return std::unexpected(RuntimeError{false, why});
  };
  auto entry = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (entry == nullptr) return refuse("no OrtGetApiBase entry point");
  const ApiBase* base = entry();
  if (base == nullptr || base->GetApi == nullptr) return refuse("OrtGetApiBase returned no table");
  const void* table = base->GetApi(kApiVersion);
  if (table == nullptr) return refuse("the library does not offer API version 10");
  s.library = handle;
  library_loads.fetch_add(1);
  fill(s.api, static_cast<const void* const*>(table));
  s.api_ready = true;
  loaded_api.store(&s.api);
  return {};
}

}  // namespace

std::string take_message(const Api& api, OrtStatus* status) {
  const char* text = api.GetErrorMessage(status);
  std::string message = text != nullptr ? text : "";
  api.ReleaseStatus(status);
  return message;
}

std::expected<Runtime, RuntimeError> ort_runtime() {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (auto loaded = load_library(s); !loaded) return std::unexpected(loaded.error());
  if (s.env == nullptr) {
    OrtEnv* env = nullptr;
    if (OrtStatus* status = s.api.CreateEnv(kLoggingLevelError, "skylume", &env))
      return std::unexpected(RuntimeError{true, take_message(s.api, status)});
    s.env = env;
  }
  return Runtime{&s.api, s.env};
}

int ort_library_loads() { return library_loads.load(); }

// Handles exist only after the table was loaded, so `loaded_api` is set whenever one is released.
void Release::operator()(OrtSession* p) const { loaded_api.load()->ReleaseSession(p); }
void Release::operator()(OrtSessionOptions* p) const { loaded_api.load()->ReleaseSessionOptions(p); }
void Release::operator()(OrtMemoryInfo* p) const { loaded_api.load()->ReleaseMemoryInfo(p); }
void Release::operator()(OrtValue* p) const { loaded_api.load()->ReleaseValue(p); }
void Release::operator()(OrtTensorTypeAndShapeInfo* p) const {
  loaded_api.load()->ReleaseTensorTypeAndShapeInfo(p);
}

}  // namespace skylume::ort
