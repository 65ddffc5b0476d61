#include "compositor/src/export/export_destination.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "compositor/src/export/gif_output.hpp"
#include "compositor/src/export/output_file.hpp"
#include "compositor/src/media/partial_file.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace skylume {

namespace {

struct ContainerEntry {
  std::string_view extension;
  std::string_view muxer;
};

// The containers of the video export. .m4v takes the MP4 muxer: FFmpeg's default for that name
// cannot hold HEVC.
constexpr std::array<ContainerEntry, 4> kContainers{{
    {".mp4", "mp4"},
    {".mov", "mov"},
    {".m4v", "mp4"},
    {".mkv", "matroska"},
}};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string_view video_muxer_for(std::string_view destination) {
  const std::size_t slash = destination.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  for (const ContainerEntry& entry : kContainers) {
    // The extension must follow a name: ".mp4" alone is a hidden file without one.
    if (name.size() > entry.extension.size() &&
        same_ignoring_case(name.substr(name.size() - entry.extension.size()), entry.extension)) {
      return entry.muxer;
    }
  }
  return {};
}

platform::Result<const AVOutputFormat*> check_video_destination(const std::string& destination,
                                                                std::span<const std::string> inputs) {
  const std::string_view muxer = video_muxer_for(destination);
  const AVOutputFormat* format = muxer.empty() ? nullptr : av_guess_format(std::string(muxer).c_str(), nullptr, nullptr);
  if (!format) {
    return platform::fail(fmt::format("la destination {} doit se terminer par .mp4, .mov, .m4v ou .mkv", destination));
  }
  if (const auto node = special_node(destination)) {
    return platform::fail(fmt::format("la destination {} n'est pas un fichier ordinaire ({}) — choisir un autre fichier",
                                      destination, node->french));
  }
  if (auto same = output_matching_input(destination, inputs)) {
    return platform::fail(
        fmt::format("la destination {} est une entrée de l'export ({}) — choisir un autre fichier", destination, *same));
  }
  return format;
}

platform::Result<void> check_gif_destination(const std::string& destination, std::span<const std::string> inputs) {
  // The file the export will replace: "new/../rec.mp4" names rec.mp4 although "new" does not exist.
  // A folder that cannot be read is reported when the export makes it.
  const auto planned = gif::planned_destination(destination);
  const std::string target = planned ? planned->string() : destination;
  if (const auto node = special_node(target)) {
    return platform::fail(fmt::format("GIF destination {} is not a regular file ({})", destination, node->english));
  }
  if (auto same = output_matching_input(target, inputs)) {
    return platform::fail(fmt::format("GIF destination {} is one of the export's inputs ({})", destination, *same));
  }
  return {};
}

}  // namespace skylume
