// A library that offers every libavfilter function the engine resolves, but reports the next major
// version: the loader must refuse it, and the tempo change must then stretch without it. Tests open
// it by its path, or under libavfilter's soname through LD_LIBRARY_PATH. Nothing in it is ever
// called beyond avfilter_version.
#include <cstdint>  // UINT64_C and friends, which FFmpeg's headers expect in C++

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#define STAND_IN extern "C" __attribute__((visibility("default")))

STAND_IN unsigned avfilter_version(void) { return AV_VERSION_INT(LIBAVFILTER_VERSION_MAJOR + 1, 0, 0); }
STAND_IN const AVFilter* avfilter_get_by_name(const char*) { return nullptr; }
STAND_IN AVFilterGraph* avfilter_graph_alloc(void) { return nullptr; }
STAND_IN AVFilterContext* avfilter_graph_alloc_filter(AVFilterGraph*, const AVFilter*, const char*) {
  return nullptr;
}
STAND_IN int avfilter_init_str(AVFilterContext*, const char*) { return -1; }
STAND_IN int avfilter_link(AVFilterContext*, unsigned, AVFilterContext*, unsigned) { return -1; }
STAND_IN int avfilter_graph_config(AVFilterGraph*, void*) { return -1; }
STAND_IN void avfilter_graph_free(AVFilterGraph**) {}
STAND_IN int av_buffersrc_add_frame(AVFilterContext*, AVFrame*) { return -1; }
STAND_IN int av_buffersink_get_frame(AVFilterContext*, AVFrame*) { return -1; }
