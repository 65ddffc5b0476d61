#pragma once
// The Node-API binding layer: function registration, argument conversion into typed values and
// records with field-named errors, errors thrown or rejected with a status-name code, Promises from
// async work, thread-safe functions, type-tagged externals and Buffers over native memory.
//
// Thread-safety: everything here runs on the JavaScript thread, except where a function says so.
// No C++ exception may cross into Node: every callback made with `make_function` catches them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace platform::napi {

// A failure on its way to JavaScript: the Node-API status whose name becomes the Error's `code`, and
// the message.
struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
};

template <typename T>
using JsResult = std::expected<T, JsError>;

inline std::unexpected<JsError> js_fail(napi_status status, std::string message) {
  return std::unexpected<JsError>(JsError{status, std::move(message)});
}

// "InvalidArg", "NumberExpected", ... ; "Unknown" for a number the list does not name.
std::string_view status_name(napi_status status);

// Throws `error` into the environment as an Error whose code is the status name. A
// "PendingException" status throws nothing more; any other failure that finds an exception already
// pending throws that exception again instead of a new Error.
void throw_error(napi_env env, const JsError& error);

// A new Error value (code = status name, message) for rejecting a Promise.
napi_value make_error(napi_env env, const JsError& error);

// Value constructors. They do not fail in practice; a failure yields `undefined`.
napi_value undefined(napi_env env);
napi_value null(napi_env env);
napi_value boolean(napi_env env, bool value);
napi_value int32(napi_env env, int32_t value);
napi_value uint32(napi_env env, uint32_t value);
napi_value number(napi_env env, double value);
napi_value string(napi_env env, std::string_view value);

// The arguments of one call: always exactly `count` values, missing trailing ones `undefined`.
JsResult<std::vector<napi_value>> get_args(napi_env env, napi_callback_info info, size_t count);

// Value conversions with Node-API's rules (truncation, low 32 bits, NaN -> 0 for integers). A value of
// the wrong type fails with the status Node-API returned and a message naming both types.
JsResult<int32_t> to_int32(napi_env env, napi_value value);
JsResult<uint32_t> to_uint32(napi_env env, napi_value value);
JsResult<double> to_double(napi_env env, napi_value value);
JsResult<bool> to_bool(napi_env env, napi_value value);
JsResult<std::string> to_string(napi_env env, napi_value value);
// A string that names a file: as to_string, but a string holding a NUL character fails with
// "InvalidArg" and kPathWithNul. The C side would stop at the NUL and name another file
// ("keep.png\0.mp4" would write keep.png), so such a path is refused before anything is opened.
JsResult<std::string> to_path(napi_env env, napi_value value);
inline constexpr const char* kPathWithNul = "Path holds a NUL character";

// `undefined` or `null`.
JsResult<bool> is_nullish(napi_env env, napi_value value);

// An optional argument: absent when undefined or null, else converted.
template <typename T, typename Convert>
JsResult<std::optional<T>> optional_arg(napi_env env, napi_value value, Convert convert) {
  auto nullish = is_nullish(env, value);
  if (!nullish) return std::unexpected(nullish.error());
  if (*nullish) return std::optional<T>{};
  auto converted = convert(env, value);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(std::move(*converted));
}

// Reads a plain object's properties one by one, in the order the caller asks for them; the first
// failure is kept and every later read is skipped. Errors name the record and the key:
// "Missing field `height`", "<conversion message> on SkylumeRect.height".
class RecordReader {
public:
  RecordReader(napi_env env, napi_value object, std::string record_name)
      : env_(env), object_(object), record_(std::move(record_name)) {}

  template <typename T, typename Convert>
  T required(const char* key, Convert convert, T fallback = T{}) {
    auto value = property(key);
    if (!value) return fallback;
    if (!*value) {
      fail(JsError{napi_invalid_arg, std::string("Missing field `") + key + "`"});
      return fallback;
    }
    return convert_or(key, **value, convert, fallback);
  }

  template <typename T, typename Convert>
  std::optional<T> optional(const char* key, Convert convert) {
    auto value = property(key);
    if (!value || !*value) return std::nullopt;
    auto converted = convert(env_, **value);
    if (!converted) {
      fail_on(key, converted.error());
      return std::nullopt;
    }
    return std::optional<T>(std::move(*converted));
  }

  // The first failure, if any.
  const std::optional<JsError>& error() const { return error_; }
  // Adds " on Record.key" to a failure of that key's conversion and keeps it.
  void fail_on(const char* key, JsError error);

private:
  // nullopt: failed (or an earlier failure); engaged nullopt value: absent (undefined).
  std::optional<std::optional<napi_value>> property(const char* key);
  void fail(JsError error) {
    if (!error_) error_ = std::move(error);
  }
  template <typename T, typename Convert>
  T convert_or(const char* key, napi_value value, Convert convert, T fallback) {
    auto converted = convert(env_, value);
    if (!converted) {
      fail_on(key, converted.error());
      return fallback;
    }
    return std::move(*converted);
  }

