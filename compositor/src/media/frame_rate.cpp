#include "compositor/src/media/frame_rate.hpp"

#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

namespace skylume {

namespace {

bool positive(AVRational r) { return r.num != 0 && r.den != 0 && av_q2d(r) > 0; }

}  // namespace

std::optional<AVRational> recording_frame_rate_q(const AVStream* stream) {
  const AVRational average = stream->avg_frame_rate;
  if (!positive(average)) return std::nullopt;
  const AVRational guessed = stream->r_frame_rate;
  const AVRational tick = stream->time_base;
  if (!positive(guessed) || !positive(tick)) return average;
  const double difference = std::fabs(1.0 / av_q2d(average) - 1.0 / av_q2d(guessed));
  return difference <= av_q2d(tick) ? guessed : average;
}

std::optional<double> recording_frame_rate(const AVStream* stream) {
  const std::optional<AVRational> rate = recording_frame_rate_q(stream);
  if (!rate) return std::nullopt;
  return av_q2d(*rate);
}

}  // namespace skylume
