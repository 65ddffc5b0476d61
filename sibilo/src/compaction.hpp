#pragma once
// Voice-activity compaction of an upload with whisper.cpp's VAD.

#include <optional>
#include <span>

#include "time_map.hpp"

struct whisper_vad_context;

namespace sibilo {

// Runs the VAD with whisper.cpp's default parameters over 16 kHz mono `samples` and cuts out the
// speech (see compact_segments). Nothing when the VAD gives no segment list.
// Thread-safety: the VAD context is not shareable; callers hold the inference lock.
std::optional<Compaction> compact_speech(std::span<const float> samples, whisper_vad_context* vad);

}  // namespace sibilo
