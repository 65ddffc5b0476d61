#pragma once
// The percussive part of a sound: what is short and broadband (clicks, hits, claps, the burst of a
// consonant), told from what holds its pitch over time (tones, notes, a pad, voiced speech) by median
// filtering its short-time spectrum across time and across frequency. One mask serves every
// channel, made from their summed power (a click in one channel and a tone in the other lie in
// different bins). The harmonic part is the sound less the percussive part, so the two add back to
// it exactly.
//
// Reentrant, shares nothing; FFmpeg's transforms (libavutil) do the spectra.

#include "compositor/src/media/audio.hpp"

namespace skylume {

// The percussive part of every channel of x, as long as x. Throws std::bad_alloc when memory runs
// out.
PlanarAudio percussive_part(const PlanarAudio& x);

}  // namespace skylume
