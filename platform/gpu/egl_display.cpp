#include "platform/gpu/egl_display.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>
#include <map>
#include <mutex>

namespace gpu::egl {
namespace {

bool has_extension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const std::size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

platform::Error egl_error(const char* step) {
  return make_error(std::string(step) + ": " + error_name(eglGetError()), hr::unsupported);
}

// One initialised display per EGL device, for the life of the process.
std::mutex g_display_mutex;
std::map<void*, EGLDisplay> g_displays;

platform::Result<EGLDisplay> display_of(const Adapter& adapter) {
  std::lock_guard lock(g_display_mutex);
  auto found = g_displays.find(adapter.device);
  if (found != g_displays.end()) return found->second;
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, adapter.device, nullptr);
  if (display == EGL_NO_DISPLAY) return std::unexpected(egl_error("eglGetPlatformDisplay"));
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return std::unexpected(egl_error("eglInitialize"));
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_no_config_context") &&
      !has_extension(extensions, "EGL_MESA_configless_context")) {
    return std::unexpected(make_error("EGL display without configless contexts", hr::unsupported));
  }
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context")) {
    return std::unexpected(make_error("EGL display without surfaceless contexts", hr::unsupported));
  }
  g_displays.emplace(adapter.device, display);
  return display;
}

}  // namespace

std::string error_name(int code) {
  switch (code) {
#define CASE(x) \
  case x:       \
    return #x;
    CASE(EGL_SUCCESS)
    CASE(EGL_NOT_INITIALIZED)
    CASE(EGL_BAD_ACCESS)
    CASE(EGL_BAD_ALLOC)
    CASE(EGL_BAD_ATTRIBUTE)
    CASE(EGL_BAD_CONFIG)
    CASE(EGL_BAD_CONTEXT)
    CASE(EGL_BAD_CURRENT_SURFACE)
    CASE(EGL_BAD_DISPLAY)
    CASE(EGL_BAD_MATCH)
    CASE(EGL_BAD_NATIVE_PIXMAP)
    CASE(EGL_BAD_NATIVE_WINDOW)
    CASE(EGL_BAD_PARAMETER)
    CASE(EGL_BAD_SURFACE)
    CASE(EGL_CONTEXT_LOST)
#undef CASE
    default: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "EGL error 0x%04X", static_cast<unsigned>(code));
      return buffer;
    }
  }
}

const std::vector<Adapter>& adapters() {
  static const std::vector<Adapter> list = [] {
    std::vector<Adapter> hardware, software;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client, "EGL_EXT_device_enumeration") ||
        !has_extension(client, "EGL_EXT_platform_device")) {
      return hardware;
    }
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_devices == nullptr || query_string == nullptr) return hardware;
    EGLint count = 0;
    if (!query_devices(0, nullptr, &count) || count <= 0) return hardware;
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!query_devices(count, devices.data(), &count)) return hardware;
    devices.resize(static_cast<std::size_t>(count));
    for (EGLDeviceEXT device : devices) {
      const char* extensions = query_string(device, EGL_EXTENSIONS);
      Adapter adapter;
      adapter.device = device;
      if (has_extension(extensions, "EGL_MESA_device_software")) {
        adapter.kind = AdapterKind::software;
        adapter.name = "software";
        software.push_back(adapter);
      } else {
        adapter.kind = AdapterKind::hardware;
        const char* node = nullptr;
        if (has_extension(extensions, "EGL_EXT_device_drm_render_node")) {
          node = query_string(device, EGL_DRM_RENDER_NODE_FILE_EXT);
        }
        if (node == nullptr && has_extension(extensions, "EGL_EXT_device_drm")) {
          node = query_string(device, EGL_DRM_DEVICE_FILE_EXT);
        }
        adapter.name = node != nullptr ? node : "hardware";
        hardware.push_back(adapter);
      }
    }
    hardware.insert(hardware.end(), software.begin(), software.end());
    return hardware;
  }();
  return list;
}

platform::Result<Context> create_context(const Adapter& adapter) {
  auto display = display_of(adapter);
  if (!display) return std::unexpected(display.error());
  if (!eglBindAPI(EGL_OPENGL_API)) return std::unexpected(egl_error("eglBindAPI"));
  const EGLint attributes[] = {
      EGL_CONTEXT_MAJOR_VERSION, 4,
      EGL_CONTEXT_MINOR_VERSION, 5,
      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
      EGL_NONE,
  };
  EGLContext context = eglCreateContext(*display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::unexpected(egl_error("eglCreateContext"));
  return Context{*display, context};
}

bool make_current(const Context& c) {
  return eglMakeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, c.context) == EGL_TRUE;
}

bool is_current(const Context& c) { return eglGetCurrentContext() == c.context; }

void release_current(const Context& c) {
  if (is_current(c)) eglMakeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void destroy(const Context& c) {
  if (c.context != nullptr) eglDestroyContext(c.display, c.context);
}

}  // namespace gpu::egl
