#pragma once
// The frame rate a video stream was recorded at, read so that rounded timestamps do not change it.
//
// FFmpeg estimates a stream's avg_frame_rate from the first frames' timestamps when the container
// states no rate. A container that counts in coarse ticks rounds those stamps (Matroska: to the
// millisecond), and the estimate drifts with them: a Matroska copy of a 60 fps recording without a
// default duration reads 125/2. FFmpeg's r_frame_rate, matched against the usual rates over the
// spacing of every stamp, reads 60/1 there. When the frame periods of the two rates differ by no
// more than one tick of the stream's time base, the stamps cannot tell them apart and
// r_frame_rate is the recording's rate; otherwise (a variable rate, fine stamps) avg_frame_rate is.
//
// Thread-safety: pure functions of the stream's fields; as the format context that holds it.

#include <optional>

extern "C" {
#include <libavutil/rational.h>
struct AVStream;
}

namespace skylume {

// The recording's frame rate as a fraction: avg_frame_rate, or r_frame_rate as described above;
// absent when avg_frame_rate's numerator or denominator is 0 or the rate is not positive.
std::optional<AVRational> recording_frame_rate_q(const AVStream* stream);

// The same in frames per second.
std::optional<double> recording_frame_rate(const AVStream* stream);

}  // namespace skylume