  napi_env env_;
  napi_value object_;
  std::string record_;
  std::optional<JsError> error_;
};

// Array arguments: "Given napi value is not an array" unless `napi_is_array`.
JsResult<std::vector<napi_value>> array_elements(napi_env env, napi_value value);

// A JavaScript function (no data) with that name.
JsResult<napi_value> make_function(napi_env env, const char* name, napi_callback function);
// Calls `body` and translates its outcome for Node: a value is returned, a JsError is thrown, and a
// C++ exception escaping it is thrown as a "GenericFailure" Error with its what().
napi_value run_callback(napi_env env, const std::function<JsResult<napi_value>()>& body);

// ---- Externals with a type identity --------------------------------------------------------------

// A 128-bit identity that only one kind of external carries.
using TypeId = std::array<uint64_t, 2>;

// Wraps a counted reference into an external value; the finalizer releases it.
template <typename T>
JsResult<napi_value> make_external(napi_env env, const TypeId& type, std::shared_ptr<T> object,
                                   const char* failure_message);
// The counted reference behind an external of that identity. Not an external: Node-API's status and
// "Failed to get external value"; another identity: "InvalidArg" and
// "T on `get_value_external` is not the type of wrapped object".
template <typename T>
JsResult<std::shared_ptr<T>> get_external(napi_env env, napi_value value, const TypeId& type);

// ---- Buffers -------------------------------------------------------------------------------------

// A Buffer that takes over `bytes` (no copy); when the runtime refuses external buffers, a copy is
// made and the bytes are freed at once.
JsResult<napi_value> buffer_from(napi_env env, std::vector<uint8_t> bytes);

// ---- Async work with a Promise -------------------------------------------------------------------

// A task's compute step runs on a Node worker thread and returns either the bytes of its result
// (kept by the task) or an error text; its completion step runs on the JavaScript thread and turns
// the kept result into a value.
struct AsyncTask {
  virtual ~AsyncTask() = default;
  // Worker thread. Touches only the task's own members. Returns an error text on failure.
  virtual std::optional<std::string> compute() = 0;
  // JavaScript thread, after a successful compute.
  virtual JsResult<napi_value> result(napi_env env) = 0;
};

// Creates the Promise and the async work, queues it and returns the Promise. The task is owned by
// the work from here on and released after its completion. Rejections carry code "GenericFailure".
JsResult<napi_value> queue_task(napi_env env, const char* name, std::unique_ptr<AsyncTask> task);

// As queue_task, but the compute step runs on a thread of its own instead of Node's thread pool, and
// the completion comes back through a thread-safe function. Node lets an environment's cleanup hooks
// run (worker.terminate(), the end of the process) only once the environment's pool work has ended,
// so work that those hooks must stop cannot be pool work. When the environment ends first, the
// Promise is never settled and the task is released on its thread.
JsResult<napi_value> start_thread_task(napi_env env, const char* name, std::unique_ptr<AsyncTask> task);

// ---- Thread-safe functions -------------------------------------------------------------------------

// A JavaScript function callable from any thread with one unsigned 32-bit value. Calls are queued
// without blocking; the function runs on the JavaScript thread with `undefined` as `this`; an
// exception it throws goes to Node's uncaught-exception handling. Released when the last copy goes.
class ProgressFunction {
public:
  static JsResult<ProgressFunction> create(napi_env env, napi_value function, const char* name);
  ProgressFunction() = default;
  // Any thread.
  void call(uint32_t value) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Implementation of the templates ---------------------------------------------------------------

namespace detail {
struct ExternalBox {
  TypeId type;
  std::shared_ptr<void> object;
};
JsResult<napi_value> make_external_box(napi_env env, ExternalBox* box, const char* failure_message);
JsResult<ExternalBox*> get_external_box(napi_env env, napi_value value, const TypeId& type);
}  // namespace detail

template <typename T>
JsResult<napi_value> make_external(napi_env env, const TypeId& type, std::shared_ptr<T> object,
                                   const char* failure_message) {
  return detail::make_external_box(env, new detail::ExternalBox{type, std::move(object)},
                                   failure_message);
}

template <typename T>
JsResult<std::shared_ptr<T>> get_external(napi_env env, napi_value value, const TypeId& type) {
  auto box = detail::get_external_box(env, value, type);
  if (!box) return std::unexpected(box.error());
  return std::static_pointer_cast<T>((*box)->object);
}

}  // namespace platform::napi
