#include "binding.hpp"

#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace platform::napi {

std::string_view status_name(napi_status status) {
  static constexpr std::string_view names[] = {
      "Ok",                // never used for an error
      "InvalidArg",        "ObjectExpected",  "StringExpected",   "NameExpected",
      "FunctionExpected",  "NumberExpected",  "BooleanExpected",  "ArrayExpected",
      "GenericFailure",    "PendingException", "Cancelled",       "EscapeCalledTwice",
      "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull", "Closing",
      "BigintExpected",    "DateExpected",    "ArrayBufferExpected",
      "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed",
  };
  auto index = static_cast<size_t>(status);
  if (status != napi_ok && index < std::size(names)) return names[index];
  return "Unknown";
}

napi_value undefined(napi_env env) {
  napi_value v = nullptr;
  api.napi_get_undefined(env, &v);
  return v;
}

namespace {
// Runs one value-making Node-API call; `undefined` when it fails.
template <typename Create, typename... Args>
napi_value made_or_undefined(napi_env env, Create create, Args... args) {
  napi_value v = nullptr;
  if (create(env, args..., &v) != napi_ok) return undefined(env);
  return v;
}
}  // namespace

napi_value null(napi_env env) { return made_or_undefined(env, api.napi_get_null); }
napi_value boolean(napi_env env, bool value) { return made_or_undefined(env, api.napi_get_boolean, value); }
napi_value int32(napi_env env, int32_t value) { return made_or_undefined(env, api.napi_create_int32, value); }
napi_value uint32(napi_env env, uint32_t value) { return made_or_undefined(env, api.napi_create_uint32, value); }
napi_value number(napi_env env, double value) { return made_or_undefined(env, api.napi_create_double, value); }
napi_value string(napi_env env, std::string_view value) {
  return made_or_undefined(env, api.napi_create_string_utf8, value.data(), value.size());
}

napi_value make_error(napi_env env, const JsError& error) {
  napi_value code = string(env, status_name(error.status));
  napi_value message = string(env, error.message);
  napi_value out = nullptr;
  if (api.napi_create_error(env, code, message, &out) != napi_ok) return undefined(env);
  return out;
}

void throw_error(napi_env env, const JsError& error) {
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (api.napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      api.napi_throw(env, exception);
      return;
    }
  }
  api.napi_throw(env, make_error(env, error));
}

namespace {

const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api.napi_typeof(env, value, &type) != napi_ok) return "unknown";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

std::unexpected<JsError> conversion_failure(napi_env env, napi_status status, napi_value value,
                                            const char* expected) {
  return js_fail(status, std::string("Expected ") + expected + ", got " + type_name(env, value));
}

}  // namespace

JsResult<std::vector<napi_value>> get_args(napi_env env, napi_callback_info info, size_t count) {
  std::vector<napi_value> args(count, nullptr);
  size_t argc = count;
  napi_status status = api.napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr);
  if (status != napi_ok) return js_fail(status, "Failed to initialize napi function call.");
  for (size_t i = argc; i < count; ++i) args[i] = undefined(env);
  return args;
}

JsResult<int32_t> to_int32(napi_env env, napi_value value) {
  int32_t out = 0;
  napi_status status = api.napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, status, value, "number");
  return out;
}
JsResult<uint32_t> to_uint32(napi_env env, napi_value value) {
  uint32_t out = 0;
  napi_status status = api.napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, status, value, "number");
  return out;
}
JsResult<double> to_double(napi_env env, napi_value value) {
  double out = 0;
  napi_status status = api.napi_get_value_double(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, status, value, "number");
  return out;
}
JsResult<bool> to_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = api.napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, status, value, "boolean");
  return out;
}
JsResult<std::string> to_string(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = api.napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return conversion_failure(env, status, value, "string");
  std::string out(length + 1, '\0');
  status = api.napi_get_value_string_utf8(env, value, out.data(), out.size(), &length);
  if (status != napi_ok) return conversion_failure(env, status, value, "string");
  out.resize(length);
  return out;
}
JsResult<std::string> to_path(napi_env env, napi_value value) {
  auto text = to_string(env, value);
  if (text && text->find('\0') != std::string::npos) return js_fail(napi_invalid_arg, kPathWithNul);
  return text;
}

JsResult<bool> is_nullish(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = api.napi_typeof(env, value, &type);
  if (status != napi_ok) return js_fail(status, "Failed to get the type of a value");
  return type == napi_undefined || type == napi_null;
}

