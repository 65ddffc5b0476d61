#include "compositor/src/media/carried_timeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "compositor/src/media/format_access.hpp"
#include "compositor/src/media/frame_rate.hpp"
#include "compositor/src/media/local_input.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace skylume {

namespace {

struct InputClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};

std::mutex observer_lock;
ReadThroughObserver observer;  // behind observer_lock

ReadThroughObserver current_observer() {
  std::lock_guard<std::mutex> guard(observer_lock);
  return observer;
}

using Timeline = std::shared_ptr<const CarriedTimeline>;

// The file read through, or none when `stop` was set before it was (checked between packets).
std::optional<Timeline> scan(const std::string& path, int stream_index, const std::atomic<bool>& stop,
                             const ReadThroughObserver& watch) {
  std::unique_ptr<AVFormatContext, InputClose> format;
  {
    AVFormatContext* raw = nullptr;
    if (open_local_input(&raw, path) < 0) return nullptr;
    format.reset(raw);
  }
  if (!fmt_ctx_allows_discontinuities(format.get())) return nullptr;
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
  if (stream_index < 0 || static_cast<std::uint32_t>(stream_index) >= fmt_ctx_nb_streams(format.get())) return nullptr;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return nullptr;

  // A picture without a length of its own (an MPEG-TS packet tells none) lasts one frame period.
  const AVStream* stream = fmt_ctx_stream(format.get(), stream_index);
  std::int64_t period = 0;
  if (const std::optional<AVRational> rate = recording_frame_rate_q(stream))
    period = av_rescale_q(1, AVRational{rate->den, rate->num}, stream->time_base);
  auto timeline = std::make_shared<CarriedTimeline>();
  ContinuousClock clock(format.get());
  // The last picture whose packet the container stamped (the others, sharing a packet, are dated
  // by FFmpeg from the ones before): its decoding stamp, and the pictures decoded after it.
  std::optional<std::int64_t> stated_dts;
  std::int64_t after_stated = 0;
  // Pictures sharing packets are decoded a frame's length apart (FFmpeg may date them from a
  // stamp it gave the wrong picture): the last picture's decoding stamp, so counted.
  std::optional<std::int64_t> decoded;
  // A stamped key frame is shown no earlier than the next picture that is not a B-frame is decoded
  // (FFmpeg may give it the stamp of a B-frame shown before it): the one whose stamp waits for it,
  // kNoKey when none does. (An index rather than an optional: GCC 12 warns wrongly about the
  // optional's value being read uninitialised once this loop is inlined.)
  constexpr std::size_t kNoKey = std::numeric_limits<std::size_t>::max();
  std::size_t checked_key = kNoKey;
  for (;;) {
    if (watch.before_packet) watch.before_packet();
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    if (av_read_frame(format.get(), packet.get()) < 0) break;
    const bool ours = packet->stream_index == stream_index;
    const bool key = ours && (packet->flags & AV_PKT_FLAG_KEY) != 0 && packet->pos >= 0;
    // A seek to a key frame starts the clock as it was before that packet.
    std::optional<ContinuousClock::State> before;
    if (key) before = clock.state();
    clock.carry(packet.get());
    // A picture without a presentation stamp (most of an MPEG-PS video's) is shown its
    // reordering delay after it is decoded.
    const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts
                               : packet->dts != AV_NOPTS_VALUE
                                   ? packet->dts + period * std::max(stream->codecpar->video_delay, 0)
                                   : AV_NOPTS_VALUE;
    if (ours && packet->pos < 0) timeline->shared_packets = true;
    if (ours && packet->dts != AV_NOPTS_VALUE) {
      std::int64_t dts = packet->dts;
      if (packet->pos < 0 && decoded && period > 0) dts = std::max(dts, *decoded + period);
      decoded = dts;
      if (checked_key != kNoKey && packet->pts != packet->dts) {
        if (timeline->shared_packets) {
          std::int64_t& key_stamp = timeline->key_frames[checked_key].stamp;
          key_stamp = std::max(key_stamp, dts);
        }
        checked_key = kNoKey;
      }
    }
    if (ours && stamp != AV_NOPTS_VALUE) {
      if (key) {
        timeline->key_frames.push_back({packet->pos, stamp, std::move(*before)});
        if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->pts != packet->dts)
          checked_key = timeline->key_frames.size() - 1;
      }
      const std::int64_t end = stamp + (packet->duration > 0 ? packet->duration : period);
      timeline->end_stamp = std::max(timeline->end_stamp.value_or(end), end);
    }
    if (ours) {
      if (packet->pos >= 0 && packet->dts != AV_NOPTS_VALUE) {
        stated_dts = packet->dts;
        after_stated = 0;
      } else {
        ++after_stated;
      }
    }
    av_packet_unref(packet.get());
  }
  timeline->jumps = clock.moved();
  // Pictures sharing packets are mostly unstamped, the last ones shown too (a reference picture
  // shown after the pictures decoded behind it): such a stream ends a period per picture decoded
  // after the last stamped one, and its reordering delay, past that one's decoding, whatever
  // pictures are missing before (a capture that dropped some).
  if (timeline->shared_packets && period > 0 && stated_dts) {
    const std::int64_t end =
        *stated_dts + (after_stated + 1 + std::max(stream->codecpar->video_delay, 0)) * period;
    timeline->end_stamp = std::max(timeline->end_stamp.value_or(end), end);
  }
  return Timeline(std::move(timeline));
}

}  // namespace

