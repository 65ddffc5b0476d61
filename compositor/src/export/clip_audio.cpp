// Clip audio jobs, their queue, and the clips laid end to end.
#include "compositor/src/export/clip_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "compositor/src/timeline/timeline_math.hpp"
#include "compositor/src/export/tempo.hpp"

namespace skylume {

namespace {

void warn(const std::string& text) {
  const std::string line = "[pipeline] warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}


std::string error_text(const platform::Error& error) { return error.text(); }

std::optional<PlanarAudio> run_job(const ClipAudioJob& job) {
  const ClipSoundPlan plan = plan_clip_sound(job);
  auto decoded = decode_audio_range(job.path, job.source_start, plan.range_end);
  if (!decoded) {
    warn(fmt::format("décodage audio du clip #{} échoué ({}); silence conservé", job.clip_index,
                     error_text(decoded.error())));
    return std::nullopt;
  }
  if (!*decoded) {
    warn(fmt::format("clip #{} déclaré audio mais sans flux décodable; silence conservé", job.clip_index));
    return std::nullopt;
  }
  const PlanarAudio& audio = (*decoded)->audio;
  const std::uint64_t available = audio.empty() ? 0 : audio[0].size();

  // The decoded samples [from, to) of both channels, zeros past them.
  const auto cut = [&](std::uint64_t from, std::uint64_t to) {
    PlanarAudio part(2, std::vector<float>(static_cast<std::size_t>(to - from), 0.0f));
    for (std::size_t c = 0; c < 2 && c < audio.size(); ++c) {
      const auto& channel = audio[c];
      if (from >= channel.size()) continue;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to, channel.size()) - from);
      std::copy_n(channel.begin() + static_cast<std::ptrdiff_t>(from), n, part[c].begin());
    }
    return part;
  };
  PlanarAudio out(2);
  for (const SegmentSound& segment : plan.segments) {
    // The slice keeps its nominal length, with silence where the decoded audio falls short, so
    // that a segment is never stretched to cover missing sound; one wholly past it is silent.
    const std::uint64_t source = segment.offset < available ? segment.source : 0;
    const std::uint64_t end = add_sat(segment.offset, source);
    const std::uint64_t context = segment_context_samples(source, segment.target);
    const PlanarAudio slice = cut(segment.offset, end);
    const PlanarAudio before = cut(segment.offset - std::min(context, segment.offset), segment.offset);
    const PlanarAudio after = end < available ? cut(end, std::min(add_sat(end, context), available)) : PlanarAudio(2);
    const PlanarAudio fitted = fit_segment_in_context({&before, &slice, &after}, segment.target);
    for (std::size_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), fitted[c].begin(), fitted[c].end());
  }

  const float g = clip_loudness_gain_db(job.path, job.stop);
  if (g != 0.0f && std::isfinite(g)) {
    const float factor = std::pow(10.0f, g / 20.0f);
    for (auto& channel : out)
      for (float& v : channel) v *= factor;
  }
  return out;
}

}  // namespace

ClipSoundPlan plan_clip_sound(const ClipAudioJob& job) {
  ClipSoundPlan plan;
  plan.range_end = job.source_end;
  const std::vector<std::uint64_t> targets = segment_output_samples(job.segments, job.fps, kAudioRate);
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < job.segments.size(); ++i) {
    const SpeedSegment& segment = job.segments[i];
    const std::uint64_t src = round_u64((segment.source_end - segment.source_start) * kAudioRate);
    SegmentSound sound{cursor, src, targets[i]};
    const bool joins_next = job.continued && segment.speed != 1.0;
    if (i + 1 == job.segments.size() && sound.target != 0 && !joins_next) {
      sound.source = round_u64(static_cast<double>(sound.target) * segment.speed);
      const double reach = job.source_start + static_cast<double>(add_sat(cursor, sound.source)) / kAudioRate;
      plan.range_end = std::fmax(plan.range_end, reach);
    }
    plan.segments.push_back(sound);
    // The next segment starts at this one's nominal end, also where the decoded audio falls short.
    cursor = add_sat(cursor, src);
  }
  return plan;
}

