// The clips' sound track read in order: each clip's audio made as it is read, laid in its slot and
// faded at the boundaries.
#include "compositor/src/export/clip_track_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "compositor/src/export/tempo.hpp"
#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

namespace {

constexpr std::size_t kSkipChunk = 4096;

void warn(const std::string& text) {
  const std::string line = "[pipeline] warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The gain of sample l of a boundary fade of n samples, as concat_clip_audio computes it.
float fade_angle(std::uint64_t l, std::uint64_t n) {
  return static_cast<float>(l) / static_cast<float>(n) * 3.1415927f * 0.5f;
}

}  // namespace

// ---- One clip ------------------------------------------------------------------------------------

ClipAudioStream::ClipAudioStream(ClipAudioJob job) : job_(std::move(job)) {
  plan_ = plan_clip_sound(job_);
  for (const SegmentSound& segment : plan_.segments) length_ = add_sat(length_, segment.target);
  auto opened = AudioRangeReader::open(job_.path, job_.source_start, plan_.range_end);
  if (!opened) {
    warn(fmt::format("décodage audio du clip #{} échoué ({}); silence conservé", job_.clip_index,
                     opened.error().text()));
    return;
  }
  if (!*opened) {
    warn(fmt::format("clip #{} déclaré audio mais sans flux décodable; silence conservé", job_.clip_index));
    return;
  }
  reader_ = std::move(*opened);
  available_ = reader_->length();
  const float g = clip_loudness_gain_db(job_.path, job_.stop);
  if (g != 0.0f && std::isfinite(g)) {
    factor_ = std::pow(10.0f, g / 20.0f);
    gain_ = true;
  }
}

void ClipAudioStream::go_silent() {
  reader_.reset();
  segment_ = job_.segments.size();
  segment_open_ = false;
  fitted_audio_ = PlanarAudio{};
  window_ = PlanarAudio(2);
}

void ClipAudioStream::fill_window(std::uint64_t end) {
  end = std::min(end, available_);
  while (reader_ && window_base_ + window_[0].size() < end) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(end - window_base_ - window_[0].size(), kSkipChunk));
    scratch_.resize(2 * kSkipChunk);
    std::size_t got = 0;
    try {
      auto read = reader_->read(scratch_.data(), scratch_.data() + kSkipChunk, k);
      if (!read) {
        warn(fmt::format("décodage audio du clip #{} échoué ({}); silence conservé", job_.clip_index,
                         read.error().text()));
        go_silent();
        return;
      }
      got = *read;
    } catch (const std::bad_alloc&) {
      warn(fmt::format("audio du clip #{} trop longue pour la mémoire; silence conservé", job_.clip_index));
      go_silent();
      return;
    }
    if (got == 0) {
      // The reader ends short of its length: the rest of the range reads as silence.
      available_ = window_base_ + window_[0].size();
      return;
    }
    window_[0].insert(window_[0].end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got));
    window_[1].insert(window_[1].end(), scratch_.begin() + static_cast<std::ptrdiff_t>(kSkipChunk),
                      scratch_.begin() + static_cast<std::ptrdiff_t>(kSkipChunk + got));
  }
}

void ClipAudioStream::copy_window(std::int64_t from, std::size_t n, float* left, float* right) {
  if (from + static_cast<std::int64_t>(n) > 0) fill_window(static_cast<std::uint64_t>(from + static_cast<std::int64_t>(n)));
  // The part of [from, from + n) the window holds; silence around it.
  const std::int64_t base = static_cast<std::int64_t>(window_base_);
  const std::int64_t to = from + static_cast<std::int64_t>(n);
  const std::int64_t first = std::clamp(base, from, to);
  const std::int64_t last = std::clamp(base + static_cast<std::int64_t>(window_[0].size()), first, to);
  const auto lead = static_cast<std::size_t>(first - from);
  const auto held = static_cast<std::size_t>(last - first);
  float* const out[2] = {left, right};
  for (std::size_t c = 0; c < 2; ++c) {
    std::fill_n(out[c], lead, 0.0f);
    std::copy_n(window_[c].begin() + (first - base), held, out[c] + lead);
    std::fill(out[c] + lead + held, out[c] + n, 0.0f);
  }
}

