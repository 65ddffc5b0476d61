#include "compositor/src/media/continuous_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "compositor/src/media/encoder_priming.hpp"
#include "compositor/src/media/format_access.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

constexpr std::int64_t kLargeJumpUs = 10 * std::int64_t{AV_TIME_BASE};  // either way
constexpr std::int64_t kBackJumpUs = AV_TIME_BASE / 10;                 // back, by presentation stamps
// Back by decoding stamps, which never go back within a stream: more than the rounding of a stamp
// to the stream's ticks.
constexpr std::int64_t kDecodingBackUs = AV_TIME_BASE / 1000;

constexpr AVRounding kNear = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

}  // namespace

ContinuousClock::ContinuousClock(const AVFormatContext* format) {
  active_ = fmt_ctx_allows_discontinuities(format);
  const std::uint32_t count = fmt_ctx_nb_streams(format);
  for (std::uint32_t i = 0; i < count; ++i) {
    const AVStream* stream = fmt_ctx_stream(format, static_cast<std::int32_t>(i));
    time_base_num_.push_back(stream->time_base.num);
    time_base_den_.push_back(stream->time_base.den);
    priming_us_.push_back(std::llround(encoder_priming(*stream->codecpar) * AV_TIME_BASE));
    pictures_.push_back(stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
    positioned_.push_back(false);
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
  // A picture's stamps FFmpeg worked out from the pictures before (a packet of the container
  // holding several pictures stamps the first, an MPEG-PS's; the others come without a position),
  // after a seek from those it read since. (A sound's, worked out from its frames' lengths, hold.)
  if (packet->pos >= 0) positioned_[index] = true;
  const bool guessed = packet->pos < 0 && pictures_[index] && positioned_[index];
  const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  if (raw == AV_NOPTS_VALUE) {
    if (s.last_us == INT64_MIN) s.offset_us = state_.latest_us;
    const std::int64_t move = av_rescale_q_rnd(s.offset_us, AV_TIME_BASE_Q, tb, kNear);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += move;
    return false;
  }
  const std::int64_t raw_us = av_rescale_q_rnd(raw, tb, AV_TIME_BASE_Q, kNear);
  bool moved = false;
  bool joined = false;  // took the move of a join, perhaps behind its last stamps
  if (s.last_us == INT64_MIN) {
    s.offset_us = state_.latest_us;
    // A stream's first packet that the clock's move puts more than 10 s from the last packet read
    // (a file whose clock jumped before this stream began) starts beside it.
    if (state_.read_us != INT64_MIN && std::llabs(raw_us + s.offset_us - state_.read_us) > kLargeJumpUs) {
      s.offset_us = state_.read_us - raw_us;
      state_.latest_us = s.offset_us;
      ++state_.jumps;
      moved = true;
    }
    s.before_offset_us = s.offset_us;
  } else if (!guessed) {
    // Off its way: further than 10 s from where it was going, or behind its last stamp.
    const std::int64_t back = packet->dts != AV_NOPTS_VALUE ? kDecodingBackUs : kBackJumpUs;
    const auto jumps = [&](std::int64_t at, std::int64_t allowed_back) {
      return std::llabs(at - s.next_us) > kLargeJumpUs || at + allowed_back < s.last_us;
    };
    if (s.offset_us != s.before_offset_us) {
      const std::int64_t before_at = raw_us + s.before_offset_us;
      const std::int64_t from_way = std::llabs(before_at - s.next_us);
      if (from_way < std::llabs(raw_us + s.offset_us - s.next_us) &&
          from_way <= std::llabs(s.offset_us - s.before_offset_us) / 2 && !jumps(before_at, back)) {
        // Back on the way it went before its last move: its stamps stepped back and forth.
        if (s.made_us != INT64_MIN && state_.latest_us == s.made_us) {
          state_.latest_us = s.before_latest_us;
          --state_.jumps;
        }
        s.offset_us = s.before_offset_us;
        s.made_us = INT64_MIN;
      }
    }
    if (s.rejoin) {
      // Moved with the pictures that followed the move this stream made (see below).
      s.rejoin = false;
      joined = true;
    } else if (jumps(raw_us + s.offset_us, back)) {
      s.before_offset_us = s.offset_us;
      s.before_latest_us = state_.latest_us;
      s.made_us = INT64_MIN;
      const bool join_fits =
          s.offset_us != state_.latest_us && !jumps(raw_us + state_.latest_us, kLongestJoinOverlapUs);
      // Pictures go on from their last one: a move a sound made first (its next capture's sound
      // starting before its picture, by as much as that leads) that puts them off their way is replaced by theirs, and the sound streams that made or took it take
      // theirs from their next packet (their sound since overlaps what follows, and is cut out).
      const std::int64_t own = s.next_us - raw_us;
      if (join_fits && pictures_[index] && state_.sound_moved && std::llabs(own - state_.latest_us) > kDecodingBackUs) {
        const std::int64_t sound_move = state_.latest_us;
        for (State::Stream& other : state_.streams) {
          if (&other != &s && other.offset_us == sound_move && other.last_us != INT64_MIN) {
            other.offset_us = own;
            other.rejoin = true;
          }
        }
        s.offset_us = own;
        s.made_us = own;
        state_.latest_us = own;
        state_.sound_moved = false;
        moved = true;
      } else if (join_fits) {
        // The move another stream made at this jump, when that puts this one back on its way:
        // its stamps may then overlap its last ones (a capture's sound running past its last
        // picture and the next capture's priming before its first) by up to
        // kLongestJoinOverlapUs.
        s.offset_us = state_.latest_us;
        joined = true;
        if (pictures_[index]) state_.sound_moved = false;
      } else {
        // A sound whose clock starts again (jumps back) first starts the next capture: its
        // encoder's priming goes over the end of the sound before, so that the new sound itself
        // follows on (the audio decoding drops the priming there) rather than after a priming's
        // silence.
        const bool restarts = raw_us + s.offset_us < s.last_us;
        s.offset_us = s.next_us - (restarts ? priming_us_[index] : 0) - raw_us;
        s.made_us = s.offset_us;
        state_.latest_us = s.offset_us;
        state_.sound_moved = !pictures_[index];
        ++state_.jumps;
        moved = true;
      }
    }
  }
  const std::int64_t move = av_rescale_q_rnd(s.offset_us, AV_TIME_BASE_Q, tb, kNear);
  std::int64_t presentation_move = move;
  if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
    const std::int64_t lead_us = av_rescale_q_rnd(packet->pts, tb, AV_TIME_BASE_Q, kNear) - raw_us;
    if (std::llabs(lead_us) > kLargeJumpUs) {
      // Its presentation stamp is past a jump its decoding stamp has yet to cross: the jump is
      // what the lead has beyond the stream's reordering (the same for every picture up to the
      // decoding stamps' own crossing).
      if (s.crossing_us == 0) s.crossing_us = lead_us - s.reorder_us;
      presentation_move -= av_rescale_q_rnd(s.crossing_us, AV_TIME_BASE_Q, tb, kNear);
    } else {
      s.crossing_us = 0;
      s.reorder_us = std::max(s.reorder_us, lead_us);
    }
  }
  if (packet->dts != AV_NOPTS_VALUE) packet->dts += move;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts += presentation_move;

  const std::int64_t at_us = raw_us + s.offset_us;
  const std::int64_t length_us =
      packet->duration > 0 ? av_rescale_q_rnd(packet->duration, tb, AV_TIME_BASE_Q, kNear) : 0;
  if (s.reached_us != INT64_MIN && at_us > s.reached_us) s.step_us = at_us - s.reached_us;
  // From a join on, the stream goes on from where the join put it (its packets that overlap the
  // sound before are not jumps).
  s.reached_us = joined ? at_us : std::max(s.reached_us, at_us);
  if (!guessed || s.last_us == INT64_MIN) s.last_us = joined ? at_us : std::max(s.last_us, at_us);
  s.next_us = at_us + (length_us > 0 ? length_us : s.step_us);
  state_.read_us = at_us;
  return moved;
}

}  // namespace skylume
