#include "compaction.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include <whisper.h>

namespace sibilo {

std::optional<Compaction> compact_speech(std::span<const float> samples, whisper_vad_context* vad) {
  // whisper.cpp counts samples in an int.
  const int count = static_cast<int>(std::min<size_t>(samples.size(), INT_MAX));
  whisper_vad_segments* found =
      whisper_vad_segments_from_samples(vad, whisper_vad_default_params(), samples.data(), count);
  if (found == nullptr) return std::nullopt;

  std::vector<VadSegment> segments(static_cast<size_t>(std::max(whisper_vad_segments_n_segments(found), 0)));
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i] = {whisper_vad_segments_get_segment_t0(found, static_cast<int>(i)),
                   whisper_vad_segments_get_segment_t1(found, static_cast<int>(i))};
  }
  whisper_vad_free_segments(found);
  return compact_segments(samples, segments);
}

}  // namespace sibilo
