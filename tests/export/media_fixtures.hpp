#pragma once
// Media fixtures for the export tests, made at test time with ffmpeg's lavfi sources in a temporary
// directory that is removed when the process ends.

#include <filesystem>
#include <string>
#include <vector>

namespace export_test {

// The process-wide temporary directory (created on first use).
const std::filesystem::path& temp_dir();

// Runs a program (argv[0] looked up on PATH) and returns its exit status; standard output is
// appended to *out when given, standard error is discarded.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs `ffmpeg -nostdin -y -loglevel error <args...>`; fails the current test on a non-zero status.
void ffmpeg(const std::vector<std::string>& args);

// A media fixture kept in the build tree (EXPORT_FIXTURE_DIR) and shared by the test processes:
// `ffmpeg <args...> <output>` runs only when no file made by these very arguments exists yet (the
// file name carries a hash of them). The file is written under a private name and renamed into
// place, so that concurrent processes never read a half-written fixture.
std::filesystem::path cached_media(const std::string& stem, const std::string& extension,
                                   const std::vector<std::string>& args);

// A small text file in the same directory, written (atomically) when missing.
std::filesystem::path cached_text(const std::string& name, const std::string& content);

// ffprobe's reading of `file`, every packet counted: the container's format name, then one line per
// stream "<codec_type>,<packet count>" (e.g. "video,10"). Empty when ffprobe cannot read the file.
std::vector<std::string> probe_streams(const std::filesystem::path& file);

// The same stream lines read in this process with libavformat (no format line): cheaper than
// ffprobe for inputs. Empty when the file cannot be opened.
std::vector<std::string> count_packets(const std::filesystem::path& file);

// The whole content of a file.
std::string read_bytes(const std::filesystem::path& file);

}  // namespace export_test
