// The audio tracks over the clips' track, the music ducking and the master limiter.
#include "compositor/src/export/audio_mix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "compositor/src/timeline/timeline_math.hpp"

namespace skylume {

namespace {

constexpr std::size_t kBlock = kDuckBlock;
constexpr std::size_t kLookAhead = kLimiterLookAhead;

// A non-finite gain has no effect.
float finite_or_zero(float db) { return std::isfinite(db) ? db : 0.0f; }

void warn(const std::string& text) {
  const std::string line = "[pipeline] warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void place(PlanarAudio& mix, const SceneAudioTrack& track, std::span<const float> envelope) {
  const std::uint64_t m = mix[0].size();
  const auto span = locate_audio_track(track, m);
  if (!span) return;
  const std::uint64_t c = span->start;

  auto decoded = decode_audio_range(track.path, span->from, span->to);
  if (!decoded || !*decoded) {
    warn_audio_track_left_out(track, decoded ? nullptr : &decoded.error());
    return;
  }
  const PlanarAudio& audio = (*decoded)->audio;

  const float gain = audio_track_gain(track);
  std::uint64_t longest = 0;
  for (const auto& ch : audio) longest = std::max<std::uint64_t>(longest, ch.size());
  const std::uint64_t w = std::max(span->trimmed, longest);
  const AudioTrackFades fades = audio_track_fades(track, w);
  const std::uint64_t e = fades.in;
  const std::uint64_t d = fades.out;

  for (std::size_t ch = 0; ch < 2 && ch < audio.size() && ch < mix.size(); ++ch) {
    const std::vector<float>& src = audio[ch];
    std::vector<float>& dst = mix[ch];
    const std::uint64_t n = std::min<std::uint64_t>({m - c, src.size(), dst.size() > c ? dst.size() - c : 0});
    for (std::uint64_t i = 0; i < n; ++i) {
      float f = i < e ? static_cast<float>(i) / static_cast<float>(e) : 1.0f;
      if (d > 0 && i < w && w - i <= d) f = std::min(f, static_cast<float>(w - i) / static_cast<float>(d));
      float v = 1.0f;
      if (!envelope.empty()) {
        const std::uint64_t p = c + i;
        const std::uint64_t k = p / kBlock;
        const float x = k < envelope.size() ? envelope[k] : envelope.back();
        const float y = k + 1 < envelope.size() ? envelope[k + 1] : x;
        v = x + static_cast<float>(p % kBlock) * (y - x) / static_cast<float>(kBlock);
      }
      dst[c + i] += src[i] * gain * f * v;
    }
  }
}

}  // namespace

std::optional<AudioTrackSpan> audio_track_span(const SceneAudioTrack& track, std::uint64_t m,
                                               std::optional<double> file_end) {
  // A time that is not a number places nothing rather than guessing a position.
  if (!std::isfinite(track.startSec) || !std::isfinite(track.trimStartSec)) return std::nullopt;
  if (track.trimEndSec && std::isnan(*track.trimEndSec)) return std::nullopt;
  if (file_end && std::isnan(*file_end)) file_end.reset();
  // Without a trim end the track plays to its file's end, or to the mix's end when that is unknown.
  const std::optional<double> trim_end = track.trimEndSec ? track.trimEndSec : file_end;
  const std::uint64_t c = round_u64(std::fmax(track.startSec, 0.0) * kAudioRate);
  if (c >= m) return std::nullopt;
  const double a = std::fmax(track.trimStartSec, 0.0);
  const double b = std::fmin(trim_end.value_or(INFINITY), a + static_cast<double>(m - c) / kAudioRate);
  if (!(a < b)) return std::nullopt;
  // Truncated towards zero, saturated; NaN gives 0. Unknown: the fade-out ends where playing does.
  const std::uint64_t h = trim_end ? saturate_u64(std::fmax(*trim_end - a, 0.0) * kAudioRate) : 0;
  return AudioTrackSpan{c, a, b, h};
}

std::optional<AudioTrackSpan> locate_audio_track(const SceneAudioTrack& track, std::uint64_t m) {
  // Read the file only for a track that lies in the mix.
  auto span = audio_track_span(track, m);
  if (!span || track.trimEndSec) return span;
  auto extent = probe_audio_extent(track.path);
  if (!extent || !*extent) {
    warn_audio_track_left_out(track, extent ? nullptr : &extent.error());
    return std::nullopt;
  }
  return audio_track_span(track, m, (*extent)->end);
}

void warn_audio_track_left_out(const SceneAudioTrack& track, const platform::Error* error) {
  if (error) warn(fmt::format("piste audio \"{}\" illisible ({}); ignorée", track.path, error->text()));
  else warn(fmt::format("piste audio \"{}\" sans flux audio; ignorée", track.path));
}

float audio_track_gain(const SceneAudioTrack& track) {
  const float loudness = track.kind == AudioTrackKind::Voiceover ? clip_loudness_gain_db(track.path) : 0.0f;
  const float gain_db = std::min(std::max(finite_or_zero(track.gainDb), -60.0f), 12.0f) + finite_or_zero(loudness);
  return std::pow(10.0f, gain_db / 20.0f);
}

AudioTrackFades audio_track_fades(const SceneAudioTrack& track, std::uint64_t whole) {
  double fi = std::isfinite(track.fadeInSec) ? std::fmax(track.fadeInSec, 0.0) * kAudioRate : 0.0;
  double fo = std::isfinite(track.fadeOutSec) ? std::fmax(track.fadeOutSec, 0.0) * kAudioRate : 0.0;
  if (0.0 < fi + fo && static_cast<double>(whole) < fi + fo) {
    const double scale = static_cast<double>(whole) / (fi + fo);
    fi *= scale;
    fo *= scale;
  }
  return AudioTrackFades{round_u64(fi), round_u64(fo)};
}

float master_gain(float master_gain_db) {
  return std::pow(10.0f, std::min(std::max(finite_or_zero(master_gain_db), -12.0f), 12.0f) / 20.0f);
}

std::vector<float> ducking_envelope(const PlanarAudio& mix) {
  if (mix.empty()) return {};
  const std::size_t m = mix[0].size();
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  std::vector<bool> active(blocks, false);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t from = b * kBlock;
    const std::size_t count = std::min(kBlock, m - from);
    double sum = 0.0;
    for (const auto& channel : mix)
      for (std::size_t i = from; i < from + count && i < channel.size(); ++i)
        sum += static_cast<double>(channel[i]) * channel[i];
    active[b] = sum / static_cast<double>(count * mix.size()) > kDuckActivePower;
  }
  // Held: speech at most 50 blocks before, or at most 25 blocks after.
  std::vector<bool> held(blocks, false);
  std::size_t last_active = std::numeric_limits<std::size_t>::max();
  for (std::size_t b = 0; b < blocks; ++b) {
    if (active[b]) last_active = b;
    if (last_active != std::numeric_limits<std::size_t>::max() && b - last_active <= kDuckHoldBefore) held[b] = true;
  }
  std::size_t next_active = std::numeric_limits<std::size_t>::max();
  for (std::size_t b = blocks; b-- > 0;) {
    if (active[b]) next_active = b;
    if (next_active != std::numeric_limits<std::size_t>::max() && next_active - b <= kDuckHoldAfter) held[b] = true;
  }
  std::vector<float> envelope(blocks);
  float level = 0.0f;
  for (std::size_t b = 0; b < blocks; ++b) {
    level = held[b] ? std::max(level - 0.4f, -10.0f) : std::min(level + 0.16666667f, 0.0f);
    envelope[b] = std::pow(10.0f, level / 20.0f);
  }
  return envelope;
}

