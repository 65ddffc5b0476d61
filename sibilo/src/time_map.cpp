#include "time_map.hpp"

#include <algorithm>
#include <cmath>

namespace sibilo {

int64_t vad_time_to_sample(float x, int64_t n) {
  const double scaled = static_cast<double>(x) * 160.0;
  // llrint has no answer for NaN or values beyond int64; treat those as the nearer end.
  int64_t s;
  if (std::isnan(scaled)) {
    s = 0;
  } else if (scaled >= 9.2e18) {
    s = n;
  } else if (scaled <= -9.2e18) {
    s = 0;
  } else {
    s = static_cast<int64_t>(std::llrint(scaled));
  }
  return std::clamp<int64_t>(s, 0, n);
}

Compaction compact_segments(std::span<const float> samples, std::span<const VadSegment> segments) {
  Compaction out;
  const auto n = static_cast<int64_t>(samples.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const int64_t s = vad_time_to_sample(segments[i].t0, n);
    const int64_t e = vad_time_to_sample(segments[i].t1, n);
    if (e <= s) continue;
    out.speech.push_back({static_cast<double>(s) / 16000.0, static_cast<double>(e) / 16000.0});
    const int64_t next = i + 1 < segments.size() ? vad_time_to_sample(segments[i + 1].t0, n) : n;
    const int64_t x = std::max(e, std::min(next, e + kGapSamples));
    if (!out.chunks.empty()) out.input.insert(out.input.end(), kGapSamples, 0.0f);
    out.chunks.push_back({static_cast<int64_t>(out.input.size()), s, x - s});
    out.input.insert(out.input.end(), samples.begin() + s, samples.begin() + x);
  }
  return out;
}

double remap_to_source_seconds(int64_t t, std::span<const SpeechChunk> chunks) {
  if (chunks.empty()) return static_cast<double>(t) / 100.0;
  const int64_t c = t * kSamplesPerCentisecond;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const SpeechChunk& chunk = chunks[k];
    if (c < chunk.compact_offset) {
      if (k == 0) return static_cast<double>(chunk.source_start) / 16000.0;
      const SpeechChunk& p = chunks[k - 1];
      const int64_t past_previous = c - (p.compact_offset + p.length);
      const int64_t to_next = chunk.compact_offset - c;
      const int64_t sample = past_previous > to_next ? chunk.source_start : p.source_start + p.length;
      return static_cast<double>(sample) / 16000.0;
    }
    if (c < chunk.compact_offset + chunk.length) {
      return static_cast<double>(c - chunk.compact_offset + chunk.source_start) / 16000.0;
    }
  }
  const SpeechChunk& last = chunks.back();
  return static_cast<double>(last.source_start + last.length) / 16000.0;
}

}  // namespace sibilo
