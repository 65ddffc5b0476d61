// libavfilter opened on first use and its functions resolved into a typed table.
#include "compositor/src/export/avfilter_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace skylume {

namespace {

// dlerror's text, or `fallback` when the loader left none.
std::string loader_error(const char* fallback) {
  const char* why = ::dlerror();
  return why != nullptr ? why : fallback;
}

// Resolves `name` into `entry`; false (with the reason in `error`) when the library lacks it.
template <typename Function>
bool resolve(void* handle, const char* name, Function& entry, std::string& error) {
  ::dlerror();  // clears an older message, so the one read below is this lookup's
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    error = fmt::format("symbole {} absent : {}", name, loader_error("adresse nulle"));
    return false;
  }
  entry = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

std::string avfilter_soname() { return fmt::format("libavfilter.so.{}", LIBAVFILTER_VERSION_MAJOR); }

platform::Result<AvfilterLibrary> load_avfilter_library(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return platform::fail(fmt::format("{} introuvable : {}", soname, loader_error("dlopen a échoué")));

  AvfilterLibrary lib;
  std::string error;
  const bool resolved =
      resolve(handle, "avfilter_version", lib.avfilter_version, error) &&
      resolve(handle, "avfilter_get_by_name", lib.avfilter_get_by_name, error) &&
      resolve(handle, "avfilter_graph_alloc", lib.avfilter_graph_alloc, error) &&
      resolve(handle, "avfilter_graph_alloc_filter", lib.avfilter_graph_alloc_filter, error) &&
      resolve(handle, "avfilter_init_str", lib.avfilter_init_str, error) &&
      resolve(handle, "avfilter_link", lib.avfilter_link, error) &&
      resolve(handle, "avfilter_graph_config", lib.avfilter_graph_config, error) &&
      resolve(handle, "avfilter_graph_free", lib.avfilter_graph_free, error) &&
      resolve(handle, "av_buffersrc_add_frame", lib.av_buffersrc_add_frame, error) &&
      resolve(handle, "av_buffersink_get_frame", lib.av_buffersink_get_frame, error);
  if (!resolved) return platform::fail(fmt::format("{} inutilisable : {}", soname, error));

  // Structures such as AVFilterContext and AVFilterLink change layout between major versions.
  const unsigned major = AV_VERSION_MAJOR(lib.avfilter_version());
  if (major != LIBAVFILTER_VERSION_MAJOR)
    return platform::fail(fmt::format("{} inutilisable : version majeure {}, {} attendue", soname, major,
                                      LIBAVFILTER_VERSION_MAJOR));
  return lib;
}

const platform::Result<AvfilterLibrary>& avfilter_library() {
  static const platform::Result<AvfilterLibrary> library = load_avfilter_library(avfilter_soname());
  return library;
}

}  // namespace skylume
