#pragma once
// EGL: the process's devices, their displays and the surfaceless OpenGL 4.5 core contexts that
// back gpu::Device. Kept apart from the GL backend: nothing here issues GL calls, and the backend
// sees only these opaque handles.
//
// Thread-safety: every function may be called from any thread; make_current binds the context to
// the calling thread.

#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace gpu::egl {

struct Adapter {
  void* device = nullptr;  // EGLDeviceEXT
  AdapterKind kind = AdapterKind::software;
  std::string name;
};

// The EGL devices, hardware first; enumerated once per process.
const std::vector<Adapter>& adapters();

struct Context {
  void* display = nullptr;  // EGLDisplay, initialised once per adapter and never terminated
  void* context = nullptr;  // EGLContext
};

// Creates an OpenGL 4.5 core context (no config, no surface) on the adapter's display.
platform::Result<Context> create_context(const Adapter& adapter);
// Makes the context current on the calling thread (no surface); false when EGL refuses.
bool make_current(const Context& context);
// Whether the context is the calling thread's current one.
bool is_current(const Context& context);
// Unbinds the context from the calling thread when it is current there.
void release_current(const Context& context);
// Destroys the context (EGL defers it while another thread still has it current).
void destroy(const Context& context);

// "EGL_BAD_MATCH" and so on.
std::string error_name(int egl_error);

}  // namespace gpu::egl
