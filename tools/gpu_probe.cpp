// Prints what probeBackend would answer ("hardware", "cpu" or "none") followed by the renderer of
// the device a view or an export would get, e.g. "cpu (llvmpipe (LLVM 15.0.6, 256 bits))". The
// fallback line, when the adapter is not usable, goes to standard error as the views print it.

#include <cstdio>

#include "compositor/src/frame/core/gpu_device.hpp"

int main() {
  const skylume::BackendKind kind = skylume::probe_backend_once();
  const std::string_view name = skylume::backend_kind_name(kind);
  auto device = skylume::create_device_with_fallback();
  if (!device) {
    std::printf("%.*s\n", int(name.size()), name.data());
    std::fprintf(stderr, "%s\n", device.error().text().c_str());
    return 1;
  }
  std::printf("%.*s (%s)\n", int(name.size()), name.data(), device->device.info().renderer.c_str());
  return 0;
}
