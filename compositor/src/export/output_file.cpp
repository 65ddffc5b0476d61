#include "compositor/src/export/output_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "compositor/src/media/av_check.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace skylume {

std::optional<std::string> output_matching_input(const std::string& output,
                                                 std::span<const std::string> inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return std::nullopt;  // nothing there yet: no input either
  for (const std::string& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return input;
    }
  }
  return std::nullopt;
}

platform::Result<OutputFile> OutputFile::create(const std::string& destination, std::shared_ptr<LivePartials> live) {
  auto file = create_video_partial(destination, std::move(live));
  if (!file) {
    // Named the way an unreadable recording is: a host running several exports can tell which failed.
    return platform::fail(std::move(av_check(AVERROR(file.error().errnum), "avio_open").error())
                              .context(fmt::format("destination \"{}\"", destination)));
  }
  auto io = DescriptorWriteIo::create(file->fd());
  if (!io) return platform::fail(std::move(io.error()));
  return OutputFile(destination, std::move(*file), std::move(*io));
}

platform::Result<void> OutputFile::commit() {
  if (auto r = av_check(io_.flush(), "avio_flush"); !r) return r;
  auto published = file_.publish(destination_);
  if (published) return {};
  const PartialFileError& e = published.error();
  if (e.replaced) {
    return platform::fail(fmt::format("{}: le fichier temporaire {} a été remplacé", e.step, file_.path()));
  }
  return platform::fail(fmt::format("{}: {}", e.step, std::strerror(e.errnum)));
}

}  // namespace skylume