const CarriedTimeline::KeyFrame* CarriedTimeline::key_frame_before(std::int64_t stamp) const {
  if (key_frames.empty()) return nullptr;
  const KeyFrame* found = &key_frames.front();
  for (const KeyFrame& k : key_frames) {
    if (k.stamp <= stamp && k.stamp >= found->stamp) found = &k;
  }
  return found;
}

// A read-through's result and the flag that stops it once the last holder lets go of it.
struct PendingTimeline::Reading {
  std::shared_future<Timeline> result;
  std::shared_ptr<std::atomic<bool>> stop;  // none for a result known already
  ~Reading() {
    if (stop) stop->store(true);
  }
};

bool PendingTimeline::ready() const {
  return reading_ != nullptr && reading_->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Timeline PendingTimeline::get() const { return reading_ != nullptr ? reading_->result.get() : nullptr; }

void observe_read_throughs(ReadThroughObserver watch) {
  std::lock_guard<std::mutex> guard(observer_lock);
  observer = std::move(watch);
}

namespace {

std::shared_ptr<const PendingTimeline::Reading> known_reading(Timeline timeline) {
  std::promise<Timeline> known;
  known.set_value(std::move(timeline));
  auto reading = std::make_shared<PendingTimeline::Reading>();
  reading->result = known.get_future().share();
  return reading;
}

using Key = std::tuple<std::string, int, std::int64_t, std::int64_t, std::int64_t>;
// The file versions asked for: a reading in progress (held by those who asked), or its result once
// read to the end.
struct Kept {
  std::weak_ptr<const PendingTimeline::Reading> reading;
  std::shared_ptr<const PendingTimeline::Reading> done;
};
std::mutex kept_lock;
std::map<Key, Kept> kept;  // behind kept_lock

}  // namespace

PendingTimeline carried_timeline_later(const std::string& path, int stream_index) {
  PendingTimeline pending;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    pending.reading_ = known_reading(nullptr);
    return pending;
  }
  const Key key{path, stream_index, static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  auto promise = std::make_shared<std::promise<Timeline>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    Kept& entry = kept[key];
    if (entry.done) {
      pending.reading_ = entry.done;
      return pending;
    }
    if (auto running = entry.reading.lock()) {
      pending.reading_ = std::move(running);
      return pending;
    }
    auto reading = std::make_shared<PendingTimeline::Reading>();
    reading->result = promise->get_future().share();
    reading->stop = stop;
    entry.reading = reading;
    pending.reading_ = std::move(reading);
  }
  // Read without the lock: another file's reading need not wait for this one. The thread is not
  // joined: whoever needs the result waits on it; once nobody holds the reading it stops at the
  // next packet.
  const auto read = [promise, stop, key, path, stream_index] {
    const ReadThroughObserver watch = current_observer();
    std::optional<Timeline> timeline;
    try {
      timeline = scan(path, stream_index, *stop, watch);
    } catch (...) {
      // Without a timeline the file is sought by its stamps; nothing may escape a detached thread.
      timeline = Timeline();
    }
    if (timeline) {
      std::lock_guard<std::mutex> guard(kept_lock);
      kept[key].done = known_reading(*timeline);
    }
    promise->set_value(timeline.value_or(nullptr));
    if (watch.ended) watch.ended(timeline.has_value());
  };
  try {
    std::thread(read).detach();
  } catch (const std::system_error&) {
    read();
  }
  return pending;
}

std::shared_ptr<const CarriedTimeline> carried_timeline(const std::string& path, int stream_index) {
  return carried_timeline_later(path, stream_index).get();
}

}  // namespace skylume
