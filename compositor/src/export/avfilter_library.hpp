#pragma once
// libavfilter, reached at run time. Nothing links it: the library and the ~50 libraries Debian's build
// of it pulls in would cost every process that loads the engine about 40 ms of dynamic loading. (The
// export's tempo change, which used it, now stretches by its own WSOLA and never opens it.) It is
// opened with dlopen the first time a caller asks, by
// the soname the headers were built against ("libavfilter.so." + LIBAVFILTER_VERSION_MAJOR), and
// never closed.
//
// The table holds one typed pointer per function the engine calls, typed with decltype of the
// header's own declaration, so a signature that differs from the headers fails to compile. A load
// succeeds only when every entry resolved and the library reports the major version the headers
// carry (its structures' layout depends on it).
//
// Failure is a value (the library or one of its symbols missing, or a foreign major version), with
// dlerror's text where the loader gave one; nothing here prints.
// Thread-safety: `avfilter_library` may be called from any thread; the first call loads, concurrent
// first calls wait for it, and every later call returns the same result. The table's functions
// follow libavfilter's own rules (one graph is used by one thread at a time).

#include <cstdint>  // UINT64_C and friends, which FFmpeg's headers expect in C++
#include <string>

#include "platform/error/error.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace skylume {

// The libavfilter functions the engine calls, named as libavfilter names them.
struct AvfilterLibrary {
  decltype(&::avfilter_version) avfilter_version = nullptr;
  decltype(&::avfilter_get_by_name) avfilter_get_by_name = nullptr;
  decltype(&::avfilter_graph_alloc) avfilter_graph_alloc = nullptr;
  decltype(&::avfilter_graph_alloc_filter) avfilter_graph_alloc_filter = nullptr;
  decltype(&::avfilter_init_str) avfilter_init_str = nullptr;
  decltype(&::avfilter_link) avfilter_link = nullptr;
  decltype(&::avfilter_graph_config) avfilter_graph_config = nullptr;
  decltype(&::avfilter_graph_free) avfilter_graph_free = nullptr;
  decltype(&::av_buffersrc_add_frame) av_buffersrc_add_frame = nullptr;
  decltype(&::av_buffersink_get_frame) av_buffersink_get_frame = nullptr;
};

// "libavfilter.so.<major of the headers>".
std::string avfilter_soname();

// The process's libavfilter: loaded from `avfilter_soname()` on the first call, the same result (a
// table or the reason there is none) on every call after it.
const platform::Result<AvfilterLibrary>& avfilter_library();

// Opens `soname` (a soname or a path, as dlopen takes it) with RTLD_NOW | RTLD_LOCAL and resolves the
// table from it. Each call opens anew; the handle is never closed, also after a failure (unloading a
// library that started its dependencies is not safe). `avfilter_library` is this with the real
// soname, once; tests name other libraries.
platform::Result<AvfilterLibrary> load_avfilter_library(const std::string& soname);

}  // namespace skylume