PlanarAudio ClipAudioStream::window_part(std::int64_t from, std::int64_t to) {
  PlanarAudio part(2, std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0))));
  copy_window(from, part[0].size(), part[0].data(), part[1].data());
  return part;
}

void ClipAudioStream::forget_before(std::int64_t from) {
  if (from <= static_cast<std::int64_t>(window_base_)) return;
  const std::size_t dead = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(from) - window_base_, window_[0].size()));
  if (dead < window_[0].size() - dead && dead < 4 * kSkipChunk) return;
  for (auto& channel : window_) channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(dead));
  window_base_ += dead;
}

void ClipAudioStream::open_segment() {
  const SegmentSound& segment = plan_.segments[segment_];
  // The slice keeps its nominal length, read as silence past the decoded range, so that a segment
  // is never stretched to cover missing sound; one wholly past the range is silent.
  const std::uint64_t slice = segment.offset < available_ ? segment.source : 0;
  target_ = segment.target;
  given_ = 0;
  segment_open_ = true;
  silent_segment_ = slice == 0;
  const std::uint64_t difference = slice > target_ ? slice - target_ : target_ - slice;
  fitted_ = slice != 0 && target_ != 0 && difference >= 2;
  const std::int64_t offset = static_cast<std::int64_t>(segment.offset);
  // The window keeps what the next segment's fitting may read before its slice.
  forget_before(offset - static_cast<std::int64_t>(kSegmentContext));
  if (!fitted_) {
    copy_from_ = offset;
    return;
  }
  try {
    const std::uint64_t context = segment_context_samples(slice, target_);
    const std::int64_t end = static_cast<std::int64_t>(add_sat(segment.offset, slice));
    const PlanarAudio before =
        window_part(offset - static_cast<std::int64_t>(std::min(context, segment.offset)), offset);
    const PlanarAudio source = window_part(offset, end);
    const std::int64_t after_end =
        std::min(static_cast<std::int64_t>(add_sat(static_cast<std::uint64_t>(end), context)),
                 static_cast<std::int64_t>(available_));
    const PlanarAudio after = window_part(end, std::max(after_end, end));
    if (!segment_open_) return;  // the source failed: silent from here
    // The slice is copied out: the window keeps only what the next segment may read before its own.
    forget_before(end - static_cast<std::int64_t>(kSegmentContext));
    fitted_audio_ = fit_segment_in_context({&before, &source, &after}, target_);
  } catch (const std::length_error&) {
    warn(fmt::format("audio du clip #{} trop longue pour la mémoire; silence conservé", job_.clip_index));
    go_silent();
  } catch (const std::bad_alloc&) {
    warn(fmt::format("audio du clip #{} trop longue pour la mémoire; silence conservé", job_.clip_index));
    go_silent();
  }
}

std::size_t ClipAudioStream::read_segment(float* left, float* right, std::size_t n) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, target_ - given_));
  if (fitted_) {
    for (std::size_t c = 0; c < 2; ++c) {
      float* out = c == 0 ? left : right;
      const std::vector<float>* from = c < fitted_audio_.size() ? &fitted_audio_[c] : nullptr;
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t at = given_ + i;
        out[i] = from && at < from->size() ? (*from)[static_cast<std::size_t>(at)] : 0.0f;
      }
    }
  } else if (silent_segment_) {
    std::fill(left, left + k, 0.0f);
    std::fill(right, right + k, 0.0f);
  } else {
    // The recording as it is.
    const std::int64_t from = copy_from_ + static_cast<std::int64_t>(given_);
    copy_window(from, k, left, right);
    forget_before(from - static_cast<std::int64_t>(kSegmentContext));
  }
  given_ += k;
  return k;
}

