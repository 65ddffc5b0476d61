#pragma once
// FFmpeg's atempo, the reference the tempo change is measured against: a slice of two channels at
// 48 kHz stretched by a chain of atempo filters (factors within 0.5-2 whose product is the speed),
// through libavfilter opened at run time (nothing in the test links it).

#include "compositor/src/media/audio.hpp"

namespace tempo_test {

// The slice at `speed`; empty channels when libavfilter cannot be used.
skylume::PlanarAudio atempo(const skylume::PlanarAudio& slice, double speed);

}  // namespace tempo_test
