#include "atempo_reference.hpp"

#include <string>

#include "compositor/src/export/avfilter_library.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace tempo_test {

skylume::PlanarAudio atempo(const skylume::PlanarAudio& slice, double speed) {
  skylume::PlanarAudio out(2);
  const auto& library = skylume::avfilter_library();
  if (!library.has_value()) return out;
  const skylume::AvfilterLibrary& f = *library;
  AVFilterGraph* graph = f.avfilter_graph_alloc();
  const auto add = [&](const char* filter, const char* name, const std::string& args) {
    AVFilterContext* c = f.avfilter_graph_alloc_filter(graph, f.avfilter_get_by_name(filter), name);
    if (c != nullptr && f.avfilter_init_str(c, args.empty() ? nullptr : args.c_str()) < 0) return static_cast<AVFilterContext*>(nullptr);
    return c;
  };
  AVFilterContext* source = add("abuffer", "in", "sample_rate=48000:sample_fmt=fltp:channel_layout=stereo:time_base=1/48000");
  AVFilterContext* last = source;
  double left = speed;
  for (int k = 0; left < 0.999 || left > 1.001; ++k) {
    const double step = left < 0.5 ? 0.5 : left > 2.0 ? 2.0 : left;
    left /= step;
    AVFilterContext* t = add("atempo", ("tempo" + std::to_string(k)).c_str(), "tempo=" + std::to_string(step));
    if (t == nullptr || f.avfilter_link(last, 0, t, 0) < 0) return out;
    last = t;
  }
  AVFilterContext* format = add("aformat", "format", "sample_fmts=fltp");
  AVFilterContext* sink = add("abuffersink", "out", "");
  if (source == nullptr || format == nullptr || sink == nullptr || f.avfilter_link(last, 0, format, 0) < 0 ||
      f.avfilter_link(format, 0, sink, 0) < 0 || f.avfilter_graph_config(graph, nullptr) < 0) {
    f.avfilter_graph_free(&graph);
    return out;
  }
  const auto drain = [&] {
    AVFrame* frame = av_frame_alloc();
    while (f.av_buffersink_get_frame(sink, frame) >= 0) {
      for (int c = 0; c < 2; ++c) {
        const float* p = reinterpret_cast<const float*>(frame->extended_data[c]);
        out[static_cast<std::size_t>(c)].insert(out[static_cast<std::size_t>(c)].end(), p, p + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
    av_frame_free(&frame);
  };
  const std::size_t n = slice[0].size();
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < n; at += kBlock) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48000;
    av_channel_layout_default(&frame->ch_layout, 2);
    frame->nb_samples = static_cast<int>(std::min(kBlock, n - at));
    frame->pts = static_cast<std::int64_t>(at);
    if (av_frame_get_buffer(frame, 0) < 0) {
      av_frame_free(&frame);
      break;
    }
    for (int c = 0; c < 2; ++c) {
      float* p = reinterpret_cast<float*>(frame->extended_data[c]);
      for (int i = 0; i < frame->nb_samples; ++i) p[i] = slice[static_cast<std::size_t>(c)][at + static_cast<std::size_t>(i)];
    }
    const int added = f.av_buffersrc_add_frame(source, frame);
    av_frame_free(&frame);
    if (added < 0) break;
    drain();
  }
  if (f.av_buffersrc_add_frame(source, nullptr) >= 0) drain();
  f.avfilter_graph_free(&graph);
  return out;
}

}  // namespace tempo_test