void ClipAudioStream::read(float* left, float* right, std::size_t n) {
  std::size_t done = 0;
  while (done < n && segment_ < job_.segments.size()) {
    if (!segment_open_) open_segment();
    if (!segment_open_) break;  // went silent
    done += read_segment(left + done, right + done, n - done);
    if (!segment_open_ || given_ < target_) continue;
    fitted_audio_ = PlanarAudio{};
    segment_open_ = false;
    if (segment_ < job_.segments.size()) ++segment_;
  }
  std::fill(left + done, left + n, 0.0f);
  std::fill(right + done, right + n, 0.0f);
  if (gain_) {
    for (std::size_t i = 0; i < n; ++i) left[i] *= factor_;
    for (std::size_t i = 0; i < n; ++i) right[i] *= factor_;
  }
}

// ---- The clips end to end ------------------------------------------------------------------------

ClipTrackStream::ClipTrackStream(ClipAudioLayout layout, std::vector<std::optional<ClipAudioJob>> jobs)
    : layout_(std::move(layout)), jobs_(std::move(jobs)) {
  continue_clip_jobs(jobs_);
  mark_continuing_clips(layout_, jobs_);
  const std::uint64_t total = layout_.total;
  const auto& slots = layout_.slots;
  for (std::size_t i = 0; i + 1 < slots.size(); ++i) {
    std::uint64_t n = std::min<std::uint64_t>({slots[i].length / 2, slots[i + 1].length / 2, 240});
    const std::uint64_t end = add_sat(slots[i].offset, slots[i].length);
    const std::uint64_t start = slots[i + 1].offset;
    if (end > total || start > total || total - start < n || end != start || slots[i + 1].continues) n = 0;
    fades_.push_back(n);
  }
}

std::size_t ClipTrackStream::read(float* left, float* right, std::size_t n) {
  const std::uint64_t total = layout_.total;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, total - position_));
  const auto& slots = layout_.slots;
  std::size_t done = 0;
  while (done < want) {
    while (slot_ < slots.size() && position_ >= add_sat(slots[slot_].offset, slots[slot_].length)) {
      ++slot_;
      clip_.reset();
    }
    float* l = left + done;
    float* r = right + done;
    if (slot_ >= slots.size()) {
      std::fill(l, left + want, 0.0f);
      std::fill(r, right + want, 0.0f);
      position_ += want - done;
      break;
    }
    const ClipAudioSlot& slot = slots[slot_];
    const std::uint64_t slot_end = add_sat(slot.offset, slot.length);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, slot_end - position_));
    const std::optional<ClipAudioJob>* job = slot_ < jobs_.size() ? &jobs_[slot_] : nullptr;
    if (!slot.silent && slot.length != 0 && job && *job) {
      if (!clip_) clip_.emplace(**job);
      clip_->read(l, r, k);
    } else {
      std::fill(l, l + k, 0.0f);
      std::fill(r, r + k, 0.0f);
    }
    // Fade in after the previous boundary, fade out before the next.
    const std::uint64_t in = slot_ > 0 ? fade_after(slot_ - 1) : 0;
    const std::uint64_t out = fade_after(slot_);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t q = position_ + i;
      if (q - slot.offset < in) {
        const float gain = std::sin(fade_angle(q - slot.offset, in));
        l[i] *= gain;
        r[i] *= gain;
      } else if (out > 0 && q >= slot_end - out) {
        const float gain = std::cos(fade_angle(q - (slot_end - out), out));
        l[i] *= gain;
        r[i] *= gain;
      }
    }
    position_ += k;
    done += k;
  }
  return want;
}

// ---- Loudness ahead of the mix -------------------------------------------------------------------

LoudnessPrefetch::~LoudnessPrefetch() {
  for (std::thread& thread : running_) thread.join();
}

void LoudnessPrefetch::start(const std::string& path, const StopRequested& stop) {
  while (running_.size() >= kMaxRunningAudioJobs) {
    running_.front().join();
    running_.erase(running_.begin());
  }
  try {
    running_.emplace_back([path, stop] {
      try {
        (void)clip_loudness_gain_db(path, stop);
      } catch (...) {
        // The clip's stream measures it again and meets the same failure there.
      }
    });
  } catch (const std::system_error&) {
    // The clip's stream measures it when it opens.
  }
}

}  // namespace skylume
