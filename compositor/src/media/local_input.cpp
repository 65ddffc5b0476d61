#include "compositor/src/media/local_input.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace skylume {

int open_local_input(AVFormatContext** ctx, const std::string& path) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  const int status = avformat_open_input(ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return status;
}

}  // namespace skylume
