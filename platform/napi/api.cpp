#include "api.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform::napi {
namespace {

[[noreturn]] void symbol_missing() {
  std::fputs("Node-API symbol has not been loaded\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// One substitute per function type: same signature as the real function, ends the process.
template <typename F>
struct Substitute;
template <typename R, typename... A>
struct Substitute<R (*)(A...)> {
  static R call(A...) { symbol_missing(); }
};

int g_loaded = 0;

}  // namespace

Api api = {
#define SKYLUME_NAPI_SUBSTITUTE(name) &Substitute<decltype(&::name)>::call,
    SKYLUME_NAPI_FUNCTIONS(SKYLUME_NAPI_SUBSTITUTE)
#undef SKYLUME_NAPI_SUBSTITUTE
};

void load_api() {
  int loaded = 0;
#define SKYLUME_NAPI_LOOKUP(name)                                                                  \
  if (void* symbol = dlsym(RTLD_DEFAULT, #name)) {                                                 \
    api.name = reinterpret_cast<decltype(&::name)>(symbol);                                        \
    ++loaded;                                                                                      \
  }
  SKYLUME_NAPI_FUNCTIONS(SKYLUME_NAPI_LOOKUP)
#undef SKYLUME_NAPI_LOOKUP
  g_loaded = loaded;
}

int loaded_function_count() { return g_loaded; }

namespace {
// Filled as soon as the library is loaded, before the host calls the module entry.
[[gnu::constructor]] void load_api_at_load() { load_api(); }
}  // namespace

}  // namespace platform::napi
