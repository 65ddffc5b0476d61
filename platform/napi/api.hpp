#pragma once
// The Node-API functions this module calls, found by name in the host process.
//
// The library links no Node-API symbol: every function is reached through the table `api`, filled
// when the library is loaded by looking each name up in the process that loaded it. A name that the
// host does not offer stays bound to a substitute that ends the process with
// "Node-API symbol has not been loaded"; loading itself never fails.
//
// node_api.h is included for its types only; calling a Node-API function directly would bring back
// an undefined reference (the build checks that the module has none).

#include <node_api.h>

#define SKYLUME_NAPI_FUNCTIONS(X)                                                                  \
  X(napi_create_function)                                                                          \
  X(napi_set_named_property)                                                                       \
  X(napi_get_named_property)                                                                       \
  X(napi_get_cb_info)                                                                              \
  X(napi_typeof)                                                                                   \
  X(napi_get_value_int32)                                                                          \
  X(napi_get_value_uint32)                                                                         \
  X(napi_get_value_double)                                                                         \
  X(napi_get_value_bool)                                                                           \
  X(napi_get_value_string_utf8)                                                                    \
  X(napi_create_int32)                                                                             \
  X(napi_create_uint32)                                                                            \
  X(napi_create_double)                                                                            \
  X(napi_create_string_utf8)                                                                       \
  X(napi_get_boolean)                                                                              \
  X(napi_get_null)                                                                                 \
  X(napi_get_undefined)                                                                            \
  X(napi_get_global)                                                                               \
  X(napi_create_object)                                                                            \
  X(napi_create_array_with_length)                                                                 \
  X(napi_set_element)                                                                              \
  X(napi_get_element)                                                                              \
  X(napi_is_array)                                                                                 \
  X(napi_get_array_length)                                                                         \
  X(napi_create_error)                                                                             \
  X(napi_throw)                                                                                    \
  X(napi_is_exception_pending)                                                                     \
  X(napi_get_and_clear_last_exception)                                                             \
  X(napi_fatal_exception)                                                                          \
  X(napi_call_function)                                                                            \
  X(napi_create_external)                                                                          \
  X(napi_get_value_external)                                                                       \
  X(napi_create_external_buffer)                                                                   \
  X(napi_create_buffer_copy)                                                                       \
  X(napi_get_buffer_info)                                                                          \
  X(napi_create_reference)                                                                         \
  X(napi_delete_reference)                                                                         \
  X(napi_create_promise)                                                                           \
  X(napi_resolve_deferred)                                                                         \
  X(napi_reject_deferred)                                                                          \
  X(napi_create_async_work)                                                                        \
  X(napi_queue_async_work)                                                                         \
  X(napi_delete_async_work)                                                                        \
  X(napi_create_threadsafe_function)                                                               \
  X(napi_call_threadsafe_function)                                                                 \
  X(napi_release_threadsafe_function)                                                              \
  X(napi_set_instance_data)                                                                        \
  X(napi_get_instance_data)                                                                        \
  X(napi_add_env_cleanup_hook)

namespace platform::napi {

struct Api {
#define SKYLUME_NAPI_FIELD(name) decltype(&::name) name;
  SKYLUME_NAPI_FUNCTIONS(SKYLUME_NAPI_FIELD)
#undef SKYLUME_NAPI_FIELD
};

// The table. Every entry is callable at all times: a substitute until (and unless) the name is found.
extern Api api;

// Looks every name up in the host process. Runs once when the library is loaded; safe to call again.
void load_api();

// How many of the names the host offered at the last load_api().
int loaded_function_count();

}  // namespace platform::napi
