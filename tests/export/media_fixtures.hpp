#pragma once
// Media fixtures for the export tests, made at test time with ffmpeg's lavfi sources in a temporary
// directory that is removed when the process ends.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/media_process.hpp"

namespace export_test {

using test_support::ffmpeg;
using test_support::run;
using test_support::temp_dir;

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

// A 320x180 recording at `rate` frames per second (an ffmpeg rate: "30", "30000/1001") lasting
// `seconds`, losslessly encoded (H.264 in MP4), whose frame n tells n in its luma: n / 8 in the top
// half and n % 8 in the bottom half, each k as the level 16 + 25 k (n below 64).
std::filesystem::path luma_coded_recording(const std::string& rate, const std::string& seconds);

// The frame of a luma-coded recording that every frame of `file` shows, decoded by ffmpeg as a
// player would, read at the centre of the top and bottom halves of a picture of width x height
// (a recording filling the picture); -1 for a frame whose levels are not a code.
std::vector<int> shown_luma_codes(const std::filesystem::path& file, int width, int height);

// A 320x180 recording of `frames` frames whose frame n tells n in its luma, in three bands from the
// top: n / 64, n / 8 % 8 and n % 8, each k as the level 16 + 25 k (n below 512). Frame n is stamped
// at the ffmpeg expression `seconds` of N (its time in seconds: jitter, gaps, any rate), losslessly
// encoded (H.264) into `extension`: "mp4" counts in 90 kHz ticks, "mkv" in milliseconds. With
// `sound` (an ffmpeg lavfi audio source) the file has an AAC track of it too.
std::filesystem::path numbered_recording(const std::string& stem, int frames, const std::string& seconds,
                                         const std::string& extension, const std::string& sound = "");

// The lavfi source of `frames` 320x180 pictures at 30 fps telling their number as numbered_recording's do.
std::string numbered_pictures(int frames);

// An MPEG-TS copy of `recording`, its streams copied as they are: the muxer starts its clock at
// 1.4 s, so every stamp of the copy lies 1.4 s later than the recording's (as in a capture cut
// from a stream), its streams keeping their offsets to one another.
std::filesystem::path late_start_copy(const std::filesystem::path& recording);

// The frame number every frame of `file` shows (a numbered_recording filling a picture of
// width x height), decoded by ffmpeg as a player would; -1 for a frame whose levels are not a code.
std::vector<int> shown_frame_numbers(const std::filesystem::path& file, int width, int height);

// The output times of the frames of a 320x180, 30 fps export where a flash starts (a frame whose
// centre is lit after one whose centre is not), decoded by ffmpeg.
std::vector<double> flash_onsets(const std::filesystem::path& file);

// The left channel of a file's first audio stream as 48 kHz float samples, decoded by ffmpeg.
std::vector<float> decoded_left(const std::filesystem::path& file);

// The onsets of the clicks of a sound at 48 kHz: the first sample of each run above half the peak,
// in seconds, a run ending after 0.1 s of quiet.
std::vector<double> click_onsets(const std::vector<float>& samples);

// A scene that draws the recording over the whole 320x180 picture: no padding, no background
// showing, no cursor.
std::string full_frame_scene();

// The whole content of a file.
std::string read_bytes(const std::filesystem::path& file);

// The times of a file's video frames in presentation order, in seconds (as stamped); none when it
// cannot be read.
std::vector<double> frame_stamps(const std::filesystem::path& file);

// Frame n of a file, counted as a player shows them, as RGB24 rows
// decoded by ffmpeg; empty when it has no such frame.
std::string decoded_frame_rgb(const std::filesystem::path& file, int n);

}  // namespace export_test

namespace export_test {

// A capture as a screen recorder writes one, small: 64x36 at 30 fps lasting `seconds`, whose frame
// n tells `first` + n in the luma of its left half (as numbered_pictures does, in three bands), and
// whose right half flashes white on each whole second of the capture, when its sound (AAC, or MP2
// in MPEG-PS) clicks. `format`: "mpegts" or "mpeg"; `args` go to ffmpeg before the output (such as
// -output_ts_offset).
std::filesystem::path marked_capture(const std::string& stem, int first, int seconds, const std::string& format,
                                     const std::vector<std::string>& args = {});

// Which stream a packet of an MPEG-TS belongs to for restamped_ts.
enum class StreamKind { video, audio };

// A copy of an MPEG-TS file whose packets' stamps are moved by `move` (stream kind, the packet's
// presentation time as stated in seconds, its index among the stream's packets) seconds, as a
// capture whose clock jumps has them. Kept as `name` beside the fixtures.
std::filesystem::path restamped_ts(const std::filesystem::path& source, const std::string& name,
                                   const std::function<double(StreamKind, double, int)>& move);

// What a marked_capture exported over a 320x180 picture shows: the number of every frame (-1
// where the levels are not a code), decoded by ffmpeg as a player would, and the times of the
// frames where a flash starts.
std::vector<int> marked_frame_numbers(const std::filesystem::path& file);
std::vector<double> marked_flash_onsets(const std::filesystem::path& file);

}  // namespace export_test
