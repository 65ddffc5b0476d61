#pragma once
// A recording's time: seconds from its first picture, as a player counts them.
//
// A container's timestamps need not start at 0: an MPEG-TS muxer starts its clock at 1.4 s, and a
// capture cut from a stream starts wherever the cut fell. A player shows the first picture at 0
// and counts from there; so does the engine, everywhere a time of a recording is meant (clip
// bounds, the end of a source, the preview's times, the cursor and webcam times, the sound). The
// first picture's stamp (the start of the file's best video stream) is taken off the stamps of
// every stream of the file, so that the streams keep their offsets to one another: an AAC track's
// priming, stamped before the first picture, stays before 0. A recording whose picture starts at 0
// keeps its stamps as they are, and so does a file without pictures (a sound file placed on the
// edit, whose stamps say where its sound starts).
//
// Thread-safety: pure functions of the format context's fields; as the format context.

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
struct AVFormatContext;
struct AVStream;
}

namespace skylume {

// Where a file's time counts from, as a stamp in a time base of its own.
struct RecordingOrigin {
  std::int64_t stamp = 0;
  AVRational time_base{1, 1};

  // The origin in seconds (0 when the time base is not positive).
  double seconds() const;
  // The origin in ticks of `stream`'s time base, rounded to the nearest tick (exact on the stream
  // the origin was read from); 0 for a time base that is not positive.
  std::int64_t ticks_in(const AVStream* stream) const;
};

// The origin of the file's time: the start of its best video stream (the one the video decoder
// decodes); 0 when it has none or the stream tells no start. The format context has been through
// avformat_find_stream_info. When that probe read none of the stream's pictures (they start after
// what it reads, as in a video starting 10 s after its sound) the start FFmpeg states is the
// container's: the file is opened again (a local file) and its first packets of the stream tell
// the first picture's stamp.
RecordingOrigin recording_origin(const AVFormatContext* format);

// Where a stream of the file starts on its recording's time: its first stamp less the origin, in
// seconds; 0 when the stream tells no start.
double stream_start_on_recording(const AVStream* stream, const RecordingOrigin& origin);

// Where the container ends on its recording's time; absent when it tells no duration (or the end
// is not finite). FFmpeg reads a container's duration two ways: an MPEG-TS file's is measured from
// its first stamp to its last, a Matroska file's is the one it states, its last stamp counted
// from 0 (the sound's priming may start before). Nothing tells which, so the later of the two
// ends is taken: a source is never cut short of its pictures, and a caller that bounds a clip by
// its container's end also watches the decoder run out. For a recording that starts at 0 that is
// the duration read as an end, as before.
std::optional<double> container_end_on_recording(const AVFormatContext* format, const RecordingOrigin& origin);

}  // namespace skylume
