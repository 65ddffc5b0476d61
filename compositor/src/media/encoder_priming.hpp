#pragma once
// The encoder's priming of an audio stream: the samples an encoder puts before the sound's first.

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace skylume {

// As the container states it, else one frame for AAC, whose encoders prime by a frame and whose
// MPEG-TS and ADTS streams say nothing of it. In seconds; 0 when unknown (and for pictures).
inline double encoder_priming(const AVCodecParameters& par) {
  if (par.codec_type != AVMEDIA_TYPE_AUDIO || par.sample_rate <= 0) return 0.0;
  std::int64_t priming = par.initial_padding;
  if (priming <= 0 && par.codec_id == AV_CODEC_ID_AAC) priming = par.frame_size > 0 ? par.frame_size : 1024;
  return static_cast<double>(std::max<std::int64_t>(priming, 0)) / par.sample_rate;
}

}  // namespace skylume
