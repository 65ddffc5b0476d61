#pragma once
// Test sounds for the tempo change and the measures taken on them: the signals a user's recordings
// hold (clicks over a quiet tone, a tone, a chord, a bass, a held voice, pink noise, stereo whose
// channels differ in pitch or cancel in their sum) and, on a sound made of pieces at different
// speeds, where its clicks start and how far its level falls at the joins, channel by channel.

#include <cstddef>
#include <string>
#include <vector>

#include "compositor/src/media/audio.hpp"

namespace tempo_test {

enum class Signal { clicks, tone, chord, bass, voice, pink_noise, two_pitches, opposite_channels };
std::string signal_name(Signal signal);
inline constexpr Signal kSignals[] = {Signal::clicks, Signal::tone,       Signal::chord,       Signal::bass,
                                      Signal::voice,  Signal::pink_noise, Signal::two_pitches, Signal::opposite_channels};

// `samples` samples of two channels at 48 kHz. clicks: a 10 ms 3 kHz click at 0.7 every whole
// second from `first_click` samples over a 440 Hz bed at 0.05 (both channels alike).
skylume::PlanarAudio make_signal(Signal signal, std::size_t samples, std::size_t first_click = 24000);

// x through a 2-4.5 kHz band-pass (two cascaded biquads at 3.2 kHz), where clicks are found.
std::vector<double> click_band(const std::vector<float>& x);

// The first sample of each run of `band` above `threshold` (runs closer than 5 ms count once).
std::vector<double> band_runs(const std::vector<double>& band, double threshold);

// Where each click of x starts: x through that band-pass, then the first sample of each run
// above 0.3 of the band's peak (runs closer than 5 ms count once). Sample indices.
std::vector<double> band_onsets(const std::vector<float>& x);

// The RMS level of x over windows of `window` samples every 0.5 ms within [from, to).
std::vector<double> window_levels(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t window);

// The level of x over windows of `window` samples every 0.5 ms within [from, to), in dB against the
// lowest level of x over [quiet_from, quiet_to) measured the same way (the sound's own floor): the
// lowest value, 0 when nothing falls below that floor.
double lowest_level_db(const std::vector<float>& x, std::size_t from, std::size_t to, std::size_t quiet_from,
                       std::size_t quiet_to, std::size_t window);
// The window over which a signal's level is steady: about two periods of its lowest pitch.
std::size_t level_window(Signal signal);

}  // namespace tempo_test