void place_audio_track(PlanarAudio& mix, const SceneAudioTrack& track, std::span<const float> envelope) {
  if (mix.empty() || mix[0].empty()) return;
  try {
    place(mix, track, envelope);
  } catch (const std::length_error&) {
    warn(fmt::format("piste audio \"{}\" trop longue pour la mémoire; ignorée", track.path));
  } catch (const std::bad_alloc&) {
    warn(fmt::format("piste audio \"{}\" trop longue pour la mémoire; ignorée", track.path));
  }
}

PlanarAudio mix_audio_tracks(PlanarAudio mix, std::span<const SceneAudioTrack> tracks) {
  if (mix.empty() || mix[0].empty()) return mix;
  bool has_music = false;
  for (const SceneAudioTrack& track : tracks) {
    if (track.kind == AudioTrackKind::Voiceover) place_audio_track(mix, track, {});
    else has_music = true;
  }
  if (!has_music) return mix;
  const std::vector<float> envelope = ducking_envelope(mix);
  for (const SceneAudioTrack& track : tracks)
    if (track.kind == AudioTrackKind::Music) place_audio_track(mix, track, envelope);
  return mix;
}

PlanarAudio finish_master_mix(PlanarAudio mix, float master_gain_db) {
  if (mix.empty() || mix[0].empty()) return mix;
  const std::size_t m = mix[0].size();
  for (auto& channel : mix)
    if (channel.size() < m) channel.resize(m, 0.0f);

  const float gain = master_gain(master_gain_db);
  for (auto& channel : mix)
    for (std::size_t i = 0; i < m; ++i) channel[i] *= gain;

  // need(i): the gain that brings position i under the ceiling, from the samples before limiting.
  std::vector<float> need(m);
  for (std::size_t i = 0; i < m; ++i) {
    float peak = 0.0f;
    for (const auto& channel : mix) peak = std::max(peak, std::fabs(channel[i]));
    need[i] = peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f;
  }

  // w(k) = min need over [k, k + 240), slid with a monotonic queue; S = sum of the last 240 w(k),
  // so S / 240 ramps smoothly down to a peak's need over the look-ahead before it.
  std::deque<std::pair<std::int64_t, float>> window;
  std::vector<float> ring(kLookAhead, 1.0f);
  std::size_t ring_at = 0;
  double sum = static_cast<double>(kLookAhead);
  std::int64_t next_in = 0;  // next position entering the window
  const std::int64_t len = static_cast<std::int64_t>(m);
  const std::int64_t look = static_cast<std::int64_t>(kLookAhead);
  float previous = 1.0f;
  for (std::int64_t k = -(look - 1); k < len; ++k) {
    const std::int64_t hi = std::min(k + look, len);  // exclusive
    while (next_in < hi) {
      const float v = need[static_cast<std::size_t>(next_in)];
      while (!window.empty() && window.back().second >= v) window.pop_back();
      window.emplace_back(next_in, v);
      ++next_in;
    }
    const std::int64_t lo = std::max<std::int64_t>(k, 0);
    while (!window.empty() && window.front().first < lo) window.pop_front();
    const float w = window.empty() ? 1.0f : window.front().second;
    sum += static_cast<double>(w) - ring[ring_at];
    ring[ring_at] = w;
    ring_at = (ring_at + 1) % kLookAhead;
    if (k < 0) continue;
    const float smooth = static_cast<float>(sum / static_cast<double>(kLookAhead));
    const float release = static_cast<float>(previous + (1.0 - previous) * kLimiterRelease);
    const float g = std::min({smooth, release, need[static_cast<std::size_t>(k)]});
    if (g < 1.0f)
      for (auto& channel : mix) channel[static_cast<std::size_t>(k)] *= g;
    previous = g;
  }
  return mix;
}

}  // namespace skylume