void RecordReader::fail_on(const char* key, JsError error) {
  error.message += " on " + record_ + "." + key;
  fail(std::move(error));
}

std::optional<std::optional<napi_value>> RecordReader::property(const char* key) {
  if (error_) return std::nullopt;
  napi_value value = nullptr;
  napi_status status = api.napi_get_named_property(env_, object_, key, &value);
  if (status != napi_ok) {
    fail_on(key, JsError{status, "Failed to get the property"});
    return std::nullopt;
  }
  napi_valuetype type = napi_undefined;
  status = api.napi_typeof(env_, value, &type);
  if (status != napi_ok) {
    fail_on(key, JsError{status, "Failed to get the type of the property"});
    return std::nullopt;
  }
  if (type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

JsResult<std::vector<napi_value>> array_elements(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status status = api.napi_is_array(env, value, &is_array);
  if (status != napi_ok || !is_array) return js_fail(napi_invalid_arg, "Given napi value is not an array");
  uint32_t length = 0;
  status = api.napi_get_array_length(env, value, &length);
  if (status != napi_ok) return js_fail(status, "Failed to get the array length");
  std::vector<napi_value> elements(length);
  for (uint32_t i = 0; i < length; ++i) {
    status = api.napi_get_element(env, value, i, &elements[i]);
    if (status != napi_ok) return js_fail(status, "Failed to get an array element");
  }
  return elements;
}

JsResult<napi_value> make_function(napi_env env, const char* name, napi_callback function) {
  napi_value out = nullptr;
  napi_status status = api.napi_create_function(env, name, std::strlen(name), function, nullptr, &out);
  if (status != napi_ok) return js_fail(status, "Failed to create the function");
  return out;
}

napi_value run_callback(napi_env env, const std::function<JsResult<napi_value>()>& body) {
  try {
    auto result = body();
    if (result) return *result;
    throw_error(env, result.error());
  } catch (const std::exception& e) {
    throw_error(env, JsError{napi_generic_failure, e.what()});
  } catch (...) {
    throw_error(env, JsError{napi_generic_failure, "unknown failure"});
  }
  return undefined(env);
}

// ---- Externals ---------------------------------------------------------------------------------------

namespace detail {
namespace {
// The boxes this module handed out and JavaScript has not collected yet.
std::mutex g_boxes_mutex;
std::unordered_set<const ExternalBox*>& live_boxes() {
  static auto* boxes = new std::unordered_set<const ExternalBox*>();  // never destroyed: finalizers may run late
  return *boxes;
}
bool is_live_box(const ExternalBox* box) {
  std::lock_guard lock(g_boxes_mutex);
  return live_boxes().contains(box);
}
void release_box(ExternalBox* box) {
  {
    std::lock_guard lock(g_boxes_mutex);
    live_boxes().erase(box);
  }
  delete box;
}
}  // namespace

JsResult<napi_value> make_external_box(napi_env env, ExternalBox* box, const char* failure_message) {
  {
    std::lock_guard lock(g_boxes_mutex);
    live_boxes().insert(box);
  }
  napi_value out = nullptr;
  auto finalize = [](napi_env, void* data, void*) { release_box(static_cast<ExternalBox*>(data)); };
  napi_status status = api.napi_create_external(env, box, finalize, nullptr, &out);
  if (status != napi_ok) {
    release_box(box);
    return js_fail(status, failure_message);
  }
  return out;
}

JsResult<ExternalBox*> get_external_box(napi_env env, napi_value value, const TypeId& type) {
  void* data = nullptr;
  napi_status status = api.napi_get_value_external(env, value, &data);
  if (status != napi_ok) return js_fail(status, "Failed to get external value");
  // Externals made by other code carry arbitrary data: only a pointer that this module handed out can
  // be read as a box, so the identity check compares against the boxes' known addresses first.
  auto* box = static_cast<ExternalBox*>(data);
  if (box == nullptr || !is_live_box(box) || box->type != type)
    return js_fail(napi_invalid_arg, "T on `get_value_external` is not the type of wrapped object");
  return box;
}

}  // namespace detail

// ---- Buffers -------------------------------------------------------------------------------------------

JsResult<napi_value> buffer_from(napi_env env, std::vector<uint8_t> bytes) {
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  napi_value out = nullptr;
  auto finalize = [](napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); };
  // A zero-length external buffer has no memory to take over; any pointer would do, but keep it valid.
  void* data = owned->empty() ? static_cast<void*>(owned) : owned->data();
  napi_status status = api.napi_create_external_buffer(env, owned->size(), data, finalize, owned, &out);
  if (status == napi_ok) return out;
  // The runtime refuses external buffers (or failed): copy, and free ours at once.
  void* copied = nullptr;
  status = api.napi_create_buffer_copy(env, owned->size(), owned->data(), &copied, &out);
  delete owned;
  if (status != napi_ok) return js_fail(status, "Failed to create a Buffer");
  return out;
}

// ---- Async work -----------------------------------------------------------------------------------------

namespace {

std::optional<std::string> compute_caught(AsyncTask& task);

// A task and the Promise it settles, as queue_task and start_thread_task carry them.
struct TaskState {
  std::unique_ptr<AsyncTask> task;
  napi_deferred deferred = nullptr;
  std::optional<std::string> error;  // set by the compute step
  napi_async_work work = nullptr;    // queue_task's pool work; unused by start_thread_task
};

// A TaskState holding `task`, with its Promise created into `promise`.
JsResult<std::unique_ptr<TaskState>> start_task_state(napi_env env, std::unique_ptr<AsyncTask> task,
                                                      napi_value& promise) {
  auto state = std::make_unique<TaskState>();
  state->task = std::move(task);
  napi_status status = api.napi_create_promise(env, &state->deferred, &promise);
  if (status != napi_ok) return js_fail(status, "Failed to create a Promise");
  return state;
}

// A task that could not be started: its Promise is rejected and the caller sees the same failure.
std::unexpected<JsError> reject_start(napi_env env, napi_deferred deferred, napi_status status,
                                      const char* message) {
  api.napi_reject_deferred(env, deferred, make_error(env, JsError{status, message}));
  return js_fail(status, message);
}

void execute_work(napi_env, void* data) {
  auto* state = static_cast<TaskState*>(data);
  state->error = compute_caught(*state->task);
}

// Settles the task's Promise: rejected with `error`, else resolved with the task's result.
void settle(napi_env env, napi_deferred deferred, AsyncTask& task, const std::optional<std::string>& error) {
  if (error) {
    api.napi_reject_deferred(env, deferred, make_error(env, JsError{napi_generic_failure, *error}));
    return;
  }
  JsResult<napi_value> value = js_fail(napi_generic_failure, "unknown failure");
  try {
    value = task.result(env);
  } catch (const std::exception& e) {
    value = js_fail(napi_generic_failure, e.what());
  }
  if (value) {
    api.napi_resolve_deferred(env, deferred, *value);
    return;
  }
  // A conversion that left an exception pending: reject with that exception instead.
  bool pending = false;
  napi_value reason = nullptr;
  if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      api.napi_get_and_clear_last_exception(env, &reason) == napi_ok) {
    api.napi_reject_deferred(env, deferred, reason);
  } else {
    api.napi_reject_deferred(env, deferred, make_error(env, JsError{napi_generic_failure, value.error().message}));
  }
}

// The compute step with C++ exceptions turned into error texts.
std::optional<std::string> compute_caught(AsyncTask& task) {
  try {
    return task.compute();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

void complete_work(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskState> state(static_cast<TaskState*>(data));
  if (status != napi_cancelled) settle(env, state->deferred, *state->task, state->error);
  api.napi_delete_async_work(env, state->work);
}

}  // namespace

JsResult<napi_value> queue_task(napi_env env, const char* name, std::unique_ptr<AsyncTask> task) {
  napi_value promise = nullptr;
  auto started = start_task_state(env, std::move(task), promise);
  if (!started) return std::unexpected(started.error());
  auto& state = *started;
  napi_status status = api.napi_create_async_work(env, nullptr, string(env, name), execute_work, complete_work,
                                                  state.get(), &state->work);
  if (status != napi_ok) return reject_start(env, state->deferred, status, "Failed to create async work");
  status = api.napi_queue_async_work(env, state->work);
  if (status != napi_ok) {
    api.napi_delete_async_work(env, state->work);
    return reject_start(env, state->deferred, status, "Failed to queue async work");
  }
  state.release();  // owned by the work until complete_work
  return promise;
}

// ---- Tasks on a thread of their own ----------------------------------------------------------------------

namespace {

// Whether the completion function still exists. Node deletes a thread-safe function when its
// environment ends, whoever still holds it; its finalizer clears `alive` under the lock first, and
// the task's thread calls it only under the lock while `alive` holds.
struct CompletionGuard {
  std::mutex mutex;
  bool alive = true;
};

void finalize_completion(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<CompletionGuard>> guard(static_cast<std::shared_ptr<CompletionGuard>*>(data));
  std::lock_guard lock((*guard)->mutex);
  (*guard)->alive = false;
}

// JavaScript thread; a null env when the environment ends with the completion still queued.
void complete_thread_task(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<TaskState> state(static_cast<TaskState*>(data));
  if (env == nullptr) return;
  settle(env, state->deferred, *state->task, state->error);
}

}  // namespace

JsResult<napi_value> start_thread_task(napi_env env, const char* name, std::unique_ptr<AsyncTask> task) {
  napi_value promise = nullptr;
  auto started = start_task_state(env, std::move(task), promise);
  if (!started) return std::unexpected(started.error());
  auto& state = *started;
  auto guard = std::make_shared<CompletionGuard>();
  auto* guard_for_finalizer = new std::shared_ptr<CompletionGuard>(guard);
  napi_threadsafe_function completion = nullptr;
  // No JavaScript function: complete_thread_task settles the Promise itself. One thread (the
  // task's) holds it; until that thread releases it, it keeps the event loop alive, as pool work
  // would.
  napi_status status = api.napi_create_threadsafe_function(env, nullptr, nullptr, string(env, name), 0, 1,
                                                           guard_for_finalizer, finalize_completion, nullptr,
                                                           complete_thread_task, &completion);
  if (status != napi_ok) {
    delete guard_for_finalizer;
    return reject_start(env, state->deferred, status, "Failed to create async work");
  }
  TaskState* running = state.get();
  try {
    std::thread([running, completion, guard] {
      std::unique_ptr<TaskState> owned(running);
      owned->error = compute_caught(*owned->task);
      std::lock_guard lock(guard->mutex);
      if (!guard->alive) return;  // the environment has ended: nobody is left to tell
      if (api.napi_call_threadsafe_function(completion, owned.get(), napi_tsfn_nonblocking) == napi_ok) {
        owned.release();  // complete_thread_task deletes it
      }
      api.napi_release_threadsafe_function(completion, napi_tsfn_release);
    }).detach();
  } catch (const std::system_error&) {
    api.napi_release_threadsafe_function(completion, napi_tsfn_release);
    return reject_start(env, state->deferred, napi_generic_failure, "Failed to queue async work");
  }
  state.release();  // owned by the thread from here on
  return promise;
}

// ---- Thread-safe functions --------------------------------------------------------------------------------

struct ProgressFunction::State {
  napi_threadsafe_function function = nullptr;
  // Cleared by the function's finalizer: Node deletes it when its environment ends, even while a
  // task still holds it.
  std::shared_ptr<CompletionGuard> guard = std::make_shared<CompletionGuard>();
  ~State() {
    std::lock_guard lock(guard->mutex);
    if (function && guard->alive) api.napi_release_threadsafe_function(function, napi_tsfn_release);
  }
};

namespace {
void call_progress(napi_env env, napi_value js_function, void*, void* data) {
  std::unique_ptr<uint32_t> value(static_cast<uint32_t*>(data));
  if (env == nullptr || js_function == nullptr) return;  // the function is being torn down
  napi_value argument = uint32(env, *value);
  napi_value ignored = nullptr;
  napi_status status = api.napi_call_function(env, undefined(env), js_function, 1, &argument, &ignored);
  if (status != napi_ok) {
    bool pending = false;
    napi_value exception = nullptr;
    if (api.napi_is_exception_pending(env, &pending) == napi_ok && pending &&
        api.napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      api.napi_fatal_exception(env, exception);
    }
  }
}
}  // namespace

JsResult<ProgressFunction> ProgressFunction::create(napi_env env, napi_value function, const char* name) {
  ProgressFunction out;
  out.state_ = std::make_shared<State>();
  auto* guard_for_finalizer = new std::shared_ptr<CompletionGuard>(out.state_->guard);
  napi_status status = api.napi_create_threadsafe_function(env, function, nullptr, string(env, name), 0, 1,
                                                           guard_for_finalizer, finalize_completion, nullptr,
                                                           call_progress, &out.state_->function);
  if (status != napi_ok) {
    delete guard_for_finalizer;
    out.state_->function = nullptr;
    return js_fail(status, "Failed to create the progress function");
  }
  return out;
}

void ProgressFunction::call(uint32_t value) const {
  if (!state_ || !state_->function) return;
  std::lock_guard lock(state_->guard->mutex);
  if (!state_->guard->alive) return;
  auto* data = new uint32_t(value);
  if (api.napi_call_threadsafe_function(state_->function, data, napi_tsfn_nonblocking) != napi_ok) delete data;
}

}  // namespace platform::napi
