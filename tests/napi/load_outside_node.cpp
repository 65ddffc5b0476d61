// Loads a Node-API module into a process that is not Node and calls its entry: the first Node-API
// call must end the process with the substitute's message.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  using Entry = void* (*)(void*, void*);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "napi_register_module_v1"));
  if (!entry) return 4;
  entry(nullptr, nullptr);
  std::puts("module entry returned");
  return 0;
}
