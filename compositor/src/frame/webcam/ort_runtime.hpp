#pragma once
// ONNX Runtime's C API, reached at run time: the shared library named by ORT_DYLIB_PATH is opened with
// dlopen the first time a caller needs it, and its entry point OrtGetApiBase hands out the function
// table. The library is never unloaded. Only the entries segmentation calls are declared here, by
// their slot in the table (the table only ever grows, so slots never move).
//
// Thread-safety: `ort_runtime` may be called from any thread; loading and environment creation are
// serialised by one process-wide lock. The table's functions follow ONNX Runtime's own rules (a
// session may run on several threads; the environment is shared by every session).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

// Runtime handles, only ever used through pointers.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

namespace skylume::ort {

// Enum values of the C API (all passed as 4-byte ints).
inline constexpr int kLoggingLevelError = 3;
inline constexpr int kDeviceAllocator = 0;     // OrtDeviceAllocator
inline constexpr int kMemTypeDefault = 0;      // OrtMemTypeDefault
inline constexpr int kElementFloat = 1;        // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT

// The entries of the function table we call, copied out of their slots once the library is loaded.
// A non-null OrtStatus* result is a failure that the caller owns (see `take_message`).
struct Api {
  OrtStatus* (*CreateEnv)(int level, const char* log_id, OrtEnv** out);                        // 3
  const char* (*GetErrorMessage)(const OrtStatus* status);                                     // 2
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path,
                              const OrtSessionOptions* options, OrtSession** out);              // 7
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs,
                    size_t input_count, const char* const* output_names, size_t output_count,
                    OrtValue** outputs);                                                        // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                                  // 10
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);                  // 24
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);                  // 25
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);                  // 31
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index,
                                     OrtAllocator* allocator, char** out);                      // 37
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data,
                                               size_t byte_length, const int64_t* shape,
                                               size_t rank, int element_type,
                                               OrtValue** out);                                 // 49
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);                                      // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);                              // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);          // 60
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info,
                                           size_t* out);                                        // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value,
                                      OrtTensorTypeAndShapeInfo** out);                         // 65
  OrtStatus* (*CreateMemoryInfo)(const char* name, int allocator_type, int device_id,
                                 int mem_type, OrtMemoryInfo** out);                            // 68
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* info, const char** out);                 // 71
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* block);                            // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                             // 78
  void (*ReleaseStatus)(OrtStatus* status);                                                     // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);                                               // 94
  void (*ReleaseSession)(OrtSession* session);                                                  // 95
  void (*ReleaseValue)(OrtValue* value);                                                        // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);                       // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* options);                                    // 100
  OrtStatus* (*GetTensorMemoryInfo)(const OrtValue* value, const OrtMemoryInfo** out);          // 194
};

// The loaded library's table and the process-wide environment; both live until the process ends.
struct Runtime {
  const Api* api = nullptr;
  OrtEnv* env = nullptr;
};

// Why the runtime is not available.
struct RuntimeError {
  // False: the library could not be loaded or offers no usable table (not a runtime status).
  // True: the runtime itself refused (its status text is in `text`).
  bool from_runtime = false;
  std::string text;
};

// The runtime, loading the library from ORT_DYLIB_PATH and creating the environment on the first
// successful call; later calls share them and never load the library again. A failed attempt is not
// remembered: the next call tries again.
std::expected<Runtime, RuntimeError> ort_runtime();

// How many times the library has been opened in this process (0 or 1).
int ort_library_loads();

// The status's message; releases the status. `status` must not be null.
std::string take_message(const Api& api, OrtStatus* status);

// Owning holders of runtime handles (valid only once `ort_runtime` has succeeded).
struct Release {
  void operator()(OrtSession* p) const;
  void operator()(OrtSessionOptions* p) const;
  void operator()(OrtMemoryInfo* p) const;
  void operator()(OrtValue* p) const;
  void operator()(OrtTensorTypeAndShapeInfo* p) const;
};
using SessionPtr = std::unique_ptr<OrtSession, Release>;
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, Release>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Release>;
using ValuePtr = std::unique_ptr<OrtValue, Release>;
using TypeAndShapePtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, Release>;

}  // namespace skylume::ort