std::optional<PlanarAudio> clip_audio_job(const ClipAudioJob& job) {
  try {
    return run_job(job);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  // A length from the file or the scene that cannot be held in memory: that clip only is silent.
  warn(fmt::format("audio du clip #{} trop longue pour la mémoire; silence conservé", job.clip_index));
  return std::nullopt;
}

// ---- The queue -----------------------------------------------------------------------------------

struct AudioJobQueue::Running {
  std::uint64_t clip_index = 0;
  std::thread thread;
  // Written by the thread, read after its join.
  bool panicked = false;
  std::optional<PlanarAudio> outcome;
};

AudioJobQueue::AudioJobQueue(std::size_t clip_count) : slots_(clip_count) {}

AudioJobQueue::~AudioJobQueue() {
  // Abandoned: every job still running is waited for and its outcome dropped.
  for (auto& job : jobs_) {
    job->thread.join();
    if (job->panicked)
      warn(fmt::format("le job audio du clip #{} a paniqué pendant l'abandon de l'export", job->clip_index));
  }
}

void AudioJobQueue::start(ClipAudioJob job) {
  while (jobs_.size() >= kMaxRunningAudioJobs) join_oldest();
  auto running = std::make_unique<Running>();
  running->clip_index = job.clip_index;
  Running* place = running.get();
  try {
    running->thread = std::thread([place, job = std::move(job)] {
      try {
        place->outcome = clip_audio_job(job);
      } catch (...) {
        place->panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    warn(fmt::format("le job audio du clip #{} n'a pas pu démarrer ({}); silence conservé",
                     place->clip_index, e.what()));
    return;
  }
  jobs_.push_back(std::move(running));
}

void AudioJobQueue::join_oldest() {
  if (jobs_.empty()) return;
  std::unique_ptr<Running> job = std::move(jobs_.front());
  jobs_.erase(jobs_.begin());
  job->thread.join();
  if (job->panicked) {
    warn(fmt::format("le job audio du clip #{} a paniqué; silence conservé", job->clip_index));
    return;
  }
  if (job->clip_index >= slots_.size()) return;
  ClipAudioResult& slot = slots_[static_cast<std::size_t>(job->clip_index)];
  if (job->outcome) {
    slot.state = ClipAudioResult::State::audio;
    slot.audio = std::move(*job->outcome);
  } else {
    slot.state = ClipAudioResult::State::none;
    slot.audio = PlanarAudio{};
  }
}

ClipAudioResults AudioJobQueue::join_all() {
  while (!jobs_.empty()) join_oldest();
  ClipAudioResults taken = std::move(slots_);
  slots_ = ClipAudioResults(taken.size());
  return taken;
}

platform::Result<void> spawn_clip_audio_job(AudioJobQueue& queue,
                                            std::vector<std::uint64_t>& frame_counts,
                                            std::uint64_t clip_index, double effective_end,
                                            std::uint64_t frames,
                                            std::span<const SpeedSegment> segments,
                                            const std::string& screen_path,
                                            double source_start_sec, bool has_audio,
                                            std::int32_t fps) {
  if (clip_index < frame_counts.size()) {
    frame_counts[static_cast<std::size_t>(clip_index)] = frames;
  } else if (clip_index < (std::uint64_t{1} << 32)) {
    frame_counts.resize(static_cast<std::size_t>(clip_index) + 1, 0);
    frame_counts[static_cast<std::size_t>(clip_index)] = frames;
  }
  if (frames == 0 || !has_audio) return {};
  ClipAudioJob job;
  job.path = screen_path;
  job.source_start = source_start_sec;
  job.source_end = effective_end;
  job.segments.assign(segments.begin(), segments.end());
  job.clip_index = clip_index;
  job.fps = fps;
  queue.start(std::move(job));
  return {};
}

void join_oldest_audio_job(AudioJobQueue& queue) { queue.join_oldest(); }

ClipAudioResults join_all_audio_jobs(AudioJobQueue& queue) { return queue.join_all(); }

std::vector<std::optional<PlanarAudio>> take_clip_audio_results(ClipAudioResults slots) {
  std::vector<std::optional<PlanarAudio>> out;
  out.reserve(slots.size());
  for (ClipAudioResult& slot : slots) {
    if (slot.state == ClipAudioResult::State::audio) out.emplace_back(std::move(slot.audio));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

// ---- Layout and concatenation ----------------------------------------------------------------------

ClipAudioLayout layout_clip_audio(std::span<const std::uint64_t> frame_counts,
                                  const std::vector<bool>& has_audio, std::int32_t fps) {
  ClipAudioLayout layout;
  layout.slots.reserve(frame_counts.size());
  for (std::size_t i = 0; i < frame_counts.size(); ++i) {
    ClipAudioSlot slot;
    slot.offset = layout.total;
    slot.length = fps > 0 ? round_u64(static_cast<double>(frame_counts[i]) / fps * kAudioRate) : 0;
    slot.silent = !(i < has_audio.size() && has_audio[i]);
    layout.total = add_sat(layout.total, slot.length);
    layout.slots.push_back(slot);
  }
  return layout;
}

void continue_clip_jobs(std::span<std::optional<ClipAudioJob>> jobs) {
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    std::optional<ClipAudioJob>& job = jobs[i];
    const std::optional<ClipAudioJob>& next = jobs[i + 1];
    if (!job) continue;
    job->continued = next && next->path == job->path &&
                     std::fabs(job->source_end - next->source_start) * kAudioRate < 0.5;
  }
}

void mark_continuing_clips(ClipAudioLayout& layout, std::span<const std::optional<ClipAudioJob>> jobs) {
  for (std::size_t i = 1; i < layout.slots.size() && i < jobs.size(); ++i) {
    const ClipAudioSlot& before = layout.slots[i - 1];
    ClipAudioSlot& slot = layout.slots[i];
    const std::optional<ClipAudioJob>& previous = jobs[i - 1];
    const std::optional<ClipAudioJob>& next = jobs[i];
    slot.continues = false;
    if (before.silent || slot.silent || !previous || !next || previous->path != next->path) continue;
    const ClipSoundPlan plan = plan_clip_sound(*previous);
    if (plan.segments.empty()) continue;
    std::uint64_t length = 0;
    for (const SegmentSound& segment : plan.segments) length = add_sat(length, segment.target);
    const SegmentSound& last = plan.segments.back();
    const double end = previous->source_start + static_cast<double>(add_sat(last.offset, last.source)) / kAudioRate;
    slot.continues = length == before.length && std::fabs(end - next->source_start) * kAudioRate < 0.5;
  }
}

PlanarAudio concat_clip_audio(const std::vector<std::optional<PlanarAudio>>& results,
                              const ClipAudioLayout& layout) {
  PlanarAudio out;
  try {
    out.assign(2, std::vector<float>(static_cast<std::size_t>(layout.total), 0.0f));
  } catch (const std::length_error&) {
    out.clear();
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  if (out.empty()) {
    warn(fmt::format("piste audio des clips trop longue pour la mémoire ({} échantillons); silence",
                     layout.total));
    return PlanarAudio(2);
  }
  const std::uint64_t total = layout.total;
  const auto& slots = layout.slots;
  for (std::size_t i = 0; i < slots.size() && i < results.size(); ++i) {
    const ClipAudioSlot& slot = slots[i];
    if (slot.length == 0 || slot.silent || !results[i] || results[i]->empty()) continue;
    const PlanarAudio& audio = *results[i];
    for (std::size_t c = 0; c < 2 && c < audio.size(); ++c) {
      if (slot.offset >= total) break;
      const std::uint64_t room = std::min(slot.length, total - slot.offset);
      const std::uint64_t n = std::min<std::uint64_t>(audio[c].size(), room);
      std::copy_n(audio[c].begin(), n, out[c].begin() + static_cast<std::ptrdiff_t>(slot.offset));
    }
  }
  // Each boundary fades out the end of one slot and fades in the start of the next, inside them.
  for (std::size_t i = 0; i + 1 < slots.size(); ++i) {
    if (slots[i + 1].continues) continue;
    const std::uint64_t n = std::min<std::uint64_t>({slots[i].length / 2, slots[i + 1].length / 2, 240});
    const std::uint64_t end = add_sat(slots[i].offset, slots[i].length);
    const std::uint64_t start = slots[i + 1].offset;
    if (end > total || start > total || total - start < n) continue;
    for (std::uint64_t l = 0; l < n; ++l) {
      const float a = static_cast<float>(l) / static_cast<float>(n) * 3.1415927f * 0.5f;
      const float out_gain = std::cos(a);
      const float in_gain = std::sin(a);
      for (auto& channel : out) {
        channel[static_cast<std::size_t>(end - n + l)] *= out_gain;
        channel[static_cast<std::size_t>(start + l)] *= in_gain;
      }
    }
  }
  return out;
}

}  // namespace skylume
