#include "compositor/src/media/continuous_clock.hpp"

#include <algorithm>
#include <cstdlib>

#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

constexpr std::int64_t kLargeJumpUs = 10 * std::int64_t{AV_TIME_BASE};  // either way
constexpr std::int64_t kBackJumpUs = AV_TIME_BASE / 10;                 // back

constexpr AVRounding kNear = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

}  // namespace

ContinuousClock::ContinuousClock(const AVFormatContext* format) {
  active_ = fmt_ctx_allows_discontinuities(format);
  const std::uint32_t count = fmt_ctx_nb_streams(format);
  for (std::uint32_t i = 0; i < count; ++i) {
    const AVRational tb = fmt_ctx_stream(format, static_cast<std::int32_t>(i))->time_base;
    time_base_num_.push_back(tb.num);
    time_base_den_.push_back(tb.den);
  }
  state_.streams.resize(count);
}

void ContinuousClock::reset() {
  const std::size_t count = state_.streams.size();
  state_ = State{};
  state_.streams.resize(count);
}

void ContinuousClock::restore(const State& state) {
  if (state.streams.size() == state_.streams.size()) state_ = state;
}

bool ContinuousClock::carry(AVPacket* packet) {
  if (!active_ || packet->stream_index < 0 || static_cast<std::size_t>(packet->stream_index) >= state_.streams.size())
    return false;
  const auto index = static_cast<std::size_t>(packet->stream_index);
  if (time_base_num_[index] <= 0 || time_base_den_[index] <= 0) return false;
  const AVRational tb{static_cast<int>(time_base_num_[index]), static_cast<int>(time_base_den_[index])};
  State::Stream& s = state_.streams[index];
  const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  if (raw == AV_NOPTS_VALUE) {
    if (s.last_us == INT64_MIN) s.offset_us = state_.latest_us;
    const std::int64_t move = av_rescale_q_rnd(s.offset_us, AV_TIME_BASE_Q, tb, kNear);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += move;
    return false;
  }
  const std::int64_t raw_us = av_rescale_q_rnd(raw, tb, AV_TIME_BASE_Q, kNear);
  bool moved = false;
  if (s.last_us == INT64_MIN) {
    s.offset_us = state_.latest_us;
  } else {
    const auto jumps = [&](std::int64_t at) {
      return std::llabs(at - s.next_us) > kLargeJumpUs || at + kBackJumpUs < s.last_us;
    };
    if (jumps(raw_us + s.offset_us)) {
      if (s.offset_us != state_.latest_us && !jumps(raw_us + state_.latest_us)) {
        s.offset_us = state_.latest_us;  // the move another stream made at this jump
      } else {
        s.offset_us = s.next_us - raw_us;
        state_.latest_us = s.offset_us;
        ++state_.jumps;
        moved = true;
      }
    }
  }
  const std::int64_t move = av_rescale_q_rnd(s.offset_us, AV_TIME_BASE_Q, tb, kNear);
  if (packet->dts != AV_NOPTS_VALUE) packet->dts += move;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts += move;

  const std::int64_t at_us = raw_us + s.offset_us;
  const std::int64_t length_us =
      packet->duration > 0 ? av_rescale_q_rnd(packet->duration, tb, AV_TIME_BASE_Q, kNear) : 0;
  if (s.last_us != INT64_MIN && at_us > s.last_us) s.step_us = at_us - s.last_us;
  s.last_us = std::max(s.last_us, at_us);
  s.next_us = at_us + (length_us > 0 ? length_us : s.step_us);
  return moved;
}

}  // namespace skylume
